// The back end's file operations and profiling texts: the program information and the
// kernel-argument document through the file layer's seam, written at start-up and while batches
// are prepared; every failing step logged with the file closed; names escaped.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <ozel_config_control.h>

#include "backend_env.h"
#include "file_seam.h"
#include "log_capture.h"
#include "oz_build_fields.h"
#include "oz_exec_info.h"
#include "oz_file.h"
#include "oz_gopt.h"
#include "oz_memory.h"
#include "oz_profile.h"
#include "oz_runtime.h"
#include "rt_build_info.h"
#include "rt_config.h"
#include "rt_mem.h"
#include "runtime_env.h"

namespace {

// The path is relative, as is the folder below, so a test that starts the back end with a dump key
// set needs its scratch directory in place first.
constexpr const char* kProgramInfo = "./ozel2_program_info.txt";
constexpr const char* kArgInfo = "./runtime_log/ozel2_kernel_arg_info.json";
// Compared byte for byte. The third heading says CMD while the lines written later say COMMAND, so
// a change to either breaks the tests below.
const std::string kHeaders =
    "# Process_ID, Thread_ID, GRAPH, Graph_ID, Graph_Name,\n"
    "# Process_ID, Thread_ID, KERNEL, Kernel_ID, Kernel_Name, Graph_ID, Kernel_Instance_ID, Kernel_Instance_Name\n"
    "# Process_ID, Thread_ID, CMD, Graph_id, Cmd_Instance_ID, Cmd_Instance_Name\n";


// Starts the back end afresh with the dump keys set.
OZ_ERR_CODE restartWithKeys(uint32_t profile, uint32_t debug) {
  // Both keys are set before the restart, so the start-up that follows runs with them. The result
  // returned is that of ozRtInit; the shutdown's own result is dropped.
  ozCfgSetU32(CFG_KEY_PROFILE_DUMP, profile);
  ozCfgSetU32(CFG_KEY_DEBUG_DUMP, debug);
  ozRtDeInit();
  return ozRtInit();
}

// The back end started in a scratch directory with the texts received by a seam; no context.
class ProfileStartUp : public ::testing::Test {
 protected:
  // The members are built before SetUp runs, so the directory and the seam are already there when
  // the runtime comes up.
  void SetUp() override { ozTestEnsureRuntime(); }
  // Without the reset the dump keys of one test would still be set for the next start-up in the
  // same process.
  void TearDown() override { ozCfgReset(); }
  ScratchDir dir_;
  // A TextSeam takes the texts from the moment it exists. A test that removes it or builds another
  // has to put this one back with rtSetFileSeam.
  TextSeam seam_;
};

}  // namespace

// ---- File operations ------------------------------------------------------------------------

