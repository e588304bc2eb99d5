# Sourced by the package tests. Waits until the program started as $app_pid prints its address
# into $work/app.log and answers /api/status there, and sets url; calls the test's fail() when
# it ends first or has not answered after $2 tenths of a second. $1 names it in the message.
wait_for_app() {
  local name=$1 tries=$2
  url=""
  for _ in $(seq "$tries"); do
    url=$(grep -Eo 'http://127\.0\.0\.1:[0-9]+' "$work/app.log" | head -1 || true)
    [[ -n "$url" ]] && curl -sf "$url/api/status" >/dev/null 2>&1 && return 0
    kill -0 "$app_pid" 2>/dev/null || fail "$name ended early"
    sleep 0.1
  done
  fail "$name never answered"
}
