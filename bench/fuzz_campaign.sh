#!/usr/bin/env bash
# A long fuzz campaign: builds the fuzz targets (clang, build/fuzz) and runs each one for a
# number of inputs, each in a scratch copy of its committed corpus, then prints the runs and
# crashes per target. Findings (crash-*, leak-*, timeout-*, oom-*) are kept in the output
# folder.
#
#   bash bench/fuzz_campaign.sh [RUNS] [OUT_DIR]      (default 10000000 runs per target)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
runs=${1:-10000000}
out=${2:-$(mktemp -d "${TMPDIR:-/tmp}/hx-fuzz-campaign.XXXXXX")}
mkdir -p "$out"

CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHX_FUZZ=ON -DHX_BUILD_TESTS=OFF >/dev/null
cmake --build build/fuzz -j2 --target hx_fuzzers

printf '%-22s %12s %8s\n' target runs crashes > "$out/summary.txt"
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  corpus="$out/$name/corpus"
  mkdir -p "$corpus" "$out/$name/findings"
  cp -r "fuzz/corpus/$name/." "$corpus/"
  log="$out/$name/fuzz.log"
  # A finding stops the target's run; the input is left in its findings folder.
  (cd "$out/$name/findings" &&
    "$root/build/fuzz/$name" -runs="$runs" -max_len=65536 -timeout=30 -print_final_stats=1 \
      "$corpus" >"$log" 2>&1) || true
  done_runs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' |
    tail -1)
  if [[ -z "$done_runs" ]]; then
    done_runs=$(grep -Eo '^#[0-9]+' "$log" | tail -1 | tr -d '#')
  fi
  crashes=$(find "$out/$name/findings" -name 'crash-*' -o -name 'leak-*' -o -name 'oom-*' \
    -o -name 'timeout-*' | wc -l)
  printf '%-22s %12s %8s\n' "$name" "${done_runs:-0}" "$crashes" | tee -a "$out/summary.txt"
done
echo "[*] logs and findings in $out"
cat "$out/summary.txt"
