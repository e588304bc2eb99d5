// The program's only path into the emulated console: a persistent PINE connection to PCSX2,
// shared by the camera driver thread, the backend's request threads and the developer tools
// through the program's one hx::pine::Link (pine/link.h). PINE replies carry no message id, so
// every request is paired with its reply under one re-entrant lock, held across whole
// multi-message reads and writes as well.
//
// The wire codec (hx::pine::wire) is pure code over byte buffers; the Pine class only moves
// whole messages over an hx::net::Socket.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/memory.h"
#include "net/socket.h"

namespace hx::pine {

// Protocol faults: a reply that does not fit its request, an error result, no connection.
// Transport faults (time-out, reset, refused) arrive as std::system_error.
class PineError : public std::runtime_error {
 public:
  using runtime_error::runtime_error;
};

enum class Transport { Unix, Tcp };

// Opcodes in the published PINE numbering.
enum Opcode : std::uint8_t {
  MSG_READ8 = 0,
  MSG_READ16 = 1,
  MSG_READ32 = 2,
  MSG_READ64 = 3,
  MSG_WRITE8 = 4,
  MSG_WRITE16 = 5,
  MSG_WRITE32 = 6,
  MSG_WRITE64 = 7,
  MSG_VERSION = 8,
  MSG_SAVESTATE = 9,   // declared only
  MSG_LOADSTATE = 10,  // declared only
  MSG_TITLE = 11,
  MSG_ID = 12,
  MSG_UUID = 13,  // declared only
  MSG_GAMEVERSION = 14,
  MSG_STATUS = 15,
};

inline constexpr std::uint8_t RES_OK = 0;
inline constexpr int STANDARD_SLOT = 28011;

// Per-message caps: read data, write data, and scattered 32-bit reads (65536 x 4 bytes stays
// within the read cap).
inline constexpr std::size_t BATCH_READ_BYTES = 0x40000;
inline constexpr std::size_t BATCH_WRITE_BYTES = 0x20000;
inline constexpr std::size_t BATCH_READ_WORDS = 0x10000;

// Largest text the client accepts in an informational answer. PCSX2's answers (version, title,
// serial, game version) are a few dozen bytes; a bigger announced reply is a broken or hostile
// peer, and refusing it keeps a bad length field from turning into a huge allocation.
inline constexpr std::size_t MAX_TEXT_BYTES = 0x10000;

// HX_PINE_SLOT (a decimal port number) read once, else 28011.
int default_slot();

namespace wire {

// Reply framing: u32 total length (counting itself) and the result byte.
inline constexpr std::size_t HEADER_BYTES = 4;
inline constexpr std::size_t MIN_REPLY_BYTES = 5;

// Width of the next command for `remaining` bytes: 8 while at least 8 remain, else 4, 2, 1.
std::size_t command_width(std::size_t remaining);

// Each builder clears `msg` and writes one complete request message (length prefix included)
// into it, reusing its capacity. The memory builders plan from the start of the range and
// return how much of it the message covers; callers send it and continue after that.
//   build_read: bytes of [addr, addr + size) covered, at most BATCH_READ_BYTES.
//   build_write: bytes of `data` covered, at most BATCH_WRITE_BYTES.
//   build_read_words: addresses covered, at most BATCH_READ_WORDS.
std::size_t build_read(std::vector<std::uint8_t>& msg, std::uint32_t addr, std::size_t size);
std::size_t build_write(std::vector<std::uint8_t>& msg, std::uint32_t addr,
                        std::span<const std::uint8_t> data);
std::size_t build_read_words(std::vector<std::uint8_t>& msg, std::span<const std::uint32_t> addrs);
// Where a batched transfer has got to: the next write piece and the bytes of it already sent,
// then the next read range and the bytes of it already read.
struct TransferCursor {
  std::size_t write = 0;
  std::size_t write_done = 0;
  std::size_t read = 0;
  std::size_t read_done = 0;
  bool done(std::size_t writes, std::size_t reads) const {
    return write >= writes && read >= reads;
  }
};
// One message from `at` on: the remaining writes first, then the remaining reads, each split
// into 8/4/2/1-byte commands, within BATCH_WRITE_BYTES of write data and BATCH_READ_BYTES of
// read data. Advances `at` and returns the answer bytes the message brings back.
std::size_t build_transfer(std::vector<std::uint8_t>& msg, std::span<const hx::MemWrite> writes,
                           std::span<const hx::MemRange> reads, TransferCursor& at);
// An informational request (version, title, id, game version, status): the opcode alone.
void build_info(std::vector<std::uint8_t>& msg, Opcode op);

// The most answer bytes (after the result byte) an informational request may bring back.
std::size_t max_info_answer(Opcode op);

// The reply length field. Throws PineError when it is below 5 ("short PINE reply") or when it
// announces more than 5 + max_answer bytes ("oversized PINE reply").
std::uint32_t check_reply_length(std::span<const std::uint8_t, HEADER_BYTES> header,
                                 std::size_t max_answer);

// "PINE returned error code 0xNN".
std::string error_code_message(std::uint8_t code);

// A text answer: u32 byte count, then the bytes; cut at the first zero byte, invalid UTF-8
// replaced by U+FFFD. Throws PineError when the count overruns the answer.
std::string parse_text(std::span<const std::uint8_t> answer);
// The status answer: one u32.
std::uint32_t parse_u32(std::span<const std::uint8_t> answer);

}  // namespace wire

// One persistent connection. Every member takes the lock; it is re-entrant, so a caller that
// needs several transactions to land as one unit can hold lock() around them.
class Pine : public hx::Memory {
 public:
  explicit Pine(int slot = default_slot());
  ~Pine() override;
  Pine(const Pine&) = delete;
  Pine& operator=(const Pine&) = delete;

