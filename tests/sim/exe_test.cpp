// The hx_sim executable as other programs meet it: started as a child process, reached over
// PINE where it says it listens, and driven through its control socket. The PINE bytes are
// built here by hand so that the executable's wiring is checked apart from any client code.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/platform.h"
#include "child_process.h"
#include "eventually.h"
#include "net/socket.h"
#include "scratch_dir.h"
#include "sim/f1.h"
#include "sim/f2.h"
#include "sim_process.h"

using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using hx::test::SimProcess;
using hx::test::two_free_ports;

constexpr std::uint8_t kRead32 = 2, kWrite32 = 6, kVersion = 8, kSaveState = 9, kLoadState = 10,
                       kTitle = 11, kId = 12, kStatus = 15;
const Bytes kErrorReply = {5, 0, 0, 0, 0xFF};
const Bytes kOkReply = {5, 0, 0, 0, 0};
// Written before each patch word, as the crash-safe patcher does.
constexpr std::uint32_t kSentinel = 0x00000040;

void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint32_t float_bits(float f) {
  std::uint32_t v;
  std::memcpy(&v, &f, 4);
  return v;
}

float bits_float(std::uint32_t v) {
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}

// One PINE connection speaking raw messages.
class RawPine {
 public:
  explicit RawPine(hx::net::Socket socket) : socket_(std::move(socket)) { socket_.set_timeout(5s); }

  // Sends one message made of `commands` and returns the whole reply, length included.
  Bytes transact(const Bytes& commands) {
    Bytes msg;
    put_u32(msg, static_cast<std::uint32_t>(commands.size() + 4));
    msg.insert(msg.end(), commands.begin(), commands.end());
    socket_.send_all(msg);
    Bytes reply(4);
    if (!socket_.recv_exact(reply)) throw std::runtime_error("PINE closed before a reply");
    const std::uint32_t len = get_u32(reply.data());
    if (len < 5 || len > 1024) throw std::runtime_error("bad PINE reply length");
    reply.resize(len);
    if (!socket_.recv_exact(std::span(reply).subspan(4))) {
      throw std::runtime_error("PINE closed mid-reply");
    }
    return reply;
  }

  // The text of an informational request, or nullopt when the reply is the error reply.
  std::optional<std::string> text(std::uint8_t opcode) {
    const Bytes reply = transact({opcode});
    if (reply == kErrorReply) return std::nullopt;
    EXPECT_EQ(reply[4], 0) << "opcode " << int(opcode);
    EXPECT_GE(reply.size(), 9u);
    const std::uint32_t n = get_u32(reply.data() + 5);
    EXPECT_EQ(reply.size(), 9u + n);
    EXPECT_GE(n, 1u);
    EXPECT_EQ(reply.back(), 0) << "text ends with NUL";
    return std::string(reply.begin() + 9, reply.end() - 1);
  }

  std::uint32_t status() {
    const Bytes reply = transact({kStatus});
    EXPECT_EQ(reply.size(), 9u);
    EXPECT_EQ(reply[4], 0);
    return get_u32(reply.data() + 5);
  }

  std::uint32_t read32(std::uint32_t addr) {
    Bytes cmd = {kRead32};
    put_u32(cmd, addr);
    const Bytes reply = transact(cmd);
    if (reply.size() != 9 || reply[4] != 0) throw std::runtime_error("READ32 failed");
    return get_u32(reply.data() + 5);
  }
  float read_float(std::uint32_t addr) { return bits_float(read32(addr)); }

  void write32(std::uint32_t addr, std::uint32_t value) {
    Bytes cmd = {kWrite32};
    put_u32(cmd, addr);
    put_u32(cmd, value);
    expect_ok(transact(cmd));
  }
  void write_float(std::uint32_t addr, float value) { write32(addr, float_bits(value)); }
  void patch(std::uint32_t addr, std::uint32_t word) {
    write32(addr, kSentinel);
    write32(addr, word);
  }
  void slot_op(std::uint8_t opcode, std::uint8_t slot) { expect_ok(transact({opcode, slot})); }

 private:
  static void expect_ok(const Bytes& reply) {
    if (reply != Bytes{5, 0, 0, 0, 0}) throw std::runtime_error("PINE request failed");
  }
  hx::net::Socket socket_;
};

