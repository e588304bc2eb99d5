// A minimal PINE connection for the engine-model tests: what a program does to the simulated
// console, sent as real PINE messages over TCP to a real Server.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "net/socket.h"
#include "sim/sim.h"

namespace hx::sim::testing {

class PineLink {
 public:
  explicit PineLink(const Server& server)
      : socket_(net::connect_tcp("127.0.0.1", server.port(), std::chrono::seconds(2))) {
    socket_.set_timeout(std::chrono::seconds(5));
  }

  void write32(std::uint32_t addr, std::uint32_t word) {
    std::vector<std::uint8_t> req = {kWrite32};
    put(req, addr);
    put(req, word);
    expect_ok(transact(req));
  }
  void write(std::uint32_t addr, const std::vector<std::uint8_t>& bytes) {
    // One WRITE8 command per byte, all in one message, as a batched client sends them.
    std::vector<std::uint8_t> req;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      req.push_back(kWrite8);
      put(req, addr + static_cast<std::uint32_t>(i));
      req.push_back(bytes[i]);
    }
    expect_ok(transact(req));
  }
  std::uint32_t read32(std::uint32_t addr) {
    std::vector<std::uint8_t> req = {kRead32};
    put(req, addr);
    const std::vector<std::uint8_t> reply = transact(req);
    expect_ok(reply);
    if (reply.size() != 9) throw std::runtime_error("short READ32 reply");
    return reply[5] | reply[6] << 8 | reply[7] << 16 | static_cast<std::uint32_t>(reply[8]) << 24;
  }
  // A patch write as the crash-safe patcher makes it: the sentinel, then the word.
  void patch(std::uint32_t addr, std::uint32_t word) {
    write32(addr, 0x00000040);
    write32(addr, word);
  }
  void save_state(std::uint8_t slot) { expect_ok(transact({kSaveState, slot})); }
  void load_state(std::uint8_t slot) { expect_ok(transact({kLoadState, slot})); }

 private:
  static void put(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  static void expect_ok(const std::vector<std::uint8_t>& reply) {
    if (reply.size() < 5 || reply[4] != kResultOk) throw std::runtime_error("PINE request failed");
  }
  std::vector<std::uint8_t> transact(const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> msg;
    put(msg, static_cast<std::uint32_t>(payload.size() + 4));
    msg.insert(msg.end(), payload.begin(), payload.end());
    socket_.send_all(msg);
    std::vector<std::uint8_t> head(4);
    if (!socket_.recv_exact(head)) throw std::runtime_error("closed");
    const std::uint32_t len =
        head[0] | head[1] << 8 | head[2] << 16 | static_cast<std::uint32_t>(head[3]) << 24;
    std::vector<std::uint8_t> out = head;
    out.resize(len);
    if (len > 4 && !socket_.recv_exact(std::span(out).subspan(4))) {
      throw std::runtime_error("closed mid-reply");
    }
    return out;
  }

  net::Socket socket_;
};

}  // namespace hx::sim::testing
