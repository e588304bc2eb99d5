#include "pine/client.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/le.h"
#include "base/text.h"

namespace hx::pine {
namespace {

using Clock = std::chrono::steady_clock;

std::string format(const char* fmt, ...) {
  char buf[512];
  va_list args;
  va_start(args, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  if (n < 0) return {};
  return std::string(buf, std::min(static_cast<std::size_t>(n), sizeof buf - 1));
}

std::uint8_t read_opcode(std::size_t width) {
  switch (width) {
    case 8:
      return MSG_READ64;
    case 4:
      return MSG_READ32;
    case 2:
      return MSG_READ16;
    default:
      return MSG_READ8;
  }
}

std::uint8_t write_opcode(std::size_t width) {
  switch (width) {
    case 8:
      return MSG_WRITE64;
    case 4:
      return MSG_WRITE32;
    case 2:
      return MSG_WRITE16;
    default:
      return MSG_WRITE8;
  }
}

void finish_message(std::vector<std::uint8_t>& msg, std::size_t used) {
  msg.resize(used);
  hx::le::put32(msg.data(), static_cast<std::uint32_t>(used));
}

// Appends one code point as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Valid UTF-8 passes through; each maximal invalid subpart of the emulator's strings (the
// longest start of a well-formed sequence, else the single byte) becomes one U+FFFD.
std::string sanitize_utf8(std::span<const std::uint8_t> in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    std::uint8_t b = in[i];
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      append_utf8(out, 0xFFFD);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < in.size()) {
      std::uint8_t c = in[j];
      std::uint8_t clo = got == 0 ? lo : 0x80, chi = got == 0 ? hi : 0xBF;
      if (c < clo || c > chi) break;
      ++got;
      ++j;
    }
    if (got == need) {
      out.append(reinterpret_cast<const char*>(in.data() + i), need + 1);
    } else {
      append_utf8(out, 0xFFFD);
    }
    i = j;
  }
  return out;
}

[[noreturn]] void throw_timeout() {
  throw std::system_error(std::make_error_code(std::errc::timed_out), "PINE transaction");
}

}  // namespace

// --- wire codec ---------------------------------------------------------------------------------

