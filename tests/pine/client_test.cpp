/*
 * Checks which bytes a PINE client puts on the wire and how it treats the replies. The codec is
 * called first on plain byte arrays; after that one client talks over a real socket to a peer that
 * logs requests and plays scripted replies. Expected requests are built here, independently of the
 * codec, and compared byte for byte. In the socket tests a reply or fault is scripted after
 * connecting and before the call that should meet it, and a later read shows whether the client is
 * still in step.
 */
#include "pine/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pine_errors.h"
#include "pine_peer.h"
#include "pine_scratch.h"
#include "socket_path_cases.h"

// The largest single allocation of a call: a reply length field must never turn into an
// allocation of that size.
#include "alloc_count.h"

using namespace std::chrono_literals;

namespace {

using namespace hx::pine;
using namespace hx::test;
using Fault = PinePeer::Fault;

// Some expected messages spell this address out as the bytes 00 00 34 00, which is 0x00340000 low
// byte first, so they must change with it.
constexpr std::uint32_t A = PINE_TEST_ADDR;

// Appends low byte first whatever the byte order of the host: 0x01fffffc becomes FC FF FF 01.
void append_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The caller must make sure that four bytes exist from this position. The top byte is widened to
// unsigned before its shift, because 0x80 or more shifted by 24 does not fit a signed int.
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// A request message from (opcode, address, data) commands, for comparing wire bytes.
struct Cmd {
  std::uint8_t op;
  std::uint32_t addr;
  // Empty for reads, which carry only an opcode and an address.
  Bytes data = {};
};
// Starts with four placeholder bytes and fills in the length once the size is known. The length
// counts its own field: a one-byte read is 4 + 1 + 4 = 9 bytes.
Bytes message(const std::vector<Cmd>& cmds) {
  Bytes m(4);
  for (const auto& c : cmds) {
    m.push_back(c.op);
    append_u32(m, c.addr);
    m.insert(m.end(), c.data.begin(), c.data.end());
  }
  std::uint32_t n = static_cast<std::uint32_t>(m.size());
  for (int i = 0; i < 4; ++i) m[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return m;
}

// The count is passed apart from the bytes, so a test can announce more or fewer than the answer
// holds.
Bytes text_answer(std::uint32_t count, const std::string& bytes) {
  Bytes b;
  append_u32(b, count);
  b.insert(b.end(), bytes.begin(), bytes.end());
  return b;
}

// A whole reply: length, result 0, answer.
Bytes reply(const Bytes& answer) {
  Bytes r;
  // The 5 is the length field itself plus the result byte, so an answer of 24 bytes makes a reply
  // of 29.
  append_u32(r, static_cast<std::uint32_t>(answer.size() + 5));
  r.push_back(0);
  r.insert(r.end(), answer.begin(), answer.end());
  return r;
}

// Uses the steady clock, so a change of the system time cannot distort a measured time-out.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// --- wire codec on byte arrays ----------------------------------------------------------------

TEST(PineWire, ReadPlansTakeTheWidestFittingCommand) {
  struct Case {
    std::size_t size;
    std::vector<Cmd> cmds;
  };
  // Opcodes 3, 2, 1 and 0 read 8, 4, 2 and 1 bytes. A size of 15 therefore becomes 8 + 4 + 2 + 1,
  // with each address moved on by the widths before it.
  const std::vector<Case> cases = {
      {1, {{0, A}}},
      {7, {{2, A}, {1, A + 4}, {0, A + 6}}},
      {15, {{3, A}, {2, A + 8}, {1, A + 12}, {0, A + 14}}},
      {24, {{3, A}, {3, A + 8}, {3, A + 16}}},
  };
  // One buffer serves all cases, which also shows that build_read replaces old contents instead of
  // appending to them.
  Bytes msg;
  for (const auto& c : cases) {
    EXPECT_EQ(wire::build_read(msg, A, c.size), c.size) << c.size;
    EXPECT_EQ(msg, message(c.cmds)) << "size " << c.size;
  }
  // The worked example: 24 bytes are one 19-byte request.
  wire::build_read(msg, A, 24);
  EXPECT_EQ(msg.size(), 19u);
}

TEST(PineWire, ReadSplitsAtTheBatchCap) {
  Bytes msg;
  // The return value is the number of bytes this message covers, and the caller goes on from
  // there. The cap is 32768 commands of 8 bytes, 262144 in all, so one byte remains for a second
  // message.
  ASSERT_EQ(wire::build_read(msg, A, 262145), 262144u);
  // Must be an ASSERT: the loop below indexes up to the last byte of the message.
  ASSERT_EQ(msg.size(), 4u + 5u * 32768u);
  EXPECT_EQ(u32_at(msg, 0), msg.size());
  for (std::size_t k = 0; k < 32768; ++k) {
    ASSERT_EQ(msg[4 + 5 * k], MSG_READ64) << k;
    ASSERT_EQ(u32_at(msg, 5 + 5 * k), A + 8 * k) << k;
  }
  EXPECT_EQ(wire::build_read(msg, A + 262144, 1), 1u);
  EXPECT_EQ(msg, message({{0, A + 262144}}));
}

TEST(PineWire, WritePlansCarryTheirSlices) {
  Bytes msg;
  EXPECT_EQ(wire::build_write(msg, A, Bytes{0xFF, 0xFF, 0xFF, 0xFF}), 4u);
  // Length 13 is 4 for the length field, 1 for the opcode, 4 for the address and 4 for the data.
  // Opcode 6 is the four-byte write.
  EXPECT_EQ(msg, (Bytes{13, 0, 0, 0, 6, 0x00, 0x00, 0x34, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));

  Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // The 11 bytes split into 8 + 2 + 1; the four-byte width is passed over because only three are
  // left after the first command. Each command carries its own slice of the data right behind its
  // address.
  EXPECT_EQ(wire::build_write(msg, A, data), 11u);
  EXPECT_EQ(msg,
            message({{7, A, {1, 2, 3, 4, 5, 6, 7, 8}}, {5, A + 8, {9, 10}}, {4, A + 10, {11}}}));

  struct Case {
    std::size_t size, first;
  };
  // A write message holds at most 16384 commands of 8 bytes, 131072 in all, and each takes 13
  // bytes on the wire. One byte more leaves the first message unchanged and is left for the next.
  for (Case c : {Case{131072, 131072}, Case{131073, 131072}}) {
    Bytes big(c.size, 0x5A);
    EXPECT_EQ(wire::build_write(msg, A, big), c.first) << c.size;
    EXPECT_EQ(msg.size(), 4u + 13u * 16384u) << c.size;
    EXPECT_EQ(u32_at(msg, 0), msg.size());
  }
}

TEST(PineWire, ScatteredWordReads) {
  Bytes msg;
  // Deliberately out of order: the plan must keep the order of the caller, since the replies are
  // matched to the addresses by position.
  std::vector<std::uint32_t> addrs = {A + 8, A, 0x01fffffc};
  EXPECT_EQ(wire::build_read_words(msg, addrs), 3u);
  EXPECT_EQ(msg, message({{2, A + 8}, {2, A}, {2, 0x01fffffc}}));

  // One address over the cap of 65536 words. All are equal, so this also shows that duplicates are
  // not merged: each entry gets its own command.
  std::vector<std::uint32_t> many(65537, A);
  EXPECT_EQ(wire::build_read_words(msg, many), 65536u);
  EXPECT_EQ(msg.size(), 4u + 5u * 65536u);
}

TEST(PineWire, InformationalRequestsGoAlone) {
  Bytes msg;
  wire::build_info(msg, MSG_ID);
  // An informational request is only the length field and an opcode, with no address, hence 5
  // bytes.
  EXPECT_EQ(msg, (Bytes{5, 0, 0, 0, 12}));
  // The status is a plain 32-bit value. A text answer is a 4-byte count followed by up to 65536
  // bytes of text, and this bound is what the reply length is checked against.
  EXPECT_EQ(wire::max_info_answer(MSG_STATUS), 4u);
  EXPECT_EQ(wire::max_info_answer(MSG_VERSION), 4u + 65536u);
}

// A reply needs at least 5 bytes, the length field and the result, and may have at most 5 more
// than the largest answer. For 24 answer bytes, 29 is the last length accepted and 30 the first
// refused.
TEST(PineWire, ReplyLengthField) {
  struct Case {
    std::uint32_t length;
    std::size_t max_answer;
    std::string error;  // empty = accepted
  };
  const std::vector<Case> cases = {
      {0, 0, "short PINE reply (0 bytes)"},
      {4, 24, "short PINE reply (4 bytes)"},
      {5, 0, ""},
      {5, 24, ""},  // an error result carries no answer
      {29, 24, ""},
      {30, 24, "oversized PINE reply (30 bytes)"},
      {6, 0, "oversized PINE reply (6 bytes)"},
      {0xFFFFFFFF, 4 + 65536, "oversized PINE reply (4294967295 bytes)"},
  };
  for (const auto& c : cases) {
    Bytes header;
    append_u32(header, c.length);
    // The span has a fixed extent of 4, so the header must hold exactly the length field; it
    // points into the vector, which outlives the calls below.
    std::span<const std::uint8_t, 4> h(header.data(), 4);
    if (c.error.empty()) {
      EXPECT_EQ(wire::check_reply_length(h, c.max_answer), c.length);
    } else {
      EXPECT_EQ(pine_error_of([&] { wire::check_reply_length(h, c.max_answer); }), c.error);
    }
  }
}

TEST(PineWire, TextAnswers) {
  struct Case {
    Bytes answer;
    std::string text;
  };
  // Strings with zeros inside are built with an explicit length, as a plain literal would end at
  // the first zero. The A, FF, B literal is split because the B would otherwise be read as part of
  // the hex escape. Invalid UTF-8 becomes EF BF BD: an encoded surrogate gives one replacement for
  // each of its three bytes, while a sequence cut off at the end gives a single one.
  const std::vector<Case> cases = {
      {text_answer(13, std::string("SLPM-65692\0\0\0", 13)), "SLPM-65692"},
      {text_answer(0, ""), ""},
      {text_answer(5, std::string("AB\0CD", 5)), "AB"},
      {text_answer(3, "xyz-trailing"), "xyz"},  // bytes past the count are not text
      {text_answer(6, "\xE6\x97\xA5\xE6\x9C\xAC"), "\xE6\x97\xA5\xE6\x9C\xAC"},
      {text_answer(3,
                   "A\xFF"
                   "B"),
       "A\xEF\xBF\xBD"
       "B"},
      {text_answer(3, "\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {text_answer(3, "Z\xE3\x81"), "Z\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire::parse_text(c.answer), c.text);
  }
  // Two different failures: a count larger than the bytes that follow it, and an answer too short
  // to hold the count at all.
  EXPECT_EQ(pine_error_of([] { wire::parse_text(text_answer(11, "SLPM")); }),
            "PINE text answer announces 11 bytes but carries 4");
  EXPECT_EQ(pine_error_of([] {
              wire::parse_text(Bytes{1, 0, 0});
            }),
            "PINE text answer too short (3 bytes)");
}

TEST(PineWire, ErrorCodeText) {
  EXPECT_EQ(wire::error_code_message(0xFF), "PINE returned error code 0xFF");
  // Codes below 0x10 keep their leading zero, so the text has two hex digits.
  EXPECT_EQ(wire::error_code_message(0x0A), "PINE returned error code 0x0A");
  EXPECT_EQ(wire::error_code_message(0x01), "PINE returned error code 0x01");
}

TEST(PineWire, DefaultSocketPath) {
  if (!hx::net::unix_sockets_supported()) GTEST_SKIP() << "PINE goes over TCP here";
  for_each_socket_path_case(
      [](int slot, const std::string& want) { EXPECT_EQ(default_socket_path(slot), want); });
}

// --- one client over a real socket, both transports -------------------------------------------

std::unique_ptr<PinePeer> make_peer(Transport t) {
  return t == Transport::Unix ? PinePeer::unix_socket() : PinePeer::tcp();
}

// Over TCP the slot is the port number, so the port of the peer goes in there. Over a Unix-domain
// socket the path is set directly, which keeps the tests away from the default path.
void point_at(Pine& pine, const PinePeer& peer, Transport t) {
  pine.set_transport(t);
  if (t == Transport::Tcp) {
    pine.set_slot(peer.port());
  } else {
    pine.set_socket_path(peer.path());
  }
}

// Leaves the client configured but not connected. Each test calls connect() itself, because
// several of them check what happens without a connection or change the time-out first. The client
// is declared after the peer and so is destroyed before it.
class PineClient : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    if (GetParam() == Transport::Unix && !hx::net::unix_sockets_supported()) {
      GTEST_SKIP() << "no Unix-domain sockets here";
    }
    peer = make_peer(GetParam());
    point_at(pine, *peer, GetParam());
    pine.set_timeout(2s);
  }

  // The client holds the connection again and reads correct data.
  void expect_usable() { EXPECT_EQ(pine.read_bytes(A, 24), peer->memory(A, 24)); }
  // Reads a block that must end in a time-out; the seconds it took.
  double seconds_to_time_out() {
    const auto t0 = std::chrono::steady_clock::now();
    try {
      pine.read_bytes(A, 24);
      // FAIL() cannot be used here: it returns without a value, and this method returns a double.
      ADD_FAILURE() << "expected a time-out";
    } catch (const std::system_error& e) {
      EXPECT_TRUE(hx::net::is_timeout(e)) << e.what();
    }
    return seconds_since(t0);
  }

  std::unique_ptr<PinePeer> peer;
  Pine pine;
};

TEST_P(PineClient, ReadWireBytes) {
  pine.connect();
  EXPECT_EQ(pine.read_bytes(A, 7), peer->memory(A, 7));
  EXPECT_EQ(pine.read_bytes(A + 1, 24), peer->memory(A + 1, 24));
  auto requests = peer->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], message({{2, A}, {1, A + 4}, {0, A + 6}}));
  EXPECT_EQ(requests[1], message({{3, A + 1}, {3, A + 9}, {3, A + 17}}));
  EXPECT_EQ(requests[1].size(), 19u);
  // Reply sizes are 5 bytes more than the data: 7 gives 12 and 24 gives 29. Several commands in
  // one request share a single length field and result.
  EXPECT_EQ(peer->reply_sizes(), (std::vector<std::size_t>{12, 29}));
}

