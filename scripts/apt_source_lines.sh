#!/usr/bin/env bash
# Writes the source-package twins of this machine's apt sources: every enabled "deb" entry of
# the release's own suites becomes a "deb-src" entry for the same archive, one-line entries
# (sources.list, sources.list.d/*.list) into OUT/derived.list and deb822 stanzas
# (sources.list.d/*.sources) into OUT/derived.sources, their other fields (signing key,
# components, options) kept. With no CODENAME, or when no entry names it, every suite is kept.
#   apt_source_lines.sh APT_ETC OUT [CODENAME]
set -euo pipefail
etc=$1 out=$2 codename=${3:-}
mkdir -p "$out"

one_line=()
[[ -f "$etc/sources.list" ]] && one_line+=("$etc/sources.list")
for f in "$etc"/sources.list.d/*.list; do [[ -f "$f" ]] && one_line+=("$f"); done
deb822=()
for f in "$etc"/sources.list.d/*.sources; do [[ -f "$f" ]] && deb822+=("$f"); done

# "deb [opts] URI SUITE COMPONENTS..." -> "deb-src [opts] URI SUITE COMPONENTS...".
derive_one_line() {  # $1 = codename or ""
  ((${#one_line[@]})) || return 0
  awk -v want="$1" '
    /^[ \t]*deb[ \t]/ {
      line = $0
      sub(/^[ \t]*deb[ \t]+/, "", line)
      rest = line
      if (rest ~ /^\[/) { sub(/^\[[^]]*\][ \t]*/, "", rest) }
      split(rest, f, /[ \t]+/)
      suite = f[2]
      if (want != "" && suite != want && index(suite, want "-") != 1) next
      print "deb-src " line
    }' "${one_line[@]}"
}

# Stanza by stanza: Types must hold "deb", Enabled must not be "no"; Suites is cut to the
# wanted ones; comments are dropped and every other line (continuations too) is kept.
derive_deb822() {  # $1 = codename or ""
  ((${#deb822[@]})) || return 0
  awk -v want="$1" '
    function flush(   i, n, s, kept, parts) {
      if (nlines == 0) return
      if (is_deb && enabled) {
        kept = ""
        n = split(suites, parts, /[ \t]+/)
        for (i = 1; i <= n; i++) {
          s = parts[i]
          if (s == "") continue
          if (want == "" || s == want || index(s, want "-") == 1) kept = kept (kept == "" ? "" : " ") s
        }
        if (kept != "") {
          if (printed) print ""
          print "Types: deb-src"
          print "Suites: " kept
          for (i = 1; i <= nlines; i++) print lines[i]
          printed = 1
        }
      }
      nlines = 0; is_deb = 0; enabled = 1; suites = ""
    }
    BEGIN { nlines = 0; is_deb = 0; enabled = 1; suites = ""; printed = 0 }
    FNR == 1 { flush() }
    /^[ \t]*$/ { flush(); next }
    /^#/ { next }
    tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") is_deb = 1; next }
    tolower($1) == "suites:" { $1 = ""; suites = $0; next }
    tolower($1) == "enabled:" { if (tolower($2) == "no") enabled = 0; next }
    { lines[++nlines] = $0 }
    END { flush() }' "${deb822[@]}"
}

names_codename() {  # does any entry name the codename?
  [[ -n "$codename" ]] || return 1
  [[ -n "$(derive_one_line "$codename")$(derive_deb822 "$codename")" ]]
}
names_codename || codename=""
derive_one_line "$codename" >"$out/derived.list"
derive_deb822 "$codename" >"$out/derived.sources"
if [[ ! -s "$out/derived.list" && ! -s "$out/derived.sources" ]]; then
  echo "[!] no enabled deb entry in $etc/sources.list or $etc/sources.list.d" >&2
  exit 1
fi