namespace wire {

std::size_t command_width(std::size_t remaining) {
  if (remaining >= 8) return 8;
  if (remaining >= 4) return 4;
  if (remaining >= 2) return 2;
  return 1;
}

std::size_t build_read(std::vector<std::uint8_t>& msg, std::uint32_t addr, std::size_t size) {
  std::size_t span = std::min(size, BATCH_READ_BYTES);
  // Eight-byte commands plus at most three for the tail.
  msg.resize(HEADER_BYTES + 5 * (span / 8 + 3));
  std::uint8_t* p = msg.data() + HEADER_BYTES;
  std::size_t planned = 0;
  while (planned < size) {
    std::size_t w = command_width(size - planned);
    if (planned + w > BATCH_READ_BYTES) break;
    *p++ = read_opcode(w);
    hx::le::put32(p, addr + static_cast<std::uint32_t>(planned));
    p += 4;
    planned += w;
  }
  finish_message(msg, static_cast<std::size_t>(p - msg.data()));
  return planned;
}

std::size_t build_write(std::vector<std::uint8_t>& msg, std::uint32_t addr,
                        std::span<const std::uint8_t> data) {
  std::size_t span = std::min(data.size(), BATCH_WRITE_BYTES);
  msg.resize(HEADER_BYTES + span + 5 * (span / 8 + 3));
  std::uint8_t* p = msg.data() + HEADER_BYTES;
  std::size_t planned = 0;
  while (planned < data.size()) {
    std::size_t w = command_width(data.size() - planned);
    if (planned + w > BATCH_WRITE_BYTES) break;
    *p++ = write_opcode(w);
    hx::le::put32(p, addr + static_cast<std::uint32_t>(planned));
    p += 4;
    std::memcpy(p, data.data() + planned, w);
    p += w;
    planned += w;
  }
  finish_message(msg, static_cast<std::size_t>(p - msg.data()));
  return planned;
}

std::size_t build_read_words(std::vector<std::uint8_t>& msg, std::span<const std::uint32_t> addrs) {
  std::size_t n = std::min(addrs.size(), BATCH_READ_WORDS);
  msg.resize(HEADER_BYTES + 5 * n);
  std::uint8_t* p = msg.data() + HEADER_BYTES;
  for (std::size_t i = 0; i < n; ++i) {
    *p++ = MSG_READ32;
    hx::le::put32(p, addrs[i]);
    p += 4;
  }
  finish_message(msg, static_cast<std::size_t>(p - msg.data()));
  return n;
}

std::size_t build_transfer(std::vector<std::uint8_t>& msg, std::span<const hx::MemWrite> writes,
                           std::span<const hx::MemRange> reads, TransferCursor& at) {
  // Room for everything that is left; the caps below end the message sooner when they must.
  std::size_t bound = HEADER_BYTES;
  for (std::size_t i = at.write; i < writes.size(); ++i) {
    bound += writes[i].data.size() + 5 * (writes[i].data.size() / 8 + 3);
  }
  for (std::size_t i = at.read; i < reads.size(); ++i) bound += 5 * (reads[i].size / 8 + 3);
  if (msg.size() < bound) msg.resize(bound);
  std::uint8_t* p = msg.data() + HEADER_BYTES;
  std::size_t written = 0, answer = 0;
  bool full = false;
  while (!full && at.write < writes.size()) {
    const auto data = writes[at.write].data;
    while (at.write_done < data.size()) {
      const std::size_t w = command_width(data.size() - at.write_done);
      if (written + w > BATCH_WRITE_BYTES) {
        full = true;
        break;
      }
      *p++ = write_opcode(w);
      hx::le::put32(p, writes[at.write].addr + static_cast<std::uint32_t>(at.write_done));
      p += 4;
      std::memcpy(p, data.data() + at.write_done, w);
      p += w;
      at.write_done += w;
      written += w;
    }
    if (!full) {
      ++at.write;
      at.write_done = 0;
    }
  }
  while (!full && at.read < reads.size()) {
    const auto& r = reads[at.read];
    while (at.read_done < r.size) {
      const std::size_t w = command_width(r.size - at.read_done);
      if (answer + w > BATCH_READ_BYTES) {
        full = true;
        break;
      }
      *p++ = read_opcode(w);
      hx::le::put32(p, r.addr + static_cast<std::uint32_t>(at.read_done));
      p += 4;
      at.read_done += w;
      answer += w;
    }
    if (!full) {
      ++at.read;
      at.read_done = 0;
    }
  }
  finish_message(msg, static_cast<std::size_t>(p - msg.data()));
  return answer;
}

void build_info(std::vector<std::uint8_t>& msg, Opcode op) {
  msg.resize(HEADER_BYTES + 1);
  msg[HEADER_BYTES] = op;
  finish_message(msg, HEADER_BYTES + 1);
}

std::size_t max_info_answer(Opcode op) {
  switch (op) {
    case MSG_VERSION:
    case MSG_TITLE:
    case MSG_ID:
    case MSG_GAMEVERSION:
      return 4 + MAX_TEXT_BYTES;
    case MSG_STATUS:
      return 4;
    default:
      return 0;
  }
}

std::uint32_t check_reply_length(std::span<const std::uint8_t, HEADER_BYTES> header,
                                 std::size_t max_answer) {
  std::uint32_t len = hx::le::u32(header.data());
  if (len < MIN_REPLY_BYTES) throw PineError(format("short PINE reply (%u bytes)", len));
  if (len - MIN_REPLY_BYTES > max_answer) {
    throw PineError(format("oversized PINE reply (%u bytes)", len));
  }
  return len;
}

std::string error_code_message(std::uint8_t code) {
  return format("PINE returned error code 0x%02X", code);
}

std::string parse_text(std::span<const std::uint8_t> answer) {
  if (answer.size() < 4) {
    throw PineError(format("PINE text answer too short (%zu bytes)", answer.size()));
  }
  std::uint32_t count = hx::le::u32(answer.data());
  if (count > answer.size() - 4) {
    throw PineError(
        format("PINE text answer announces %u bytes but carries %zu", count, answer.size() - 4));
  }
  auto text = answer.subspan(4, count);
  auto zero = std::find(text.begin(), text.end(), std::uint8_t{0});
  return sanitize_utf8(text.first(static_cast<std::size_t>(zero - text.begin())));
}

std::uint32_t parse_u32(std::span<const std::uint8_t> answer) {
  if (answer.size() < 4) {
    throw PineError(format("PINE answer too short (%zu bytes)", answer.size()));
  }
  return hx::le::u32(answer.data());
}

}  // namespace wire

