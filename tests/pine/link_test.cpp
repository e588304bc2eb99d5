// A program's link to the emulator over a scripted PINE peer on a real socket: hook, is_hooked
// and presence, reconnecting, the counters of its own memory, what the environment sets, and
// why a hook failed.
#include "pine/link.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "pine_errors.h"
#include "pine_peer.h"
#include "pine_scratch.h"

using namespace std::chrono_literals;

namespace {

using namespace hx::pine;
using namespace hx::test;

constexpr std::uint32_t A = PINE_TEST_ADDR;

// Each TEST_P below runs once per transport, with a fresh peer and a fresh link.
class LinkOverPeer : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    // Only the Unix runs are skipped; the TCP runs still take place on a system without
    // Unix-domain sockets.
    if (GetParam() == Transport::Unix && !hx::net::unix_sockets_supported()) {
      GTEST_SKIP() << "no Unix-domain sockets here";
    }
    peer = GetParam() == Transport::Unix ? PinePeer::unix_socket() : PinePeer::tcp();
    point_at(link);
  }
  // Sets up a link without connecting it. For TCP the port is still missing afterwards;
  // hook_peer() supplies it.
  void point_at(Link& l) {
    Pine& c = l.pine();
    c.set_transport(GetParam());
    c.set_socket_path(GetParam() == Transport::Unix ? peer->path() : "");
    c.set_timeout(2s);
  }
  // Over TCP the slot is the port number, so the peer's port is passed to hook(). Over Unix the
  // path set in point_at() already leads to the peer.
  bool hook_peer(Link& l) { return GetParam() == Transport::Tcp ? l.hook(peer->port()) : l.hook(); }
  bool hook_peer() { return hook_peer(link); }

  // Held by pointer so that a test can take the peer away midway. Members are destroyed in reverse
  // order, so the link goes before the peer it talks to.
  std::unique_ptr<PinePeer> peer;
  Link link;
};

TEST_P(LinkOverPeer, HookConnectsAndConfirms) {
  EXPECT_FALSE(link.is_hooked());
  EXPECT_EQ(peer->connections(), 0) << "is_hooked() must not connect";
  ASSERT_TRUE(hook_peer());
  EXPECT_TRUE(link.pine().connected());
  // One version request on the wire: a little-endian length of 5, which counts its own four bytes
  // plus the opcode, and then opcode 8.
  EXPECT_EQ(peer->requests(), (std::vector<Bytes>{{5, 0, 0, 0, 8}}));
  EXPECT_TRUE(link.is_hooked());
  EXPECT_TRUE(link.hook());  // connected already: one more version request, same socket
  // One request from the first hook(), one from is_hooked() and one from the second hook() make 3.
  // The game_id() call below would add to the count, so it comes after this check.
  EXPECT_EQ(peer->requests().size(), 3u);
  EXPECT_EQ(peer->connections(), 1);
  EXPECT_EQ(link.pine().game_id(), "SLPM-65428");
}

TEST_P(LinkOverPeer, IsHookedClosesOnAnyFault) {
  ASSERT_TRUE(hook_peer());
  // An error code for the version alone is an emulator without a game; with the status refused
  // too nothing usable answers.
  peer->script({PinePeer::error(0xFF), PinePeer::error(0xFF)});
  EXPECT_FALSE(link.is_hooked());
  EXPECT_FALSE(link.pine().connected());
  // The two scripted errors are used up by now, so the peer answers normally and a fresh hook
  // succeeds.
  EXPECT_TRUE(hook_peer());
}

// Follows a broken reply through to recovery. The short reply closes the connection, so the second
// read fails with "not connected" instead of reading leftovers, and no read reconnects by itself.
// Only hook() does, which makes 2 connections.
TEST_P(LinkOverPeer, ReconnectThroughHook) {
  ASSERT_TRUE(hook_peer());
  peer->script({PinePeer::fault(PinePeer::Fault::ShortLength)});
  EXPECT_EQ(pine_error_of([&] { link.memory().read_bytes(A, 24); }), "short PINE reply (4 bytes)");
  EXPECT_EQ(pine_error_of([&] { link.pine().read_u32(A); }), "not connected -- call hook() first");
  ASSERT_TRUE(hook_peer());
  EXPECT_EQ(link.memory().read_bytes(A, 24), peer->memory(A, 24));
  EXPECT_EQ(peer->connections(), 2);
}

TEST_P(LinkOverPeer, HookFailsWhenThePeerIsGone) {
  ASSERT_TRUE(hook_peer());
  peer.reset();
  // The link was connected when the peer vanished, so hook() has to notice the dead connection
  // rather than trust its earlier state.
  EXPECT_FALSE(link.hook());
  EXPECT_FALSE(link.pine().connected());
  EXPECT_EQ(link.presence(), Presence::no_emulator);
}

