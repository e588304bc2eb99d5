// The simulator's PINE server, driven with hand-built request bytes over real sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "sim/sim.h"
#include "socket_path_cases.h"

using namespace std::chrono_literals;

namespace {

using hx::sim::Fault;
using hx::sim::Options;
using hx::sim::Server;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kRead8 = 0, kRead16 = 1, kRead32 = 2, kRead64 = 3;
constexpr std::uint8_t kWrite8 = 4, kWrite16 = 5, kWrite32 = 6, kWrite64 = 7;
constexpr std::uint8_t kVersion = 8, kSaveState = 9, kLoadState = 10, kTitle = 11, kId = 12,
                       kUuid = 13, kGameVersion = 14, kStatus = 15;

const Bytes kOk = {5, 0, 0, 0, 0};
const Bytes kFail = {5, 0, 0, 0, 0xFF};

void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Builds one request message; message() fills in the length.
class Request {
 public:
  Request& op(std::uint8_t code) {
    bytes_.push_back(code);
    return *this;
  }
  Request& read(std::uint8_t code, std::uint32_t addr) {
    op(code);
    put_u32(bytes_, addr);
    return *this;
  }
  Request& write(std::uint8_t code, std::uint32_t addr, const Bytes& data) {
    read(code, addr);
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  Request& raw(const Bytes& data) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  Bytes message() const {
    Bytes out = bytes_;
    const auto n = static_cast<std::uint32_t>(out.size());
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return out;
  }

 private:
  Bytes bytes_ = {0, 0, 0, 0};
};

Bytes reply_of(std::initializer_list<Bytes> answers) {
  Bytes out = {0, 0, 0, 0, 0};
  for (const auto& a : answers) out.insert(out.end(), a.begin(), a.end());
  const auto n = static_cast<std::uint32_t>(out.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
}

Bytes text_answer(const std::string& text) {
  Bytes out;
  put_u32(out, static_cast<std::uint32_t>(text.size() + 1));
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
  return out;
}

Bytes u32_answer(std::uint32_t v) {
  Bytes out;
  put_u32(out, v);
  return out;
}

enum class Transport { unix_socket, tcp };

std::string unique_socket_path() {
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}();
  return hx::net::temp_dir() + "/hx_sim_test_" + std::to_string(salt) + "_" +
         std::to_string(counter++) + ".sock";
}

Options options_for(Transport t) {
  return t == Transport::tcp ? Options::tcp(0) : Options::unix_socket(unique_socket_path());
}

// A hand-driven PINE client connection.
class Client {
 public:
  explicit Client(const Server& server, std::chrono::nanoseconds timeout = 5s) {
    socket_ = server.socket_path().empty() ? hx::net::connect_tcp("127.0.0.1", server.port(), 2s)
                                           : hx::net::connect_unix(server.socket_path(), 2s);
    socket_.set_timeout(timeout);
  }
  void set_timeout(std::chrono::nanoseconds timeout) { socket_.set_timeout(timeout); }
  void send(const Bytes& b) { socket_.send_all(b); }
  // One whole reply message; throws on time-out, fails the test on EOF.
  Bytes reply() {
    Bytes header(4);
    if (!socket_.recv_exact(header)) throw std::runtime_error("server closed the connection");
    const std::uint32_t length = get_u32(header.data());
    if (length < 4) return header;
    Bytes out = header;
    out.resize(length);
    if (!socket_.recv_exact(std::span(out).subspan(4))) {
      throw std::runtime_error("server closed mid-reply");
    }
    return out;
  }
  Bytes exactly(std::size_t n) {
    Bytes out(n);
    if (!socket_.recv_exact(out)) throw std::runtime_error("server closed the connection");
    return out;
  }
  Bytes transact(const Bytes& request) {
    send(request);
    return reply();
  }
  // True when nothing arrives within the time-out.
  bool silent_for(std::chrono::nanoseconds timeout) {
    socket_.set_timeout(timeout);
    std::uint8_t b[1];
    try {
      const std::size_t n = socket_.recv_some(b);
      socket_.set_timeout(5s);
      if (n == 1) pending_.push_back(b[0]);
      return false;
    } catch (const std::system_error& e) {
      socket_.set_timeout(5s);
      if (hx::net::is_timeout(e)) return true;
      throw;
    }
  }
  // True when the server has closed the connection (EOF or reset) within the time-out.
  bool closed_by_server(std::chrono::nanoseconds timeout) {
    socket_.set_timeout(timeout);
    std::uint8_t b[64];
    try {
      for (;;) {
        if (socket_.recv_some(b) == 0) return true;
      }
    } catch (const std::system_error& e) {
      return !hx::net::is_timeout(e);
    }
  }
  bool has_pending() const { return !pending_.empty(); }

 private:
  hx::net::Socket socket_;
  Bytes pending_;
};

class SimServer : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    if (GetParam() == Transport::unix_socket && !hx::net::unix_sockets_supported()) {
      GTEST_SKIP() << "no Unix-domain sockets on this platform";
    }
    server_ = std::make_unique<Server>(
        options_for(GetParam()),
        std::make_shared<hx::sim::Console>(hx::sim::release_info("file1")));
  }
  Server& server() { return *server_; }
  hx::sim::Console& console() { return server_->console(); }

  std::unique_ptr<Server> server_;
};