// --- the client ---------------------------------------------------------------------------------

Pine::Pine(int slot) : slot_(slot), transport_(default_transport()) {}

Pine::~Pine() { close(); }

int Pine::slot() const {
  std::lock_guard g(mutex_);
  return slot_;
}

void Pine::set_slot(int slot) {
  std::lock_guard g(mutex_);
  slot_ = slot;
}

std::string Pine::host() const {
  std::lock_guard g(mutex_);
  return host_;
}

void Pine::set_host(std::string host) {
  std::lock_guard g(mutex_);
  host_ = std::move(host);
}

std::chrono::nanoseconds Pine::timeout() const {
  std::lock_guard g(mutex_);
  return timeout_;
}

void Pine::set_timeout(std::chrono::nanoseconds timeout) {
  std::lock_guard g(mutex_);
  timeout_ = timeout;
}

Transport Pine::transport() const {
  std::lock_guard g(mutex_);
  return transport_;
}

void Pine::set_transport(Transport transport) {
  std::lock_guard g(mutex_);
  transport_ = transport;
}

std::string Pine::socket_path() const {
  std::lock_guard g(mutex_);
  return socket_path_;
}

void Pine::set_socket_path(std::string path) {
  std::lock_guard g(mutex_);
  socket_path_ = std::move(path);
}

std::string Pine::effective_socket_path() const {
  std::lock_guard g(mutex_);
  return socket_path_.empty() ? default_socket_path(slot_) : socket_path_;
}

void Pine::connect() {
  std::lock_guard g(mutex_);
  if (sock_.valid()) return;
  hx::net::Socket s;
  if (transport_ == Transport::Unix) {
    std::string path = effective_socket_path();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      throw PineError("pcsx2.sock not found. Is PCSX2 running with PINE enabled?");
    }
    s = hx::net::connect_unix(path, timeout_);
  } else {
    if (slot_ < 0 || slot_ > 0xFFFF) {
      throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                              format("PINE slot %d is not a port", slot_));
    }
    s = hx::net::connect_tcp(host_, static_cast<std::uint16_t>(slot_), timeout_);
    // Hundreds of small requests a second: Nagle would hold each one back.
    s.set_nodelay();
  }
  s.set_timeout(timeout_);
  sock_ = std::move(s);
  sock_timeout_ = timeout_;
}

void Pine::close() {
  std::lock_guard g(mutex_);
  sock_.close();
}

bool Pine::connected() const {
  std::lock_guard g(mutex_);
  return sock_.valid();
}

std::span<const std::uint8_t> Pine::transact(std::size_t max_answer) {
  std::lock_guard g(mutex_);
  if (!sock_.valid()) throw PineError("not connected -- call hook() first");
  try {
    // The socket time-out bounds each wait; the deadline bounds the whole transaction, so a
    // peer that trickles bytes cannot stretch it. The socket's own time-out is only shortened
    // once a wait has eaten into the budget, which keeps the common path free of extra calls.
    const auto deadline =
        timeout_ > timeout_.zero() ? Clock::now() + timeout_ : Clock::time_point::max();
    if (sock_timeout_ != timeout_) {
      sock_.set_timeout(timeout_);
      sock_timeout_ = timeout_;
    }
    // Large requests go out in pieces so the deadline is checked while a slow reader drains
    // them.
    constexpr std::size_t SEND_PIECE = 0x10000;
    std::span<const std::uint8_t> out = request_;
    while (!out.empty()) {
      spend_budget(deadline);
      std::size_t n = std::min(out.size(), SEND_PIECE);
      sock_.send_all(out.first(n));
      out = out.subspan(n);
    }
    reply_len_ = receive_reply(max_answer, deadline);
  } catch (...) {
    // The stream may be mid-reply; nothing after this could be paired correctly.
    close();
    throw;
  }
  const std::uint8_t result = reply_[wire::HEADER_BYTES];
  if (result != RES_OK) throw PineError(wire::error_code_message(result));
  return std::span<const std::uint8_t>(reply_).subspan(wire::MIN_REPLY_BYTES,
                                                       reply_len_ - wire::MIN_REPLY_BYTES);
}

