// The hx_pine tool run as a child process against a scripted PINE peer in this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "pine/client.h"
#include "pine_peer.h"
#include "pine_scratch.h"

namespace {

using namespace hx::test;

constexpr std::uint32_t A = PINE_TEST_ADDR;

const std::string USAGE =
    "usage: hx_pine [-h] [--slot SLOT] [--read READ] [--size SIZE] [--write-test WRITE_TEST]\n";

Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

ChildResult run_tool(const std::vector<std::string>& args, Capture capture = Capture::Stdout) {
  return run_child(tool_path("hx_pine"), args, capture);
}

// The tool talks TCP to a peer on a system-chosen port: HX_PINE_SLOT names the port and
// HX_PINE_TRANSPORT picks TCP where the platform default is a Unix socket.
class PineCli : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = PinePeer::tcp();
    slot_env = std::make_unique<ScopedEnv>("HX_PINE_SLOT", std::to_string(peer->port()));
    transport_env = std::make_unique<ScopedEnv>("HX_PINE_TRANSPORT", "tcp");
    socket_env = std::make_unique<ScopedEnv>("HX_PINE_SOCKET", std::nullopt);
  }

  std::string banner() const {
    return "connecting to PCSX2 PINE on 127.0.0.1:" + std::to_string(peer->port()) + " ...\n";
  }
  // What the tool run without options adds: where it looked (the peer's TCP port) and what
  // answered there.
  std::string looked() const {
    const std::string p = std::to_string(peer->port());
    return "  looked at:\n    PCSX2 on slot " + p + ": 127.0.0.1:" + p +
           " - TCP, tried by connecting\n";
  }
  std::string found() const {
    const std::string p = std::to_string(peer->port());
    return "  found         : PCSX2 on slot " + p + " at 127.0.0.1:" + p + "\n";
  }
  std::string info(const std::string& status = "0 (running)") const {
    return "  PCSX2 version : PCSX2 v2.2.0\n"
           "  status        : " +
           status +
           "\n"
           "  game title    : BIOHAZARD OUTBREAK\n"
           "  game id       : SLPM-65428\n";
  }

  std::unique_ptr<PinePeer> peer;
  std::unique_ptr<ScopedEnv> slot_env, transport_env, socket_env;
};

const std::string kLive = "\nPINE link is live. The harness can read/write PS2 memory.\n";

TEST_F(PineCli, SmokeTestWithReadAndWriteTest) {
  peer->poke(A, {0x00, 0x00, 0xC0, 0x3F, 0x11, 0x22, 0x33, 0x44});
  auto r = run_tool({"--read", "0x00340000", "--size", "8", "--write-test", "0x00340004"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, banner() + info() +
                          "\n"
                          "read 8 byte(s) @ 0x00340000: 00 00 C0 3F 11 22 33 44\n"
                          "  as u32 (LE)  : 1069547520\n"
                          "  as s32 (LE)  : 1069547520\n"
                          "  as float (LE): 1.5\n"
                          "\n"
                          "write test @ 0x00340004: original=0x44332211\n"
                          "  wrote 0x44332210, read back 0x44332210 -> WRITE OK\n"
                          "  restored 0x44332211\n" +
                          kLive);
  // The flipped word really went over the wire, and the original is back.
  Bytes flipped_write = le32(13);
  flipped_write.push_back(6);
  for (auto b : le32(A + 4)) flipped_write.push_back(b);
  for (auto b : le32(0x44332210)) flipped_write.push_back(b);
  auto requests = peer->requests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), flipped_write), requests.end());
  EXPECT_EQ(peer->memory(A + 4, 4), le32(0x44332211));
}

TEST_F(PineCli, ReadOfTwoBytesPrintsNoDecodedLines) {
  peer->poke(A, {0xAB, 0x0C});
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--read", "3407872", "--size", "2"}, {"--read=0x340000", "--size=2"}}) {
    auto r = run_tool(args);
    EXPECT_EQ(r.exit_code, 0) << args[0];
    EXPECT_EQ(r.output, banner() + info() + "\nread 2 byte(s) @ 0x00340000: AB 0C\n" + kLive)
        << args[0];
  }
}

