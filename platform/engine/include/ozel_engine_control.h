// Test control surface of the engine-library stand-in and its device model. The pattern library
// records its calls in the same ordered record, so one list shows the order across both
// libraries.
//
// The device model
// ----------------
// Device memory: DRAM allocations get device addresses from 0x40000000 up, page-aligned with an
// unmapped page between neighbours, never reused while live, so no address lies near 0 or the
// fixed memories. The model owns the fixed memories at their bases: L1 at 0x19640000 (size from
// configuration key 0x55), ITCM at 0x19600000 (key 0x53) and TCM at 0x2000000 (key 0x4c); their
// sizes are read when a run starts, and contents are kept across runs. Allocations together may
// not exceed key 0x4b (read at each allocation); imported memory does not count.
//
// Sub-commands: querySubCmdInfo and fillDesc read the runtime's device command table
// (_Ozel_BatchInfo with its _Ozel_KnlInfo, _Ozel_CmdInfo, descriptor lists and tasks; or an
// _edmaTaskInfo_) by address and write a stream of operations into two memories. A table that
// cannot be read fails fillDesc (OZENGINE_ERR_BAD_TABLE) and adds its text to the device errors.
//
// Runs: runCmd queues the command for the device thread, which executes the sub-commands in
// dependency order (a sub-command starts when those it depends on have ended; one blocked on an
// HSE wait lets the others go on). In a sub-command the table's commands run in table order; a
// command waits for its HSE wait ids, runs its descriptor lists (pld_glsu, then pld_edma), then
// its kernel, then wakes its wake ids. EDMA descriptors of type 0 copy and fill (plain,
// rectangular, 4-D), types 5, 11 and 20 convert colours, 9 and 12 convert sample formats, 8
// merges and 7 splits channels, 6 rotates, 13 flips, 10 swaps, 19 pads, 30 to 33 run the user
// modes, types 17 and 18 wake and wait; GLSU descriptors copy (operation 0), pad (operation 0
// with an element wider than a byte or borders), fill (operation 1) and transpose (operation 2).
// A kernel's code is read at knl_inst_mem (a DRAM address, or an ITCM offset
// when code_in_dram is 0): the text "host:NAME" with its NUL runs NAME (found with the
// resolver, by default dlsym(RTLD_DEFAULT, NAME)) once per work item. Its arguments are read from
// the argument table of the work group's set (groups alternate between sets 0 and 1 when set 1
// has a table), by the layout the code carries after the text (ozHostKernelCode).
//
// Fills (EDMA type 0 with uc_fmt 1, GLSU operation 1) write the pattern (4 bytes, or the GLSU's
// element size) from the start of every row of the destination box, cut at the row's end; the
// bytes between rows are left alone.
//
// Colour conversions (EDMA types 5, 11 and 20) are the model's own arithmetic, as the engine's is
// not given: BT.601 full range, all divisions by 256 rounded down (floor, also for negative
// values), every result clamped to the channel's range:
//   Y = (77R + 150G + 29B + 128) / 256, U = (-43R - 85G + 128B + 128) / 256 + 128,
//   V = (128R - 107G - 21B + 128) / 256 + 128;
//   R = Y + (359V' + 128) / 256, G = Y - (88U' + 183V' + 128) / 256, B = Y + (454U' + 128) / 256
//   with U' = U - 128, V' = V - 128. The 16-bit modes (0x84, 0x85) centre on 32768 instead.
// Chroma read from a subsampled plane is replicated over its block; chroma written to one is the
// mean of the block, (a + b + c + d + 2) / 4 for 2 x 2. A type-5 descriptor whose 12 matrix
// words are not all 0 uses them instead: out_i = (c_i0 a + c_i1 b + c_i2 c + 128) / 256 + o_i
// (signed Q8 coefficients, signed offsets added after, inputs the raw channels). An RGBA or AYUV
// output takes its alpha from the descriptor's alpha field (clamped). Type 5 reads the mode's
// colour formats, each side's layout byte (0 interleaved, 1 semi-planar, 2 planar, or
// semi-planar when only two blocks have an address) and pixel-order code: interleaved RGB 0 RGB,
// 1 BGR; RGBA 0 RGBA, 1 ARGB, 2 BGRA, 3 ABGR; 4:2:2 0 YUYV (so a UYVY source is read as YUYV), 1
// YVYU; 4:4:4 AYUV; semi-planar chroma 0 UV, 1 VU; planar 0 YUV, 255 RGB (a fourth plane holds
// RGBA's alpha). The image size comes from the source's first plane (or, without a luma plane,
// from its chroma plane); every plane of both sides must hold the rows and bytes that size needs
// inside its box. RGB565 (type 11) widens by bit replication (R5 -> R5 << 3 | R5 >> 2, G6 ->
// G6 << 2 | G6 >> 4); byte 71 = 0 puts alpha last, 1 first (RGB output: R, G, B). Type 20
// (modes 502 NV12, 503 NV21) replicates each chroma pair over 2 x 2 pixels into U, V order and,
// when byte 9 is set, copies the luma: the descriptor has no luma pitches, so the source luma is
// read at the source chroma pitch and the destination luma written at half the destination
// chroma pitch.
//
// The transforms are the model's own reading, as the engine's is not given. Boxes are a
// descriptor's address, region[0..3] (dimension 0 in bytes) and pitches; every byte touched lies
// inside its operand's box, from its first to its last byte.
// Format conversion (types 9 and 12, uc_desc_type 9, uc_fmt 0x63 + mode), row by row over the
// rows every box has (dimensions 1 to 3, each box at its own pitches), on the samples both rows
// hold whole: a packed row is a little-endian bit stream, sample i at bits i*b .. i*b+b-1 (bit k
// is bit k % 8 of byte k / 8; b = 8, 10, 12, 14 for uc_fmt 0x63 to 0x66, 10 and 12 for 0x67 and
// 0x68). Unpack writes each sample as a u16 (little-endian), in the low bits for position byte
// (byte 71) 0, in the top bits for 1; pack takes the low b bits of each u16 for position byte 1,
// the top b bits for 0, and keeps the bits of a partly written last byte. With the runtime's
// negated pack flag, unpack and pack with one application pos_flag are inverse.
// Merge (type 8): c = uc_fmt - 0x60 + 2 sources of q-byte samples (byte 167, 1 or 2); each
// destination pixel is sample k of source k for k = 0 .. c-1, over the rows every box has and
// the pixels every row holds; blocks past the c sources are not read.
// Split (type 7): c = uc_fmt - 0x5D + 2 channels of q = pixel size / c bytes (byte 168 = c or 2c);
// the j-th channel enabled in the mask (byte 167, within the low c bits; none enabled is an
// error) goes to slot j; slots past the enabled ones are not read.
// Rotate (type 6, uc_fmt 0x5A 90 degrees clockwise, 0x5B 180, 0x5C 90 counter-clockwise), flip
// (type 13, 0x6B mirrors the columns, 0x6C the rows) and swap (type 10, uc_fmt 0): the source
// image is the whole p-byte pixels of each source row (p: byte 71) by its rows, slice by slice
// (the slices of dimensions 2 and 3 both boxes have). A rotation by 90 degrees writes rows of
// height x p bytes, one per source column; the destination box must hold the result's rows and
// bytes, else the run fails. Swap (unit u = byte 71) exchanges each pair of adjacent u-byte
// units of a row; a tail shorter than a pair is copied unchanged.
// Pad (EDMA type 19, one slice, its own words; GLSU, slice by slice, the destination region being
// the source's with the borders, left and right in bytes, top and bottom in rows): the image is
// copied to column left, row top; a border byte at column c (counted from the image's first
// byte, negative to its left) takes byte c mod p of its pixel (p: the pixel or element size):
// the constant's low p bytes (EDMA mode 500, GLSU constant enable 1), or, replicating (501,
// enable 0), the row's first pixel on the left and its last whole pixel on the right; the rows
// above and below repeat the constant, or the first and last padded rows.
// Transpose (GLSU operation 2): element (r, c) of p-byte elements (p: the element size) moves to
// destination row c, element r, so each destination row holds height x p bytes at the
// destination's row pitch (for p > 1 more than its region[0] of height bytes); every byte written
// must lie in the destination's span.
// User modes (types 30 to 33; S sources, D destinations: 5/3, 7/4, 1/2, 1/3): parameter 0 is the
// row length in bytes, parameter 1 the rows, each operand read or written at its own pitch;
// destination j, byte (r, x), is the sum of that byte of every source i with i mod D = j (or,
// when no source has, of source j mod S), plus j, plus parameter 2 (modes 0 and 1; 0 for 2 and
// 3), modulo 256. ozEngineModelTaskUpdates (kind 1) names their address words, "NAME:src_addrI"
// and "NAME:dst_addrJ".
//
// Completion stamp: a command that carries IKUSYS_CMD_PARAM_STAMP_ADDR (the 4-byte aligned
// device address of a DRAM word) gets, when a run of it ends, IKUSYS_CMD_PARAM_STAMP_VALUE
// written there as a u32 with a release store (read it with an acquire load, e.g.
// __atomic_load_n). A failed run writes the stamp too, so waits end, and also writes its value
// to the next word (address + 4) when that lies in the same memory: the value of the last run
// that failed. Runs end in the order they were accepted, so the word only moves forward.
//
// Device errors are data: a bad descriptor, an address outside every allocation and fixed
// memory, an unknown code text, an HSE wait nothing wakes, each ends the run as failed and adds
// one text to the device error list; nothing is executed after it in that run.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "ozel_engine.h"