void Pine::spend_budget(std::chrono::steady_clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return;
  const std::chrono::nanoseconds left = deadline - Clock::now();
  if (left <= left.zero()) throw_timeout();
  if (left < sock_timeout_ - std::chrono::milliseconds(10)) {
    sock_.set_timeout(left);
    sock_timeout_ = left;
  }
}

std::size_t Pine::receive_reply(std::size_t max_answer,
                                std::chrono::steady_clock::time_point deadline) {
  // One receive asks for the largest reply the request allows, so a reply of known size (every
  // memory transaction) normally arrives in a single call. Once the length field is in, the
  // wait shrinks to what it announces; a peer that sent more than that is out of step.
  std::size_t want = wire::MIN_REPLY_BYTES + max_answer;
  if (reply_.size() < want) reply_.resize(want);  // grows once; never cleared per reply
  std::size_t got = 0;
  bool framed = false;
  while (!framed || got < want) {
    spend_budget(deadline);
    std::size_t n = sock_.recv_some(std::span(reply_).subspan(got, want - got));
    if (n == 0) throw PineError("PCSX2 closed the PINE connection");
    got += n;
    if (!framed && got >= wire::HEADER_BYTES) {
      want = wire::check_reply_length(
          std::span<const std::uint8_t, wire::HEADER_BYTES>(reply_.data(), wire::HEADER_BYTES),
          max_answer);
      framed = true;
      if (got > want) {
        throw PineError(
            format("PINE reply longer than announced (%zu bytes, %zu received)", want, got));
      }
    }
  }
  return want;
}

std::span<const std::uint8_t> Pine::transact_exact(std::size_t answer_bytes) {
  auto answer = transact(answer_bytes);
  if (answer.size() != answer_bytes) {
    close();
    throw PineError(
        format("PINE reply carries %zu answer bytes, expected %zu", answer.size(), answer_bytes));
  }
  return answer;
}

std::string Pine::info_text(Opcode op) {
  std::lock_guard g(mutex_);
  wire::build_info(request_, op);
  auto answer = transact(wire::max_info_answer(op));
  try {
    return wire::parse_text(answer);
  } catch (const PineError&) {
    close();
    throw;
  }
}

std::string Pine::version() { return info_text(MSG_VERSION); }
std::string Pine::title() { return info_text(MSG_TITLE); }
std::string Pine::game_id() { return info_text(MSG_ID); }
std::string Pine::game_version() { return info_text(MSG_GAMEVERSION); }

std::uint32_t Pine::status() {
  std::lock_guard g(mutex_);
  wire::build_info(request_, MSG_STATUS);
  return wire::parse_u32(transact_exact(wire::max_info_answer(MSG_STATUS)));
}

std::vector<std::uint8_t> Pine::read_bytes(std::uint32_t addr, std::size_t size) {
  if (size == 0) return {};
  std::vector<std::uint8_t> out(size);
  read_into(addr, out);
  return out;
}

void Pine::read_into(std::uint32_t addr, std::span<std::uint8_t> out) {
  if (out.empty()) return;
  // One hold across every message: the caller gets one snapshot of the range.
  std::lock_guard g(mutex_);
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t n =
        wire::build_read(request_, addr + static_cast<std::uint32_t>(done), out.size() - done);
    auto answer = transact_exact(n);
    std::memcpy(out.data() + done, answer.data(), n);
    done += n;
  }
}

void Pine::write_bytes(std::uint32_t addr, std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  // A split write lands as one unit: code patches go through here and no reader may see half.
  std::lock_guard g(mutex_);
  std::size_t done = 0;
  while (done < data.size()) {
    std::size_t n =
        wire::build_write(request_, addr + static_cast<std::uint32_t>(done), data.subspan(done));
    transact_exact(0);
    done += n;
  }
}

std::vector<std::array<std::uint8_t, 4>> Pine::read_words_many(
    std::span<const std::uint32_t> addrs) {
  std::vector<std::array<std::uint8_t, 4>> out;
  if (addrs.empty()) return out;
  std::lock_guard g(mutex_);
  out.resize(addrs.size());
  std::size_t done = 0;
  while (done < addrs.size()) {
    std::size_t n = wire::build_read_words(request_, addrs.subspan(done));
    auto answer = transact_exact(4 * n);
    std::memcpy(out[done].data(), answer.data(), 4 * n);
    done += n;
  }
  return out;
}

