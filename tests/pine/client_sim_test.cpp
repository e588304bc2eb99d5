// The PINE client and the hx_pine tool against the project's console simulator.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/memory.h"
#include "child_process.h"
#include "eventually.h"
#include "pine/client.h"
#include "pine/link.h"
#include "pine_errors.h"
#include "pine_scratch.h"
#include "sim/sim.h"
#include "sim_transport.h"

using namespace std::chrono_literals;

namespace {

using namespace hx::pine;
using namespace hx::test;
using hx::sim::Fault;

constexpr std::uint32_t A = PINE_TEST_ADDR;

class PineOverSim : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    if (GetParam() == Transport::Unix && !hx::net::unix_sockets_supported()) {
      GTEST_SKIP() << "no Unix-domain sockets here";
    }
    start(hx::sim::release_info("file1"));
  }
  void start(hx::sim::GameInfo info) {
    server.reset();
    server = start_sim(GetParam(), std::move(info));
    point_at(pine);
    pine.set_timeout(2s);
  }
  void point_at(Pine& p) { hx::test::point_at(p, *server, GetParam()); }
  hx::sim::Console& console() { return server->console(); }

  std::unique_ptr<hx::sim::Server> server;
  Pine pine;
  // A program's link: the connection with its hook, presence and reasons.
  Link link;
};

