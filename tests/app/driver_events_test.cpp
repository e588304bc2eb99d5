// The driver's event stream: the view and the console lines reach every watching page, a page
// that comes back gets the lines it missed, foreign pages are refused like on every route, and
// neither a page that leaves nor a stopping server leaves a stream thread behind.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "backend_fixture.h"
#include "driver/telemetry.h"
#include "eventually.h"
#include "server_events.h"

using namespace std::chrono_literals;

namespace {

using hx::test::BackendFixture;
using hx::test::HttpReply;

// One open stream read as it arrives.
class EventReader {
 public:
  EventReader(int port, const std::string& host, const std::string& extra_headers = "",
              const std::string& query = "")
      : sock_(hx::net::connect_tcp("127.0.0.1", static_cast<std::uint16_t>(port), 5s)) {
    sock_.set_timeout(10s);
    const std::string req = "GET /api/driver/events" + query + " HTTP/1.1\r\nHost: " + host +
                            "\r\nAccept: text/event-stream\r\n" + extra_headers + "\r\n";
    sock_.send_all({reinterpret_cast<const std::uint8_t*>(req.data()), req.size()});
  }

  // Reads until `text` has arrived (true) or the server closed the stream (false).
  bool wait_for(const std::string& text) {
    while (seen_.find(text) == std::string::npos) {
      std::uint8_t buf[4096];
      std::size_t n = 0;
      try {
        n = sock_.recv_some(buf);
      } catch (const std::system_error&) {
        return false;
      }
      if (n == 0) return false;
      seen_.append(reinterpret_cast<const char*>(buf), n);
    }
    return true;
  }
  const std::string& seen() const { return seen_; }
  void close() { sock_ = hx::net::Socket(); }

