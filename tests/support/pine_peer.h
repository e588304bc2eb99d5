// A scripted PINE server for tests, on a real TCP or Unix-domain socket. It records every
// request message byte for byte, answers from its own memory (filled with a pattern
// derived from each address, so an answer paired with the wrong request shows), and can be
// told to misbehave for the next requests: short length, error result, close mid-reply,
// stall, oversized length, trickled bytes, raw replies.
//
// The request parser here is written apart from the client's codec on purpose: the tests
// compare the two.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"

namespace hx::test {

class PinePeer {
 public:
  // The low 4 MiB of EE RAM are enough for every test and keep start-up quick.
  static constexpr std::uint32_t kMemoryBytes = 0x400000;

  enum class Fault {
    ShortLength,    // length field 4, then nothing
    ErrorCode,      // length 5, result `code`
    CloseMidReply,  // the first bytes of the right reply, then close
    CloseAtOnce,    // close without a reply
    Stall,          // no reply; keep the connection open
    Oversized,      // length field `length`, result 0, then nothing
    Trickle,        // the right reply, one byte every `interval` seconds
    Raw,            // `raw` as the reply
  };
  struct Action {
    Fault fault = Fault::Stall;
    std::uint8_t code = 0xFF;
    std::uint32_t length = 0;
    double interval = 0;
    std::vector<std::uint8_t> raw = {};
  };
  static Action fault(Fault f) { return Action{f}; }
  static Action error(std::uint8_t code) { return Action{Fault::ErrorCode, code}; }
  static Action oversized(std::uint32_t length) { return Action{Fault::Oversized, 0, length}; }
  static Action trickle(double interval) { return Action{Fault::Trickle, 0, 0, interval}; }
  static Action raw(std::vector<std::uint8_t> bytes) {
    return Action{Fault::Raw, 0, 0, 0, std::move(bytes)};
  }

  static std::uint8_t pattern(std::uint32_t addr) {
    return static_cast<std::uint8_t>((addr * 2654435761u) >> 24);
  }

  static std::unique_ptr<PinePeer> tcp() {
    return std::unique_ptr<PinePeer>(new PinePeer(hx::net::listen_tcp("127.0.0.1", 0)));
  }
  static std::unique_ptr<PinePeer> unix_socket() {
    static std::atomic<int> counter{0};
    std::random_device rd;
    std::string path = hx::net::temp_dir() + "/hx_peer_" + std::to_string(rd() % 1000000) + "_" +
                       std::to_string(counter++) + ".sock";
    return std::unique_ptr<PinePeer>(new PinePeer(hx::net::listen_unix(path)));
  }

  ~PinePeer() {
    stop_ = true;
    thread_.join();
  }

  std::uint16_t port() const { return listener_.port(); }
  std::string path() const { return listener_.unix_path(); }

  // Faults for the next requests, one per request, in order.
  void script(std::vector<Action> actions) {
    std::lock_guard g(mutex_);
    for (auto& a : actions) script_.push_back(std::move(a));
  }
  // Answers every message whose first command is `opcode` with the error result `code`.
  void fail_opcode(std::uint8_t opcode, std::uint8_t code = 0xFF) {
    std::lock_guard g(mutex_);
    fail_[opcode] = code;
  }
  void clear_failures() {
    std::lock_guard g(mutex_);
    fail_.clear();
  }
  void set_text(std::uint8_t opcode, std::string text) {
    std::lock_guard g(mutex_);
    texts_[opcode] = std::move(text);
  }
  void set_status(std::uint32_t status) {
    std::lock_guard g(mutex_);
    status_ = status;
  }
  // Acknowledges writes without storing them, like memory that will not take a write.
  void ignore_writes(bool ignore) {
    std::lock_guard g(mutex_);
    ignore_writes_ = ignore;
  }

  std::vector<std::vector<std::uint8_t>> requests() const {
    std::lock_guard g(mutex_);
    return requests_;
  }
  std::vector<std::size_t> reply_sizes() const {
    std::lock_guard g(mutex_);
    return reply_sizes_;
  }
  void clear_log() {
    std::lock_guard g(mutex_);
    requests_.clear();
    reply_sizes_.clear();
  }
  int connections() const { return connections_; }

  std::vector<std::uint8_t> memory(std::uint32_t addr, std::size_t size) const {
    std::lock_guard g(mutex_);
    return {memory_.begin() + addr, memory_.begin() + addr + size};
  }
  void poke(std::uint32_t addr, const std::vector<std::uint8_t>& bytes) {
    std::lock_guard g(mutex_);
    std::memcpy(memory_.data() + addr, bytes.data(), bytes.size());
  }

 private:
  explicit PinePeer(hx::net::Listener listener)
      : listener_(std::move(listener)), memory_(kMemoryBytes) {
    for (std::uint32_t a = 0; a < kMemoryBytes; ++a) memory_[a] = pattern(a);
    texts_[8] = "PCSX2 v2.2.0";
    texts_[11] = "BIOHAZARD OUTBREAK";
    texts_[12] = "SLPM-65428";
    texts_[14] = "1.00";
    thread_ = std::thread([this] { run(); });
  }

