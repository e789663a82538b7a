#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: a normal build, then one under
# AddressSanitizer and UndefinedBehaviorSanitizer.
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
echo "== all test builds passed"