// The frames the simulator has run, as its control line counts them.
std::uint64_t frames_run(SimProcess& sim) {
  const std::string answer = sim.command("frames");
  if (answer.rfind("ok ", 0) != 0) throw std::runtime_error("frames: " + answer);
  return std::stoull(answer.substr(3));
}

// Waits until the free-running simulator has run `count` more frames than `from`. The
// deadline only keeps a simulator that stopped running frames from hanging the test.
bool runs_frames(SimProcess& sim, std::uint64_t from, std::uint64_t count) {
  return hx::test::eventually([&] { return frames_run(sim) >= from + count; }, 60.0);
}

struct Release {
  const char* key;
  std::optional<std::string> serial;
  std::uint32_t status;
};

TEST(HxSimExe, AnswersWhereItSaysItListensForEachRelease) {
  const Release releases[] = {
      {"file1", "SLPM-65428", 0},
      {"file2", "SLPM-65692", 0},
      {"none", std::nullopt, 2},
  };
  for (const Release& r : releases) {
    SCOPED_TRACE(r.key);
    const auto [slot, control_port] = two_free_ports();
    SimProcess sim({"--release", r.key, "--tcp", "--slot", std::to_string(slot)},
                   "tcp:" + std::to_string(control_port));
    EXPECT_EQ(sim.command("where"), "ok tcp:" + std::to_string(slot));

    RawPine pine(hx::net::connect_tcp("127.0.0.1", slot, 2s));
    EXPECT_EQ(pine.text(kId), r.serial);
    EXPECT_EQ(pine.status(), r.status);
    // Without a game the emulator answers its status alone: no version, no title, no memory.
    const std::optional<std::string> version = pine.text(kVersion);
    EXPECT_EQ(version.has_value(), r.serial.has_value());
    EXPECT_EQ(pine.text(kTitle).has_value(), r.serial.has_value());
    if (r.serial) {
      EXPECT_FALSE(version->empty());
      // RAM is shared between the two doors: a PINE write reads back through control.
      pine.write32(0x00100000, 0xdeadbeef);
      EXPECT_EQ(sim.command("read32 0x100000"), "ok 0xdeadbeef");
      sim.ok("write 0x100004 0102a0b0");
      EXPECT_EQ(pine.read32(0x00100004), 0xb0a00201u);
    }

    // A reboot through control changes what PINE answers, on the same connection.
    sim.ok("release none");
    EXPECT_EQ(pine.text(kId), std::nullopt);
    EXPECT_EQ(sim.command("quit"), "ok bye");
    ASSERT_TRUE(sim.child().wait(10s)) << "hx_sim did not end after quit";
    EXPECT_EQ(sim.child().exit_code(), 0);
  }
}

TEST(HxSimExe, RefusesBadCommandLinesAndAHeldPort) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
  };
  hx::net::Listener held = hx::net::listen_tcp("127.0.0.1", 0);
  const Case cases[] = {
      {"no release", {"--tcp"}, 2},
      {"unknown release", {"--release", "file3", "--tcp"}, 2},
      {"slot out of range", {"--release", "file1", "--slot", "70000"}, 2},
      {"port already held", {"--release", "file1", "--port", std::to_string(held.port())}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const hx::test::ChildResult r =
        hx::test::run_child(hx::test::tool_path("hx_sim"), c.args, hx::test::Capture::Both);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
    EXPECT_EQ(r.output.find("listening"), std::string::npos) << r.output;
  }
}

struct CameraCase {
  const char* release;
  std::uint32_t camera;  // a word the engine's camera handler writes every frame
  std::vector<std::uint32_t> freeze;
};

std::vector<CameraCase> camera_cases() {
  std::vector<std::uint32_t> f2(hx::sim::f2::kCamFreezeSites.begin(),
                                hx::sim::f2::kCamFreezeSites.end());
  f2.insert(f2.end(), hx::sim::f2::kCamSrcSites.begin(), hx::sim::f2::kCamSrcSites.end());
  return {
      {"file1",
       hx::sim::f1::kCamSrc,
       {hx::sim::f1::kCamFreezeSites.begin(), hx::sim::f1::kCamFreezeSites.end()}},
      {"file2", hx::sim::f2::kCamSrc + 0x30, f2},
  };
}