void Pine::transfer(std::span<const hx::MemWrite> writes, std::span<const hx::MemRange> reads,
                    std::span<std::uint8_t> out) {
  std::size_t want = 0;
  for (const auto& r : reads) want += r.size;
  if (out.size() < want) throw std::length_error("transfer: output too small");
  std::lock_guard g(mutex_);
  wire::TransferCursor at;
  std::size_t got = 0;
  while (!at.done(writes.size(), reads.size())) {
    const std::size_t n = wire::build_transfer(request_, writes, reads, at);
    if (request_.size() == wire::HEADER_BYTES) break;  // nothing but empty pieces was left
    auto answer = transact_exact(n);
    if (n == 0) continue;  // writes alone: nothing to copy (and `out` may be empty)
    std::memcpy(out.data() + got, answer.data(), n);
    got += n;
  }
}

std::uint8_t Pine::read_u8(std::uint32_t addr) { return read_bytes(addr, 1)[0]; }

std::uint32_t Pine::read_u32(std::uint32_t addr) { return hx::le::u32(read_bytes(addr, 4).data()); }

std::int32_t Pine::read_s32(std::uint32_t addr) {
  return std::bit_cast<std::int32_t>(read_u32(addr));
}

float Pine::read_float(std::uint32_t addr) { return std::bit_cast<float>(read_u32(addr)); }

void Pine::write_u32(std::uint32_t addr, std::uint64_t value) {
  std::uint8_t b[4];
  hx::le::put32(b, static_cast<std::uint32_t>(value));
  write_bytes(addr, b);
}

void Pine::write_float(std::uint32_t addr, float value) {
  write_u32(addr, std::bit_cast<std::uint32_t>(value));
}

// --- slots, sockets and the environment ------------------------------------------------------

int default_slot() {
  static const int slot = [] {
    const char* env = std::getenv("HX_PINE_SLOT");
    if (!env || !*env) return STANDARD_SLOT;
    std::string_view text = env;
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    long value = 0;
    bool ok = !text.empty() && text.size() <= 5;
    for (char c : text) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      value = value * 10 + (c - '0');
    }
    if (!ok || value < 1 || value > 0xFFFF) {
      std::fprintf(stderr, "[!] HX_PINE_SLOT=%s is not a port number; using %d\n", env,
                   STANDARD_SLOT);
      return STANDARD_SLOT;
    }
    return static_cast<int>(value);
  }();
  return slot;
}

std::string default_socket_path(int slot) {
  std::string name = "pcsx2.sock";
  if (slot != STANDARD_SLOT) name += "." + std::to_string(slot);
  return (std::filesystem::path(detail::socket_dir()) / name).string();
}

Transport default_transport() { return detail::platform_transport(); }

void apply_environment(Pine& pine) {
  if (const char* t = std::getenv("HX_PINE_TRANSPORT"); t && *t) {
    std::string_view v = t;
    if (v == "tcp") {
      pine.set_transport(Transport::Tcp);
    } else if (v == "unix") {
      pine.set_transport(Transport::Unix);
    } else {
      std::fprintf(stderr, "[!] HX_PINE_TRANSPORT=%s is neither tcp nor unix; ignored\n", t);
    }
  }
  if (const char* p = std::getenv("HX_PINE_SOCKET"); p && *p) pine.set_socket_path(p);
}

Presence presence_of(bool answered, std::string_view serial) {
  if (!answered) return Presence::no_emulator;
  return serial.empty() ? Presence::no_game : Presence::game;
}

std::string_view presence_name(Presence presence) {
  static constexpr std::array<std::pair<Presence, std::string_view>, 3> NAMES = {{
      {Presence::no_emulator, "no_emulator"},
      {Presence::no_game, "no_game"},
      {Presence::game, "game"},
  }};
  return name_of(presence, NAMES, std::string_view("game"));
}

std::string_view presence_message(Presence presence) {
  switch (presence) {
    case Presence::no_emulator:
      return "PCSX2 is not running, or PINE is off in its settings (Settings > Advanced > "
             "Enable PINE).";
    case Presence::no_game:
      return "PCSX2 is running, but no game is booted.";
    case Presence::game:
      break;
  }
  return "PCSX2 is running a game.";
}

}  // namespace hx::pine
