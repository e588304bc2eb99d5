#!/usr/bin/env bash
# Installs what is missing, builds the Linux and the Windows (mingw-w64) targets and runs
# every test: the Linux suites natively, the Windows suites under wine, then the browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup.sh

# Settings, originals and layout files beside the built programs, with their contents.
program_files() {
  find build/linux build/win -maxdepth 1 \( -name 'hx_settings*.json' -o -name 'hx_code_orig*.json' \
       -o -name 'launcher_ui.json' \) -exec md5sum {} + 2>/dev/null | sort || true
}
files_before=$(program_files)

jobs=$(nproc)
echo "[*] Linux build"
cmake -S . -B build/linux -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/linux -j "$jobs"
ctest --test-dir build/linux --output-on-failure -j "$jobs"
bash tests/setup_sources_test.sh

echo "[*] Windows build (mingw-w64)"
cmake -S . -B build/win -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" >/dev/null
cmake --build build/win -j "$jobs"

export WINEPREFIX="$root/build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [[ ! -d "$WINEPREFIX" ]]; then
  wineboot -i >/dev/null 2>&1 </dev/null || true
fi
# Keep one wine server warm for all test executables; stdio closed so nothing waits on it.
wineserver -p >/dev/null 2>&1 </dev/null || true  # already running is fine
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wine cmd /c exit >/dev/null 2>&1 </dev/null || true
# A wine process occasionally dies at start-up with no output while a fresh prefix settles;
# such a test gets one more run, and its first failure stays in the log above.
if ! ctest --test-dir build/win --output-on-failure -j "$jobs"; then
  echo "[*] running the failed Windows tests once more"
  ctest --test-dir build/win --output-on-failure --rerun-failed
fi
bash tests/cross/wine_pine_smoke.sh build/linux build/win

if [[ -f tests/e2e/package.json ]]; then
  echo "[*] browser tests"
  (cd tests/e2e && HX_BUILD_DIR="$root/build/linux" npm test --silent)
fi
# Every test works in a folder of its own: no test may leave its files beside the programs,
# where a first real run would pick them up. A user's own files there are no test's.
if [[ -n "$(program_files)" && "$(program_files)" != "$files_before" ]]; then
  echo "[!] tests left files beside the programs:"
  diff <(echo "$files_before") <(program_files) || true
  exit 1
fi
echo "[+] all tests passed"
