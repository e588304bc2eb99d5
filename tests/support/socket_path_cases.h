// Where PCSX2 puts its PINE Unix socket, written out case by case: (XDG_RUNTIME_DIR, TMPDIR,
// slot) -> the path. The emulator reads XDG_RUNTIME_DIR on Linux and TMPDIR on macOS, never
// the other one, and /tmp when its variable is unset or empty. The client's and the
// simulator's tests both hold their code to this one table.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "child_process.h"

namespace hx::test {

struct SocketPathCase {
  const char* xdg;  // nullptr: unset
  const char* tmp;  // nullptr: unset
  int slot;
  const char* linux_path;
  const char* macos_path;
};

inline constexpr SocketPathCase SOCKET_PATH_CASES[] = {
    {"/run/user/1000", "/tmp/hx-tmp", 28011, "/run/user/1000/pcsx2.sock", "/tmp/hx-tmp/pcsx2.sock"},
    {"/run/user/1000/", nullptr, 28012, "/run/user/1000/pcsx2.sock.28012", "/tmp/pcsx2.sock.28012"},
    {nullptr, "/tmp/hx-tmp/", 28011, "/tmp/pcsx2.sock", "/tmp/hx-tmp/pcsx2.sock"},
    {nullptr, nullptr, 7, "/tmp/pcsx2.sock.7", "/tmp/pcsx2.sock.7"},
    {"", "", 28011, "/tmp/pcsx2.sock", "/tmp/pcsx2.sock"},
};

// Calls `check(slot, expected_path)` for every case, with the case's environment in place.
template <class Check>
void for_each_socket_path_case(Check check) {
  for (const SocketPathCase& c : SOCKET_PATH_CASES) {
    const auto value = [](const char* v) {
      return v ? std::optional<std::string>(v) : std::nullopt;
    };
    ScopedEnv xdg("XDG_RUNTIME_DIR", value(c.xdg));
    ScopedEnv tmp("TMPDIR", value(c.tmp));
    SCOPED_TRACE(std::string("XDG_RUNTIME_DIR=") + (c.xdg ? c.xdg : "(unset)") +
                 " TMPDIR=" + (c.tmp ? c.tmp : "(unset)") + " slot " + std::to_string(c.slot));
#ifdef __APPLE__
    check(c.slot, std::string(c.macos_path));
#else
    check(c.slot, std::string(c.linux_path));
#endif
  }
}

}  // namespace hx::test