TEST_P(PineOverSim, InformationAndMemoryRoundTrip) {
  pine.connect();
  EXPECT_EQ(pine.version(), console().info().version);
  EXPECT_EQ(pine.game_id(), "SLPM-65428");
  EXPECT_EQ(pine.title(), "File 1");
  EXPECT_EQ(pine.game_version(), "1.00");
  EXPECT_EQ(pine.status(), hx::sim::kStatusRunning);

  Bytes block(24);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(0xA0 + i);
  console().write(A, block);
  EXPECT_EQ(pine.read_bytes(A, 24), block);
  EXPECT_EQ(pine.read_bytes(A + 1, 7), Bytes(block.begin() + 1, block.begin() + 8));

  pine.write_u32(A + 4, static_cast<std::uint64_t>(-1));
  EXPECT_EQ(console().read_u32(A + 4), 0xFFFFFFFFu);
  pine.write_float(A + 8, -3.25f);
  EXPECT_EQ(console().read_float(A + 8), -3.25f);
  console().write_u32(A + 16, 0x01234567);
  auto words = pine.read_words_many(std::vector<std::uint32_t>{A + 16, A + 4});
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0], (std::array<std::uint8_t, 4>{0x67, 0x45, 0x23, 0x01}));
  EXPECT_EQ(words[1], (std::array<std::uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_P(PineOverSim, SplitOperationsUseTheFewestMessages) {
  pine.connect();
  Bytes data(131073);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
  console().clear_write_log();
  pine.write_bytes(A, data);
  EXPECT_EQ(console().read(A, data.size()), data);
  auto log = console().write_log();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.front().message, log.back().message);
  EXPECT_EQ(log.back().addr, A + 131072);
  EXPECT_EQ(log.back().data, Bytes{data.back()});

  console().reset_counters();
  EXPECT_EQ(pine.read_bytes(A, 262145), console().read(A, 262145));
  EXPECT_EQ(console().counters().messages, 2u);
}

// Scattered writes and reads: the writes land first and in order, the reads come back laid end
// to end, all in one message while they fit the caps, and split at a cap like a long read.
TEST_P(PineOverSim, TransferCarriesScatteredWritesThenReadsInOneMessage) {
  pine.connect();
  const Bytes eye = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Bytes word = {0xAA, 0xBB, 0xCC, 0xDD};
  console().write(A + 0x100, Bytes{0x11, 0x22, 0x33});
  const std::array<hx::MemWrite, 3> writes = {{{A, eye}, {A + 0x40, word}, {A + 0x42, {}}}};
  // The second read overlaps the second write: it sees it landed.
  const std::array<hx::MemRange, 3> reads = {{{A + 0x100, 3}, {A + 0x3e, 6}, {A + 0x200, 0}}};
  Bytes out(9);
  console().reset_counters();
  pine.transfer(writes, reads, out);
  EXPECT_EQ(console().counters().messages, 1u);
  EXPECT_EQ(console().read(A, 12), eye);
  EXPECT_EQ(out, (Bytes{0x11, 0x22, 0x33, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD}));

  Bytes big(262145);
  const std::array<hx::MemRange, 2> split = {{{A, 262144}, {A + 0x100, 1}}};
  console().reset_counters();
  pine.transfer({}, split, big);
  EXPECT_EQ(console().counters().messages, 2u);
  EXPECT_EQ(big.back(), 0x11);
  EXPECT_THROW(pine.transfer({}, split, std::span(big).first(10)), std::length_error);
}

TEST_P(PineOverSim, ServerFaults) {
  struct Case {
    Fault fault;
    std::string error;
    bool stays_connected;
  };
  const std::vector<Case> cases = {
      {Fault::short_length, "short PINE reply (4 bytes)", false},
      {Fault::close_mid_reply, "PCSX2 closed the PINE connection", false},
      {Fault::oversized_length, "oversized PINE reply (2147483647 bytes)", false},
      {Fault::error_result, "PINE returned error code 0xFF", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(hx::sim::fault_name(c.fault)));
    pine.connect();
    server->set_fault(c.fault, 1);
    EXPECT_EQ(pine_error_of([&] { pine.read_bytes(A, 24); }), c.error);
    EXPECT_EQ(pine.connected(), c.stays_connected);
    if (!c.stays_connected) {
      EXPECT_EQ(pine_error_of([&] { pine.read_bytes(A, 24); }),
                "not connected -- call hook() first");
      pine.connect();
    }
    EXPECT_EQ(pine.read_bytes(A, 24), console().read(A, 24));
  }
}

TEST_P(PineOverSim, StallTimesOut) {
  pine.set_timeout(300ms);
  pine.connect();
  server->set_fault(Fault::stall, 1);
  try {
    pine.game_id();
    FAIL() << "expected a time-out";
  } catch (const std::system_error& e) {
    EXPECT_TRUE(hx::net::is_timeout(e)) << e.what();
  }
  EXPECT_FALSE(pine.connected());
}

TEST_P(PineOverSim, NoGameBooted) {
  start(hx::sim::release_info("none"));
  pine.connect();
  // The emulator answers its status alone; the connection stays in step after each refusal.
  EXPECT_EQ(pine.status(), hx::sim::kStatusShutdown);
  EXPECT_EQ(pine_error_of([&] { pine.version(); }), "PINE returned error code 0xFF");
  EXPECT_EQ(pine_error_of([&] { pine.title(); }), "PINE returned error code 0xFF");
  EXPECT_EQ(pine_error_of([&] { pine.read_bytes(A, 4); }), "PINE returned error code 0xFF");
  EXPECT_TRUE(pine.connected());
  EXPECT_EQ(pine.status(), hx::sim::kStatusShutdown);
}

TEST_P(PineOverSim, TellsNoEmulatorFromNoGameFromAGame) {
  Pine& c = link.pine();
  start(hx::sim::release_info("none"));
  point_at(c);
  c.set_timeout(2s);
  // Open without a game: the emulator is there, hook() holds the link.
  EXPECT_TRUE(link.hook());
  EXPECT_TRUE(link.is_hooked());
  EXPECT_EQ(link.presence(), Presence::no_game);
  EXPECT_TRUE(c.connected());
  // A game boots.
  console().set_info(hx::sim::release_info("file1"));
  EXPECT_EQ(link.presence(), Presence::game);
  // The game pauses: still a game.
  console().set_status(hx::sim::kStatusPaused);
  EXPECT_EQ(link.presence(), Presence::game);
  // The emulator closes.
  c.close();
  server->set_fault(Fault::refuse);
  EXPECT_FALSE(link.hook());
  EXPECT_EQ(link.presence(), Presence::no_emulator);

  const struct {
    bool answered;
    const char* serial;
    Presence presence;
    const char* name;
    const char* message;
  } cases[] = {
      {false, "", Presence::no_emulator, "no_emulator",
       "PCSX2 is not running, or PINE is off in its settings (Settings > Advanced > Enable "
       "PINE)."},
      {true, "", Presence::no_game, "no_game", "PCSX2 is running, but no game is booted."},
      {true, "SLPM-65428", Presence::game, "game", "PCSX2 is running a game."},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(presence_of(k.answered, k.serial), k.presence) << k.name;
    EXPECT_EQ(presence_name(k.presence), k.name);
    EXPECT_EQ(presence_message(k.presence), k.message);
  }
}

TEST_P(PineOverSim, LinkHookThroughRestartsAndOwners) {
  Pine& c = link.pine();
  point_at(c);
  c.set_timeout(500ms);
  ASSERT_TRUE(link.hook());

  // The emulator drops the link: the next call fails, hook() brings it back.
  server->drop_client();
  // The drop happens on the server thread; wait until it has let go of the client.
  ASSERT_TRUE(eventually([&] { return !server->client_connected(); }));
  EXPECT_ANY_THROW(link.memory().read_bytes(A, 4));
  EXPECT_FALSE(c.connected());
  ASSERT_TRUE(link.hook());
  EXPECT_EQ(link.memory().read_bytes(A, 4), console().read(A, 4));

  // Another client owns the single-client socket.
  c.close();
  server->set_fault(Fault::busy);
  EXPECT_FALSE(link.hook());
  std::string where =
      GetParam() == Transport::Tcp ? std::to_string(server->port()) : server->socket_path();
  EXPECT_EQ(link.why_not_connected(),
            "PCSX2 is listening on " + where +
                " but did not answer: another PINE tool, or a second copy of this program, is "
                "connected. PINE serves one client at a time.");
  server->clear_faults();

  // The emulator is gone.
  c.close();
  server->set_fault(Fault::refuse);
  EXPECT_FALSE(link.hook());
  std::string reason = link.why_not_connected();
  EXPECT_EQ(reason.rfind("PCSX2 is not running - ", 0), 0u) << reason;
  EXPECT_NE(reason.find(GetParam() == Transport::Tcp ? "127.0.0.1:" + where : where),
            std::string::npos)
      << reason;
}

INSTANTIATE_TEST_SUITE_P(Transports, PineOverSim,
                         ::testing::Values(Transport::Unix, Transport::Tcp), [](const auto& info) {
                           return info.param == Transport::Unix ? "Unix" : "Tcp";
                         });

TEST(PineAndSim, AgreeOnWhereThePineSocketLives) {
  if (!hx::net::unix_sockets_supported()) GTEST_SKIP() << "no Unix-domain sockets here";
  for (int slot : {28011, 28012}) {
    EXPECT_EQ(default_socket_path(slot),
              hx::sim::default_unix_path(static_cast<std::uint16_t>(slot)));
  }
}

// --- the tool against the simulator -----------------------------------------------------------

class PineCliOverSim : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<hx::sim::Server>(
        hx::sim::Options::tcp(0),
        std::make_shared<hx::sim::Console>(hx::sim::release_info("file2")));
    slot = std::make_unique<ScopedEnv>("HX_PINE_SLOT", std::to_string(server->port()));
    transport = std::make_unique<ScopedEnv>("HX_PINE_TRANSPORT", "tcp");
  }
  ChildResult run_tool(const std::vector<std::string>& args) {
    return run_child(tool_path("hx_pine"), args);
  }

  std::unique_ptr<hx::sim::Server> server;
  std::unique_ptr<ScopedEnv> slot, transport;
};

