#!/usr/bin/env bash
# The Windows zip as a player gets it: unpacked into a fresh folder, corvane.exe --browser run
# under wine against the native simulator over TCP. The page and /api/status answer with the
# version and a connected File 1; Start drives the camera (the simulator's camera moves, code
# words change), Stop hands it back (every code word the engine's again); settings and
# originals land in the unpacked folder (portable.txt). Then the same folder read-only and
# without portable.txt: the files land in the per-user folder, %APPDATA%\Corvane, under a
# temporary APPDATA. Needs wine set up as scripts/test.sh does (WINEPREFIX, a display).
#   zip_wine_test.sh LINUX_BUILD WIN_BUILD
set -euo pipefail
linux=$(realpath "$1") win=$(realpath "$2")
# The version the tree builds now (an older package may lie beside it).
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$win/CPackConfig.cmake")
zip="$win/corvane-$version-windows-x64.zip"
[[ -n "$version" && -f "$zip" ]] || { echo "[!] no $zip: build the package target"; exit 1; }
work=$(mktemp -d)
sim_pid="" app_pid=""
cleanup() {
  [[ -n "$app_pid" ]] && kill "$app_pid" 2>/dev/null
  [[ -n "$sim_pid" ]] && kill "$sim_pid" 2>/dev/null
  wait 2>/dev/null || true
  chmod -R u+w "$work" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "[!] zip test: $*"; [[ -f "$work/app.log" ]] && sed 's/^/    /' "$work/app.log"; exit 1; }
source "$(dirname "$0")/wait_for_app.sh"

unzip -q "$zip" -d "$work/unpacked"
folder="$work/unpacked/corvane-$version-windows-x64"
for f in corvane.exe hx_pine.exe hx_camera.exe portable.txt START-HERE.txt app/web/index.html app/web/app.js; do
  [[ -f "$folder/$f" ]] || fail "the zip lacks $f"
done

# The simulator, driven through its standard input.
coproc SIM { exec "$linux/hx_sim" --release file1 --tcp --port 0 2>"$work/sim.err"; }
sim_pid=$SIM_PID
sim() {
  local answer
  echo "$*" >&"${SIM[1]}"
  IFS= read -r -t 30 answer <&"${SIM[0]}" || fail "hx_sim did not answer: $*"
  printf '%s\n' "$answer"
}
IFS= read -r -t 30 _ <&"${SIM[0]}" || fail "hx_sim did not start"
where=$(sim where)
slot=$(grep -Eo 'tcp:[0-9]+' <<<"$where" | cut -d: -f2)
[[ -n "$slot" ]] || fail "hx_sim reports no TCP port"
engine_code=$(sim code)