INSTANTIATE_TEST_SUITE_P(Transports, SimServer,
                         ::testing::Values(Transport::unix_socket, Transport::tcp),
                         [](const auto& info) {
                           return info.param == Transport::tcp ? "Tcp" : "Unix";
                         });

TEST_P(SimServer, EveryWidthWritesAndReadsLittleEndian) {
  struct Case {
    std::uint8_t write_op, read_op;
    std::uint32_t addr;
    Bytes data;
  };
  const Case cases[] = {
      {kWrite8, kRead8, 0x00100000, {0xA5}},
      {kWrite16, kRead16, 0x00100011, {0x34, 0x12}},  // unaligned on purpose
      {kWrite32, kRead32, 0x00200000, {0x78, 0x56, 0x34, 0x12}},
      {kWrite64, kRead64, 0x01fffff8, {1, 2, 3, 4, 5, 6, 7, 8}},  // last 8 bytes of RAM
      {kWrite8, kRead8, 0x00000000, {0x7F}},
  };
  Client c(server());
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << "opcode " << int(tc.write_op) << " at " << tc.addr);
    const Bytes write = Request().write(tc.write_op, tc.addr, tc.data).message();
    EXPECT_EQ(write.size(), 5 + 4 + tc.data.size());
    EXPECT_EQ(c.transact(write), kOk);
    EXPECT_EQ(console().read(tc.addr, tc.data.size()), tc.data);
    EXPECT_EQ(c.transact(Request().read(tc.read_op, tc.addr).message()), reply_of({tc.data}));
  }
  EXPECT_EQ(console().read_u32(0x00200000), 0x12345678u);
}

TEST_P(SimServer, BatchedCommandsAnswerInOrder) {
  console().write(0x00300000, Bytes{10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                    22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33});
  Client c(server());
  // Reading 24 bytes as three 8-byte reads: a 19-byte request, a 29-byte reply.
  const Bytes read24 = Request()
                           .read(kRead64, 0x00300000)
                           .read(kRead64, 0x00300008)
                           .read(kRead64, 0x00300010)
                           .message();
  ASSERT_EQ(read24.size(), 19u);
  const Bytes reply = c.transact(read24);
  ASSERT_EQ(reply.size(), 29u);
  EXPECT_EQ(Bytes(reply.begin() + 5, reply.end()), console().read(0x00300000, 24));

  // Writes contribute nothing, reads see earlier writes of the same message, and
  // informational answers sit between memory answers in command order.
  const Bytes mixed = Request()
                          .write(kWrite32, 0x00400000, {0xEF, 0xBE, 0xAD, 0xDE})
                          .read(kRead8, 0x00400003)
                          .op(kStatus)
                          .write(kWrite16, 0x00400000, {0x01, 0x02})
                          .read(kRead32, 0x00400000)
                          .op(kId)
                          .message();
  EXPECT_EQ(c.transact(mixed),
            reply_of({{0xDE}, u32_answer(0), {0x01, 0x02, 0xAD, 0xDE}, text_answer("SLPM-65428")}));
}

TEST_P(SimServer, LargeBatchIsOneMessage) {
  // 32768 eight-byte reads: 256 KiB of answers in one reply.
  Bytes pattern(262144);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7);
  console().write(0x00500000, pattern);
  Request r;
  for (std::uint32_t off = 0; off < pattern.size(); off += 8) r.read(kRead64, 0x00500000 + off);
  Client c(server());
  const Bytes reply = c.transact(r.message());
  ASSERT_EQ(reply.size(), 5 + pattern.size());
  EXPECT_EQ(get_u32(reply.data()), 5 + pattern.size());
  EXPECT_EQ(reply[4], 0);
  EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), reply.begin() + 5));
}

TEST_P(SimServer, RangesOutsideRamFailAndKeepTheConnection) {
  const Bytes cases[] = {
      Request().read(kRead8, 0x02000000).message(),
      Request().read(kRead64, 0x01fffff9).message(),  // runs one byte past the end
      Request().read(kRead32, 0xfffffffe).message(),  // would wrap around 32 bits
      Request().write(kWrite32, 0x01fffffd, {1, 2, 3, 4}).message(),
      Request().write(kWrite8, 0x80000000, {1}).message(),
  };
  Client c(server());
  for (const auto& request : cases) EXPECT_EQ(c.transact(request), kFail);
  EXPECT_EQ(console().read(0x01fffffc, 4), Bytes(4, 0)) << "a failed write changed RAM";
  EXPECT_EQ(c.transact(Request().read(kRead8, 0x01ffffff).message()), reply_of({{0}}));
}

TEST_P(SimServer, FailingCommandEndsItsMessage) {
  Client c(server());
  const Bytes request = Request()
                            .write(kWrite8, 0x00100000, {0x11})
                            .read(kRead8, 0x02000000)
                            .write(kWrite8, 0x00100001, {0x22})
                            .message();
  EXPECT_EQ(c.transact(request), kFail);
  EXPECT_EQ(console().read(0x00100000, 2), (Bytes{0x11, 0x00}))
      << "commands before the failing one ran, the ones after did not";
}

