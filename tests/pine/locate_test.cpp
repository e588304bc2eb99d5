// The socket search: each form's place in the order tried, from the environment alone; what a
// temporary folder holds at each place; and the simulator found and named wherever it listens.
#include "pine/locate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "net/socket.h"
#include "pine/probe.h"
#include "scratch_dir.h"
#include "sim_process.h"

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using namespace hx::pine;

HostEnvironment linux_env(std::optional<fs::path> runtime_dir) {
  HostEnvironment env;
  env.platform = Platform::xdg;
  env.transport = Transport::Unix;
  env.xdg_runtime_dir = std::move(runtime_dir);
  env.tmpdir = "/tmp/ignored-on-linux";
  env.home = "/home/player";
  return env;
}

// A file system in which only the listed paths are sockets and the listed folders exist.
FileQuery fake_fs(std::vector<std::string> sockets, std::vector<std::string> dirs = {}) {
  return [sockets, dirs](const fs::path& p) {
    for (const auto& s : sockets) {
      if (p == s) return fs::file_type::socket;
    }
    for (const auto& d : dirs) {
      if (p == d) return fs::file_type::directory;
    }
    return fs::file_type::not_found;
  };
}

// form, place, what is there; socket paths with forward slashes, so that the Linux and macOS
// cases read the same on a Windows build.
std::vector<std::string> rows(const LinkSearch& search) {
  std::vector<std::string> out;
  for (const Candidate& c : search.candidates) {
    const std::string where = c.path.empty() ? place(c) : c.path.generic_string();
    out.push_back(describe(c) + " | " + where + (c.present() ? " | present" : " | absent"));
  }
  return out;
}