api() {  # METHOD PATH [JSON]
  if [[ $# -ge 3 ]]; then
    curl -sf -X "$1" -H 'Content-Type: application/json' -d "$3" "$url$2"
  else
    curl -sf -X "$1" "$url$2"
  fi
}
# Starts corvane.exe from the unpacked folder, through `wrapper` (empty, or a user namespace of
# its own), with APPDATA set when `appdata` names a Windows path (wine replaces the Unix
# variable with its own, so cmd sets it for the program); sets url once the banner names it.
wrapper=() appdata=""
start_app() {
  : >"$work/app.log"
  local port=$((20000 + RANDOM % 20000))
  local cmd=(wine ./corvane.exe --browser --port "$port")
  [[ -n "$appdata" ]] && cmd=(wine cmd /c "set APPDATA=$appdata&& corvane.exe --browser --port $port")
  (cd "$folder" && exec env HX_PINE_SLOT="$slot" "${wrapper[@]}" "${cmd[@]}" </dev/null \
     >"$work/app.log" 2>&1) &
  app_pid=$!
  wait_for_app corvane.exe 600
}
# The camera is handed back by then: the wine server of the program's namespace ends it.
stop_app() {
  "${wrapper[@]}" wineserver -k >/dev/null 2>&1 || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
}

# ---- portable: the unpacked folder itself --------------------------------------------------
start_app
page=$(api GET /) || fail "no page"
grep -q 'app.js' <<<"$page" || fail "the page is not the program's page"
status=""
for _ in $(seq 100); do  # the first probe may come before the simulator's serial is read
  status=$(api GET /api/status)
  [[ $(jq -r .game_match <<<"$status") == true ]] && break
  sleep 0.1
done
[[ $(jq -r .version <<<"$status") == "$version" ]] || fail "status version: $status"
[[ $(jq -r .pine_connected <<<"$status") == true ]] || fail "not connected: $status"
[[ $(jq -r .game_id <<<"$status") == SLPM-65428 ]] || fail "not File 1: $status"
[[ $(jq -r .data_dir_reason <<<"$status") == portable ]] || fail "not portable: $status"

api POST /api/config '{"crosshair": false}' >/dev/null || fail "settings not saved"
camera_before=$(sim read 0x00306338 24)
started=$(api POST /api/driver '{"action": "start"}') || fail "start refused"
[[ $(jq -r .driver_running <<<"$started") == true ]] || fail "the driver did not start: $started"
moved=0
for _ in $(seq 100); do
  [[ $(sim read 0x00306338 24) != "$camera_before" ]] && { moved=1; break; }
  sleep 0.05
done
((moved)) || fail "the simulator's camera never moved"
[[ $(sim code) != "$engine_code" ]] || fail "no code word changed while the camera ran"
stopped=$(api POST /api/driver '{"action": "stop"}') || fail "stop refused"
[[ $(jq -r .driver_running <<<"$stopped") == false ]] || fail "still running: $stopped"
[[ $(sim code) == "$engine_code" ]] || fail "code words not handed back: $(sim code)"
stop_app
[[ -f "$folder/hx_settings.json" ]] || fail "no settings file in the unpacked folder"
ls "$folder"/hx_code_orig_*.json >/dev/null 2>&1 || fail "no originals file in the unpacked folder"
echo "[+] zip: page, status $version, Start/Stop under wine; files in the unpacked folder"

# ---- read-only, no portable.txt: the per-user folder ---------------------------------------
# The same folder, which now holds the settings and originals of the run above, without the
# marker and read-only: a folder that cannot be written is left for the per-user one.
rm "$folder/portable.txt"
folder_files=$(cd "$folder" && md5sum hx_*.json)
appdata_unix="$work/appdata"
mkdir -p "$appdata_unix"
# Wine's Z: drive is the Unix root. (Not winepath: with a wine server of its started outside
# the namespace below, the program was seen writing into the read-only folder.)
appdata="Z:${appdata_unix//\//\\}"
chmod -R a-w "$folder"
# Running as root, a folder's mode does not stop a write: the program then runs in a user
# namespace of its own, where the folder's owner is not mapped and the mode holds (and wine
# starts a server of its own there).
[[ $(id -u) == 0 ]] && wrapper=(unshare -U)
"${wrapper[@]}" touch "$folder/probe" 2>/dev/null && fail "the folder is still writable"
start_app
status=$(api GET /api/status)
want_dir="$appdata\\Corvane"
[[ $(jq -r .data_dir <<<"$status") == "$want_dir" ]] || fail "data_dir $(jq -r .data_dir <<<"$status"), want $want_dir"
[[ $(jq -r .data_dir_reason <<<"$status") == "per user" ]] || fail "not per user: $status"
[[ $(jq -r .data_dir_error <<<"$status") == null ]] || fail "per-user folder unusable: $status"
api POST /api/config '{"crosshair": false}' >/dev/null || fail "settings not saved per user"
started=$(api POST /api/driver '{"action": "start"}') || fail "start refused"
[[ $(jq -r .driver_running <<<"$started") == true ]] || fail "the driver did not start: $started"
stopped=$(api POST /api/driver '{"action": "stop"}') || fail "stop refused"
[[ $(sim code) == "$engine_code" ]] || fail "code words not handed back: $(sim code)"
stop_app
[[ -f "$appdata_unix/Corvane/hx_settings.json" ]] || fail "no settings in %APPDATA%\\Corvane"
ls "$appdata_unix"/Corvane/hx_code_orig_*.json >/dev/null 2>&1 || fail "no originals in %APPDATA%\\Corvane"
[[ $(cd "$folder" && md5sum hx_*.json) == "$folder_files" ]] || fail "the read-only folder's files changed"
echo "[+] zip: read-only folder without portable.txt keeps its files in %APPDATA%\\Corvane"