TEST_P(SimServer, InformationalAnswers) {
  hx::sim::GameInfo info = hx::sim::release_info("file2");
  info.title = "File 2 title";
  info.game_version = "1.02";
  info.version = "PCSX2 v9.9";
  info.status = hx::sim::kStatusPaused;
  console().set_info(info);
  Client c(server());
  struct Case {
    std::uint8_t op;
    Bytes answer;
  };
  const Case cases[] = {
      {kVersion, text_answer("PCSX2 v9.9")},
      {kTitle, text_answer("File 2 title")},
      {kId, text_answer("SLPM-65692")},
      {kGameVersion, text_answer("1.02")},
      {kStatus, u32_answer(1)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(int(tc.op));
    EXPECT_EQ(c.transact(Request().op(tc.op).message()), reply_of({tc.answer}));
  }
  // The serial's text answer carries its terminating zero: 4 + 11 bytes after the result.
  const Bytes id = c.transact(Request().op(kId).message());
  EXPECT_EQ(id.size(), 5u + 4u + 11u);
  EXPECT_EQ(id.back(), 0);

  console().set_serial("SLPM-65428");
  console().set_status(hx::sim::kStatusRunning);
  EXPECT_EQ(c.transact(Request().op(kId).message()), reply_of({text_answer("SLPM-65428")}));
  EXPECT_EQ(c.transact(Request().op(kStatus).message()), reply_of({u32_answer(0)}));
}

TEST_P(SimServer, WithoutGameOnlyStatusAnswers) {
  console().set_info(hx::sim::release_info("none"));
  Client c(server());
  const struct {
    const char* name;
    Bytes message;
  } refused[] = {
      {"version", Request().op(kVersion).message()},
      {"title", Request().op(kTitle).message()},
      {"id", Request().op(kId).message()},
      {"game version", Request().op(kGameVersion).message()},
      {"uuid", Request().op(kUuid).message()},
      {"read", Request().read(kRead32, 0x00100000).message()},
      {"write", Request().write(kWrite8, 0x00100000, {7}).message()},
      {"save state", Request().op(kSaveState).raw({1}).message()},
      {"load state", Request().op(kLoadState).raw({1}).message()},
      {"status after a read", Request().read(kRead8, 0x00100000).op(kStatus).message()},
  };
  for (const auto& r : refused) EXPECT_EQ(c.transact(r.message), kFail) << r.name;
  EXPECT_EQ(console().read(0x00100000, 1), Bytes{0}) << "the write did not land";
  EXPECT_EQ(c.transact(Request().op(kStatus).message()),
            reply_of({u32_answer(hx::sim::kStatusShutdown)}));
}

TEST_P(SimServer, UuidIsTheDiscCrcInEightHexDigits) {
  Client c(server());
  const Bytes reply = c.transact(Request().op(kUuid).message());
  ASSERT_EQ(reply.size(), 5u + 4u + 9u);
  const std::string uuid(reply.begin() + 9, reply.end() - 1);
  EXPECT_EQ(uuid.size(), 8u);
  EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef"), std::string::npos) << uuid;
  EXPECT_NE(hx::sim::release_info("file1").uuid, hx::sim::release_info("file2").uuid);
}

TEST_P(SimServer, UnknownOpcodesFail) {
  Client c(server());
  for (std::uint8_t op : {std::uint8_t{16}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
    EXPECT_EQ(c.transact(Request().op(op).message()), kFail) << int(op);
  }
  EXPECT_EQ(console().counters().by_opcode[0xFF], 1u);
  EXPECT_EQ(c.transact(Request().op(kStatus).message()), reply_of({u32_answer(0)}));
}

TEST_P(SimServer, SaveAndLoadStateSlots) {
  // Each state reads all 32 MiB of RAM: on a loaded machine that can outlast the usual guard
  // against a hung reply, so this client waits longer.
  Client c(server(), 60s);
  console().write_u32(0x00100000, 0x11111111);
  console().write_u32(0x01fffffc, 0);
  EXPECT_EQ(c.transact(Request().op(kSaveState).raw({3}).message()), kOk);
  console().write_u32(0x00100000, 0x22222222);
  // Pages that were all zero when saved, written afterwards in each way RAM changes: an
  // accessor, a PINE write, the engine model's frame.
  console().write_u32(0x01fffffc, 0x33333333);
  EXPECT_EQ(c.transact(Request().write(kWrite32, 0x00ab0000, {1, 2, 3, 4}).message()), kOk);
  console().with_ram([](std::span<std::uint8_t> ram) { ram[0x00cd0123] = 0x44; });
  // A slot never saved loads nothing and answers OK, as PCSX2 does.
  EXPECT_EQ(c.transact(Request().op(kLoadState).raw({4}).message()), kOk);
  EXPECT_EQ(console().read_u32(0x00100000), 0x22222222u);
  EXPECT_EQ(c.transact(Request().op(kLoadState).raw({3}).message()), kOk);
  EXPECT_EQ(console().read_u32(0x00100000), 0x11111111u);
  EXPECT_EQ(console().read_u32(0x01fffffc), 0u);
  EXPECT_EQ(console().read_u32(0x00ab0000), 0u);
  EXPECT_EQ(console().read(0x00cd0123, 1), Bytes{0});
}

TEST_P(SimServer, MalformedRequests) {
  struct Case {
    const char* what;
    Bytes request;
  };
  const Case answered[] = {
      {"empty payload (length 4)", {4, 0, 0, 0}},
      {"read missing address bytes", {7, 0, 0, 0, kRead32, 0x10, 0x00}},
      {"write missing data bytes", Request().read(kWrite32, 0x00100000).raw({1, 2}).message()},
      {"save state without its slot", Request().op(kSaveState).message()},
  };
  Client c(server());
  for (const auto& tc : answered) EXPECT_EQ(c.transact(tc.request), kFail) << tc.what;
  EXPECT_EQ(console().read(0x00100000, 2), Bytes(2, 0));
  EXPECT_EQ(c.transact(Request().op(kStatus).message()), reply_of({u32_answer(0)}))
      << "the stream stays in step after malformed messages";
}

TEST_P(SimServer, BrokenFramingClosesOnlyThatClient) {
  {
    Client c(server());
    c.send({2, 0, 0, 0});  // a length that cannot cover itself
    EXPECT_EQ(c.reply(), kFail);
    EXPECT_TRUE(c.closed_by_server(2s));
  }
  {
    Client c(server());
    c.send({0x01, 0x00, 0x00, 0x02, kStatus});  // 32 MiB + 1: above the request cap
    EXPECT_TRUE(c.closed_by_server(2s));
  }
  {
    Client c(server());
    c.send({13, 0, 0, 0, kWrite32, 0, 0});  // the client leaves mid-request
  }
  Client c(server());
  EXPECT_EQ(c.transact(Request().op(kStatus).message()), reply_of({u32_answer(0)}));
  EXPECT_EQ(console().read(0, 4), Bytes(4, 0));
}

TEST_P(SimServer, CountersAndWriteLog) {
  Client c(server());
  c.transact(Request()
                 .write(kWrite32, 0x00100000, {1, 2, 3, 4})
                 .write(kWrite8, 0x00100010, {9})
                 .read(kRead64, 0x00100000)
                 .message());
  c.transact(Request().write(kWrite16, 0x00100020, {7, 8}).op(kId).message());
  c.transact(Request().read(kRead8, 0x03000000).message());

  const hx::sim::Counters n = console().counters();
  EXPECT_EQ(n.connections, 1u);
  EXPECT_EQ(n.messages, 3u);
  EXPECT_EQ(n.commands, 6u);
  EXPECT_EQ(n.error_replies, 1u);
  EXPECT_EQ(n.bytes_written, 7u);
  EXPECT_EQ(n.bytes_read, 8u);
  EXPECT_EQ(n.by_opcode[kWrite32], 1u);
  EXPECT_EQ(n.by_opcode[kWrite8], 1u);
  EXPECT_EQ(n.by_opcode[kWrite16], 1u);
  EXPECT_EQ(n.by_opcode[kRead64], 1u);
  EXPECT_EQ(n.by_opcode[kRead8], 1u);
  EXPECT_EQ(n.by_opcode[kId], 1u);

  const auto log = console().write_log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].addr, 0x00100000u);
  EXPECT_EQ(log[0].data, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(log[1].addr, 0x00100010u);
  EXPECT_EQ(log[2].data, (Bytes{7, 8}));
  EXPECT_EQ(log[1].seq, log[0].seq + 1);
  EXPECT_EQ(log[2].seq, log[1].seq + 1);
  EXPECT_EQ(log[0].message, log[1].message) << "one batched message";
  EXPECT_EQ(log[2].message, log[1].message + 1);

  console().write_u32(0x00100040, 5);
  EXPECT_EQ(console().write_log().size(), 3u) << "in-process writes are not PINE traffic";
  console().clear_write_log();
  console().reset_counters();
  EXPECT_TRUE(console().write_log().empty());
  EXPECT_EQ(console().counters().messages, 0u);
}

TEST(SimConsole, WriteLogKeepsTheNewestEntries) {
  hx::sim::Console console(hx::sim::release_info("file1"));
  Bytes payload;
  const std::size_t total = hx::sim::Console::kWriteLogCapacity + 3;
  for (std::size_t i = 0; i < total; ++i) {
    payload.push_back(kWrite8);
    put_u32(payload, static_cast<std::uint32_t>(0x00100000 + i));
    payload.push_back(static_cast<std::uint8_t>(i));
  }
  EXPECT_EQ(console.execute(payload), kOk);
  const auto log = console.write_log();
  ASSERT_EQ(log.size(), hx::sim::Console::kWriteLogCapacity);
  EXPECT_EQ(console.write_log_dropped(), 3u);
  EXPECT_EQ(log.front().seq, 4u);
  EXPECT_EQ(log.front().addr, 0x00100003u);
  EXPECT_EQ(log.back().seq, total);
  EXPECT_EQ(log.back().addr, 0x00100000u + total - 1);
}

TEST(SimConsole, RamAccessorsSnapshotAndRestore) {
  hx::sim::Console console;
  console.write_float(0x00100000, -2.5f);
  console.write_u32(0x00100004, 0xA1B2C3D4);
  EXPECT_EQ(console.read(0x00100000, 4), (Bytes{0x00, 0x00, 0x20, 0xC0}));
  EXPECT_EQ(console.read(0x00100004, 4), (Bytes{0xD4, 0xC3, 0xB2, 0xA1}));
  EXPECT_EQ(console.read_float(0x00100000), -2.5f);

  const hx::sim::SaveState saved = console.snapshot();
  ASSERT_EQ(saved.size(), hx::sim::kRamSize);
  console.write_u32(0x00100004, 0);
  console.write_u32(0x01fffffc, 0xFFFFFFFF);
  console.restore(saved);
  EXPECT_EQ(console.read_u32(0x00100004), 0xA1B2C3D4u);
  EXPECT_EQ(console.read_u32(0x01fffffc), 0u);

  EXPECT_THROW(console.restore(hx::sim::SaveState(16)), std::invalid_argument);
  EXPECT_THROW(console.read(0x01ffffff, 2), std::out_of_range);
  EXPECT_THROW(console.write_u32(0x02000000, 1), std::out_of_range);
  EXPECT_THROW(console.read(0xffffffff, 2), std::out_of_range);
}

TEST(SimConsole, PowerCycleZeroesRamAndForgetsTheStateSlots) {
  hx::sim::Console console(hx::sim::release_info("file1"));
  // A PINE write across a page boundary, then a save into slot 2.
  const Bytes write = {kWrite32, 0xfe, 0x0f, 0x10, 0x00, 1, 2, 3, 4};
  ASSERT_EQ(console.execute(write), kOk);
  console.write_u32(0x01fffffc, 0x55555555);
  ASSERT_EQ(console.execute(Bytes{kSaveState, 2}), kOk);

  console.power_cycle();
  EXPECT_EQ(console.read(0x00100ffe, 4), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(console.read_u32(0x01fffffc), 0u);
  EXPECT_EQ(console.info().serial, "SLPM-65428");
  // The slot went with the power: loading it changes nothing.
  console.write_u32(0x00200000, 7);
  ASSERT_EQ(console.execute(Bytes{kLoadState, 2}), kOk);
  EXPECT_EQ(console.read_u32(0x00200000), 7u);
  EXPECT_EQ(console.read(0x00100ffe, 4), (Bytes{0, 0, 0, 0}));
}

TEST(SimConsole, ReleasePresets) {
  EXPECT_EQ(hx::sim::release_info("file1").serial, "SLPM-65428");
  EXPECT_EQ(hx::sim::release_info("file2").serial, "SLPM-65692");
  EXPECT_EQ(hx::sim::release_info("file1").status, hx::sim::kStatusRunning);
  EXPECT_EQ(hx::sim::release_info("none").serial, "");
  EXPECT_THROW(hx::sim::release_info("file3"), std::invalid_argument);
}

TEST(SimConsole, DefaultSocketPath) {
  // The simulator listens where the client looks.
  hx::test::for_each_socket_path_case([](int slot, const std::string& want) {
    EXPECT_EQ(hx::sim::default_unix_path(static_cast<std::uint16_t>(slot)), want);
  });
}

TEST_P(SimServer, MessageHookSeesEachMessageBeforeItsReply) {
  std::vector<Bytes> requests;
  std::vector<Bytes> replies;
  server().set_message_hook([&](const hx::sim::MessageEvent& e) {
    requests.emplace_back(e.request.begin(), e.request.end());
    replies.emplace_back(e.reply.begin(), e.reply.end());
    // The hook may touch the console: the game "reacts" before the client hears back.
    console().write_u32(0x00100100, static_cast<std::uint32_t>(e.index));
  });
  Client c(server());
  c.transact(Request().write(kWrite8, 0x00100000, {1}).message());
  const Bytes second = c.transact(Request().read(kRead32, 0x00100100).message());
  EXPECT_EQ(second, reply_of({u32_answer(1)})) << "the reply was computed before the hook ran";
  EXPECT_EQ(console().read_u32(0x00100100), 2u);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], (Bytes{kWrite8, 0, 0, 0x10, 0, 1}));
  EXPECT_EQ(replies[0], kOk);
  EXPECT_EQ(replies[1], second);

  server().set_message_hook([](const hx::sim::MessageEvent&) { throw std::runtime_error("x"); });
  c.send(Request().op(kStatus).message());
  EXPECT_TRUE(c.closed_by_server(2s)) << "a throwing hook drops the client";
  server().set_message_hook(nullptr);
  Client next(server());
  EXPECT_EQ(next.transact(Request().op(kStatus).message()), reply_of({u32_answer(0)}));
}

