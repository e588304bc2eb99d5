#!/usr/bin/env bash
# The Windows build's PINE client, under wine, against the simulator running natively over TCP.
set -euo pipefail
linux=$1 win=$2
port=$((28200 + RANDOM % 500))
out=$(mktemp)
"$linux/hx_sim" --release file1 --tcp --slot "$port" </dev/null >"$out.sim" 2>&1 &
sim=$!
trap 'kill $sim 2>/dev/null || true; rm -f "$out" "$out.sim"' EXIT
for _ in $(seq 50); do grep -q listening "$out.sim" && break; sleep 0.1; done

wine "$win/hx_pine.exe" --slot "$port" --read 0x100 --size 4 --write-test 0x200 </dev/null >"$out" 2>&1 || {
  cat "$out"; echo "[!] wine hx_pine failed"; exit 1; }
for want in "game id       : SLPM-65428" "read 4 byte(s) @ 0x00000100: 00 00 00 00" \
            "-> WRITE OK" "PINE link is live."; do
  grep -qF -- "$want" "$out" || { cat "$out"; echo "[!] missing: $want"; exit 1; }
done
echo "[+] wine hx_pine.exe talked TCP to the native simulator"