TEST_F(ProfileStartUp, FileOperationCodes) {
  // A null path gives the same code as a folder that can't be made, so callers have one code to
  // handle.
  EXPECT_EQ(ozFolderCreate(nullptr), OZ_FILE_OPEN_ERROR);
  EXPECT_EQ(ozFolderCreate("./made"), OZ_OK);
  struct stat st;
  // lstat doesn't follow links, so a symbolic link to some directory would not pass for the folder
  // asked for.
  ASSERT_EQ(lstat("./made", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // 0022 holds the write bits of group and others. Mode 0755 leaves 0 here, while 0775 would leave
  // 0020 and fail.
  EXPECT_EQ(st.st_mode & 0022, 0u) << "nobody else may write there";
  // At this level an existing folder is an error. Start-up tolerates one, so that decision is
  // taken above ozFolderCreate.
  EXPECT_EQ(ozFolderCreate("./made"), OZ_FILE_OPEN_ERROR) << "an existing folder";
  // Missing parents are not created: one call makes one level.
  EXPECT_EQ(ozFolderCreate("./missing/inner"), OZ_FILE_OPEN_ERROR);

  // The handle starts as a non-null value that is no file, so the null check after the failed open
  // proves that ozFileOpen clears it.
  void* file = reinterpret_cast<void*>(1);
  EXPECT_EQ(ozFileOpen(&file, "./x.txt", nullptr), OZ_FILE_OPEN_ERROR);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(ozFileOpen(nullptr, "./x.txt", "wb"), OZ_FILE_OPEN_ERROR);
  {
    LogCapture log(RT_LOG_MASK_ERROR);
    // A null handle is refused with the code of the step that was tried, so printing and closing
    // can be told apart.
    EXPECT_EQ(ozFilePrintf(nullptr, "%d", 1), OZ_FILE_PRINTF_ERROR);
    EXPECT_EQ(ozFileClose(nullptr), OZ_FILE_CLOSE_ERROR);
  }

  // Without a seam the text goes nowhere.
  rtSetFileSeam(nullptr);
  // The open succeeds and yields a usable handle even though no seam is set and nothing appears on
  // disk. Callers therefore need no special case for a run without a seam.
  ASSERT_EQ(ozFileOpen(&file, "./dropped.txt", "wb"), OZ_OK);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ozFilePrintf(file, "%s,%d\n", "text", 7), OZ_OK);
  EXPECT_EQ(ozFileClose(file), OZ_OK);
  EXPECT_FALSE(pathExists("./dropped.txt"));
  // The fixture's seam is put back, since the steps below are steered and read through it.
  rtSetFileSeam(&seam_);
  // With one the seam gets it, and the steps fail where it says.
  ASSERT_EQ(ozFileOpen(&file, "./kept.txt", "wb"), OZ_OK);
  EXPECT_EQ(ozFilePrintf(file, "%s,%d\n", "text", 7), OZ_OK);
  // Failures are set per path and step. Only printing fails from here, so the close after it still
  // succeeds and the text stays at "text,7\n" without "more".
  seam_.failStep("./kept.txt", RT_FILE_STEP_PRINT);
  EXPECT_EQ(ozFilePrintf(file, "more"), OZ_FILE_PRINTF_ERROR);
  EXPECT_EQ(ozFileClose(file), OZ_OK);
  EXPECT_EQ(seam_.text("./kept.txt"), "text,7\n");
  EXPECT_FALSE(pathExists("./kept.txt"));
  seam_.failStep("./kept.txt", RT_FILE_STEP_CLOSE);
  ASSERT_EQ(ozFileOpen(&file, "./kept.txt", "ab"), OZ_OK);
  EXPECT_EQ(ozFileClose(file), OZ_FILE_CLOSE_ERROR);
  seam_.failStep("./kept.txt", RT_FILE_STEP_OPEN);
  // The handle still holds the value from the previous open, so the null check that follows shows
  // again that a failed open clears it.
  EXPECT_EQ(ozFileOpen(&file, "./kept.txt", "ab"), OZ_FILE_OPEN_ERROR);
  EXPECT_EQ(file, nullptr);
}

// ---- Start-up ---------------------------------------------------------------------------------

TEST_F(ProfileStartUp, KeysOfOneWriteTheHeadersAndAnEmptyArgumentText) {
  // A value of 1 in either key is enough. The pair {2, 1} reaches the writers through the debug
  // key alone, because 2 does not switch them on.
  for (auto keys : {std::pair<uint32_t, uint32_t>{1, 0}, {2, 1}}) {
    ASSERT_EQ(restartWithKeys(keys.first, keys.second), OZ_OK);
    // The seam lives through both rounds, so finding the headers just once in the second round
    // shows that start-up replaces the text and does not append to it.
    EXPECT_EQ(seam_.text(kProgramInfo), kHeaders);
    // Start-up opens and closes the argument document without writing to it. The opening bracket
    // comes with the first batch, so an empty text is right here.
    EXPECT_TRUE(seam_.has(kArgInfo));
    EXPECT_EQ(seam_.text(kArgInfo), "");
    // No handle is kept between writes: the file is closed once the headers are in, and a later
    // line opens it again.
    EXPECT_EQ(pCLGbl->prog_info_file, nullptr);
    EXPECT_TRUE(pathIsDir("./runtime_log"));
    EXPECT_FALSE(pathExists(kProgramInfo)) << "the texts reach nothing but the seam";
    // An existing folder counts as made.
    ASSERT_EQ(ozRtDeInit(), OZ_OK);
    // The keys are still set, so this start-up meets the folder made by the one before and has to
    // accept it.
    EXPECT_EQ(ozRtInit(), OZ_OK);
  }
}

// The switch is an exact comparison with 1, not a test for non-zero. With both keys at 2 no file
// is closed and no folder is made.
TEST_F(ProfileStartUp, KeysOtherThanOneRunNoWriter) {
  ASSERT_EQ(restartWithKeys(2, 2), OZ_OK);
  EXPECT_EQ(pCLGbl->dump_enable, 0);
  EXPECT_TRUE(seam_.closed().empty());
  EXPECT_FALSE(pathExists("./runtime_log"));
}

// Every failing step of start-up is logged, its code is start-up's result, and no handle is left
// open behind it.
TEST_F(ProfileStartUp, FailedStepsOfStartUp) {
  // The rows follow the order of start-up: open, print and close of the program information, then
  // open and close of the argument document. The first failure ends this sequence.
  struct Case {
    const char* file;
    RtFileStep step;
    OZ_ERR_CODE code;
    std::string line;
    // False for each program-information row, because the argument document is not reached after
    // such a failure. It is true just for the failed close, which needs an open before it.
    bool arg_text_opened;
  } cases[] = {
      {kProgramInfo, RT_FILE_STEP_OPEN, OZ_FILE_OPEN_ERROR,
       "[RT_ERROR][ozOpenProgramInfoFile] ./ozel2_program_info.txt file open failed (OZ_FILE_OPEN_ERROR)!\n", false},
      {kProgramInfo, RT_FILE_STEP_PRINT, OZ_FILE_PRINTF_ERROR,
       "[RT_ERROR][ozOpenProgramInfoFile] ozFilePrintf return failed (OZ_FILE_PRINTF_ERROR)!\n", false},
      {kProgramInfo, RT_FILE_STEP_CLOSE, OZ_FILE_CLOSE_ERROR,
       "[RT_ERROR][ozCloseProgramInfoFile] ./ozel2_program_info.txt file close failed (OZ_FILE_CLOSE_ERROR)!\n",
       false},
      {kArgInfo, RT_FILE_STEP_OPEN, OZ_FILE_OPEN_ERROR,
       "[RT_ERROR][ozOpenKernelArgInfoFile] ./runtime_log/ozel2_kernel_arg_info.json file open failed "
       "(OZ_FILE_OPEN_ERROR)!\n",
       false},
      {kArgInfo, RT_FILE_STEP_CLOSE, OZ_FILE_CLOSE_ERROR,
       "[RT_ERROR][ozOpenKernelArgInfoFile] ./runtime_log/ozel2_kernel_arg_info.json file close failed "
       "(OZ_FILE_CLOSE_ERROR)!\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A new seam for each row keeps one row's failure and texts out of the next. It stands in for
    // the fixture's seam while it lives.
    TextSeam seam;
    seam.failStep(c.file, c.step);
    LogCapture log(RT_LOG_MASK_ERROR);
    EXPECT_EQ(restartWithKeys(1, 0), c.code);
    // The whole list is compared, so a failing step has to log exactly one line: neither a second
    // report from a caller nor an error from a later step may follow.
    EXPECT_EQ(log.texts(), std::vector<std::string>{c.line});
    EXPECT_EQ(pCLGbl->prog_info_file, nullptr);
    EXPECT_EQ(seam.has(kArgInfo), c.arg_text_opened);
    // The failure becomes the result of start-up but does not cut it short: the debug list is
    // still set up.
    EXPECT_NE(pCLGbl->dbg_list, nullptr) << "start-up goes on";
  }
  // The seam of the last row is gone by now, so the fixture's own is installed again before
  // anything else writes.
  rtSetFileSeam(&seam_);
}

TEST_F(ProfileStartUp, AFolderThatIsNotOneIsRefused) {
  // The link leads to a real directory, so a check that follows links would accept it. Start-up
  // must refuse it, or the document would land outside the working directory.
  ASSERT_EQ(symlink("/tmp", "./runtime_log"), 0);
  LogCapture log(RT_LOG_MASK_ERROR);
  EXPECT_EQ(restartWithKeys(1, 0), OZ_FILE_OPEN_ERROR);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"[RT_ERROR][ozOpenKernelArgInfoFile] ./runtime_log/ folder create "
                                                  "failed (OZ_FILE_OPEN_ERROR)!\n"});
  // The refusal comes before the open, so nothing is written through the link.
  EXPECT_FALSE(seam_.has(kArgInfo));
}