// Faults that spoil the framing of one reply and leave the connection open.
TEST_P(SimServer, OneShotFramingFaults) {
  struct Case {
    Fault fault;
    Bytes expected;  // exactly the bytes that arrive for the faulty reply
    bool write_lands;
  };
  const Case cases[] = {
      {Fault::error_result, kFail, false},
      {Fault::short_length, {4, 0, 0, 0}, true},
      {Fault::oversized_length, {0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0xAB}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(hx::sim::fault_name(tc.fault)));
    console().write(0x00100000, Bytes{0, 0});
    server().set_fault(tc.fault, 1);
    Client c(server());
    c.send(Request().write(kWrite8, 0x00100001, {0xAB}).read(kRead8, 0x00100001).message());
    EXPECT_EQ(c.exactly(tc.expected.size()), tc.expected);
    EXPECT_EQ(console().read(0x00100001, 1)[0], tc.write_lands ? 0xAB : 0x00);
    EXPECT_FALSE(server().fault_active(tc.fault)) << "a count of 1 is used up";
    // The next message is answered normally on the same connection.
    EXPECT_EQ(c.transact(Request().read(kRead8, 0x00100001).message()),
              reply_of({{static_cast<std::uint8_t>(tc.write_lands ? 0xAB : 0x00)}}));
  }
}

