#!/usr/bin/env bash
# Installs what is missing, builds the Linux and the Windows (mingw-w64) targets and runs
# every test: the Linux suites natively, the Windows suites under wine, then the browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup.sh

# Settings, originals and layout files beside the built programs, with their contents. A build
# tree not made yet holds none; a find that fails on one that exists fails the run.
program_files() {
  local trees=() tree
  for tree in build/linux build/win; do
    if [[ -d "$tree" ]]; then trees+=("$tree"); fi
  done
  if [[ ${#trees[@]} == 0 ]]; then return 0; fi
  find "${trees[@]}" -maxdepth 1 \( -name 'hx_settings*.json' -o -name 'hx_code_orig*.json' \
       -o -name 'launcher_ui.json' \) -exec md5sum {} + | sort
}
files_before=$(program_files)

jobs=$(nproc)
echo "[*] Linux build"
cmake -S . -B build/linux -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHX_BUILD_TESTS=ON >/dev/null
cmake --build build/linux -j "$jobs"
ctest --no-tests=error --test-dir build/linux --output-on-failure -j "$jobs"
bash tests/setup_sources_test.sh
bash tests/scripts_test.sh
echo "[*] Debian package and tarball"
cmake --build build/linux --target package
bash tests/packaging/deb_test.sh build/linux

echo "[*] Windows build (mingw-w64)"
cmake -S . -B build/win -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHX_BUILD_TESTS=ON -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" >/dev/null
cmake --build build/win -j "$jobs"

export WINEPREFIX="$root/build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# One X server for the whole Windows stage. wine's desktop belongs to the wine server and is
# drawn by the display of the first program that needed it: started without one, no window of
# any later test could be created, whatever display that test brought.
wine_x_log=$(mktemp)
Xvfb -displayfd 1 -screen 0 1280x720x24 -nolisten tcp >"$wine_x_log" 2>/dev/null </dev/null &
wine_x_pid=$!
trap 'wineserver -k >/dev/null 2>&1 || true; kill "$wine_x_pid" 2>/dev/null || true; rm -f "$wine_x_log"' EXIT
for _ in $(seq 100); do [[ -s "$wine_x_log" ]] && break; sleep 0.1; done
[[ -s "$wine_x_log" ]] || { echo "[!] Xvfb for the Windows tests did not start"; exit 1; }
export DISPLAY=":$(head -1 "$wine_x_log")"
if [[ ! -d "$WINEPREFIX" ]]; then
  wineboot -i >/dev/null 2>&1 </dev/null || true
fi
# Keep one wine server warm for all test executables; stdio closed so nothing waits on it.
wineserver -k >/dev/null 2>&1 || true  # one left by an earlier run keeps its old display
wineserver -p >/dev/null 2>&1 </dev/null || true
wine cmd /c exit >/dev/null 2>&1 </dev/null || true
ctest --no-tests=error --test-dir build/win --output-on-failure -j "$jobs"
bash tests/cross/wine_pine_smoke.sh build/linux build/win
echo "[*] Windows zip under wine"
cmake --build build/win --target package
bash tests/packaging/zip_wine_test.sh build/linux build/win
wineserver -k >/dev/null 2>&1 || true
kill "$wine_x_pid" 2>/dev/null || true
unset DISPLAY

echo "[*] browser tests"
if [[ ! -f tests/e2e/package.json ]]; then
  echo "[!] tests/e2e/package.json is missing: the browser tests cannot run"
  exit 1
fi
(cd tests/e2e && HX_BUILD_DIR="$root/build/linux" npm test --silent)
# --- kill test, sanitizers, fault soak, load harness, fuzz smoke runs --------------------------
# hx_camera killed ten times at random moments against the simulator, then stopped cleanly;
# the engine's code must be whole again. A fixed seed, so every run kills at the same moments;
# bench/kill_test.sh --kills 100 (a fresh seed each time) is the long run.
echo "[*] kill test (10 kills)"
bash bench/kill_test.sh --kills 10 --seed 1 --build build/linux

# Each sanitizer has a build tree of its own and builds only what it runs. The ThreadSanitizer
# tree builds the suites that run threads (CTest label "threaded") and the fault soak.
san_env=(ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1
         UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
         TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1)
echo "[*] AddressSanitizer + UndefinedBehaviorSanitizer: every Linux suite"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHX_SANITIZE=address -DHX_BUILD_TESTS=ON >/dev/null
cmake --build build/asan -j "$jobs" --target hx_all_tests bench_pine_soak
env "${san_env[@]}" ctest --no-tests=error --test-dir build/asan --output-on-failure -j "$jobs"

echo "[*] ThreadSanitizer: the threaded suites"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHX_SANITIZE=thread -DHX_BUILD_TESTS=ON >/dev/null
cmake --build build/tsan -j "$jobs" --target hx_threaded_tests bench_pine_soak
env "${san_env[@]}" ctest --no-tests=error --test-dir build/tsan -L threaded --output-on-failure -j "$jobs"

echo "[*] PINE fault soak (plain, AddressSanitizer, ThreadSanitizer)"
build/linux/bench_pine_soak --transactions 10000
env "${san_env[@]}" build/asan/bench_pine_soak --transactions 3000 --tcp
env "${san_env[@]}" build/tsan/bench_pine_soak --transactions 3000

echo "[*] HTTP load: concurrent clients, then an idle-connection flood"
(ulimit -n 8192 && build/linux/bench_http_load)

# A fixed number of inputs per target; bench/fuzz_campaign.sh runs the long campaign.
echo "[*] fuzz smoke runs (libFuzzer)"
bash bench/fuzz_campaign.sh --smoke 10000
# --- end of kill test, sanitizers, fault soak, load harness, fuzz smoke runs -------------------

# Every test works in a folder of its own: no test may leave its files beside the programs,
# where a first real run would pick them up. A user's own files there are no test's.
files_after=$(program_files)
if [[ -n "$files_after" && "$files_after" != "$files_before" ]]; then
  echo "[!] tests left files beside the programs:"
  diff <(echo "$files_before") <(echo "$files_after") || true
  exit 1
fi
echo "[+] all tests passed"