struct OzEngineCall {
  std::string object;  // "Ozel_EdmaEngine", "IPatternEngine(OzelEngine)", "PatternManager", ...
  std::string op;      // "create", "allocMem", "deleteInstance", ...
  std::string args;    // the arguments as text, ", "-separated
  std::string text() const { return object + "::" + op + "(" + args + ")"; }
};

// The next call of op fails: op is an operation name ("getSession") or object-qualified
// ("OzelEngine::getSession", with the object's label; "IkusysCmd::buildCmd" for commands). The
// failing call reports code through getLastError and text through getErrorText. At first use the
// variable OZEL_ENGINE_FAIL ("op[:code[:text]]") injects one such failure, so start-up can be
// made to fail.
OZENGINE_EXPORT void ozEngineFailNext(const char* op, int32_t code, const char* text);
OZENGINE_EXPORT void ozEngineClearFailures();
// Every call made since the last clear, in order.
OZENGINE_EXPORT std::vector<OzEngineCall> ozEngineCalls();
OZENGINE_EXPORT void ozEngineClearCalls();
// Called with every call as it is recorded (NULL: none), on the calling thread, so a test can
// look at the caller's state at that moment.
typedef void (*OzEngineCallHook)(const OzEngineCall& call);
OZENGINE_EXPORT void ozEngineSetCallHook(OzEngineCallHook hook);
// Engine objects, sessions, memory objects and commands that exist now.
OZENGINE_EXPORT int ozEngineLiveObjects();
OZENGINE_EXPORT int ozEngineLiveSessions();
OZENGINE_EXPORT size_t ozEngineLiveMems();
OZENGINE_EXPORT size_t ozEngineLiveCmds();
// Bytes of device memory allocated now (what key 0x4b limits).
OZENGINE_EXPORT uint64_t ozEngineUsedBytes();

