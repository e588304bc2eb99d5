#!/usr/bin/env bash
# The source linters catch what they are for: a small tree with one of each fault fails them
# with the fault named, and the same tree with the faults allowed or mended passes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/src/core" "$tree/app" "$tree/build"
fail() { echo "[!] $*"; exit 1; }

cat >"$tree/src/core/state.cpp" <<'CPP'
#include <atomic>
#include <string>
int counter = 0;
const int LIMIT = 3;
constexpr int WIDTH = 4;
const std::string& name() { static const auto& n = *new const std::string("x"); return n; }
std::atomic<void (*)()> g_hook{nullptr};
int next() {
  static int calls;
  thread_local int mine = 0;
  return ++calls + ++mine + counter + LIMIT + WIDTH;
}
CPP
cat >"$tree/build/compile_commands.json" <<JSON
[{"directory": "$tree/build", "file": "$tree/src/core/state.cpp",
  "command": "clang++-14 -std=c++20 -c $tree/src/core/state.cpp -o state.o"}]
JSON
: >"$tree/allow"
if out=$(bash "$here/mutable_state.sh" "$tree" "$tree/build" "$tree/allow" 2>&1); then
  fail "mutable_state passed a tree with four mutable variables: $out"
fi
for name in counter g_hook calls mine; do
  grep -q "src/core/state.cpp: .*\b$name\b" <<<"$out" || fail "mutable_state missed $name: $out"
done
for name in LIMIT WIDTH '\bn\b'; do
  if grep -qE "state.cpp: .*$name" <<<"$out"; then fail "mutable_state flagged a constant ($name): $out"; fi
done
printf '%s\n' "src/core/state.cpp counter  # test" "src/core/state.cpp g_hook" \
  "src/core/state.cpp calls" "src/core/state.cpp mine" >"$tree/allow"
bash "$here/mutable_state.sh" "$tree" "$tree/build" "$tree/allow" >/dev/null ||
  fail "mutable_state failed a tree whose state is all allowed"
echo "src/core/state.cpp gone_now" >>"$tree/allow"
if bash "$here/mutable_state.sh" "$tree" "$tree/build" "$tree/allow" >/dev/null; then
  fail "mutable_state kept an allow-list entry for a variable that no longer exists"
fi

# The core layer's private JSON header, shared by its sources and its tests; a public header
# that includes it carries it to the other layer that includes that one, and so does the test
# fixture that includes it itself. The app, the top layer, may hand its own to a bench.
mkdir -p "$tree/src/other" "$tree/tests/core" "$tree/tests/support" "$tree/bench"
cat >"$tree/src/core/shared_json.h" <<'CPP'
#pragma once
#include <nlohmann/json.hpp>
CPP
printf '#include "core/shared_json.h"\n' >"$tree/src/core/user.cpp"
printf '#include "core/shared_json.h"\n' >"$tree/tests/core/user_test.cpp"
printf '#pragma once\n#include "shared_json.h"\n' >"$tree/src/core/public.h"
printf '#include "core/public.h"\n' >"$tree/src/other/reader.cpp"
printf '#pragma once\n#include "core/shared_json.h"\n' >"$tree/tests/support/fixture.h"
printf '#pragma once\n#include <nlohmann/json.hpp>\n' >"$tree/app/api.h"
printf '#include "api.h"\n' >"$tree/bench/load.cpp"
cat >"$tree/app/handler.cpp" <<'CPP'
#include <cstdlib>
#include <stdexcept>
void on_exit();
void f() {
  try { throw std::runtime_error("x"); } catch (const std::exception&) {
    // nothing to do
  }
  try { f(); } catch (...) { on_exit(); }
  std::atexit(on_exit);
  const char* text = "catch (...) {}";  // a string is not code
  (void)text;
}
CPP
: >"$tree/atexit_allow"
if out=$(bash "$here/source_rules.sh" "$tree" "$tree/atexit_allow" 2>&1); then
  fail "source_rules passed a tree with three faults: $out"
fi
grep -q "catch without a statement: app/handler.cpp:5" <<<"$out" || fail "empty catch missed: $out"
[[ $(grep -c "catch without a statement" <<<"$out") == 1 ]] || fail "a catch with a statement, or a string, was flagged: $out"
grep -q "JSON header reaches src/other/reader.cpp, of another layer, through src/core/public.h" <<<"$out" ||
  fail "a public header carrying a private JSON header missed: $out"
grep -q "JSON header reaches tests/support/fixture.h, of another layer, through src/core/shared_json.h" <<<"$out" ||
  fail "a private JSON header included by another layer missed: $out"
[[ $(grep -c "JSON header reaches" <<<"$out") == 2 ]] ||
  fail "the layer's own sources and tests, or the app's header, were flagged: $out"
grep -q "atexit registered in app/handler.cpp:9" <<<"$out" || fail "atexit missed: $out"
echo "app/handler.cpp" >"$tree/atexit_allow"
printf '#pragma once\n' >"$tree/src/core/public.h"
printf '#pragma once\n' >"$tree/tests/support/fixture.h"
sed -i 's|// nothing to do|on_exit();|' "$tree/app/handler.cpp"
bash "$here/source_rules.sh" "$tree" "$tree/atexit_allow" >/dev/null || fail "source_rules failed a mended tree"
echo "[+] the linters find each fault and pass the mended tree"