TEST_P(LinkOverPeer, EachLinkCountsOnlyWhatWentThroughItsOwnMemory) {
  ASSERT_TRUE(hook_peer());
  link.memory().read_bytes(A, 10);
  link.memory().read_bytes(A, 0);
  link.memory().write_bytes(A, Bytes{1, 2, 3});
  std::array<std::uint8_t, 6> six{};
  link.memory().read_into(A, six);
  link.memory().write_bytes(A, Bytes{9});
  link.memory().read_words(std::vector<std::uint32_t>{A, A + 4});
  auto s = link.stats();
  // The reads are 10 bytes, 0 bytes, 6 bytes and two words of 4, so 4 reads and 10 + 0 + 6 + 8 =
  // 24 bytes. The empty read counts as a read. The writes are 3 + 1 = 4 bytes.
  EXPECT_EQ(s.reads, 4u);
  EXPECT_EQ(s.read_bytes, 24u);
  EXPECT_EQ(s.writes, 2u);
  EXPECT_EQ(s.written_bytes, 4u);

  // The connection itself is not counted.
  link.pine().write_u32(A, 0xDEADBEEF);
  EXPECT_EQ(link.pine().read_u32(A), 0xDEADBEEFu);
  EXPECT_EQ(link.pine().read_words_many(std::vector<std::uint32_t>{A}).size(), 1u);
  EXPECT_EQ(link.stats().reads, 4u);
  EXPECT_EQ(link.stats().writes, 2u);

  // A batched frame: one write and one read, however many pieces.
  const std::uint8_t word[4] = {1, 2, 3, 4};
  const hx::MemWrite writes[] = {{A, word}, {A + 8, word}};
  const hx::MemRange reads[] = {{A, 8}, {A + 16, 4}};
  // Holds the ranges back to back: 8 + 4 = 12 bytes.
  std::array<std::uint8_t, 12> out{};
  link.memory().transfer(writes, reads, out);
  // The frame adds one read of 12 bytes (24 + 12 = 36) and one write of two words (4 + 8 = 12).
  s = link.take_stats();
  EXPECT_EQ(s.reads, 5u);
  EXPECT_EQ(s.read_bytes, 36u);
  EXPECT_EQ(s.writes, 3u);
  EXPECT_EQ(s.written_bytes, 12u);
  const auto after = link.stats();
  EXPECT_EQ(after.reads + after.writes + after.read_bytes + after.written_bytes, 0u)
      << "taking the counts sets them back to zero";

  // A second link to the same emulator keeps its own counts.
  Link other;
  point_at(other);
  // The first link lets go before the second hooks, because PINE serves one client at a time.
  link.pine().close();
  ASSERT_TRUE(hook_peer(other));
  other.memory().read_bytes(A, 4);
  EXPECT_EQ(other.stats().reads, 1u);
  EXPECT_EQ(link.stats().reads, 0u);
}

// One thread hooks while the other reads, both through the same link and connection. If their
// exchanges overlapped, a version reply could be taken for memory or the reverse, and would show
// up as wrong bytes, an exception or a failed hook.
TEST_P(LinkOverPeer, ReaderAndHookerNeverSeeEachOthersReplies) {
  ASSERT_TRUE(hook_peer());
  const Bytes expected = peer->memory(A, 24);
  std::atomic<bool> stop{false};
  std::atomic<int> hooks{0}, hook_failures{0};
  std::thread hooker([&] {
    while (!stop) {
      if (!link.hook()) ++hook_failures;
      ++hooks;
    }
  });
  int reads = 0, wrong = 0, errors = 0;
  const auto t0 = std::chrono::steady_clock::now();
  // Runs for at least a second and goes on until both sides have made 200 rounds, so a slow start
  // of either thread cannot leave the race untested.
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(1) || reads < 200 ||
         hooks < 200) {
    // An exception must not leave this loop: destroying a thread that has not been joined ends the
    // whole program.
    try {
      if (link.memory().read_bytes(A, 24) != expected) ++wrong;
    } catch (const std::exception&) {
      ++errors;
    }
    ++reads;
  }
  stop = true;
  // Joined before the results are checked, so the last hook is counted too.
  hooker.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(hook_failures, 0);
  // Still the first connection, so no silent reconnect covered up a mixed-up reply.
  EXPECT_EQ(peer->connections(), 1);
}

// Names the runs by transport, so a failure reads for example
// "Transports/LinkOverPeer.ReconnectThroughHook/Tcp".
INSTANTIATE_TEST_SUITE_P(Transports, LinkOverPeer,
                         ::testing::Values(Transport::Unix, Transport::Tcp), [](const auto& info) {
                           return info.param == Transport::Unix ? "Unix" : "Tcp";
                         });

// --- slots, the environment and why hook() failed ---------------------------------------------

