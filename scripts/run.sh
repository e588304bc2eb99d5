#!/usr/bin/env bash
# Installs what is missing, builds the Linux target and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/linux -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHX_BUILD_TESTS=OFF >/dev/null
cmake --build build/linux -j "$(nproc)"
if [[ -x build/linux/corvane ]]; then
  exec build/linux/corvane "$@"
fi
exec build/linux/hx_pine "$@"