TEST(HxSimExe, CameraHandlerWritesEachFrameUntilFrozenOverPine) {
  for (const CameraCase& c : camera_cases()) {
    SCOPED_TRACE(c.release);
    const auto [slot, control_port] = two_free_ports();
    SimProcess sim({"--release", c.release, "--tcp", "--slot", std::to_string(slot), "--paused"},
                   "tcp:" + std::to_string(control_port));
    RawPine pine(hx::net::connect_tcp("127.0.0.1", slot, 2s));

    pine.write_float(c.camera, 7.0f);
    sim.ok("step");
    EXPECT_NE(pine.read_float(c.camera), 7.0f) << "the engine's camera runs";

    for (std::uint32_t site : c.freeze) pine.patch(site, 0);
    pine.write_float(c.camera, 7.0f);
    sim.ok("step 3");
    EXPECT_EQ(pine.read_float(c.camera), 7.0f) << "the frozen engine leaves the camera alone";
    const std::string audit = sim.command("patches");
    EXPECT_EQ(audit.rfind("ok writes=", 0), 0u) << audit;
    EXPECT_NE(audit.find(" unguarded=0"), std::string::npos)
        << "each patch word came after its sentinel: " << audit;

    // Free-running again, a frozen camera stays put frame after frame.
    const std::uint64_t paused_at = frames_run(sim);
    sim.ok("resume");
    ASSERT_TRUE(runs_frames(sim, paused_at, 10)) << "the resumed simulator runs no frames";
    EXPECT_EQ(pine.read_float(c.camera), 7.0f);
  }
}

TEST(HxSimExe, PauseStepAndTheFrameClockSeenOverPine) {
  const auto [slot, control_port] = two_free_ports();
  SimProcess sim({"--release", "file1", "--tcp", "--slot", std::to_string(slot)},
                 "tcp:" + std::to_string(control_port));
  RawPine pine(hx::net::connect_tcp("127.0.0.1", slot, 2s));
  using hx::sim::f1::kFrames;

  // Running: the engine's own frame counter moves with the clock.
  const std::uint32_t start = pine.read32(kFrames);
  EXPECT_TRUE(hx::test::eventually([&] { return pine.read32(kFrames) >= start + 5; }, 5.0));

  sim.ok("pause");
  const std::uint32_t paused = pine.read32(kFrames);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(pine.read32(kFrames), paused);
  const std::string frames_answer = sim.command("frames");
  sim.ok("step 4");
  EXPECT_EQ(pine.read32(kFrames), paused + 4);
  const std::uint64_t before = std::stoull(frames_answer.substr(3));
  EXPECT_EQ(sim.command("frames"), "ok " + std::to_string(before + 4));
}

TEST(HxSimExe, PressedButtonReachesTheRawPadWordForItsFrames) {
  const auto [slot, control_port] = two_free_ports();
  SimProcess sim({"--release", "file1", "--tcp", "--slot", std::to_string(slot), "--paused"},
                 "tcp:" + std::to_string(control_port));
  RawPine pine(hx::net::connect_tcp("127.0.0.1", slot, 2s));
  using hx::sim::f1::kRawPad1;
  using hx::sim::f1::kRawPad2;
  auto raw = [&](std::uint32_t addr) { return pine.read32(addr) & 0xffff; };

  sim.ok("step");
  EXPECT_EQ(raw(kRawPad1), 0xffffu);
  sim.ok("press circle+r1");
  sim.ok("step");
  EXPECT_EQ(raw(kRawPad1), 0xffffu & ~0x2800u);
  EXPECT_EQ(raw(kRawPad2), 0xffffu & ~0x2800u);
  sim.ok("unpress all");
  sim.ok("step");
  EXPECT_EQ(raw(kRawPad1), 0xffffu);

  // A tap holds for its frames only.
  sim.ok("press start 2");
  sim.ok("step");
  EXPECT_EQ(raw(kRawPad1), 0xffffu & ~0x0008u);
  sim.ok("step");
  EXPECT_EQ(raw(kRawPad1), 0xffffu & ~0x0008u);
  sim.ok("step");
  EXPECT_EQ(raw(kRawPad1), 0xffffu);

  EXPECT_EQ(sim.command("press nosuchbutton").rfind("error ", 0), 0u);
}