TEST_P(SimServer, FaultCountsAndPermanentFaults) {
  Client c(server());
  const Bytes status = Request().op(kStatus).message();
  server().set_fault(Fault::error_result, 2);
  EXPECT_EQ(c.transact(status), kFail);
  EXPECT_EQ(c.transact(status), kFail);
  EXPECT_EQ(c.transact(status), reply_of({u32_answer(0)}));

  server().set_fault(Fault::error_result);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(c.transact(status), kFail);
  EXPECT_TRUE(server().fault_active(Fault::error_result));
  server().clear_faults();
  EXPECT_EQ(c.transact(status), reply_of({u32_answer(0)}));
  EXPECT_EQ(console().counters().error_replies, 7u);
}

TEST_P(SimServer, CloseMidReply) {
  server().set_fault(Fault::close_mid_reply, 1);
  {
    Client c(server());
    c.send(Request().write(kWrite32, 0x00100000, {1, 2, 3, 4}).read(kRead64, 0x00100000).message());
    // Length 13 announced, then 4 of the 9 body bytes, then the end of the stream.
    EXPECT_EQ(c.exactly(8), (Bytes{13, 0, 0, 0, 0, 1, 2, 3}));
    EXPECT_TRUE(c.closed_by_server(2s));
  }
  EXPECT_EQ(console().read_u32(0x00100000), 0x04030201u) << "the message ran";
  Client again(server());
  EXPECT_EQ(again.transact(Request().op(kStatus).message()), reply_of({u32_answer(0)}));
}

