#!/usr/bin/env bash
# A report recorded by the Windows camera tool under wine, replayed by the Linux hx_replay: are
# the requests the same, in the same order, and how far apart are the written floats?
#   bench/wine_report_replay.sh LINUX_TREE WIN_TREE [file1|file2] [SECONDS]
# The Linux simulator plays the game (walking, the view turned, a cut, a level change, walking
# again) while the Windows tool drives it over TCP; a Ctrl-C (wine turns SIGINT into the console
# event) stops the tool, which writes its report. The report is then replayed as it is checked
# on Linux, every request compared byte for byte: "identical" means the same requests in the same
# order and every written float the same to the bit; otherwise the first divergence is printed.
# The run is on the wall clock, so it is a measurement, not a test.
set -euo pipefail
linux=$(realpath "$1")
win=$(realpath "$2")
release=${3:-file1}
seconds=${4:-20}
# The tool and the first word it writes of the game's camera (sim/f1.h, sim/f2.h: kCamSrc).
case $release in
  file1) tool=hx_camera.exe camera=0x00306338 ;;
  file2) tool=hx_camera_f2.exe camera=0x003134f0 ;;
  *) echo "usage: $0 LINUX_TREE WIN_TREE [file1|file2] [SECONDS]" >&2; exit 2 ;;
esac

scratch=$(mktemp -d)
sim_pid="" x_pid="" tool_pid=""
finish() {
  [[ -n $tool_pid ]] && kill "$tool_pid" 2>/dev/null
  [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null
  wineserver -k 2>/dev/null || true
  [[ -n $x_pid ]] && kill "$x_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap finish EXIT
cd "$scratch"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkfifo control
"$linux/hx_sim" --release "$release" --port "$port" <control >sim.out 2>&1 &
sim_pid=$!
exec 3>control
say() { echo "$1" >&3; }

export WINEPREFIX=${WINEPREFIX:-/work/main/build/wineprefix} WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
Xvfb -displayfd 1 -screen 0 1280x720x24 -nolisten tcp >display 2>/dev/null </dev/null &
x_pid=$!
for _ in $(seq 100); do [[ -s display ]] && break; sleep 0.1; done
export DISPLAY=":$(head -1 display)"
[[ -d $WINEPREFIX ]] || wineboot -i >/dev/null 2>&1 </dev/null
wineserver -p >/dev/null 2>&1 </dev/null || true
wine cmd /c exit >/dev/null 2>&1 </dev/null || true

cp "$win/$tool" .
: >portable.txt
HX_PINE_TRANSPORT=tcp HX_PINE_SLOT=$port wine "./$tool" --report run.hxreport >tool.out 2>&1 \
  </dev/null &
tool_pid=$!

# The game's play, spread over the run; the camera's first word read at each step shows it moved.
step=$(python3 -c "print($seconds / 6)")
for play in "stick 0x7f 0x00 0xc0 0x7f" "stick 0xff 0x40" "recut" "level" \
  "stick 0x00 0x00 0x20 0x90" "counters"; do
  sleep "$step"
  say "readf $camera"
  say "$play"
done
kill -INT "$tool_pid"
wait "$tool_pid" || true
tool_pid=""
say "quit"
wait "$sim_pid" || true
sim_pid=""

echo "--- the Windows tool ($tool under wine, $seconds s):"
cat tool.out
echo "--- the simulator:"
cat sim.out
echo "--- replayed by the Linux hx_replay:"
"$linux/hx_replay" run.hxreport
