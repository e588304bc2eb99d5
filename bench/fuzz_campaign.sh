#!/usr/bin/env bash
# Fuzz campaigns: builds the libFuzzer targets (clang, build/fuzz) and runs each one for a
# number of inputs, each in a scratch copy of its committed corpus, then prints the runs and
# crashes per target. Findings (crash-*, leak-*, timeout-*, oom-*) are kept in the output
# folder. Exits 1 when any target had a finding or did not run.
#
#   bash bench/fuzz_campaign.sh [RUNS] [OUT_DIR] [TARGET...]
#                                                  the long campaign (default 10000000 runs),
#                                                  every target or the ones named (e.g.
#                                                  settings_file)
#   bash bench/fuzz_campaign.sh --smoke RUNS       CI's short run: a fixed seed (the same
#                                                  inputs every run), a scratch folder, the log
#                                                  of a failing target printed, then removed
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
smoke=0
if [[ "${1:-}" == "--smoke" ]]; then
  smoke=1
  shift
fi
runs=${1:-10000000}
# The long campaign draws a new seed each time; CI's run must not pass or fail by chance.
seed=0
[[ "$smoke" == 1 ]] && seed=1
out=${2:-$(mktemp -d "${TMPDIR:-/tmp}/hx-fuzz.XXXXXX")}
shift $(($# < 2 ? $# : 2))
targets=()
for name in "$@"; do
  if [[ ! -f "fuzz/${name%_fuzz}_fuzz.cpp" ]]; then
    echo "[!] no fuzz target named $name" >&2
    exit 2
  fi
  targets+=("fuzz/${name%_fuzz}_fuzz.cpp")
done
[[ ${#targets[@]} == 0 ]] && targets=(fuzz/*_fuzz.cpp)
mkdir -p "$out"
[[ "$smoke" == 1 ]] && trap 'rm -rf "$out"' EXIT
if [[ "$smoke" == 0 ]]; then
  # Hours of inputs: the targets that write each input to a file (settings_file) do it in a
  # memory file system when there is one, and ASan neither fills each allocation nor keeps
  # 256 MB of freed blocks out of use; each input's blocks still wait in the quarantine long
  # after that input ends. Together about 1.4 times the inputs per second of settings_file.
  [[ -d /dev/shm && -w /dev/shm ]] && export TMPDIR=/dev/shm
  export ASAN_OPTIONS=${ASAN_OPTIONS:-max_malloc_fill_size=0:quarantine_size_mb=32}
fi

CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHX_FUZZ=ON -DHX_BUILD_TESTS=OFF >/dev/null
cmake --build build/fuzz -j "$(nproc)" --target hx_fuzzers

failed=0
printf '%-22s %12s %8s %10s\n' target runs crashes seconds > "$out/summary.txt"
for src in "${targets[@]}"; do
  name=$(basename "$src" .cpp)
  corpus="$out/$name/corpus"
  mkdir -p "$corpus" "$out/$name/findings"
  cp -r "fuzz/corpus/$name/." "$corpus/"
  log="$out/$name/fuzz.log"
  rss_limit=2048
  started=$SECONDS
  # A finding stops the target's run; the input is left in its findings folder.
  status=0
  (cd "$out/$name/findings" &&
    "$root/build/fuzz/$name" -runs="$runs" -max_len=65536 -timeout=30 -seed="$seed" \
      -rss_limit_mb="$rss_limit" \
      -print_final_stats=1 \
      "$corpus" >"$log" 2>&1) || status=$?
  done_runs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' |
    tail -1 || true)
  crashes=$(find "$out/$name/findings" \( -name 'crash-*' -o -name 'leak-*' -o -name 'oom-*' \
    -o -name 'timeout-*' \) | wc -l)
  printf '%-22s %12s %8s %10s\n' "$name" "${done_runs:-0}" "$crashes" "$((SECONDS - started))" |
    tee -a "$out/summary.txt"
  if [[ "$status" != 0 || "$crashes" != 0 || "${done_runs:-0}" -lt "$runs" ]]; then
    failed=1
    echo "[!] $name: exit status $status, $crashes findings, ${done_runs:-0} of $runs runs"
    tail -40 "$log"
  fi
done
if [[ "$smoke" == 0 ]]; then
  echo "[*] logs and findings in $out"
  cat "$out/summary.txt"
fi
exit "$failed"