// Used by the pattern-library stand-in: record a call; take an injected failure of op.
OZENGINE_EXPORT void ozEngineRecordCall(const std::string& object, const char* op, const std::string& args);
OZENGINE_EXPORT bool ozEngineTakeFailure(const std::string& object, const char* op, int32_t* code);
// Used by the pattern-library stand-in to record and replay sub-command memories: where a
// stream holds device addresses a replay must move, and device memory of its own.
struct OzStreamRelocations {
  std::vector<uint32_t> data_slots;    // offsets, in the stream's data memory (memory 1), of u32 device addresses
  std::vector<uint32_t> device_slots;  // device addresses of u32 words (argument tables) that hold device addresses
  struct Dup {
    uint32_t src, dst, bytes;  // argument-table bytes broadcast into private memory
  };
  std::vector<Dup> dups;
};
OZENGINE_EXPORT bool ozEngineStreamRelocations(const uint8_t* ops, size_t ops_size, const uint8_t* data,
                                               size_t data_size, OzStreamRelocations* out);
// The device address of a host address inside a live allocation, and the bytes left there.
OZENGINE_EXPORT bool ozEngineHostToDevice(uint64_t host, uint32_t* iova, uint64_t* avail);
// Device memory outside any engine object (not recorded as an engine call).
OZENGINE_EXPORT ikusys_mem* ozEngineAllocDeviceMem(uint64_t size, int32_t* error);
OZENGINE_EXPORT bool ozEngineFreeDeviceMem(ikusys_mem* mem);

// ---- Device model ----

constexpr uint32_t OZDEV_L1_BASE = 0x19640000;
constexpr uint32_t OZDEV_ITCM_BASE = 0x19600000;
constexpr uint32_t OZDEV_TCM_BASE = 0x2000000;