TEST_F(PineCliOverSim, SmokeTestAndGuardedWrite) {
  auto& console = server->console();
  console.write_u32(A, 0x3FC00000);  // 1.5f
  console.clear_write_log();
  auto r = run_tool({"--read", "0x00340000", "--write-test", "0x00340000"});
  EXPECT_EQ(r.exit_code, 0);
  const std::string port = std::to_string(server->port());
  EXPECT_EQ(r.output, "connecting to PCSX2 PINE on 127.0.0.1:" + port +
                          " ...\n"
                          "  PCSX2 version : " +
                          console.info().version +
                          "\n"
                          "  status        : 0 (running)\n"
                          "  game title    : File 2\n"
                          "  game id       : SLPM-65692\n"
                          "\n"
                          "read 4 byte(s) @ 0x00340000: 00 00 C0 3F\n"
                          "  as u32 (LE)  : 1069547520\n"
                          "  as s32 (LE)  : 1069547520\n"
                          "  as float (LE): 1.5\n"
                          "\n"
                          "write test @ 0x00340000: original=0x3FC00000\n"
                          "  wrote 0x3FC00001, read back 0x3FC00001 -> WRITE OK\n"
                          "  restored 0x3FC00000\n"
                          "\n"
                          "PINE link is live. The harness can read/write PS2 memory.\n");
  auto log = console.write_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].data, (Bytes{0x01, 0x00, 0xC0, 0x3F}));
  EXPECT_EQ(log[1].data, (Bytes{0x00, 0x00, 0xC0, 0x3F}));
  EXPECT_EQ(console.read_u32(A), 0x3FC00000u);
}

TEST_F(PineCliOverSim, NoGameAndBusySocket) {
  server->console().set_info(hx::sim::release_info("none"));
  auto r = run_tool({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.output.find("  PCSX2 version : (given only while a game runs)\n"
                          "  status        : 2 (shutdown)\n"
                          "  game title/id : (no game booted yet)\n"
                          "\nPCSX2 is running, but no game is booted.\n"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("FAILED"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("PINE link is live"), std::string::npos) << r.output;
  // Memory is there only with a game: a read asked for fails.
  EXPECT_EQ(run_tool({"--read", "0x100"}).exit_code, 1);

  // Held by another client: the tool's handshake times out and it reports the failure.
  server->set_fault(Fault::busy);
  auto busy = run_tool({});
  EXPECT_EQ(busy.exit_code, 1);
  EXPECT_NE(busy.output.find("  FAILED -- is PCSX2 running with PINE enabled?\n"),
            std::string::npos)
      << busy.output;
  EXPECT_NE(busy.output.find("another PINE tool, or a second copy of this program, is connected"),
            std::string::npos)
      << busy.output;
}

}  // namespace
