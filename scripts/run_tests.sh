#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: a normal build, then one under
# AddressSanitizer and UndefinedBehaviorSanitizer, then one under ThreadSanitizer, then the fuzz
# targets (clang, libFuzzer) for a bounded time over their seed corpora.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$top/scripts/install_deps.sh"

run_suite() {
  local dir=$1
  shift
  echo "== build $dir $*"
  "$top/scripts/build.sh" "$dir" "$@"
  echo "== test $dir"
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 300)
}

run_suite "$top/build-test" -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite "$top/build-asan" -DCMAKE_BUILD_TYPE=Debug "-DOZEL_SANITIZE=address;undefined" -DOZEL_BUILD_BENCH=OFF -DOZEL_BUILD_SAMPLES=OFF
# ThreadSanitizer: every report fails the run. The tests that misuse a mutex on purpose skip
# themselves in this build; one asks for an impossible allocation, which must answer NULL.
TSAN_OPTIONS=halt_on_error=1:allocator_may_return_null=1 \
  run_suite "$top/build-tsan" -DOZEL_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOZEL_BUILD_BENCH=OFF -DOZEL_BUILD_SAMPLES=OFF

# Fuzzing: only the fuzz targets are built. New inputs go to a scratch copy of the corpus, so the
# tree keeps its seeds; any crash, leak or timeout fails the run.
fuzz_dir="$top/build-fuzz"
fuzz_time=${OZEL_FUZZ_SECONDS:-60}
echo "== build $fuzz_dir (fuzz)"
cmake -S "$top" -B "$fuzz_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_COMPILER=clang -DOZEL_FUZZ=ON "-DOZEL_SANITIZE=address;undefined" \
  -DOZEL_BUILD_BENCH=OFF -DOZEL_BUILD_SAMPLES=OFF >/dev/null
cmake --build "$fuzz_dir" -j "$jobs" --target progbin_fuzz devmodel_fuzz
# The time is shared between the targets: the program binary reader and the device model's readers.
fuzz_one() {
  local target=$1 corpus=$2 seconds=$3
  echo "== fuzz $target for ${seconds}s"
  local work="$fuzz_dir/fuzz-run/$target"
  rm -rf "$work" && mkdir -p "$work/corpus" "$work/artifacts"
  cp "$corpus/"* "$work/corpus/"
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$fuzz_dir/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus"
  if [ -n "$(ls -A "$work/artifacts")" ]; then
    echo "fuzzing left artifacts in $work/artifacts" >&2
    exit 1
  fi
}
half=$(( (fuzz_time + 1) / 2 ))
fuzz_one progbin_fuzz "$top/tests/fuzz/corpus" "$half"
fuzz_one devmodel_fuzz "$top/tests/fuzz/corpus_devmodel" "$half"
echo "== all test builds passed"