  // Settings; they take effect at the next connect.
  int slot() const;
  void set_slot(int slot);
  std::string host() const;
  void set_host(std::string host);
  // The bound on each transaction and connect (zero = none).
  std::chrono::nanoseconds timeout() const;
  void set_timeout(std::chrono::nanoseconds timeout);
  Transport transport() const;
  void set_transport(Transport transport);
  // Empty = where PCSX2 puts its socket for the slot (default_socket_path).
  std::string socket_path() const;
  void set_socket_path(std::string path);
  // The Unix socket file this client would connect to.
  std::string effective_socket_path() const;

  void connect();
  void close();
  bool connected() const;

  std::string version();
  std::string title();
  std::string game_id();
  std::string game_version();
  std::uint32_t status();

  std::vector<std::uint8_t> read_bytes(std::uint32_t addr, std::size_t size) override;
  void write_bytes(std::uint32_t addr, std::span<const std::uint8_t> data) override;
  // The caller's buffer takes the answer; nothing is allocated once the client's own message
  // buffers have grown to the size asked for.
  void read_into(std::uint32_t addr, std::span<std::uint8_t> out) override;
  std::vector<std::array<std::uint8_t, 4>> read_words_many(std::span<const std::uint32_t> addrs);
  // Writes and reads of scattered ranges in as few messages as the caps allow (one for a
  // driver frame), all under one hold of the lock.
  void transfer(std::span<const hx::MemWrite> writes, std::span<const hx::MemRange> reads,
                std::span<std::uint8_t> out) override;
  std::vector<std::array<std::uint8_t, 4>> read_words(
      std::span<const std::uint32_t> addrs) override {
    return read_words_many(addrs);
  }

  std::uint8_t read_u8(std::uint32_t addr);
  std::uint32_t read_u32(std::uint32_t addr);
  std::int32_t read_s32(std::uint32_t addr);
  float read_float(std::uint32_t addr);
  // Writes the low 32 bits of `value`, so -1 cast to uint64 writes FF FF FF FF.
  void write_u32(std::uint32_t addr, std::uint64_t value);
  void write_float(std::uint32_t addr, float value);

  std::recursive_mutex& lock() const { return mutex_; }

 private:
  // One request, one reply. Returns the answer bytes (after the result byte), valid until the
  // next transaction.
  std::span<const std::uint8_t> transact(std::size_t max_answer);
  // Memory transactions know their exact answer size; anything else means the stream no
  // longer pairs replies with requests.
  std::span<const std::uint8_t> transact_exact(std::size_t answer_bytes);
  std::string info_text(Opcode op);
  // Throws a time-out once `deadline` has passed; shortens the socket's own time-out to what
  // is left of it.
  void spend_budget(std::chrono::steady_clock::time_point deadline);
  // Receives one whole reply (length field included) into reply_ and returns its length.
  std::size_t receive_reply(std::size_t max_answer, std::chrono::steady_clock::time_point deadline);

  mutable std::recursive_mutex mutex_;
  int slot_;
  std::string host_ = "127.0.0.1";
  std::chrono::nanoseconds timeout_ = std::chrono::seconds(5);
  Transport transport_;
  std::string socket_path_;
  hx::net::Socket sock_;
  std::chrono::nanoseconds sock_timeout_{};  // what the socket currently has set
  std::vector<std::uint8_t> request_;
  std::vector<std::uint8_t> reply_;  // the last reply, length field included
  std::size_t reply_len_ = 0;
};

// Where PCSX2 puts its Unix socket for `slot`: "pcsx2.sock" in XDG_RUNTIME_DIR on Linux and
// in TMPDIR on macOS, in /tmp when that variable is unset; "pcsx2.sock.<slot>" for any slot
// but 28011.
std::string default_socket_path(int slot);
// The platform's transport: Unix-domain on Linux and macOS, TCP on Windows.
Transport default_transport();

// Developer overrides read from the environment: HX_PINE_TRANSPORT ("tcp" or "unix") and
// HX_PINE_SOCKET (a Unix socket path). Link::from_environment applies them to the link it makes.
void apply_environment(Pine& pine);

// What answers at the other end of the link. PCSX2 without a game answers STATUS alone (every
// other request gets its error code), so a hook counts that answer as the emulator being
// there; only a game brings a serial.
enum class Presence { no_emulator, no_game, game };
// From what a probe saw: whether the emulator answered, and the serial it gave.
Presence presence_of(bool answered, std::string_view serial);
// "no_emulator", "no_game" or "game".
std::string_view presence_name(Presence presence);
// One sentence for each state, as the tools and the launcher page show it.
std::string_view presence_message(Presence presence);

namespace detail {
// Platform parts (client_posix.cpp, client_win32.cpp).
std::string socket_dir();
Transport platform_transport();
}  // namespace detail

}  // namespace hx::pine