TEST_P(SimServer, StallHoldsTheMessageUntilCleared) {
  server().set_fault(Fault::stall);
  Client c(server());
  c.send(Request().write(kWrite8, 0x00100000, {0x5A}).message());
  EXPECT_TRUE(c.silent_for(300ms));
  EXPECT_EQ(console().read(0x00100000, 1)[0], 0x00) << "a stalled message has not run";
  server().clear_fault(Fault::stall);
  EXPECT_EQ(c.reply(), kOk);
  EXPECT_EQ(console().read(0x00100000, 1)[0], 0x5A);
}

TEST_P(SimServer, StalledClientThatLeavesIsForgotten) {
  server().set_fault(Fault::stall, 1);
  {
    Client c(server());
    c.send(Request().write(kWrite8, 0x00100000, {0x5A}).message());
    EXPECT_TRUE(c.silent_for(200ms));
  }
  Client next(server());
  EXPECT_EQ(next.transact(Request().read(kRead8, 0x00100000).message()), reply_of({{0x00}}));
}

TEST_P(SimServer, SlowRepliesWaitTheirLatency) {
  server().set_fault(Fault::slow, 1, 0.3);
  Client c(server());
  const Bytes status = Request().op(kStatus).message();
  auto t0 = Clock::now();
  EXPECT_EQ(c.transact(status), reply_of({u32_answer(0)}));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(290));
  EXPECT_FALSE(server().fault_active(Fault::slow)) << "the count of 1 is used up";
  EXPECT_EQ(c.transact(status), reply_of({u32_answer(0)}));
}

// A fault waits for a message the filter picks: messages passed over are served whole and leave
// the count alone, and the hook hears which fault and delay each message got.
TEST_P(SimServer, FaultFilterPicksTheMessagesFaultsActOn) {
  std::vector<std::pair<std::optional<Fault>, double>> seen;
  server().set_message_hook(
      [&](const hx::sim::MessageEvent& e) { seen.emplace_back(e.fault, e.latency_s); });
  server().set_fault_filter([](std::span<const std::uint8_t> request) {
    return !request.empty() && request[0] >= kWrite8 && request[0] <= kWrite64;
  });
  server().set_fault(Fault::error_result, 1);
  server().set_fault(Fault::slow, 1, 0.05);
  Client c(server());
  console().write(0x00100000, Bytes{0x11});
  EXPECT_EQ(c.transact(Request().read(kRead8, 0x00100000).message()), reply_of({{0x11}}));
  EXPECT_EQ(c.transact(Request().op(kStatus).message()), reply_of({u32_answer(0)}));
  EXPECT_TRUE(server().fault_active(Fault::error_result)) << "reads leave the count alone";
  EXPECT_TRUE(server().fault_active(Fault::slow));
  EXPECT_EQ(c.transact(Request().write(kWrite8, 0x00100000, {0x22}).message()), kFail);
  EXPECT_EQ(console().read(0x00100000, 1)[0], 0x11) << "the picked write did not run";
  EXPECT_FALSE(server().fault_active(Fault::error_result));
  EXPECT_FALSE(server().fault_active(Fault::slow));
  EXPECT_EQ(c.transact(Request().write(kWrite8, 0x00100000, {0x33}).message()), kOk);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], std::make_pair(std::optional<Fault>{}, 0.0));
  EXPECT_EQ(seen[2], std::make_pair(std::optional<Fault>{Fault::error_result}, 0.05));
  EXPECT_EQ(seen[3], std::make_pair(std::optional<Fault>{}, 0.0));

  // Without a filter a fault takes the next message again.
  server().set_fault_filter(nullptr);
  server().set_fault(Fault::error_result, 1);
  EXPECT_EQ(c.transact(Request().op(kStatus).message()), kFail);
  server().set_message_hook(nullptr);
}
TEST_P(SimServer, RefuseClosesTheListenerUntilCleared) {
  server().set_fault(Fault::refuse);
  EXPECT_FALSE(server().listening());
  try {
    Client c(server());
    FAIL() << "connected while refusing";
  } catch (const std::system_error& e) {
    if (GetParam() == Transport::tcp) {
      EXPECT_TRUE(hx::net::is_refused(e)) << e.what();
    } else {
      EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory) << e.what();
    }
  }
  if (GetParam() == Transport::unix_socket) {
    EXPECT_FALSE(std::filesystem::exists(server().socket_path()));
  }
  server().clear_fault(Fault::refuse);
  ASSERT_TRUE(server().wait_listening(5.0));
  Client c(server());
  EXPECT_EQ(c.transact(Request().op(kStatus).message()), reply_of({u32_answer(0)}));
}

