#!/usr/bin/env bash
# Records the session reports in tests/reports again, one per release (both unless some are
# named), with the Linux build's hx_record_sessions, and keeps each new report only once
# hx_replay has replayed it identical: a report that does not replay would fail its test.
#   scripts/record_reports.sh [file1|file2]...
# Record again only when the driver's traffic was changed on purpose (see the README).
set -euo pipefail
cd "$(dirname "$0")/.."
tree=build/linux
if [[ ! -f "$tree/build.ninja" ]]; then
  cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHX_BUILD_TESTS=ON >/dev/null
fi
cmake --build "$tree" -j 4 --target hx_record_sessions hx_replay

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$tree/hx_record_sessions" "$scratch" "$@"
failed=0
for report in "$scratch"/*.hxreport; do
  name=$(basename "$report")
  if "$tree/hx_replay" "$report" | grep -qx identical; then
    mv "$report" "tests/reports/$name"
    echo "[+] tests/reports/$name replays identical ($(stat -c %s "tests/reports/$name") bytes)"
  else
    echo "[!] $name does not replay identical and is not kept:"
    "$tree/hx_replay" "$report" | tail -n 3 || true
    failed=1
  fi
done
exit "$failed"