TEST(LinkSlot, HookSlotTakesEffectAtTheNextConnect) {
  auto peer = PinePeer::tcp();
  auto second = PinePeer::tcp();
  Link link;
  link.pine().set_transport(Transport::Tcp);
  ASSERT_TRUE(link.hook(peer->port()));
  // Succeeds over the connection to the first peer; the new port is merely remembered. After
  // close() below, hook() without an argument uses it, so each peer ends with one connection.
  EXPECT_TRUE(link.hook(second->port()));
  EXPECT_EQ(second->connections(), 0) << "the live connection stays in use";
  EXPECT_EQ(link.pine().slot(), second->port());
  link.pine().close();
  EXPECT_TRUE(link.hook());
  EXPECT_EQ(second->connections(), 1);
  EXPECT_EQ(peer->connections(), 1);
}

TEST(LinkEnvironment, OnlyTheEnvironmentsLinkTakesTheDeveloperOverrides) {
  const std::string path = hx::net::temp_dir() + "/hx_link_env.sock";
  // Both variables are in place before either link is made, so the plain link shows that it
  // ignores them.
  ScopedEnv transport("HX_PINE_TRANSPORT", "tcp");
  ScopedEnv socket("HX_PINE_SOCKET", path);
  const Link plain;
  EXPECT_EQ(plain.pine().transport(), default_transport());
  EXPECT_EQ(plain.pine().socket_path(), "");
  EXPECT_EQ(plain.pine().slot(), STANDARD_SLOT);
  const Link from_env = Link::from_environment();
  EXPECT_EQ(from_env.pine().transport(), Transport::Tcp);
  EXPECT_EQ(from_env.pine().socket_path(), path);
  EXPECT_EQ(from_env.pine().slot(), default_slot());
  EXPECT_FALSE(from_env.pine().connected()) << "made disconnected";
}

TEST(WhyNotConnected, TcpProbeOutcomes) {
  Link link;
  Pine& c = link.pine();
  c.set_transport(Transport::Tcp);

  // Port 0 lets the system choose a free port. The listener goes away at the end of the block,
  // which leaves a number that was just free and has nobody listening.
  std::uint16_t closed_port;
  {
    auto l = hx::net::listen_tcp("127.0.0.1", 0);
    closed_port = l.port();
  }
  EXPECT_FALSE(link.hook(closed_port));
  EXPECT_EQ(link.why_not_connected(closed_port),
            "PCSX2 is not running - nothing is listening on 127.0.0.1:" +
                std::to_string(closed_port) + ". Launch it, or enable PINE in its settings.");

  // Accepted by the system but never served: another client owns the emulator's socket.
  auto silent = hx::net::listen_tcp("127.0.0.1", 0);
  // Each attempt on the silent listener waits until this runs out, so it is kept short.
  c.set_timeout(300ms);
  EXPECT_FALSE(link.hook(silent.port()));
  EXPECT_FALSE(c.connected());
  EXPECT_EQ(link.why_not_connected(silent.port()),
            "PCSX2 is listening on " + std::to_string(silent.port()) +
                " but did not answer: another PINE tool, or a second copy of this program, is "
                "connected. PINE serves one client at a time.");
  // Without a slot the probe goes where hook() last tried.
  EXPECT_EQ(link.why_not_connected(), link.why_not_connected(silent.port()));

  c.set_host("not-an-address");
  std::string other = link.why_not_connected(silent.port());
  // Only the beginning is compared, up to the opening bracket; the rest of the message is left
  // open.
  EXPECT_EQ(other.rfind("cannot reach not-an-address:" + std::to_string(silent.port()) + " (", 0),
            0u)
      << other;
}

TEST(WhyNotConnected, UnixProbeOutcomes) {
  if (!hx::net::unix_sockets_supported()) GTEST_SKIP() << "no Unix-domain sockets here";
  Link link;
  Pine& c = link.pine();
  c.set_transport(Transport::Unix);
  std::string missing = hx::net::temp_dir() + "/hx_no_such_pine.sock";
  c.set_socket_path(missing);
  EXPECT_FALSE(link.hook());
  // The same missing socket gives two wordings: connect() raises this short error, while
  // why_not_connected() names the path it looked at.
  EXPECT_EQ(pine_error_of([&] { c.connect(); }),
            "pcsx2.sock not found. Is PCSX2 running with PINE enabled?");
  EXPECT_EQ(link.why_not_connected(), "PCSX2 is not running - there is no PINE socket at " +
                                          missing + ". Launch it, or enable PINE in its settings.");

  // The clock value makes the name differ between runs, because a socket cannot be bound to a path
  // that already exists.
  std::string path = hx::net::temp_dir() + "/hx_silent_pine_" +
                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                     ".sock";
  // Must stay alive to the end of the test. Nobody accepts on it, so a connection is made but no
  // reply arrives.
  auto silent = hx::net::listen_unix(path);
  c.set_socket_path(path);
  c.set_timeout(300ms);
  EXPECT_FALSE(link.hook());
  EXPECT_EQ(link.why_not_connected(),
            "PCSX2 is listening on " + path +
                " but did not answer: another PINE tool, or a second copy of this program, is "
                "connected. PINE serves one client at a time.");
}

}  // namespace