  static void put_u32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
  }
  static std::uint32_t get_u32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  }

  void run() {
    while (!stop_) {
      std::optional<hx::net::Socket> conn;
      try {
        conn = listener_.accept(std::chrono::milliseconds(50));
      } catch (const std::system_error&) {
        continue;
      }
      if (!conn) continue;
      ++connections_;
      try {
        serve(*conn);
      } catch (const std::system_error&) {
        // The client went away mid-exchange; wait for the next one.
      }
    }
  }

  // Receives exactly into `buf`, polling the stop flag; false on peer close or stop.
  bool receive(hx::net::Socket& conn, std::uint8_t* buf, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      if (stop_) return false;
      try {
        std::size_t n = conn.recv_some({buf + got, size - got});
        if (n == 0) return false;
        got += n;
      } catch (const std::system_error& e) {
        if (!hx::net::is_timeout(e)) return false;
      }
    }
    return true;
  }

  void serve(hx::net::Socket& conn) {
    conn.set_timeout(std::chrono::milliseconds(50));
    for (;;) {
      std::uint8_t head[4];
      if (!receive(conn, head, 4)) return;
      std::uint32_t len = get_u32(head);
      if (len < 5 || len > 8 * 1024 * 1024) return;
      std::vector<std::uint8_t> msg(head, head + 4);
      msg.resize(len);
      if (!receive(conn, msg.data() + 4, len - 4)) return;

      std::optional<Action> action;
      std::vector<std::uint8_t> reply;
      {
        std::lock_guard g(mutex_);
        requests_.push_back(msg);
        if (!script_.empty()) {
          action = std::move(script_.front());
          script_.pop_front();
        }
        reply = answer(msg);
      }
      if (!action) {
        send(conn, reply);
        continue;
      }
      switch (action->fault) {
        case Fault::ShortLength:
          send(conn, {4, 0, 0, 0});
          break;
        case Fault::ErrorCode:
          send(conn, {5, 0, 0, 0, action->code});
          break;
        case Fault::CloseMidReply:
          send(conn, {reply.begin(), reply.begin() + std::min<std::size_t>(reply.size() - 1, 6)});
          return;
        case Fault::CloseAtOnce:
          return;
        case Fault::Stall:
          break;
        case Fault::Oversized: {
          std::vector<std::uint8_t> r;
          put_u32(r, action->length);
          r.push_back(0);
          send(conn, r);
          break;
        }
        case Fault::Trickle:
          for (std::size_t i = 0; i < reply.size() && !stop_; ++i) {
            std::this_thread::sleep_for(std::chrono::duration<double>(action->interval));
            conn.send_all({&reply[i], 1});
          }
          break;
        case Fault::Raw:
          send(conn, action->raw);
          break;
      }
    }
  }

  void send(hx::net::Socket& conn, const std::vector<std::uint8_t>& reply) {
    {
      std::lock_guard g(mutex_);
      reply_sizes_.push_back(reply.size());
    }
    conn.send_all(reply);
  }

  // The reply PCSX2 would give; an unknown opcode, a cut-off command or an address outside
  // memory fails the whole message, as PCSX2 does.
  std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& msg) {
    static const std::vector<std::uint8_t> kFail = {5, 0, 0, 0, 0xFF};
    if (auto it = fail_.find(msg[4]); it != fail_.end()) return {5, 0, 0, 0, it->second};
    std::vector<std::uint8_t> out = {0, 0, 0, 0, 0};
    std::size_t i = 4;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> writes;
    while (i < msg.size()) {
      std::uint8_t op = msg[i++];
      if (op <= 7) {
        std::size_t width = std::size_t{1} << (op & 3);
        bool is_write = op >= 4;
        if (i + 4 + (is_write ? width : 0) > msg.size()) return kFail;
        std::uint32_t addr = get_u32(&msg[i]);
        i += 4;
        if (addr >= kMemoryBytes || kMemoryBytes - addr < width) return kFail;
        if (is_write) {
          writes.emplace_back(addr,
                              std::vector<std::uint8_t>(msg.begin() + i, msg.begin() + i + width));
          i += width;
        } else {
          out.insert(out.end(), memory_.begin() + addr, memory_.begin() + addr + width);
        }
      } else if (op == 8 || op == 11 || op == 12 || op == 14) {
        const std::string& t = texts_[op];
        put_u32(out, static_cast<std::uint32_t>(t.size() + 1));
        out.insert(out.end(), t.begin(), t.end());
        out.push_back(0);
      } else if (op == 15) {
        put_u32(out, status_);
      } else {
        return kFail;
      }
    }
    if (!ignore_writes_) {
      for (auto& [addr, bytes] : writes) {
        std::memcpy(memory_.data() + addr, bytes.data(), bytes.size());
      }
    }
    std::uint32_t n = static_cast<std::uint32_t>(out.size());
    for (int k = 0; k < 4; ++k) out[k] = static_cast<std::uint8_t>(n >> (8 * k));
    return out;
  }

  hx::net::Listener listener_;
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> memory_;
  std::deque<Action> script_;
  std::map<std::uint8_t, std::uint8_t> fail_;
  std::map<std::uint8_t, std::string> texts_;
  std::uint32_t status_ = 0;
  bool ignore_writes_ = false;
  std::vector<std::vector<std::uint8_t>> requests_;
  std::vector<std::size_t> reply_sizes_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace hx::test
