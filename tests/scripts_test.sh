#!/usr/bin/env bash
# The run command, then the test command, on one build tree: the configure lines of
# scripts/run.sh and scripts/test.sh are run in that order on a fresh tree, and the Linux suites
# must then be registered. Every configure names HX_BUILD_TESTS (a cached OFF from an earlier
# configure must not survive) and every ctest call fails when it finds no test.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

# The configure lines of a script (with their continuation lines), build/linux moved to $work.
configure_lines() {
  awk '/^[^#]*cmake -S /{line=$0; while (line ~ /\\$/) {sub(/\\$/, "", line); getline more; line=line more} print line}' "$1"
}

for script in scripts/run.sh scripts/test.sh bench/fuzz_campaign.sh; do
  while IFS= read -r line; do
    if [[ "$line" != *-DHX_BUILD_TESTS=* ]]; then
      echo "[!] $script configures without naming HX_BUILD_TESTS: $line"
      fail=1
    fi
  done < <(configure_lines "$script")
  while IFS= read -r line; do
    if [[ "$line" != *--no-tests=error* ]]; then
      echo "[!] $script calls ctest without --no-tests=error: $line"
      fail=1
    fi
  done < <(grep -E '^[^#]*\bctest ' "$script" || true)
done

# The test command's kill test kills at the same moments every run (a fixed seed); the long run
# draws a fresh one.
while IFS= read -r line; do
  if [[ "$line" != *--seed* ]]; then
    echo "[!] scripts/test.sh runs the kill test without a fixed seed: $line"
    fail=1
  fi
done < <(grep -E '^[^#]*bench/kill_test\.sh' scripts/test.sh)

# The run command first, then the test command, on the same tree.
deps=${HX_DEPS_DIR:-$PWD/.deps}
for script in scripts/run.sh scripts/test.sh; do
  line=$(configure_lines "$script" | grep -F 'build/linux' | head -1)
  [[ -n "$line" ]] || { echo "[!] $script has no build/linux configure line"; exit 1; }
  line=${line//build\/linux/$work/linux}
  line=${line//>\/dev\/null/}
  eval "$line -DHX_DEPS_DIR='$deps'" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; echo "[!] configure of $script failed"; exit 1; }
done
registered=$(ctest --test-dir "$work/linux" -N | sed -n 's/^Total Tests: \([0-9]*\)$/\1/p')
if [[ -z "$registered" || "$registered" == 0 ]]; then
  echo "[!] after scripts/run.sh then scripts/test.sh no Linux suite is registered"
  fail=1
fi

# A ctest call with --no-tests=error fails on a tree without tests.
mkdir -p "$work/empty"
if ctest --no-tests=error --test-dir "$work/empty" >/dev/null 2>&1; then
  echo "[!] ctest --no-tests=error passed on a tree without tests"
  fail=1
fi

[[ "$fail" == 0 ]] && echo "[+] scripts: every configure names the test option; $registered Linux tests registered"
exit "$fail"
