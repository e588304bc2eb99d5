#!/usr/bin/env bash
# Kill test: hx_camera against the simulator, killed with SIGKILL at a random moment N times
# (during attach and the cave installs, mid-frame while it drives, during the hand-back after a
# SIGTERM), then one clean run stopped with SIGTERM. Afterwards every code word in the
# simulator must be the engine's own again, no originals file beside the tool may be corrupt,
# and the simulator's audit must show no code write without the sentinel word before it.
#
# Prints the kills by moment, the code words left wrong, the runs that could not restore (a run
# that found patched code without a copy of the originals, or a clean stop that reported code
# still patched) and the audit's figure; exits 1 when any of them is not zero.
#
#   bench/kill_test.sh [--kills N] [--seed S] [--build DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

kills=100
seed=$$
build=build/linux
while [[ $# -gt 0 ]]; do
  case "$1" in
    --kills) kills=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: bench/kill_test.sh [--kills N] [--seed S] [--build DIR]" >&2; exit 2 ;;
  esac
done
RANDOM=$seed
for exe in hx_sim hx_camera; do
  [[ -x "$build/$exe" ]] || { echo "[!] $build/$exe is not built" >&2; exit 2; }
done

work=$(mktemp -d)
camera_pid=""
cleanup() {
  [[ -n "$camera_pid" ]] && kill -KILL "$camera_pid" 2>/dev/null
  [[ -n "${SIM_PID:-}" ]] && kill -TERM "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# The tool keeps its originals files beside itself (portable.txt): it runs from a copy in the
# scratch folder.
cp "$build/hx_camera" "$work/hx_camera"
: >"$work/portable.txt"

coproc SIM { exec "$build/hx_sim" --release file1 --tcp --port 0 2>"$work/sim.err"; }
sim() {
  local answer
  echo "$*" >&"${SIM[1]}"
  IFS= read -r -t 30 answer <&"${SIM[0]}" || { echo "[!] hx_sim did not answer: $*" >&2; exit 1; }
  printf '%s\n' "$answer"
}
IFS= read -r -t 30 banner <&"${SIM[0]}" || { echo "[!] hx_sim did not start" >&2; exit 1; }
port=$(grep -Eo 'tcp:127\.0\.0\.1:[0-9]+' <<<"$banner" | cut -d: -f3)
[[ -n "$port" ]] || { echo "[!] no TCP port in: $banner" >&2; exit 1; }
export HX_PINE_TRANSPORT=tcp HX_PINE_SLOT=$port

run=0
start_camera() {
  run=$((run + 1))
  (cd "$work" && exec ./hx_camera >"$work/run$run.log" 2>&1) &
  camera_pid=$!
}
# Waits until the tool prints its banner (attached, driving); false if it ended or took 60 s.
wait_attached() {
  local i
  for ((i = 0; i < 600; i++)); do
    grep -q "OTS active" "$work/run$run.log" 2>/dev/null && return 0
    kill -0 "$camera_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
# Sleeps a random part of `max_ms` milliseconds (below 1000), to a tenth of one. A read with a
# time-out on a pipe nobody writes sleeps without starting a process.
mkfifo "$work/idle"
exec {idle_fd}<>"$work/idle"
random_pause() { read -r -t "$(printf '0.%04d' $(((RANDOM * 32768 + RANDOM) % ($1 * 10))))" -u "$idle_fd" _ || true; }
kill_camera() {
  kill -KILL "$camera_pid" 2>/dev/null || true
  wait "$camera_pid" 2>/dev/null || true
  camera_pid=""
}

declare -A by_moment=([attach]=0 [mid-frame]=0 [hand-back]=0 [not-reached]=0)
for ((k = 1; k <= kills; k++)); do
  start_camera
  case $((RANDOM % 3)) in
    0)  # attach: the freeze, the cave installs and the first frames take a few hundred ms
      random_pause 600
      moment=attach
      grep -q "OTS active" "$work/run$run.log" 2>/dev/null && moment=mid-frame
      ;;
    1)
      moment=mid-frame
      wait_attached || moment=not-reached
      random_pause 500
      ;;
    2)
      moment=hand-back
      if wait_attached; then
        random_pause 300
        kill -TERM "$camera_pid" 2>/dev/null || true
        random_pause 2  # the whole hand-back takes a few milliseconds
      else
        moment=not-reached
      fi
      ;;
  esac
  if ! kill -0 "$camera_pid" 2>/dev/null; then moment=not-reached; fi
  kill_camera
  by_moment[$moment]=$((by_moment[$moment] + 1))
done

# The clean run: attach, drive, stop with SIGTERM, hand back.
clean_ok=1
start_camera
if wait_attached; then
  sleep 0.5
  kill -TERM "$camera_pid"
  wait "$camera_pid" || clean_ok=0
else
  clean_ok=0
  kill_camera
fi
camera_pid=""
grep -q "handed back to the engine" "$work/run$run.log" || clean_ok=0

no_copy=$(grep -l "already patched and we have no copy" "$work"/run*.log 2>/dev/null | wc -l || true)
still_patched=$(grep -lE "STILL patched|WITHOUT FULLY RESTORING" "$work"/run*.log 2>/dev/null | wc -l || true)
code=$(sim code)
wrong=$(grep -Eo 'changed=[0-9]+' <<<"$code" | cut -d= -f2)
audit=$(sim patches)
unguarded=$(grep -Eo 'unguarded=[0-9]+' <<<"$audit" | cut -d= -f2)
corrupt=0
for f in "$work"/hx_code_orig*.json; do
  [[ -e "$f" ]] || continue
  # A JSON object of "0x%08x" addresses to 8 hex digits; anything else is corrupt.
  if ! jq -e 'type == "object" and all(to_entries[]; (.key | test("^0x[0-9a-f]{8}$"))
              and (.value | type == "string" and test("^[0-9a-fA-F]{8}$")))' "$f" >/dev/null 2>&1
  then
    corrupt=$((corrupt + 1))
    echo "[!] corrupt originals file: $(basename "$f")"
  fi
done
leftover=$(find "$work" -maxdepth 1 -name 'hx_code_orig*.tmp' | wc -l)
could_not_restore=$((no_copy + still_patched + (1 - clean_ok)))

echo "kill test (seed $seed): $kills kills (attach ${by_moment[attach]}, mid-frame" \
  "${by_moment[mid-frame]}, hand-back ${by_moment[hand-back]}, ended before the kill" \
  "${by_moment[not-reached]}), clean run $([[ $clean_ok == 1 ]] && echo ok || echo FAILED)"
echo "    code words left wrong: $wrong   runs that could not restore: $could_not_restore" \
  "  corrupt originals files: $corrupt ($leftover unfinished .tmp)   unguarded code writes: $unguarded"
[[ "$wrong" == 0 ]] || echo "    $code"
[[ "$wrong" == 0 && "$could_not_restore" == 0 && "$corrupt" == 0 && "$unguarded" == 0 ]]