TEST_F(PineCli, DecodedValues) {
  struct Case {
    std::uint32_t word;
    std::string u32, s32, flt;
  };
  auto bits = [](float f) { return std::bit_cast<std::uint32_t>(f); };
  const std::vector<Case> cases = {
      {bits(-1.0f), "3212836864", "-1082130432", "-1.0"},
      {bits(0.1f), "1036831949", "1036831949", "0.1"},
      {bits(123456.0f), "1206984704", "1206984704", "123456.0"},
      {bits(1e-4f), "953267991", "953267991", "0.0001"},
      {bits(1e-5f), "925353388", "925353388", "1e-05"},
      {bits(1e16f), "1510874058", "1510874058", "1e+16"},
      {bits(std::numeric_limits<float>::max()), "2139095039", "2139095039", "3.4028235e+38"},
      {1, "1", "1", "1e-45"},
      {bits(-std::numeric_limits<float>::infinity()), "4286578688", "-8388608", "-inf"},
      {0x7FC00000, "2143289344", "2143289344", "nan"},
  };
  for (const auto& c : cases) {
    peer->poke(A, le32(c.word));
    auto r = run_tool({"--read", "0x00340000"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(contains(r.output, "  as u32 (LE)  : " + c.u32 +
                                       "\n"
                                       "  as s32 (LE)  : " +
                                       c.s32 +
                                       "\n"
                                       "  as float (LE): " +
                                       c.flt + "\n"))
        << r.output;
  }
}

TEST_F(PineCli, StatusAndMissingGame) {
  struct Case {
    std::uint32_t status;
    bool no_game;
    std::string status_text;
  };
  for (const Case& c :
       {Case{1, false, "1 (paused)"}, Case{2, true, "2 (shutdown)"}, Case{7, false, "7 (?)"}}) {
    peer->set_status(c.status);
    peer->clear_failures();
    if (c.no_game) peer->fail_opcode(hx::pine::MSG_TITLE);
    auto r = run_tool({});
    EXPECT_EQ(r.exit_code, 0);
    std::string expected = c.no_game ? "  PCSX2 version : PCSX2 v2.2.0\n"
                                       "  status        : " +
                                           c.status_text +
                                           "\n"
                                           "  game title/id : (no game booted yet)\n"
                                           "\nPCSX2 is running, but no game is booted.\n"
                                     : info(c.status_text) + kLive;
    EXPECT_EQ(r.output, banner() + looked() + found() + expected);
  }
}

TEST_F(PineCli, HandshakeErrorExitsOne) {
  peer->fail_opcode(hx::pine::MSG_STATUS, 0x0A);
  auto r = run_tool({"--read", "0x00340000"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output, banner() + "  handshake error: PINE returned error code 0x0A\n");
}

TEST_F(PineCli, WriteThatDoesNotLandFails) {
  peer->ignore_writes(true);
  peer->poke(A, le32(0x10));
  auto r = run_tool({"--write-test", "0x00340000"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output, banner() + info() +
                          "\n"
                          "write test @ 0x00340000: original=0x00000010\n"
                          "  wrote 0x00000011, read back 0x00000010 -> WRITE FAILED\n"
                          "  restored 0x00000010\n");
}

TEST_F(PineCli, ReadOutsideMemoryIsReportedAndFails) {
  auto r = run_tool({"--read", "0x7FFFFFF0"}, Capture::Both);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(contains(r.output, "PINE returned error code 0xFF")) << r.output;
  EXPECT_FALSE(contains(r.output, "PINE link is live")) << r.output;
}

TEST_F(PineCli, NothingListeningExitsOne) {
  std::uint16_t closed_port;
  {
    auto l = hx::net::listen_tcp("127.0.0.1", 0);
    closed_port = l.port();
  }
  auto r = run_tool({"--slot", std::to_string(closed_port)});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output, "connecting to PCSX2 PINE on 127.0.0.1:" + std::to_string(closed_port) +
                          " ...\n"
                          "  FAILED -- is PCSX2 running with PINE enabled?\n"
                          "  (Settings -> Advanced -> Enable PINE; default slot 28011)\n"
                          "  PCSX2 is not running - nothing is listening on 127.0.0.1:" +
                          std::to_string(closed_port) +
                          ". Launch it, or enable PINE in its settings.\n");
}

TEST_F(PineCli, SlotOptionAndEnvironment) {
  // --slot wins over the environment; a broken HX_PINE_SLOT is reported and ignored.
  ScopedEnv bad("HX_PINE_SLOT", "28o11");
  auto err = run_tool({"--slot", std::to_string(peer->port())}, Capture::Stderr);
  EXPECT_EQ(err.output, "[!] HX_PINE_SLOT=28o11 is not a port number; using 28011\n");
  auto out = run_tool({"--slot", std::to_string(peer->port())});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.output, banner() + info() + kLive);
}

TEST_F(PineCli, UnixSocketOverride) {
  if (!hx::net::unix_sockets_supported()) GTEST_SKIP() << "no Unix-domain sockets here";
  auto unix_peer = PinePeer::unix_socket();
  ScopedEnv transport("HX_PINE_TRANSPORT", "unix");
  ScopedEnv path("HX_PINE_SOCKET", unix_peer->path());
  auto r = run_tool({});
  EXPECT_EQ(r.exit_code, 0);
  const std::string named = "PCSX2 at " + unix_peer->path() + " (HX_PINE_SOCKET)";
  EXPECT_EQ(r.output, banner() + "  looked at:\n    " + named + ": " + unix_peer->path() +
                          " - a socket is there\n  found         : " + named + "\n" + info() +
                          kLive);
  EXPECT_EQ(unix_peer->requests().size(), 5u);
  EXPECT_TRUE(peer->requests().empty());

  ScopedEnv gone("HX_PINE_SOCKET", hx::net::temp_dir() + "/hx_no_such_pine.sock");
  auto failed = run_tool({});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_TRUE(contains(failed.output, "  FAILED -- is PCSX2 running with PINE enabled?\n"));
}

TEST_F(PineCli, BadArgumentsPrintUsageOnStderr) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--foo"}, "unrecognized arguments: --foo"},
      {{"extra", "--read", "4"}, "unrecognized arguments: extra"},
      {{"--slot", "abc"}, "argument --slot: invalid int value: 'abc'"},
      {{"--size", "1.5"}, "argument --size: invalid int value: '1.5'"},
      {{"--read"}, "argument --read: expected one argument"},
      {{"--read", "--size", "4"}, "argument --read: expected one argument"},
      {{"--read", "0xZZ"}, "argument --read: invalid address value: '0xZZ'"},
      {{"--write-test", "0x100000000"},
       "argument --write-test: invalid address value: '0x100000000'"},
      {{"--s", "1"}, "ambiguous option: --s could match --slot, --size"},
  };
  for (const auto& c : cases) {
    auto r = run_tool(c.args, Capture::Stderr);
    EXPECT_EQ(r.exit_code, 2) << c.error;
    EXPECT_EQ(r.output, USAGE + "hx_pine: error: " + c.error + "\n");
  }
  auto out = run_tool({"--foo"}, Capture::Stdout);
  EXPECT_EQ(out.output, "");
  EXPECT_TRUE(peer->requests().empty()) << "a usage error must not touch PINE";
}

TEST_F(PineCli, Help) {
  const std::string help = USAGE +
                           "\n"
                           "PCSX2 PINE smoke test\n"
                           "\n"
                           "options:\n"
                           "  -h, --help            show this help message and exit\n"
                           "  --slot SLOT           PINE slot/port (default 28011)\n"
                           "  --read READ           EE address to read, e.g. 0x00340000\n"
                           "  --size SIZE           bytes to read (default 4)\n"
                           "  --write-test WRITE_TEST\n"
                           "                        EE address for a guarded write round-trip "
                           "(flips a\n"
                           "                        32-bit word, verifies, then restores the "
                           "original)\n";
  for (const char* flag : {"-h", "--help", "--he"}) {
    auto r = run_tool({flag, "--read", "4"});
    EXPECT_EQ(r.exit_code, 0) << flag;
    EXPECT_EQ(r.output, help) << flag;
  }
  EXPECT_TRUE(peer->requests().empty());
}

}  // namespace