TEST_P(SimServer, RefuseLetsTheServedClientFinishAndRebindsAfterServerSideClose) {
  Client served(server());
  EXPECT_EQ(served.transact(Request().op(kStatus).message()), reply_of({u32_answer(0)}));
  server().set_fault(Fault::refuse);
  EXPECT_EQ(served.transact(Request().op(kStatus).message()), reply_of({u32_answer(0)}))
      << "closing the listener leaves the connection being served alone";
  // The server closes first, as after an emulator restart; its end of the connection lingers
  // in TIME_WAIT and must not keep the port from binding again.
  server().drop_client();
  EXPECT_TRUE(served.closed_by_server(2s));
  server().clear_fault(Fault::refuse);
  ASSERT_TRUE(server().wait_listening(3.0));
  Client next(server());
  EXPECT_EQ(next.transact(Request().op(kStatus).message()), reply_of({u32_answer(0)}));
}

TEST_P(SimServer, BusyHoldsNewClientsUnanswered) {
  server().set_fault(Fault::busy, 1);
  Client held(server());
  held.send(Request().op(kStatus).message());
  EXPECT_TRUE(held.silent_for(300ms));
  EXPECT_FALSE(server().client_connected());
  // The count of one is used: the next client is served while the first still waits.
  {
    Client served(server());
    EXPECT_EQ(served.transact(Request().op(kStatus).message()), reply_of({u32_answer(0)}));
  }
  server().clear_fault(Fault::busy);
  EXPECT_EQ(held.reply(), reply_of({u32_answer(0)})) << "released clients are served in turn";
}

TEST_P(SimServer, OneClientAtATime) {
  Client first(server());
  EXPECT_EQ(first.transact(Request().op(kStatus).message()), reply_of({u32_answer(0)}));
  Client second(server());
  second.send(Request().op(kStatus).message());
  EXPECT_TRUE(second.silent_for(300ms)) << "a second client waits while the first is served";
  EXPECT_EQ(first.transact(Request().op(kStatus).message()), reply_of({u32_answer(0)}));
  { Client gone = std::move(first); }
  EXPECT_EQ(second.reply(), reply_of({u32_answer(0)}));
}

TEST_P(SimServer, DropClientClosesTheServedConnection) {
  Client c(server());
  EXPECT_EQ(c.transact(Request().op(kStatus).message()), reply_of({u32_answer(0)}));
  ASSERT_TRUE(server().wait_client(2.0));
  server().drop_client();
  EXPECT_TRUE(c.closed_by_server(2s));
  Client next(server());
  EXPECT_EQ(next.transact(Request().op(kStatus).message()), reply_of({u32_answer(0)}));
}