TEST_P(PineClient, LargeReadsAndWritesSplitIntoMessages) {
  pine.connect();
  EXPECT_EQ(pine.read_bytes(A, 262145), peer->memory(A, 262145));
  auto requests = peer->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].size(), 4u + 5u * 32768u);
  EXPECT_EQ(requests[1], message({{0, A + 262144}}));

  struct Case {
    std::size_t size, messages;
  };
  // With 131072 bytes per message, 300001 takes two full messages and a third with the remaining
  // 37857 bytes.
  for (Case c : {Case{131072, 1}, Case{131073, 2}, Case{300001, 3}}) {
    peer->clear_log();
    Bytes data(c.size);
    // Adding the size shifts the pattern from case to case, so bytes left by the case before
    // cannot pass for the new data.
    for (std::size_t i = 0; i < c.size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + c.size);
    pine.write_bytes(A, data);
    EXPECT_EQ(peer->requests().size(), c.messages) << c.size;
    EXPECT_EQ(peer->memory(A, c.size), data) << c.size;
  }
}

TEST_P(PineClient, TypedValues) {
  pine.connect();
  pine.write_u32(A, static_cast<std::uint64_t>(-1));
  EXPECT_EQ(peer->requests().back(),
            (Bytes{13, 0, 0, 0, 6, 0x00, 0x00, 0x34, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(pine.read_u32(A), 0xFFFFFFFFu);
  // The same four FF bytes as before, now read as a signed value.
  EXPECT_EQ(pine.read_s32(A), -1);

  pine.write_u32(A, 0x123456789ull);  // only the low 32 bits land
  // The leading 1 lies above bit 31 and is dropped; 0x23456789 remains and is stored as 89 67 45
  // 23, which puts 0x67 at A + 1.
  EXPECT_EQ(peer->memory(A, 4), (Bytes{0x89, 0x67, 0x45, 0x23}));
  EXPECT_EQ(pine.read_u8(A + 1), 0x67);

  pine.write_float(A + 4, 1.5f);
  EXPECT_EQ(peer->memory(A + 4, 4), (Bytes{0x00, 0x00, 0xC0, 0x3F}));
  EXPECT_EQ(pine.read_float(A + 4), 1.5f);
  // Placed in the memory of the peer without going through the client, so the float read is
  // checked on its own: the bytes are 0xBF800000, which is -1.0.
  peer->poke(A + 8, {0x00, 0x00, 0x80, 0xBF});
  EXPECT_EQ(pine.read_float(A + 8), -1.0f);
}

TEST_P(PineClient, ScatteredWordsComeBackInOrder) {
  pine.connect();
  std::vector<std::uint32_t> addrs = {A + 12, A, A + 0x1000};
  auto words = pine.read_words_many(addrs);
  ASSERT_EQ(words.size(), 3u);
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    Bytes got(words[i].begin(), words[i].end());
    EXPECT_EQ(got, peer->memory(addrs[i], 4)) << i;
  }
  EXPECT_EQ(peer->requests().back(), message({{2, A + 12}, {2, A}, {2, A + 0x1000}}));

  peer->clear_log();
  std::vector<std::uint32_t> many(65537);
  // Addresses lie 4 bytes apart, so the last is A + 262144. It is the only word in the second
  // message, and comparing it shows that results are joined across the split.
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = A + static_cast<std::uint32_t>(4 * i);
  auto all = pine.read_words_many(many);
  ASSERT_EQ(all.size(), many.size());
  EXPECT_EQ(peer->requests().size(), 2u);
  Bytes last(all.back().begin(), all.back().end());
  EXPECT_EQ(last, peer->memory(many.back(), 4));
  Bytes first(all.front().begin(), all.front().end());
  EXPECT_EQ(first, peer->memory(A, 4));
}

TEST_P(PineClient, InformationalRequests) {
  peer->set_status(1);
  // The tests below expect one opcode per call, in call order: 8 version, 11 title, 12 game id, 14
  // game version and 15 status.
  peer->set_text(MSG_ID, "SLPM-65692");
  pine.connect();
  EXPECT_EQ(pine.version(), "PCSX2 v2.2.0");
  EXPECT_EQ(pine.title(), "BIOHAZARD OUTBREAK");
  EXPECT_EQ(pine.game_id(), "SLPM-65692");
  EXPECT_EQ(pine.game_version(), "1.00");
  EXPECT_EQ(pine.status(), 1u);
  auto requests = peer->requests();
  ASSERT_EQ(requests.size(), 5u);
  const std::uint8_t ops[] = {8, 11, 12, 14, 15};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(requests[i], (Bytes{5, 0, 0, 0, ops[i]}));
}

TEST_P(PineClient, TextAnswerIsCutAtTheFirstZero) {
  pine.connect();
  // The count of 13 takes in three padding zeros behind the ten characters. The whole reply is
  // still consumed, so the client stays connected.
  peer->script({PinePeer::raw(reply(text_answer(13, std::string("SLPM-65692\0\0\0", 13))))});
  EXPECT_EQ(pine.game_id(), "SLPM-65692");
  EXPECT_TRUE(pine.connected());
}

// Nothing has to be sent for an empty range, so these calls must return before they look at the
// connection, even though connect() was never called.
TEST_P(PineClient, EmptyOperationsNeedNoConnection) {
  EXPECT_TRUE(pine.read_bytes(A, 0).empty());
  EXPECT_NO_THROW(pine.write_bytes(A, {}));
  EXPECT_TRUE(pine.read_words_many({}).empty());
  EXPECT_FALSE(pine.connected());
  EXPECT_EQ(peer->connections(), 0);
}

// The client never connects by itself: reads, writes and informational requests alike report the
// same error.
TEST_P(PineClient, WithoutConnectionEveryCallFailsFast) {
  const std::string msg = "not connected -- call hook() first";
  EXPECT_EQ(pine_error_of([&] { pine.read_bytes(A, 4); }), msg);
  EXPECT_EQ(pine_error_of([&] { pine.write_u32(A, 1); }), msg);
  EXPECT_EQ(pine_error_of([&] { pine.version(); }), msg);
  EXPECT_EQ(pine_error_of([&] { pine.status(); }), msg);
  EXPECT_EQ(pine_error_of([&] { pine.read_words_many(std::vector<std::uint32_t>{A}); }), msg);
}

// Faults that leave the stream unusable: the call fails, the client is disconnected, every
// following call fails fast until a new connect, and no reply length turns into a big
// allocation.
TEST_P(PineClient, BrokenRepliesCloseTheConnection) {
  struct Case {
    const char* name;
    PinePeer::Action action;
    std::string error;
  };
  // The normal reply to a 24-byte read is 29 bytes, so 30 is the smallest length that must be
  // refused. The last case is well framed but has 4 answer bytes in place of 24; it closes the
  // connection too, because it does not fit the request.
  const std::vector<Case> cases = {
      {"short length", PinePeer::fault(Fault::ShortLength), "short PINE reply (4 bytes)"},
      {"close mid-reply", PinePeer::fault(Fault::CloseMidReply),
       "PCSX2 closed the PINE connection"},
      {"close at once", PinePeer::fault(Fault::CloseAtOnce), "PCSX2 closed the PINE connection"},
      {"oversized length", PinePeer::oversized(0x7FFFFFF0),
       "oversized PINE reply (2147483632 bytes)"},
      {"length one past the request", PinePeer::oversized(30), "oversized PINE reply (30 bytes)"},
      {"answer shorter than planned", PinePeer::raw(reply(Bytes{1, 2, 3, 4})),
       "PINE reply carries 4 answer bytes, expected 24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pine.connect();
    peer->script({c.action});
    // Reset right before the read and copied right after it, so that allocations made by the
    // checks themselves do not count.
    alloc_count::largest = 0;
    std::string error = pine_error_of([&] { pine.read_bytes(A, 24); });
    const std::size_t largest = alloc_count::largest;
    EXPECT_EQ(error, c.error);
    // Well below the length of about 2 GB that one case announces, so sizing a buffer from that
    // field would be caught.
    EXPECT_LT(largest, 64u * 1024u);
    EXPECT_FALSE(pine.connected());
    EXPECT_EQ(pine_error_of([&] { pine.read_bytes(A, 24); }), "not connected -- call hook() first");
    pine.connect();
    expect_usable();
    // Gives the next case a connection of its own.
    pine.close();
  }
}

TEST_P(PineClient, TextCountOverrunningTheReplyIsAFault) {
  pine.connect();
  // The length field of the reply is correct and only the count inside the answer is wrong. The
  // client still disconnects, unlike after an error result.
  peer->script({PinePeer::raw(reply(text_answer(100, "abc")))});
  EXPECT_EQ(pine_error_of([&] { pine.version(); }),
            "PINE text answer announces 100 bytes but carries 3");
  EXPECT_FALSE(pine.connected());
}

TEST_P(PineClient, ErrorResultKeepsTheConnection) {
  pine.connect();
  // Scripted actions are used up one per request, so the read meets the first error and game_id()
  // the second.
  peer->script({PinePeer::error(0xFF), PinePeer::error(0x0A)});
  EXPECT_EQ(pine_error_of([&] { pine.read_bytes(A, 24); }), "PINE returned error code 0xFF");
  EXPECT_TRUE(pine.connected());
  EXPECT_EQ(pine_error_of([&] { pine.game_id(); }), "PINE returned error code 0x0A");
  EXPECT_TRUE(pine.connected());
  expect_usable();
  // One connection in total proves that the client stayed on the old one and did not quietly
  // reconnect.
  EXPECT_EQ(peer->connections(), 1);
}

TEST_P(PineClient, StalledPeerTimesOut) {
  pine.set_timeout(300ms);
  pine.connect();
  peer->script({PinePeer::fault(Fault::Stall)});
  // The bound lies a little under the 300 ms time-out to leave room for timer rounding, yet is
  // high enough to show that the client really waited.
  EXPECT_GE(seconds_to_time_out(), 0.25);
  EXPECT_FALSE(pine.connected());
}

TEST_P(PineClient, TrickledReplyCannotOutlastTheTimeout) {
  // 29 bytes at 0.1 s each would take 2.9 s; the whole transaction gets 0.4 s.
  pine.set_timeout(400ms);
  pine.connect();
  // Sends the reply byte by byte; a 24-byte read has 5 + 24 = 29 of them.
  peer->script({PinePeer::trickle(0.1)});
  // Had each receive had its own time-out, every byte would have come in time and the read
  // would have succeeded: the time-out itself shows the whole transaction was bounded.
  EXPECT_GE(seconds_to_time_out(), 0.35);
  EXPECT_FALSE(pine.connected());
  // The time-out was shortened for that transaction only.
  pine.connect();
  expect_usable();
}

TEST_P(PineClient, MultiMessageOperationsAreOneUnit) {
  // A writer fills the range with one value at a time in 3 messages; a reader takes it in 2.
  // With the lock held across each whole operation the reader never sees two values.
  constexpr std::size_t kSize = 300000;
  pine.connect();
  // Gives the range a single value before the writer starts, so even the earliest read has to be
  // uniform.
  pine.write_bytes(A, Bytes(kSize, 0));
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0}, write_errors{0};
  std::thread writer([&] {
    // The value wraps from 255 to 0, but two writes in a row still differ, so a mixed read stays
    // visible.
    for (std::uint8_t v = 1; !stop; ++v) {
      try {
        // An exception that left the thread function would end the whole process, so failures are
        // counted here and checked after the join.
        pine.write_bytes(A, Bytes(kSize, v));
      } catch (const std::exception&) {
        ++write_errors;
      }
      ++writes;
    }
  });
  int torn = 0, reads = 0, read_errors = 0;
  auto t0 = std::chrono::steady_clock::now();
  // Runs for at least a second and until both sides have done five operations, so a slow machine
  // still gets some overlap.
  while (seconds_since(t0) < 1.0 || reads < 5 || writes < 5) {
    ++reads;
    try {
      auto got = pine.read_bytes(A, kSize);
      if (std::any_of(got.begin(), got.end(), [&](std::uint8_t b) { return b != got[0]; })) {
        ++torn;
      }
    } catch (const std::exception&) {
      ++read_errors;
    }
    // Nothing here reconnects, so once a failure has closed the connection each further call would
    // fail as well.
    if (read_errors + write_errors > 0 && !pine.connected()) break;
  }
  // Must come before the join, since the writer loops until it sees the flag. The counters are
  // read after the join, when they can no longer change.
  stop = true;
  writer.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads, " << writes << " writes";
  EXPECT_EQ(read_errors, 0);
  EXPECT_EQ(write_errors, 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, PineClient, ::testing::Values(Transport::Unix, Transport::Tcp),
                         [](const auto& info) {
                           return info.param == Transport::Unix ? "Unix" : "Tcp";
                         });

}  // namespace