TEST(SocketSearch, EachFormsPlaceInTheOrderTried) {
  const std::string flatpak = "/run/user/1000/.flatpak/net.pcsx2.PCSX2/xdg-run";
  struct Case {
    const char* name;
    HostEnvironment env;
    std::vector<int> slots;
    std::optional<fs::path> setting;
    std::vector<std::string> sockets;
    std::vector<std::string> expected;
  };
  HostEnvironment mac;
  mac.platform = Platform::macos;
  mac.tmpdir = "/var/folders/xy/T/";
  mac.xdg_runtime_dir = "/run/user/1000";
  HostEnvironment windows;
  windows.platform = Platform::windows;
  windows.transport = Transport::Tcp;
  HostEnvironment named = linux_env("/run/user/1000");
  named.pine_socket = "/srv/pine/pcsx2.sock";
  HostEnvironment linux_tcp = linux_env("/run/user/1000");
  linux_tcp.transport = Transport::Tcp;
  const Case cases[] = {
      {"Linux: the plain socket, then the Flatpak's beside it",
       linux_env("/run/user/1000"),
       {28011},
       {},
       {flatpak + "/pcsx2.sock"},
       {"PCSX2 on slot 28011 | /run/user/1000/pcsx2.sock | absent",
        "PCSX2 (Flatpak) on slot 28011 | " + flatpak + "/pcsx2.sock | present"}},
      {"Linux: the configured slot first, with its suffix; a trailing slash changes nothing",
       linux_env("/run/user/1000/"),
       {28012, 28011},
       {},
       {"/run/user/1000/pcsx2.sock"},
       {"PCSX2 on slot 28012 | /run/user/1000/pcsx2.sock.28012 | absent",
        "PCSX2 (Flatpak) on slot 28012 | " + flatpak + "/pcsx2.sock.28012 | absent",
        "PCSX2 on slot 28011 | /run/user/1000/pcsx2.sock | present",
        "PCSX2 (Flatpak) on slot 28011 | " + flatpak + "/pcsx2.sock | absent"}},
      {"Linux without XDG_RUNTIME_DIR: /tmp, and no telling where a Flatpak's socket is",
       linux_env(std::nullopt),
       {28013},
       {},
       {},
       {"PCSX2 on slot 28013 | /tmp/pcsx2.sock.28013 | absent"}},
      {"Linux with an empty XDG_RUNTIME_DIR: the same",
       linux_env(""),
       {28011},
       {},
       {},
       {"PCSX2 on slot 28011 | /tmp/pcsx2.sock | absent"}},
      {"macOS: TMPDIR, never XDG_RUNTIME_DIR",
       mac,
       {28011},
       {},
       {"/var/folders/xy/T/pcsx2.sock"},
       {"PCSX2 on slot 28011 | /var/folders/xy/T/pcsx2.sock | present"}},
      {"Windows: TCP on the loopback interface, one port per slot",
       windows,
       {28012, 28011},
       {},
       {},
       {"PCSX2 on slot 28012 | 127.0.0.1:28012 | present",
        "PCSX2 on slot 28011 | 127.0.0.1:28011 | present"}},
      {"Linux told to use TCP: no socket files",
       linux_tcp,
       {28011},
       {},
       {},
       {"PCSX2 on slot 28011 | 127.0.0.1:28011 | present"}},
      {"HX_PINE_SOCKET: that socket alone, over the page's setting",
       named,
       {28011, 28012},
       fs::path("/home/player/other.sock"),
       {"/run/user/1000/pcsx2.sock"},
       {"PCSX2 at /srv/pine/pcsx2.sock (HX_PINE_SOCKET) | /srv/pine/pcsx2.sock | absent"}},
      {"the page's setting: that socket alone",
       linux_env("/run/user/1000"),
       {28011},
       fs::path("/home/player/other.sock"),
       {"/home/player/other.sock"},
       {"PCSX2 at /home/player/other.sock (set on the page) | /home/player/other.sock | present"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto search = search_link(c.env, c.slots, fake_fs(c.sockets), c.setting);
    EXPECT_EQ(rows(search), c.expected);
  }
}

TEST(SocketSearch, TheEnvironmentIsReadWithEmptyValuesAsUnset) {
  hx::test::ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/4242");
  hx::test::ScopedEnv config("XDG_CONFIG_HOME", "");
  hx::test::ScopedEnv named("HX_PINE_SOCKET", "/srv/pine.sock");
  const HostEnvironment env = read_host_environment();
  EXPECT_EQ(env.xdg_runtime_dir, fs::path("/run/user/4242"));
  EXPECT_EQ(env.xdg_config_home, std::nullopt);
  EXPECT_EQ(env.pine_socket, fs::path("/srv/pine.sock"));
  EXPECT_EQ(env.transport, default_transport());
#ifdef _WIN32
  EXPECT_EQ(env.platform, Platform::windows);
  EXPECT_TRUE(env.documents.has_value()) << "the shell names a Documents folder";
#else
  EXPECT_EQ(env.documents, std::nullopt);
#endif
}

TEST(SocketSearch, SlotsToTryKeepTheConfiguredFirstAndEachOnce) {
  EXPECT_EQ(slots_to_try(28012, {28011, std::nullopt, 28012, 0, 70000, 28020, 28011}),
            (std::vector<int>{28012, 28011, 28020}));
  EXPECT_EQ(slots_to_try(28011, {28011}), (std::vector<int>{28011}));
}

TEST(SocketSearch, WhatATemporaryRuntimeFolderHoldsAtEachPlace) {
  if (!hx::net::unix_sockets_supported()) GTEST_SKIP() << "no Unix-domain sockets here";
  hx::test::ScratchDir runtime;
  const fs::path run_dir = runtime.path() / ".flatpak" / "net.pcsx2.PCSX2" / "xdg-run";
  const auto env = linux_env(runtime.path());
  const std::vector<int> slots = {28012, 28011};

  auto search = search_link(env, slots);
  EXPECT_EQ(search.flatpak_run_dir, run_dir);
  EXPECT_FALSE(search.flatpak_run_dir_visible);
  EXPECT_EQ(search.first_present(28012), nullptr);

  fs::create_directories(run_dir);
  hx::net::Listener flatpak = hx::net::listen_unix((run_dir / "pcsx2.sock.28012").string());
  std::ofstream(runtime.path() / "pcsx2.sock") << "not a socket";
  search = search_link(env, slots);
  EXPECT_TRUE(search.flatpak_run_dir_visible);
  std::vector<Seen> seen;
  for (const Candidate& c : search.candidates) seen.push_back(c.seen);
  EXPECT_EQ(seen,
            (std::vector<Seen>{Seen::missing, Seen::socket, Seen::not_a_socket, Seen::missing}));
  const Candidate* found = search.first_present(28012);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->form, Form::flatpak);
  EXPECT_EQ(search.first_present(28011), nullptr) << "a plain file is no socket to try";

  const std::vector<std::string> report = search_report(search);
  ASSERT_EQ(report.size(), 4u);
  EXPECT_EQ(report[1], "PCSX2 (Flatpak) on slot 28012: " + (run_dir / "pcsx2.sock.28012").string() +
                           " - a socket is there");
  EXPECT_EQ(report[2], "PCSX2 on slot 28011: " + (runtime.path() / "pcsx2.sock").string() +
                           " - something that is not a socket is there");
}

TEST(SocketSearch, AFlatpakNotYetSeenIsSaidInTheReport) {
  const auto search =
      search_link(linux_env("/run/user/1000"), std::vector<int>{28011}, fake_fs({}));
  const std::vector<std::string> report = search_report(search);
  const fs::path run = "/run/user/1000";
  ASSERT_EQ(report.size(), 3u);
  EXPECT_EQ(report[0],
            "PCSX2 on slot 28011: " + (run / "pcsx2.sock").string() + " - nothing there");
  EXPECT_EQ(report[2], "The Flatpak's runtime folder " + search.flatpak_run_dir.string() +
                           " is not there: its PCSX2 has not run since the session began, or "
                           "this side cannot see it.");
  EXPECT_EQ(search.flatpak_run_dir.generic_string(),
            "/run/user/1000/.flatpak/net.pcsx2.PCSX2/xdg-run");
}

// hx_sim listening where each form of PCSX2 would: the search finds it on the slot asked
// for, names the form, and the emulator answers there.
TEST(SocketSearch, FindsAndNamesTheSimulatorWhereverItListens) {
  struct Case {
    const char* name;
    Transport transport;
    bool runtime_dir;  // false: XDG_RUNTIME_DIR unset, for the simulator too
    int slot;          // 0: a free TCP port
    fs::path socket;   // relative to the runtime folder; empty: where hx_sim puts it itself
    const char* form;
  };
  const fs::path xdg_run = fs::path(".flatpak") / "net.pcsx2.PCSX2" / "xdg-run";
  const Case cases[] = {
      {"a distribution build", Transport::Unix, true, 28011, "", "PCSX2"},
      {"a distribution build on another slot", Transport::Unix, true, 28014, "", "PCSX2"},
      {"the Flatpak", Transport::Unix, true, 28011, xdg_run / "pcsx2.sock", "PCSX2 (Flatpak)"},
      {"the Flatpak on another slot", Transport::Unix, true, 28015, xdg_run / "pcsx2.sock.28015",
       "PCSX2 (Flatpak)"},
      {"no XDG_RUNTIME_DIR: /tmp", Transport::Unix, false, 0, "", "PCSX2"},
      {"TCP, as on Windows", Transport::Tcp, true, 0, "", "PCSX2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.transport == Transport::Unix && !hx::net::unix_sockets_supported()) continue;
    hx::test::ScratchDir runtime;
    const auto [free_port, control_port] = hx::test::two_free_ports();
    const int slot = c.slot != 0 ? c.slot : free_port;
    HostEnvironment env =
        linux_env(c.runtime_dir ? std::optional<fs::path>(runtime.path()) : std::nullopt);
    env.transport = c.transport;
    if (c.transport == Transport::Tcp) env.platform = Platform::windows;
    std::vector<std::string> args = {"--release", "file1", "--slot", std::to_string(slot)};
    if (c.transport == Transport::Tcp) args.push_back("--tcp");
    if (!c.socket.empty()) {
      fs::create_directories((runtime.path() / c.socket).parent_path());
      args.insert(args.end(), {"--unix", (runtime.path() / c.socket).string()});
    }
    hx::test::ScopedEnv xdg(
        "XDG_RUNTIME_DIR",
        c.runtime_dir ? std::optional<std::string>(runtime.path().string()) : std::nullopt);
    hx::test::SimProcess sim(args, "tcp:" + std::to_string(control_port));

    const auto search = search_link(env, slots_to_try(slot, {28011}));
    const Candidate* found = search.first_present(slot);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(describe(*found), std::string(c.form) + " on slot " + std::to_string(slot));
    const Probe answer = probe(*found, 5s);
    EXPECT_EQ(answer.answer, Answer::answered) << answer.error;
    EXPECT_EQ(answer.status, 0u) << "running";
  }
}

}  // namespace