// ---- Program information --------------------------------------------------------------------

TEST_F(ProfileStartUp, ProgramInformationLines) {
  ASSERT_EQ(restartWithKeys(1, 0), OZ_OK);
  _HgcBuildInfo hgc;
  hgc.graph_id = 7;
  _kernel_build_info kb;
  // The record is a block of bytes reached through field offsets. Zeroing it first leaves fields
  // that are not set below at zero or null.
  memset(&kb, 0, sizeof kb);
  kb.setPtr(KBI_NAME, "kern");
  kb.setU32(KBI_PID, 12);
  kb.setU32(KBI_TID, 3);
  // The name carries a line break followed by what looks like a complete GRAPH line. Written raw
  // it would add a record; escaped, it stays part of one line.
  const char* forged = "x\nPID-999,TID-999,GRAPH,999,forged,";

  // Numbers are padded to three digits and never cut: graph 7 prints as 007, while 1234 prints in
  // full.
  EXPECT_EQ(ozDumpBatchInfoToProgramInfoFile(&hgc, "b7"), OZ_OK);
  hgc.graph_id = 1234;
  // A null name becomes an empty field, so the line keeps its number of columns.
  EXPECT_EQ(ozDumpBatchInfoToProgramInfoFile(&hgc, nullptr), OZ_OK);
  EXPECT_EQ(ozDumpBatchInfoToProgramInfoFile(&hgc, forged), OZ_OK);
  // The arguments after the record are instance, kernel and graph, while the line prints kernel,
  // name, graph and instance. Here 65535, 5, 7 becomes 005,kern,007,65535.
  EXPECT_EQ(ozDumpKernelInfoToProgramInfoFile(&kb, 65535, 5, 7, "kern:x"), OZ_OK);
  // An instance above 65535 shows its low 16 bits first and the whole number in brackets: 65541 -
  // 65536 = 5, so the field reads 005(65541).
  EXPECT_EQ(ozDumpKernelInfoToProgramInfoFile(&kb, 65541, 5, 7, "kern:x"), OZ_OK);
  // Without a kernel record the process, the thread and the kernel name have no source, so they
  // print as 000, 000 and an empty field.
  EXPECT_EQ(ozDumpKernelInfoToProgramInfoFile(nullptr, 3, 1, 2, nullptr), OZ_OK);
  EXPECT_EQ(ozDumpCommandInfoToProgramInfoFile(7, 2, "copy"), OZ_OK);
  // A COMMAND line ends right after the name, while a GRAPH line adds a comma. The same forged
  // name therefore ends in one comma here and in two above. Commas inside names are not escaped.
  EXPECT_EQ(ozDumpCommandInfoToProgramInfoFile(7, 65541, forged), OZ_OK);
  EXPECT_EQ(ozDumpCommandInfoToProgramInfoFile(0, 0, nullptr), OZ_OK);
  EXPECT_EQ(pCLGbl->prog_info_file, nullptr);
  EXPECT_EQ(seam_.text(kProgramInfo), kHeaders +
                                          "PID-000,TID-000,GRAPH,007,b7,\n"
                                          "PID-000,TID-000,GRAPH,1234,,\n"
                                          "PID-000,TID-000,GRAPH,1234,x\\nPID-999,TID-999,GRAPH,999,forged,,\n"
                                          "PID-012,TID-003,KERNEL,005,kern,007,65535,kern:x\n"
                                          "PID-012,TID-003,KERNEL,005,kern,007,005(65541),kern:x\n"
                                          "PID-000,TID-000,KERNEL,001,,002,003,\n"
                                          "PID-000,TID-000,COMMAND,007,002,copy\n"
                                          "PID-000,TID-000,COMMAND,007,005(65541),x\\nPID-999,TID-999,GRAPH,999,forged,\n"
                                          "PID-000,TID-000,COMMAND,000,000,\n");
}

