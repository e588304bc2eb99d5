#!/usr/bin/env bash
# scripts/apt_source_lines.sh over a small apt folder: one-line and deb822 entries, options and
# signing keys kept, disabled stanzas, source-only entries and other releases' suites left out.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
etc=$work/etc
mkdir -p "$etc/sources.list.d"

cat >"$etc/sources.list" <<'SRC'
# the main archive
deb http://mirror.example/debian bookworm main contrib
deb-src http://mirror.example/debian bookworm main
  deb [arch=amd64 signed-by=/usr/share/keyrings/a.gpg] http://mirror.example/debian bookworm-updates main
deb http://other.example/apt cloud-sdk-bookworm main
SRC
cat >"$etc/sources.list.d/security.list" <<'SRC'
deb http://mirror.example/debian-security bookworm-security main
SRC
cat >"$etc/sources.list.d/debian.sources" <<'SRC'
Types: deb
# a comment inside the stanza
URIs: http://mirror.example/debian
Suites: bookworm bookworm-backports trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://mirror.example/off
Suites: bookworm
Components: main
Enabled: no

Types: deb-src
URIs: http://mirror.example/only-src
Suites: bookworm
Components: main
SRC
cat >"$etc/sources.list.d/third.sources" <<'SRC'
Types: deb
URIs: http://vendor.example/node
Suites: nodistro
Components: main
SRC

fail=0
check() {  # name, file, expected text
  if [[ "$(cat "$2")" != "$3" ]]; then
    echo "[!] $1: got"; cat "$2"; echo "    wanted"; echo "$3"; fail=1
  fi
}

bash scripts/apt_source_lines.sh "$etc" "$work/out" bookworm
check "one-line entries" "$work/out/derived.list" \
"deb-src http://mirror.example/debian bookworm main contrib
deb-src [arch=amd64 signed-by=/usr/share/keyrings/a.gpg] http://mirror.example/debian bookworm-updates main
deb-src http://mirror.example/debian-security bookworm-security main"
check "deb822 stanzas" "$work/out/derived.sources" \
"Types: deb-src
Suites: bookworm bookworm-backports
URIs: http://mirror.example/debian
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"

# A machine whose entries name no release by its codename keeps them all.
bash scripts/apt_source_lines.sh "$etc" "$work/any" sid
grep -q "deb-src http://other.example/apt cloud-sdk-bookworm main" "$work/any/derived.list" ||
  { echo "[!] codename absent: the one-line entries were not all kept"; fail=1; }
grep -q "Suites: nodistro" "$work/any/derived.sources" ||
  { echo "[!] codename absent: the deb822 stanzas were not all kept"; fail=1; }

# Nothing to derive is an error that says where it looked.
mkdir -p "$work/empty/sources.list.d"
if msg=$(bash scripts/apt_source_lines.sh "$work/empty" "$work/none" bookworm 2>&1); then
  echo "[!] an empty apt folder was accepted"; fail=1
elif [[ "$msg" != *"no enabled deb entry"* ]]; then
  echo "[!] unclear error: $msg"; fail=1
fi

((fail == 0)) && echo "[+] apt source lines derived from the machine's own sources"
exit "$fail"