// Blocks until every accepted run has ended (never call it from a host kernel).
OZENGINE_EXPORT void ozEngineWaitDeviceIdle();
// The texts of the device errors since the last clear, oldest first.
OZENGINE_EXPORT std::vector<std::string> ozEngineDeviceErrors();
OZENGINE_EXPORT void ozEngineClearDeviceErrors();
// Runs ended since the process started, and how many of them failed.
OZENGINE_EXPORT uint64_t ozEngineDeviceRuns();
OZENGINE_EXPORT uint64_t ozEngineDeviceFailedRuns();
// The next run that starts fails at once with this text (nothing of it executes).
OZENGINE_EXPORT void ozEngineFailNextRun(const char* text);
// Read or write device memory (DRAM, L1, ITCM or TCM) by device address, after waiting for the
// device to be idle (so never from a host kernel); false when the range is not all inside one
// allocation or fixed memory.
OZENGINE_EXPORT bool ozEngineDeviceRead(uint32_t address, void* out, size_t len);
OZENGINE_EXPORT bool ozEngineDeviceWrite(uint32_t address, const void* data, size_t len);

// A kernel run on the host. args[i] points at argument i as the device sees it: for a buffer,
// the host address of its device memory at the argument's address (arg_sizes[i]: the bytes from
// there to the end of that memory; NULL and 0 for address 0); for a by-value argument or a
// structure, its value bytes (arg_sizes[i]: its size); for local memory, the work group's block
// in L1 (arg_sizes[i]: the bytes to the end of L1).
typedef void (*OzHostKernelFn)(void* const* args, const uint32_t* arg_sizes, uint32_t num_args,
                               const size_t gid[3], const size_t gsize[3], const size_t lid[3],
                               const size_t lsize[3], const size_t group[3]);

// Declares a host kernel so that dlsym finds it: C linkage, default visibility (an executable
// must also export its symbols: -rdynamic, or CMake's ENABLE_EXPORTS).
#define OZ_HOST_KERNEL extern "C" __attribute__((visibility("default"), used))

// The argument layout a host kernel's code carries: what the compiler that built it knew. Sizes
// and type words as the build record holds them (type words in the runtime's bit layout).
struct OzHostKernelArg {
  uint64_t type_word;
  uint64_t size;
  uint32_t struct_offset;  // structures: offset of the copy in the structure area
};
struct OzHostKernelLayout {
  uint32_t header_size = 0;  // H
  uint32_t body_size = 0;    // B
  uint32_t struct_size = 0;  // Z
  uint32_t gap_size = 0;     // G
  uint32_t value_size = 0;   // V (CI)
  uint32_t ci_extra_size = 0;   // X (CI)
  uint32_t ci_extra_block = 0;  // 1: a CI table starts with the extra block's word (CI)
  std::vector<OzHostKernelArg> args;
};
// The code bytes of a host kernel: "host:" NAME, a NUL, then the layout (none: no arguments).
OZENGINE_EXPORT std::vector<uint8_t> ozHostKernelCode(const char* name, const OzHostKernelLayout* layout);

// What a host kernel may ask about its launch while it runs (NULL outside a host kernel).
struct OzHostKernelEnv {
  uint32_t kernel_num;
  uint32_t instance_id;
  uint32_t work_dim;
  uint32_t arg_set;           // the argument set of the work group
  uint32_t const_pool_addr;   // const_pools_mem
  const void* const_pool;     // its host address (NULL when it is 0)
  size_t const_pool_bytes;    // bytes from there to the end of its memory
  const size_t* global_offset;
};
OZENGINE_EXPORT const OzHostKernelEnv* ozHostKernelEnv();

// What getTaskUpdateInfo answers: by default no field of any descriptor. A resolver set here
// answers instead (NULL restores the default); returning false fails the call
// (OZENGINE_ERR_INVALID_ARG). ozEngineModelTaskUpdates is one such answer: a GLSU fill's value
// ("NAME:fill_value") and the address words of the user modes ("NAME:src_addrI",
// "NAME:dst_addrJ").
typedef bool (*OzTaskUpdateResolver)(const void* desc, const char* name, uint32_t kind,
                                     std::vector<TaskUpdateInfo>& updates);
OZENGINE_EXPORT void ozEngineSetTaskUpdateResolver(OzTaskUpdateResolver resolver);
OZENGINE_EXPORT bool ozEngineModelTaskUpdates(const void* desc, const char* name, uint32_t kind,
                                              std::vector<TaskUpdateInfo>& updates);

// How code texts find their functions (NULL: dlsym(RTLD_DEFAULT, name)).
typedef OzHostKernelFn (*OzHostKernelResolver)(const char* name);
OZENGINE_EXPORT void ozEngineSetKernelResolver(OzHostKernelResolver resolver);