// A line that fails is logged under its writer, its code returned, and the file closed.
TEST_F(ProfileStartUp, FailedProgramInformationLines) {
  // This start-up writes the headers before any failure is set, so the final comparison can count
  // on them.
  ASSERT_EQ(restartWithKeys(1, 0), OZ_OK);
  _HgcBuildInfo hgc;
  struct Case {
    // Printing is tried through the GRAPH and KERNEL writers, opening and closing through the
    // COMMAND writer. A failed close is logged under ozCloseProgramInfoFile, not under the writer
    // that asked for it.
    RtFileStep step;
    int writer;  // 0 GRAPH, 1 KERNEL, 2 COMMAND
    OZ_ERR_CODE code;
    std::string line;
  } cases[] = {
      {RT_FILE_STEP_PRINT, 0, OZ_FILE_PRINTF_ERROR,
       "[RT_ERROR][ozDumpBatchInfoToProgramInfoFile] ozFilePrintf return fail (OZ_FILE_PRINTF_ERROR)\n"},
      {RT_FILE_STEP_PRINT, 1, OZ_FILE_PRINTF_ERROR,
       "[RT_ERROR][ozDumpKernelInfoToProgramInfoFile] ozFilePrintf return fail (OZ_FILE_PRINTF_ERROR)\n"},
      {RT_FILE_STEP_OPEN, 2, OZ_FILE_OPEN_ERROR,
       "[RT_ERROR][ozDumpCommandInfoToProgramInfoFile] ./ozel2_program_info.txt file open failed "
       "(OZ_FILE_OPEN_ERROR)!\n"},
      {RT_FILE_STEP_CLOSE, 2, OZ_FILE_CLOSE_ERROR,
       "[RT_ERROR][ozCloseProgramInfoFile] ./ozel2_program_info.txt file close failed (OZ_FILE_CLOSE_ERROR)!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The failure of the previous row is removed first, otherwise an earlier step could fail
    // before the one this row is about.
    seam_.clearFailures();
    seam_.failStep(kProgramInfo, c.step);
    LogCapture log(RT_LOG_MASK_ERROR);
    const OZ_ERR_CODE rc = c.writer == 0   ? ozDumpBatchInfoToProgramInfoFile(&hgc, "b")
                           : c.writer == 1 ? ozDumpKernelInfoToProgramInfoFile(nullptr, 1, 1, 1, "k")
                                           : ozDumpCommandInfoToProgramInfoFile(1, 1, "c");
    EXPECT_EQ(rc, c.code);
    // The print message of the line writers reads "return fail" with no exclamation mark, unlike
    // the "return failed" of start-up. Exact comparison holds both wordings in place.
    EXPECT_EQ(log.texts(), std::vector<std::string>{c.line});
    // A handle left here would stay open after the failed call, so it has to be null whichever
    // step failed.
    EXPECT_EQ(pCLGbl->prog_info_file, nullptr);
  }
  seam_.clearFailures();
  EXPECT_EQ(ozDumpCommandInfoToProgramInfoFile(1, 1, "c"), OZ_OK);
  // One COMMAND line is expected although the row with the failed close printed the same line:
  // text from a write whose close fails does not count as received.
  EXPECT_EQ(seam_.text(kProgramInfo), kHeaders + "PID-000,TID-000,COMMAND,001,001,c\n");
}

// ---- Kernel-argument document ---------------------------------------------------------------

TEST_F(ProfileStartUp, KernelArgumentDocumentOfTwoBatches) {
  // The calls nest like the document. Each kernel start is matched by an argument end, the kernel
  // end comes once after the last kernel, and the graph end completes the batch.
  ASSERT_EQ(restartWithKeys(1, 0), OZ_OK);
  ASSERT_EQ(ozDumpGraphIDToKernelArgInfoFileStart(3), OZ_OK);
  // The arguments are name, kernel number, launch name and instance. Numbers are not padded here,
  // so instance 65541 reads 5(65541) and not 005(65541).
  ASSERT_EQ(ozDumpKernelInfoToKernelArgInfoFileStart("k", 1, "k:a\"b", 65541), OZ_OK);
  ASSERT_EQ(ozDumpArgInfoToKernelArgInfoFileStart(12, "a", "buf\\x", 4096, 64), OZ_OK);
  // The address is printed in hexadecimal without padding: 171 is 10 * 16 + 11, so 0xab. The null
  // buffer name becomes an empty string.
  ASSERT_EQ(ozDumpArgInfoToKernelArgInfoFileStart(21, "b", nullptr, 171, 16), OZ_OK);
  ASSERT_EQ(ozDumpArgInfoToKernelArgInfoFileEnd(), OZ_OK);
  // No argument follows this start, which covers a kernel whose "info" list opens and closes with
  // nothing between.
  ASSERT_EQ(ozDumpKernelInfoToKernelArgInfoFileStart("e", 2, "e:0", 65535), OZ_OK);
  ASSERT_EQ(ozDumpArgInfoToKernelArgInfoFileEnd(), OZ_OK);
  ASSERT_EQ(ozDumpKernelInfoToKernelArgInfoFileEnd(), OZ_OK);
  ASSERT_EQ(ozDumpGraphIDToKernelArgInfoFileEnd(), OZ_OK);
  const std::string first = R"json([
  {
    "Graph_ID" : "3",
    "Kernels": [
      {
        "Kernel_Name" : "k",
        "Kernel_ID" : "1",
        "NDR_Name" : "k:a\"b",
        "Instance_ID" : "5(65541)",
        "info" : [
          {
            "mid" : "12",
            "Arg_Name" : "a",
            "Buf_Name" : "buf\\x",
            "Buf_Addr" : "0x1000",
            "Buf_Size" : "64"
          },
          {
            "mid" : "21",
            "Arg_Name" : "b",
            "Buf_Name" : "",
            "Buf_Addr" : "0xab",
            "Buf_Size" : "16"
          }
        ]
      },
      {
        "Kernel_Name" : "e",
        "Kernel_ID" : "2",
        "NDR_Name" : "e:0",
        "Instance_ID" : "65535",
        "info" : [
        ]
      }
    ])json";
  // Each graph end leaves a complete document with this tail. When another batch follows, the tail
  // must no longer stand between the two, so the comparisons below expect it once, at the very
  // end.
  const std::string closing = "\n  }\n]\n";
  EXPECT_EQ(seam_.text(kArgInfo), first + closing);

  // The second batch's start closes the first batch's object.
  ASSERT_EQ(ozDumpGraphIDToKernelArgInfoFileStart(4), OZ_OK);
  ASSERT_EQ(ozDumpKernelInfoToKernelArgInfoFileStart(nullptr, 0, "n\n\x01", 0), OZ_OK);
  // The largest 64-bit identifier and the largest 32-bit size must print in full and unsigned; a
  // signed format would show -1 for both.
  ASSERT_EQ(ozDumpArgInfoToKernelArgInfoFileStart(18446744073709551615ull, "x\t", "y", 0, 4294967295u), OZ_OK);
  ASSERT_EQ(ozDumpArgInfoToKernelArgInfoFileEnd(), OZ_OK);
  ASSERT_EQ(ozDumpKernelInfoToKernelArgInfoFileEnd(), OZ_OK);
  ASSERT_EQ(ozDumpGraphIDToKernelArgInfoFileEnd(), OZ_OK);
  const std::string second = R"json(
  },
  {
    "Graph_ID" : "4",
    "Kernels": [
      {
        "Kernel_Name" : "",
        "Kernel_ID" : "0",
        "NDR_Name" : "n\n\u0001",
        "Instance_ID" : "0",
        "info" : [
          {
            "mid" : "18446744073709551615",
            "Arg_Name" : "x\t",
            "Buf_Name" : "y",
            "Buf_Addr" : "0x0",
            "Buf_Size" : "4294967295"
          }
        ]
      }
    ])json";
  EXPECT_EQ(seam_.text(kArgInfo), first + second + closing);

  // A batch without kernels.
  ASSERT_EQ(ozDumpGraphIDToKernelArgInfoFileStart(5), OZ_OK);
  // The kernel end is needed even when no kernel was started, because it closes the list that the
  // graph start opened.
  ASSERT_EQ(ozDumpKernelInfoToKernelArgInfoFileEnd(), OZ_OK);
  ASSERT_EQ(ozDumpGraphIDToKernelArgInfoFileEnd(), OZ_OK);
  EXPECT_EQ(seam_.text(kArgInfo), first + second + "\n  },\n  {\n    \"Graph_ID\" : \"5\",\n    \"Kernels\": [\n    ]" +
                                      closing);

  // Start-up begins the document afresh.
  ASSERT_EQ(ozRtDeInit(), OZ_OK);
  ASSERT_EQ(ozRtInit(), OZ_OK);
  ASSERT_EQ(ozDumpGraphIDToKernelArgInfoFileStart(6), OZ_OK);
  ASSERT_EQ(ozDumpKernelInfoToKernelArgInfoFileEnd(), OZ_OK);
  ASSERT_EQ(ozDumpGraphIDToKernelArgInfoFileEnd(), OZ_OK);
  // The text begins with the bracket again and not with a comma, so a restart also has to forget
  // that earlier batches were written.
  EXPECT_EQ(seam_.text(kArgInfo), "[\n  {\n    \"Graph_ID\" : \"6\",\n    \"Kernels\": [\n    ]" + closing);
}

