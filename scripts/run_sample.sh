#!/usr/bin/env bash
# Installs what is missing, builds, and runs the sample applications.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install_deps.sh"
"$top/scripts/build.sh" "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOZEL_BUILD_TESTS=OFF -DOZEL_BUILD_BENCH=OFF
"$top/build/bin/ozel_info"
"$top/build/bin/ozel_kernels"
"$top/build/bin/ozel_vadd"
