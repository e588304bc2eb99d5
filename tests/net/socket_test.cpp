#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "net/socket.h"

using namespace std::chrono_literals;

namespace {

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Net, TcpRoundTripAndPeerClose) {
  auto listener = hx::net::listen_tcp("127.0.0.1", 0);
  ASSERT_NE(listener.port(), 0);
  std::thread server([&] {
    auto conn = listener.accept(5s);
    ASSERT_TRUE(conn);
    std::uint8_t buf[5];
    ASSERT_TRUE(conn->recv_exact(buf));
    conn->send_all(std::span<const std::uint8_t>(buf, 5));
  });
  auto client = hx::net::connect_tcp("127.0.0.1", listener.port(), 2s);
  client.set_nodelay();
  client.set_timeout(2s);
  client.send_all(bytes("hello"));
  std::uint8_t reply[5];
  ASSERT_TRUE(client.recv_exact(reply));
  EXPECT_EQ(std::string(reply, reply + 5), "hello");
  server.join();
  std::uint8_t more[1];
  EXPECT_FALSE(client.recv_exact(more)) << "the server closed; recv_exact reports it";
}

// A time-out shorter than the system counts (a microsecond for SO_RCVTIMEO on POSIX, a
// millisecond on Winsock) is rounded up: cut to zero it would wait forever.
TEST(Net, ReceiveTimesOut) {
  auto listener = hx::net::listen_tcp("127.0.0.1", 0);
  auto client = hx::net::connect_tcp("127.0.0.1", listener.port(), 2s);
  auto conn = listener.accept(2s);
  ASSERT_TRUE(conn);
  for (const std::chrono::nanoseconds timeout :
       std::initializer_list<std::chrono::nanoseconds>{200ms, 1ns, 500us}) {
    client.set_timeout(timeout);
    std::uint8_t buf[1];
    try {
      client.recv_some(buf);
      ADD_FAILURE() << "expected a time-out after " << timeout.count() << " ns";
    } catch (const std::system_error& e) {
      EXPECT_TRUE(hx::net::is_timeout(e)) << e.what();
    }
  }
}

TEST(Net, ConnectToClosedPortIsRefused) {
  std::uint16_t port;
  {
    auto listener = hx::net::listen_tcp("127.0.0.1", 0);
    port = listener.port();
  }
  try {
    hx::net::connect_tcp("127.0.0.1", port, 2s);
    FAIL() << "expected a refusal";
  } catch (const std::system_error& e) {
    EXPECT_TRUE(hx::net::is_refused(e)) << e.what();
  }
}

TEST(Net, HeldPortFailsToBind) {
  auto first = hx::net::listen_tcp("127.0.0.1", 0);
  try {
    auto second = hx::net::listen_tcp("127.0.0.1", first.port());
    FAIL() << "a held port must not bind twice";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::address_in_use) << e.what();
  }
}

TEST(Net, AcceptTimesOutWithoutClient) {
  auto listener = hx::net::listen_tcp("127.0.0.1", 0);
  EXPECT_FALSE(listener.accept(50ms).has_value());
}

TEST(Net, DatagramLoopback) {
  auto rx = hx::net::Datagram::bind("127.0.0.1", 0);
  auto tx = hx::net::Datagram::open();
  tx.send_to("127.0.0.1", rx.port(), bytes("LOCK 0 AIM 1"));
  auto got = rx.receive(2s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "LOCK 0 AIM 1");
  EXPECT_FALSE(rx.receive(50ms).has_value());
}

TEST(Net, UnixSocketReplacesStaleFileAndRefusesLiveOne) {
  if (!hx::net::unix_sockets_supported()) GTEST_SKIP() << "no Unix-domain sockets here";
  std::string path = hx::net::temp_dir() + "/hx_net_test_" +
                     std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".sock";
  {
    auto listener = hx::net::listen_unix(path);
    std::thread server([&] {
      auto conn = listener.accept(5s);
      ASSERT_TRUE(conn);
      conn->send_all(bytes("ok"));
    });
    auto client = hx::net::connect_unix(path, 2s);
    std::uint8_t buf[2];
    ASSERT_TRUE(client.recv_exact(buf));
    server.join();
    EXPECT_THROW(hx::net::listen_unix(path), std::system_error) << "a live server owns the path";
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "closing the listener removes its file";
  EXPECT_THROW(hx::net::connect_unix(path, 1s), std::system_error);
}

}  // namespace