TEST_F(ProfileStartUp, FailedStepsOfTheGraphEnd) {
  ASSERT_EQ(restartWithKeys(1, 0), OZ_OK);
  const std::string fn = "[RT_ERROR][ozDumpGraphIDToKernelArgInfoFileEnd] ";
  struct Case {
    RtFileStep step;
    OZ_ERR_CODE code;
    std::string line;
    // Tells whether the seam counts a completed close in this row. It does so only after the
    // failed print: with a failed open there is nothing to close, and a failed close is not
    // counted.
    bool closed;
  } cases[] = {
      {RT_FILE_STEP_OPEN, OZ_FILE_OPEN_ERROR,
       fn + "./runtime_log/ozel2_kernel_arg_info.json file open failed (OZ_FILE_OPEN_ERROR)!\n", false},
      {RT_FILE_STEP_PRINT, OZ_FILE_PRINTF_ERROR, fn + "ozFilePrintf return fail (OZ_FILE_PRINTF_ERROR)\n", true},
      {RT_FILE_STEP_CLOSE, OZ_FILE_CLOSE_ERROR,
       fn + "./runtime_log/ozel2_kernel_arg_info.json file close failed (OZ_FILE_CLOSE_ERROR)!\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    seam_.clearFailures();
    seam_.failStep(kArgInfo, c.step);
    // Start-up has already closed files through this seam, so each row compares with the count
    // taken just before its call.
    const size_t closes = seam_.closed().size();
    LogCapture log(RT_LOG_MASK_ERROR);
    EXPECT_EQ(ozDumpGraphIDToKernelArgInfoFileEnd(), c.code);
    EXPECT_EQ(log.texts(), std::vector<std::string>{c.line});
    // After a failed print the file is still closed.
    EXPECT_EQ(seam_.closed().size(), closes + (c.closed ? 1 : 0));
  }
  seam_.clearFailures();

  // The folder is made again when it went, and refused when something else took its name.
  ASSERT_EQ(rmdir("./runtime_log"), 0);
  EXPECT_EQ(ozDumpGraphIDToKernelArgInfoFileEnd(), OZ_OK);
  EXPECT_TRUE(pathIsDir("./runtime_log"));
  ASSERT_EQ(rmdir("./runtime_log"), 0);
  // A plain file now holds the folder's name, so the folder can't be made and the existing entry
  // must not be accepted in its place.
  FILE* f = fopen("./runtime_log", "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  LogCapture log(RT_LOG_MASK_ERROR);
  EXPECT_EQ(ozDumpGraphIDToKernelArgInfoFileEnd(), OZ_FILE_OPEN_ERROR);
  EXPECT_EQ(log.texts(), std::vector<std::string>{fn + "./runtime_log/ folder create failed (OZ_FILE_OPEN_ERROR)!\n"});
}

// ---- Through batch preparation --------------------------------------------------------------

namespace {

// Batches prepared with the back end started under the dump keys, before the first context.
class ProfiledBatches : public BackendEnv {
 protected:
  // The defaults let the test framework build the fixture without arguments; a derived fixture
  // passes other key values.
  explicit ProfiledBatches(uint32_t profile = 1, uint32_t debug = 0) : profile_(profile), debug_(debug) {}
  void SetUp() override {
    ozTestEnsureRuntime();
    // The restart comes before BackendEnv::SetUp, so the context and all that is built on it
    // belong to the back end started under these keys.
    ASSERT_EQ(restartWithKeys(profile_, debug_), OZ_OK);
    BackendEnv::SetUp();
    OzTableLayout l;
    l.private_per_lane = 4;
    // Kernel k takes two buffers and v a plain integer. Only buffers are listed in the argument
    // document, so v must show up there with an empty list.
    prog_ = program({ozLayoutKernel("k", {argOf("a", "int*", 8, kTwGlobalPtr), argOf("b", "int*", 8, kTwGlobalPtr)}, l),
                     ozLayoutKernel("v", {argOf("n", "int", 4, kTwInt)}, l)});
    k_ = kernel(prog_, "k");
    v_ = kernel(prog_, "v");
    // The two buffers differ in size, so swapped arguments would show in the document.
    in_ = buffer(64);
    out_ = buffer(128);
    set(k_, 0, in_);
    set(k_, 1, out_);
    set(v_, 0, 5);
  }
  // A launch of k, one of v after it and a copy after that, prepared with the device table.
  cl_batch_zrv prepared(const char* name) {
    cl_batch_zrv b = batch(name);
    // The events chain the three commands, k before v before the copy, which fixes the order
    // expected in both texts.
    cl_event e = nullptr, f = nullptr;
    EXPECT_EQ(launch(b, k_, {64}, {}, nullptr, {}, &e), CL_SUCCESS);
    EXPECT_EQ(launch(b, v_, {64}, {}, nullptr, {e}, &f), CL_SUCCESS);
    // The name holds a real line break, which programLines expects back as a backslash and the
    // letter n.
    EXPECT_EQ(copy(b, out_, in_, 64, "cp\nx", {f}), CL_SUCCESS);
    rtReleaseBatchEvent(e);
    rtReleaseBatchEvent(f);
    // Both texts are read after this point, so they must be complete once preparation has come as
    // far as the device table.
    EXPECT_EQ(finalize(b), kPreparedUpToTheTable);
    return b;
  }
  static uint32_t pa(cl_mem m) { return ozDevMemGetPa(static_cast<const OzDevMem*>(getBuf(m)->dev_mem)); }
  // Builds one line of the document. member(4, "Graph_ID", "3") gives four spaces and "Graph_ID" :
  // "3" with a comma; last drops the comma, as JSON allows none before a closing brace.
  static std::string member(int indent, const std::string& key, const std::string& value, bool last = false) {
    return std::string(indent, ' ') + "\"" + key + "\" : \"" + value + (last ? "\"\n" : "\",\n");
  }
  // The document's object of a batch as the preparation describes it.
  std::string batchObject(cl_batch_zrv b) {
    const _HgcBuildInfo* h = hgc(b);
    std::vector<_rt_opted_kernel*> ks = kernels(b);
    // An ASSERT can't be used in a function that returns a value, so the count is only expected
    // here and the loop below keeps its own bound of two.
    EXPECT_EQ(ks.size(), 2u);
    std::string t = "  {\n" + member(4, "Graph_ID", std::to_string(rec(b)->batch_id)) + "    \"Kernels\": [\n";
    for (size_t i = 0; i < ks.size() && i < 2; ++i) {
      t += std::string(i ? ",\n" : "") + "      {\n" + member(8, "Kernel_Name", i ? "v" : "k") +
           member(8, "Kernel_ID", std::to_string(h->knl_user_infos[i].kernel_id)) + member(8, "NDR_Name", ks[i]->name) +
           member(8, "Instance_ID", std::to_string(ks[i]->instance_id)) + "        \"info\" : [";
      // Only the first launch, of k, has buffers to list. For v the bracket opened above is closed
      // with nothing inside.
      if (i == 0) {
        int n = 0;
        for (auto arg : {std::pair<const char*, cl_mem>{"a", in_}, {"b", out_}}) {
          // The address has 32 bits: "0x", at most eight digits and the final zero take 11 of the
          // 16 bytes.
          char addr[16];
          snprintf(addr, sizeof addr, "0x%x", pa(arg.second));
          t += std::string(n++ ? "," : "") + "\n          {\n" +
               member(12, "mid", std::to_string(ozGoptBufferId(arg.second, false))) + member(12, "Arg_Name", arg.first) +
               member(12, "Buf_Name", getBuf(arg.second)->name) + member(12, "Buf_Addr", addr) +
               member(12, "Buf_Size", std::to_string(getBuf(arg.second)->size), true) + "          }";
        }
      }
      t += "\n        ]\n      }";
    }
    // Ends where the kernel list ends, without the closing brace, so the caller can add either the
    // end of the document or the comma before another batch.
    return t + "\n    ]";
  }
  // The GRAPH line, then a KERNEL line per launch and a COMMAND line per copy in table order.
  static std::string programLines(cl_batch_zrv b, const char* name) {
    const unsigned graph = rec(b)->batch_id;
    // The batch name is inserted unescaped, so callers have to pass one that needs no escaping.
    std::string t = android_string_format("PID-000,TID-000,GRAPH,%03u,%s,\n", graph, name);
    for (_rt_batch_opted_cmd_node* n : nodes(b)) {
      if (n->cmd_type == CL_COMMAND_NDRANGE_KERNEL) {
        const auto* k = static_cast<_rt_opted_kernel*>(n->command);
        // The launch is matched by instance number and not by position, because the table also
        // holds copies and its order need not be that of the launch records.
        const _KnlUserInfo* u = nullptr;
        for (const _KnlUserInfo& i : hgc(b)->knl_user_infos)
          if (i.instance_id == k->instance_id) u = &i;
        EXPECT_NE(u, nullptr);
        if (u)
          t += android_string_format("PID-000,TID-000,KERNEL,%03u,%s,%03u,%03u,%s\n", u->kernel_id, u->kernel_name,
                                     graph, u->instance_id, u->knl_exec_name);
      } else {
        const auto* c = static_cast<_rt_opted_cmd*>(n->command);
        // The doubled backslash puts the two characters \n into the expected text, the escaped
        // form of the break in the copy's name.
        t += android_string_format("PID-000,TID-000,COMMAND,%03u,%03u,cp\\nx\n", graph, c->instance_id);
      }
    }
    return t;
  }

  uint32_t profile_, debug_;
  ScratchDir dir_;
  // Like the directory, the seam exists before SetUp restarts the back end, so it receives the
  // start-up texts as well.
  TextSeam seam_;
  cl_program prog_ = nullptr;
  cl_kernel k_ = nullptr, v_ = nullptr;
  cl_mem in_ = nullptr, out_ = nullptr;
};

class UnprofiledBatches : public ProfiledBatches {
 protected:
  // With both keys at 2 the same preparation runs with the writers off.
  UnprofiledBatches() : ProfiledBatches(2, 2) {}
};

}  // namespace

TEST_F(ProfiledBatches, PreparationWritesBothTexts) {
  cl_batch_zrv first = prepared("pb");
  EXPECT_EQ(seam_.text(kArgInfo), "[\n" + batchObject(first) + "\n  }\n]\n");
  EXPECT_EQ(seam_.text(kProgramInfo), kHeaders + programLines(first, "pb"));
  cl_batch_zrv second = prepared("pc");
  // The first object is built again from the live batch and must still match, so preparing the
  // second batch may add to the document but not alter what it says of the first.
  EXPECT_EQ(seam_.text(kArgInfo), "[\n" + batchObject(first) + "\n  },\n" + batchObject(second) + "\n  }\n]\n");
  EXPECT_EQ(seam_.text(kProgramInfo), kHeaders + programLines(first, "pb") + programLines(second, "pc"));
}

// The dump changes nothing the preparation builds: the batch prepared again with the switch off
// gets the same argument tables.
TEST_F(ProfiledBatches, PreparationIsTheSameWithoutTheDump) {
  cl_batch_zrv b = prepared("on");
  std::vector<std::vector<uint8_t>> tables;
  // The table bytes are copied out now, because the second preparation may overwrite them on the
  // device.
  for (uint32_t k = 0; k < 2; ++k) tables.push_back(deviceBytes(hgc(b)->argtbl_addrs[0][k], hgc(b)->argtbl_sizes[k]));
  const auto properties = rec(b)->properties;
  // The switches are cleared in the global itself, without a restart, so the same batch, kernels
  // and buffers can be prepared again.
  pCLGbl->dump_enable = pCLGbl->kernel_arg_dump_enable = 0;
  const std::string arg_text = seam_.text(kArgInfo), program_text = seam_.text(kProgramInfo);
  ASSERT_EQ(prepareBatch(b), kPreparedUpToTheTable);
  EXPECT_EQ(seam_.text(kArgInfo), arg_text);
  EXPECT_EQ(seam_.text(kProgramInfo), program_text);
  for (uint32_t k = 0; k < 2; ++k)
    EXPECT_EQ(deviceBytes(hgc(b)->argtbl_addrs[0][k], hgc(b)->argtbl_sizes[k]), tables[k]) << k;
  EXPECT_EQ(rec(b)->properties, properties);
}

TEST_F(UnprofiledBatches, KeysOfTwoRunNoWriter) {
  EXPECT_EQ(pCLGbl->dump_enable, 0);
  prepared("quiet");
  // Not even an empty text may exist, so neither file was opened at start-up or during
  // preparation.
  EXPECT_FALSE(seam_.has(kArgInfo));
  EXPECT_FALSE(seam_.has(kProgramInfo));
}