TEST_P(SimServer, StopWakesAWaitingServer) {
  server().set_fault(Fault::stall);
  Client c(server());
  c.send(Request().op(kStatus).message());
  ASSERT_TRUE(server().wait_client(2.0));
  const std::string path = server().socket_path();
  server().stop();
  EXPECT_TRUE(c.closed_by_server(2s));
  if (!path.empty()) {
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST(SimServerBoth, UnixAndTcpShareOneConsole) {
  if (!hx::net::unix_sockets_supported()) GTEST_SKIP() << "no Unix-domain sockets";
  Options options = Options::unix_socket(unique_socket_path());
  options.tcp_port = 0;
  Server server(options, std::make_shared<hx::sim::Console>(hx::sim::release_info("file2")));
  ASSERT_NE(server.port(), 0);
  {
    auto s = hx::net::connect_tcp("127.0.0.1", server.port(), 2s);
    s.set_timeout(5s);
    const Bytes w = Request().write(kWrite32, 0x00100000, {9, 8, 7, 6}).message();
    s.send_all(w);
    Bytes r(5);
    ASSERT_TRUE(s.recv_exact(r));
    EXPECT_EQ(r, kOk);
  }
  auto s = hx::net::connect_unix(server.socket_path(), 2s);
  s.set_timeout(5s);
  s.send_all(Request().read(kRead32, 0x00100000).message());
  Bytes r(9);
  ASSERT_TRUE(s.recv_exact(r));
  EXPECT_EQ(r, reply_of({{9, 8, 7, 6}}));
}

TEST(SimServerOptions, NeedsATransport) {
  EXPECT_THROW({ Server s{Options{}}; }, std::invalid_argument);
}

TEST(SimServerOptions, HeldPortFailsToStart) {
  Server first(Options::tcp(0));
  EXPECT_THROW({ Server s{Options::tcp(first.port())}; }, std::system_error);
}

}  // namespace

namespace {

TEST(SimControl, CommandsAndAnswers) {
  Server server(Options::tcp(0),
                std::make_shared<hx::sim::Console>(hx::sim::release_info("file1")));
  hx::sim::Control control(server);
  struct Step {
    const char* line;
    std::string answer;
  };
  const Step steps[] = {
      {"write 0x100000 0a0b0c0d", "ok"},
      {"read 0x100000 4", "ok 0a0b0c0d"},
      {"read32 1048576", "ok 0x0d0c0b0a"},
      {"write32 0x100004 0xdeadbeef", "ok"},
      {"read 0x100004 4", "ok efbeadde"},
      {"writef 0x100008 -2.5", "ok"},
      {"read 0x100008 4", "ok 000020c0"},
      {"readf 0x100008", "ok -2.5"},
      {"save before", "ok"},
      {"write32 0x100000 0", "ok"},
      {"load before", "ok"},
      {"read32 0x100000", "ok 0x0d0c0b0a"},
      {"load never", "error no saved state 'never'"},
      {"read 0x1ffffff 2", "error EE RAM range out of bounds: addr 33554431 size 2"},
      {"write 0x100000 abc", "error odd hex length 'abc'"},
      {"write 0x100000 zz", "error bad hex 'zz'"},
      {"read32 0x1g", "error bad number '0x1g'"},
      {"read 0x100000", "error usage: read ADDR SIZE"},
      {"title The Title  With Blanks\r", "ok"},
      {"status 1", "ok"},
      {"fault nope", "error unknown fault 'nope'"},
      {"fault error_result 2", "ok"},
      {"where", "ok tcp:" + std::to_string(server.port())},
      {"frobnicate", "error unknown command 'frobnicate'"},
      {"", "error empty command"},
  };
  for (const auto& s : steps) EXPECT_EQ(control.run(s.line), s.answer) << s.line;
  EXPECT_EQ(server.console().info().title, "The Title  With Blanks");
  EXPECT_EQ(server.console().info().status, hx::sim::kStatusPaused);
  EXPECT_TRUE(server.fault_active(Fault::error_result));
  EXPECT_EQ(control.run("clear error_result"), "ok");
  EXPECT_FALSE(server.fault_active(Fault::error_result));
  EXPECT_EQ(control.run("fault slow 0 0.25"), "ok");
  EXPECT_TRUE(server.fault_active(Fault::slow)) << "count 0 means until cleared";
  EXPECT_EQ(control.run("clear"), "ok");
  EXPECT_FALSE(server.fault_active(Fault::slow));

  EXPECT_EQ(control.run("serial"), "ok");
  EXPECT_EQ(server.console().info().serial, "") << "serial without text: no game";
  EXPECT_EQ(control.run("release file2"), "ok");
  EXPECT_EQ(server.console().info().serial, "SLPM-65692");
  EXPECT_EQ(control.run("release file9"),
            "error unknown release 'file9' (expected one of file1, file2, none)");
  EXPECT_FALSE(control.quit_requested());
  EXPECT_EQ(control.run("quit"), "ok bye");
  EXPECT_TRUE(control.quit_requested());
}

TEST(SimControl, CountersAndLogReportPineTraffic) {
  Server server(Options::tcp(0),
                std::make_shared<hx::sim::Console>(hx::sim::release_info("file1")));
  hx::sim::Control control(server);
  Client c(server);
  c.transact(
      Request().write(kWrite16, 0x00100000, {0x34, 0x12}).read(kRead8, 0x00100000).message());
  EXPECT_EQ(control.run("log"), "ok 1/1/0x00100000/3412");
  EXPECT_EQ(control.run("counters"),
            "ok connections=1 messages=1 commands=2 errors=0 read_bytes=1 written_bytes=2 "
            "op0=1 op5=1");
  EXPECT_EQ(control.run("clearlog"), "ok");
  EXPECT_EQ(control.run("log"), "ok");
}

TEST(SimControl, ControlSocketAnswersLines) {
  Server server(Options::tcp(0), std::make_shared<hx::sim::Console>(hx::sim::release_info("none")));
  hx::sim::Control control(server);
  auto listener = hx::sim::listen_control("tcp:0");
  const std::uint16_t port = listener.port();
  hx::sim::ControlServer control_server(control, std::move(listener));
  auto s = hx::net::connect_tcp("127.0.0.1", port, 2s);
  s.set_timeout(5s);
  const std::string lines = "write32 0x100 7\nread32 0x100\nquit\n";
  s.send_all({reinterpret_cast<const std::uint8_t*>(lines.data()), lines.size()});
  std::string got;
  while (std::count(got.begin(), got.end(), '\n') < 3) {
    std::uint8_t buf[256];
    const std::size_t n = s.recv_some(buf);
    ASSERT_GT(n, 0u);
    got.append(reinterpret_cast<const char*>(buf), n);
  }
  EXPECT_EQ(got, "ok\nok 0x00000007\nok bye\n");
  EXPECT_TRUE(control.quit_requested());
  EXPECT_EQ(server.console().read_u32(0x100), 7u);
}

}  // namespace