 private:
  hx::net::Socket sock_;
  std::string seen_;
};

// Waits for the count of open streams to reach `want`; a stream notices a page that left at
// its next write, within a keep-alive period or two.
bool streams_become(const hx::app::ModServer& server, int want) {
  return hx::test::eventually([&] { return server.open_event_streams() == want; }, 10.0);
}

class DriverEventsTest : public BackendFixture {};

TEST_F(DriverEventsTest, EveryWatcherGetsTheNewLinesWithTheirKindAndTheView) {
  auto& tel = telemetry();
  EventReader a(port(), host()), b(port(), host());
  ASSERT_TRUE(a.wait_for("event: hello"));
  ASSERT_TRUE(b.wait_for("event: hello"));
  const auto seq =
      tel.log.append("[!] camera not fully frozen - PCSX2 kept a cached translation of");
  hx::driver::FrameView v;
  v.live = 1;
  v.player = {123.5f, 4.0f, -77.25f};
  v.wall_count = 1;
  v.walls[0] = {1, 2, 3, 4, 1, 0};
  v.game_hz = 50.0f;
  v.frame_locked = 1;
  tel.view.publish(v);
  const std::string line = "id: " + std::to_string(seq) +
                           "\nevent: log\ndata: {\"seq\":" + std::to_string(seq) +
                           ",\"kind\":\"!\",\"text\":\"[!] camera not fully frozen";
  for (auto* r : {&a, &b}) {
    EXPECT_TRUE(r->wait_for(line)) << r->seen();
    EXPECT_TRUE(r->wait_for("\"player\":[123.5,4.0,-77.25]")) << r->seen();
    EXPECT_TRUE(r->wait_for("\"walls\":[[1.0,2.0,3.0,4.0,true,false]]")) << r->seen();
    EXPECT_TRUE(r->wait_for("\"game_hz\":50.0")) << r->seen();
    EXPECT_TRUE(r->wait_for("\"frame_locked\":true")) << r->seen();
  }
  EXPECT_NE(a.seen().find("Content-Type: text/event-stream"), std::string::npos);
}

TEST_F(DriverEventsTest, AReturningPageGetsTheLinesAfterItsLastIdOrTheWholeRing) {
  auto& ring = telemetry().log;
  const auto one = ring.append("[*] line one");
  const auto two = ring.append("[+] line two");
  {
    EventReader again(port(), host(), "Last-Event-ID: " + std::to_string(one) + "\r\n");
    ASSERT_TRUE(again.wait_for("[+] line two")) << again.seen();
    EXPECT_EQ(again.seen().find("[*] line one"), std::string::npos);
  }
  EventReader by_query(port(), host(), "", "?last=" + std::to_string(one));
  ASSERT_TRUE(by_query.wait_for("[+] line two")) << by_query.seen();
  EXPECT_EQ(by_query.seen().find("[*] line one"), std::string::npos);
  EventReader fresh(port(), host());
  // First the numbers the ring holds, so a page from before a restart can tell.
  EXPECT_TRUE(fresh.wait_for("event: hello\ndata: {\"first\":" + std::to_string(ring.first_seq()) +
                             ",\"next\":" + std::to_string(two + 1) + "}\n\n"))
      << fresh.seen();
  ASSERT_TRUE(fresh.wait_for("[+] line two"));
  EXPECT_NE(fresh.seen().find("id: " + std::to_string(one) + "\n"), std::string::npos);
  EXPECT_LT(fresh.seen().find("[*] line one"), fresh.seen().find("id: " + std::to_string(two)));
}

// A line whose number is taken but whose slot is not written yet holds the stream up until it
// is written; the stream never steps over it, however many samples run meanwhile.
TEST_F(DriverEventsTest, AStreamWaitsForALineNumberedButNotWrittenYet) {
  auto& tel = telemetry();
  EventReader page(port(), host());
  ASSERT_TRUE(page.wait_for("event: hello"));
  const auto held = tel.log.reserve();
  const auto later = tel.log.append("[+] the line after it");
  // Each view is sent by one sample, in order after the lines it found: once the second view
  // arrived, a whole sample has read the ring with the held number in it.
  hx::driver::FrameView v;
  for (std::uint64_t frame : {910001u, 910002u}) {
    v.frame = frame;
    tel.view.publish(v);
    ASSERT_TRUE(page.wait_for("\"frame\":" + std::to_string(frame))) << page.seen();
  }
  EXPECT_EQ(page.seen().find("[+] the line after it"), std::string::npos) << page.seen();
  tel.log.write(held, "[!] camera not fully frozen");
  ASSERT_TRUE(page.wait_for("[+] the line after it")) << page.seen();
  const auto held_at =
      page.seen().find("id: " + std::to_string(held) +
                       "\nevent: log\ndata: {\"seq\":" + std::to_string(held) + ",\"kind\":\"!\"");
  ASSERT_NE(held_at, std::string::npos) << page.seen();
  EXPECT_LT(held_at, page.seen().find("id: " + std::to_string(later) + "\n"));
}

TEST(DriverEventsReplay, StartsAfterAKnownIdElseAtTheOldestLine) {
  hx::driver::LogRing ring;
  for (int i = 0; i < 5; ++i) ring.append("x");  // lines 1..5
  struct Case {
    const char* header;
    std::uint64_t from;
  };
  for (const auto& c : {Case{"", 1}, Case{"3", 4}, Case{"5", 6}, Case{"6", 1}, Case{"99", 1},
                        Case{"-2", 1}, Case{"3a", 1}, Case{"99999999999999999999", 1}}) {
    EXPECT_EQ(hx::app::replay_start(ring, c.header), c.from) << c.header;
  }
}

TEST_F(DriverEventsTest, ForeignPagesAreRefusedLikeOnEveryRoute) {
  const std::string path = "/api/driver/events";
  struct Case {
    std::string headers;
    int status;
  };
  const Case cases[] = {
      {"Origin: http://evil.example\r\n", 403},
      {"Sec-Fetch-Site: cross-site\r\n", 403},
  };
  for (const auto& c : cases) {
    const HttpReply r = get(path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.headers;
    EXPECT_EQ(r.header("content-type"), "application/json") << c.headers;
  }
  const HttpReply rebound = hx::test::send_raw(
      port(), "GET " + path + " HTTP/1.1\r\nHost: rebind.example:" + std::to_string(port()) +
                  "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(rebound.status, 403);
  // The page's own origin is let through.
  EventReader own(port(), host(), "Origin: http://" + host() + "\r\n");
  EXPECT_TRUE(own.wait_for("event: hello")) << own.seen();
}

TEST_F(DriverEventsTest, APageThatLeavesEndsItsStream) {
  ASSERT_TRUE(streams_become(server(), 0));
  EventReader page(port(), host());
  ASSERT_TRUE(page.wait_for("event: hello"));
  EXPECT_EQ(server().open_event_streams(), 1);
  page.close();
  EXPECT_TRUE(streams_become(server(), 0));
}

TEST_F(DriverEventsTest, StoppingTheServerEndsOpenStreams) {
  EventReader a(port(), host()), b(port(), host());
  ASSERT_TRUE(a.wait_for("event: hello"));
  ASSERT_TRUE(b.wait_for("event: hello"));
  server_->stop();  // returns only once every worker has been joined
  EXPECT_EQ(server().open_event_streams(), 0);
  EXPECT_FALSE(a.wait_for("never sent"));
}

}  // namespace
