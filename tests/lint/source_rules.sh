#!/usr/bin/env bash
# Rules of the source tree that a compiler does not enforce, checked over src/ and app/ (and,
# for the JSON header, over every file of the tree that includes a header of src/):
#   - no catch clause without a statement (a comment alone is not one): a caught failure says
#     what it leaves, or it is not caught;
#   - the JSON library's header, directly or through the project's headers, in no header under
#     src/ that a file of another layer includes: a layer's own sources and its tests
#     (tests/<layer>/) may share a private JSON header, everyone else trades JSON as text. The
#     app is the top layer, so its headers are included only by the app, its tests and the
#     programs built over it (benches, fuzz targets);
#   - std::atexit called only where the allow-list says (the one exit hook of the backend).
#
#   source_rules.sh SOURCE_DIR ATEXIT_ALLOW_LIST
set -euo pipefail
root=$(cd "$1" && pwd)
allow=$2
cd "$root"
found=0

mapfile -t sources < <(find src app -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.mm' \) | sort)
((${#sources[@]})) || { echo "[!] no sources under $root/src or $root/app"; exit 1; }

# Comments and string literals blanked (newlines kept, so line numbers hold), then every catch
# whose braces hold nothing but white space.
empty_catches=$(perl -0777 -ne '
  my $text = $_;
  $text =~ s{//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"}{ my $m = $&; $m =~ s/[^\n]/ /g; $m }gse;
  while ($text =~ /\bcatch\s*\((?:[^()]|\([^()]*\))*\)\s*\{\s*\}/g) {
    my $line = 1 + (substr($text, 0, $-[0]) =~ tr/\n//);
    print "$ARGV:$line\n";
  }' "${sources[@]}")
if [[ -n "$empty_catches" ]]; then
  while read -r at; do echo "[!] catch without a statement: $at"; done <<<"$empty_catches"
  found=$((found + $(wc -l <<<"$empty_catches")))
fi

# Includes are followed as the build resolves them (the includer's folder, then the include
# roots), so a header that reaches the JSON library through another header carries it too.
mapfile -t includers < <(
  find src app tests bench fuzz sim tools -type f \
    \( -name '*.cpp' -o -name '*.h' -o -name '*.mm' \) 2>/dev/null | sort
  find . -maxdepth 1 -type f -name '*.cpp' | sed 's|^\./||')
json_reach=$(perl -e '
  use strict;
  my (%includes, %direct);
  for my $file (@ARGV) {
    open(my $in, "<", $file) or next;
    (my $dir = $file) =~ s{[^/]*$}{};
    while (my $line = <$in>) {
      if ($line =~ /^\s*#\s*include\s*<nlohmann\//) { $direct{$file} = 1; next; }
      next unless $line =~ /^\s*#\s*include\s*"([^"]+)"/;
      my ($found) = grep { -f $_ } ("$dir$1", "src/$1", $1, "app/$1", "tests/support/$1");
      next unless defined $found;
      push @{$includes{$file}}, $found;
    }
  }
  # Spread until nothing changes, which settles include cycles as well.
  my %carries = %direct;
  for (my $changed = 1; $changed;) {
    $changed = 0;
    for my $file (keys %includes) {
      next if $carries{$file} || !grep { $carries{$_} } @{$includes{$file}};
      $carries{$file} = 1;
      $changed = 1;
    }
  }
  # src/<layer>/... and tests/<layer>/... are one layer; anything else is a layer of its own.
  sub layer {
    my ($file) = @_;
    return $1 if $file =~ m{^(?:src|tests)/([^/]+)/} && -d "src/$1";
    return $file;
  }
  for my $file (sort keys %includes) {
    for my $header (@{$includes{$file}}) {
      next unless $header =~ m{^src/.*\.h$} && $carries{$header};
      print "$header $file\n" if layer($header) ne layer($file);
    }
  }' "${includers[@]}")
if [[ -n "$json_reach" ]]; then
  while read -r h f; do
    echo "[!] the JSON header reaches $f, of another layer, through $h"
  done <<<"$json_reach"
  found=$((found + $(wc -l <<<"$json_reach")))
fi

while IFS=: read -r file line _; do
  if ! grep -qxF "$file" "$allow"; then
    echo "[!] atexit registered in $file:$line (one exit hook, installed by its owner)"
    found=$((found + 1))
  fi
done < <(grep -nE '\batexit[[:space:]]*\(' "${sources[@]}" | grep -vE ':[0-9]+:[[:space:]]*//' || true)

if ((found)); then
  echo "[!] $found finding(s)"
  exit 1
fi
echo "[+] ${#sources[@]} sources follow the rules"