TEST(HxSimExe, StateLoadRestoresTheEngineWords) {
  using hx::sim::f1::kCamFreezeSites;
  using hx::sim::f1::kCamSrc;
  struct Case {
    const char* name;
    bool over_pine;  // SAVESTATE/LOADSTATE over PINE, else save/load on the control socket
  };
  for (const Case& c : {Case{"control", false}, Case{"pine", true}}) {
    SCOPED_TRACE(c.name);
    const auto [slot, control_port] = two_free_ports();
    SimProcess sim({"--release", "file1", "--tcp", "--slot", std::to_string(slot), "--paused"},
                   "tcp:" + std::to_string(control_port));
    RawPine pine(hx::net::connect_tcp("127.0.0.1", slot, 2s));
    std::vector<std::uint32_t> engine;
    for (std::uint32_t site : kCamFreezeSites) engine.push_back(pine.read32(site));

    if (c.over_pine) {
      pine.slot_op(kSaveState, 3);
    } else {
      sim.ok("save before");
    }
    for (std::uint32_t site : kCamFreezeSites) pine.patch(site, 0);
    pine.write_float(kCamSrc, 7.0f);
    sim.ok("step");
    ASSERT_EQ(pine.read_float(kCamSrc), 7.0f);

    if (c.over_pine) {
      pine.slot_op(kLoadState, 3);
    } else {
      sim.ok("load before");
    }
    for (std::size_t i = 0; i < engine.size(); ++i) {
      EXPECT_EQ(pine.read32(kCamFreezeSites[i]), engine[i]) << i;
    }
    pine.write_float(kCamSrc, 7.0f);
    sim.ok("step");
    EXPECT_NE(pine.read_float(kCamSrc), 7.0f) << "the engine owns the camera again";
  }
  // A named state never saved is an error on the control line; a PINE slot never saved loads
  // nothing and answers OK, as PCSX2 does.
  const auto [slot, control_port] = two_free_ports();
  SimProcess sim({"--release", "file1", "--tcp", "--slot", std::to_string(slot)},
                 "tcp:" + std::to_string(control_port));
  RawPine pine(hx::net::connect_tcp("127.0.0.1", slot, 2s));
  EXPECT_EQ(sim.command("load never").rfind("error ", 0), 0u);
  const std::uint32_t before = pine.read32(0x00100000);
  EXPECT_EQ(pine.transact({kLoadState, 9}), kOkReply);
  EXPECT_EQ(pine.read32(0x00100000), before);
}

TEST(HxSimExe, DefaultUnixSocketUnderTheRuntimeDirAndCleanStopOnSigterm) {
  if (!hx::net::unix_sockets_supported()) GTEST_SKIP() << "no Unix-domain sockets here";
  hx::test::ScratchDir dir;
  hx::test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
  hx::test::ScopedEnv slot_env("HX_PINE_SLOT", std::nullopt);
  const std::filesystem::path pine_path = dir.path() / "pcsx2.sock";
  const std::filesystem::path control_path = dir.path() / "control.sock";

  SimProcess sim({"--release", "file2"}, control_path.string());
  EXPECT_EQ(sim.command("where"), "ok unix:" + pine_path.string());
  ASSERT_TRUE(std::filesystem::exists(pine_path));
  {
    RawPine pine(hx::net::connect_unix(pine_path.string(), 2s));
    EXPECT_EQ(pine.text(kId), "SLPM-65692");
  }

  sim.child().terminate();
  ASSERT_TRUE(sim.child().wait(10s)) << "hx_sim ignored SIGTERM";
  EXPECT_EQ(sim.child().exit_code(), 0) << "a signal ends it through its own shutdown";
  EXPECT_FALSE(std::filesystem::exists(pine_path)) << "PINE socket file left behind";
  EXPECT_FALSE(std::filesystem::exists(control_path)) << "control socket file left behind";
}

}  // namespace
