// hx_pad and hx_autopilot against the console simulator's memory: the raw pad words they write
// and when, their command lines and exit statuses, and how the autopilot reads the screen id.
// Walking the engine's title menus is in the engine tests.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include "f1_sim_fixture.h"
#include "maps/file1/autopilot.h"
#include "maps/file1/pad.h"

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kPad1 = 0x00292b9c, kPad2 = 0x00292c1c, kScreen = 0x00292db0;
// Runs are timed from the first write of one run to the first write of the next, on the tools'
// clock (below), which is the time they hold and wait by.
constexpr double kSlack = 0.001;

struct PadWrite {
  Clock::time_point at;
  std::uint32_t addr;
  std::uint16_t word;
};

// A run of equal words written at the first pad address.
struct Segment {
  std::uint16_t word;
  double seconds;  // from its first write to the first write of the next run
};

// The tools' time, moved only by them: each look at the clock costs a millisecond and a sleep
// lasts its length. A write is stamped with the time its request was sent at, however long a
// loaded machine takes to deliver it.
class ToolClock final : public hx::Clock {
 public:
  time_point now() override {
    ticks_ += duration(std::chrono::milliseconds(1)).count();
    return stamp();
  }
  void sleep_for(duration d) override { ticks_ += d.count(); }
  // The time now, without moving it on (the server's thread stamps the writes it sees).
  time_point stamp() const { return start_ + duration(ticks_.load()); }

 private:
  const time_point start_ = std::chrono::steady_clock::now();
  std::atomic<duration::rep> ticks_{0};
};

class PadTest : public f1test::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    clock_ = std::make_unique<ToolClock>();
    pad_ = std::make_unique<hx::pad::Pad>(link(), *clock_);
    put_u16(kPad1, 0xFFFF);
    put_u16(kPad2, 0xFFFF);
    server().set_message_hook([this](const hx::sim::MessageEvent& e) { observe(e); });
  }
  void TearDown() override {
    server().set_message_hook({});
    pad_.reset();
    clock_.reset();
    SimTest::TearDown();
  }

  void observe(const hx::sim::MessageEvent& e) {
    const auto& r = e.request;
    if (r.size() == 5 && r[0] == 2 && get32(&r[1]) == kScreen) ++screen_reads_;
    if (r.size() != 7 || r[0] != 5) return;
    const std::uint32_t addr = get32(&r[1]);
    const auto word = static_cast<std::uint16_t>(r[5] | r[6] << 8);
    {
      std::lock_guard<std::mutex> lock(mu_);
      writes_.push_back({clock_->stamp(), addr, word});
    }
  }

  std::vector<PadWrite> pad_writes() {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }

  std::vector<Segment> segments() {
    const auto all = pad_writes();
    std::vector<PadWrite> first;
    for (const auto& w : all) {
      if (w.addr == kPad1) first.push_back(w);
    }
    std::vector<Segment> out;
    std::size_t start = 0;
    for (std::size_t i = 1; i <= first.size(); ++i) {
      if (i == first.size() || first[i].word != first[start].word) {
        const auto end = i == first.size() ? first.back().at : first[i].at;
        out.push_back(
            {first[start].word, std::chrono::duration<double>(end - first[start].at).count()});
        start = i;
      }
    }
    return out;
  }

  // Every word goes to both raw addresses, first then second.
  void expect_pairs() {
    const auto all = pad_writes();
    ASSERT_EQ(all.size() % 2, 0u);
    for (std::size_t i = 0; i < all.size(); i += 2) {
      EXPECT_EQ(all[i].addr, kPad1);
      EXPECT_EQ(all[i + 1].addr, kPad2);
      EXPECT_EQ(all[i].word, all[i + 1].word);
    }
  }

  static std::vector<std::uint16_t> words_of(const std::vector<Segment>& segs) {
    std::vector<std::uint16_t> out;
    for (const auto& s : segs) out.push_back(s.word);
    return out;
  }

  static std::uint32_t get32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  }

  // The pad tools' pad over the test's link, on the tools' clock.
  hx::pad::Pad& pad() { return *pad_; }

  int run_pad(std::vector<std::string> args, std::string& out) {
    std::ostringstream os;
    const int rc = hx::pad::run(pad(), args, os);
    out = os.str();
    return rc;
  }

  int run_autopilot(std::vector<std::string> args, std::string& out,
                    const hx::autopilot::Timing& timing = {}) {
    std::ostringstream os;
    const int rc = hx::autopilot::run(pad(), args, os, timing);
    out = os.str();
    return rc;
  }

  std::atomic<int> screen_reads_{0};

 private:
  std::unique_ptr<ToolClock> clock_;
  std::unique_ptr<hx::pad::Pad> pad_;
  std::mutex mu_;
  std::vector<PadWrite> writes_;
};

TEST_F(PadTest, TapIsSettleHoldSettleAndEndsIdle) {
  std::string out;
  EXPECT_EQ(run_pad({"circle"}, out), 0);
  EXPECT_EQ(out, "pressed CIRCLE (0x2000), hold 60ms\n");
  const auto segs = segments();
  ASSERT_EQ(words_of(segs), (std::vector<std::uint16_t>{0xFFFF, 0xDFFF, 0xFFFF}));
  EXPECT_GE(segs[0].seconds, 0.100 - kSlack);
  EXPECT_GE(segs[1].seconds, 0.060 - kSlack);
  expect_pairs();
  EXPECT_EQ(u16(kPad1), 0xFFFF);
  EXPECT_EQ(u16(kPad2), 0xFFFF);
}

TEST_F(PadTest, HoldTimeFromTheCommandLine) {
  const struct {
    std::vector<std::string> args;
    const char* line;
    std::uint16_t held;
    double at_least;
  } cases[] = {
      {{"cross", "120"}, "pressed CROSS (0x4000), hold 120ms\n", 0xBFFF, 0.120},
      {{"Start", "x", "75", "200"}, "pressed START (0x0008), hold 75ms\n", 0xFFF7, 0.075},
      {{"idle", "1"}, "pressed IDLE (0xFFFF), hold 1ms\n", 0x0000, 0.001},
  };
  for (const auto& c : cases) {
    std::string out;
    const auto before = pad_writes().size();
    EXPECT_EQ(run_pad(c.args, out), 0);
    EXPECT_EQ(out, c.line);
    const auto segs = segments();
    ASSERT_GE(segs.size(), 3u);
    const auto& held = segs[segs.size() - 2];
    EXPECT_EQ(held.word, c.held) << c.line;
    EXPECT_GE(held.seconds, c.at_least - kSlack) << c.line;
    EXPECT_GT(pad_writes().size(), before);
  }
}

TEST_F(PadTest, HoldFlagHoldsHalfASecondThenIdles) {
  std::string out;
  EXPECT_EQ(run_pad({"DOWN", "--hold"}, out), 0);
  EXPECT_EQ(out, "held DOWN ~500ms\n");
  const auto segs = segments();
  ASSERT_EQ(words_of(segs), (std::vector<std::uint16_t>{0xFFBF, 0xFFFF}));
  EXPECT_GE(segs[0].seconds, 0.500 - kSlack);
  expect_pairs();
  EXPECT_EQ(u16(kPad1), 0xFFFF);
  // Without a name the button is DOWN.
  EXPECT_EQ(run_pad({"--hold"}, out), 0);
  EXPECT_EQ(out, "held DOWN ~500ms\n");
}

TEST_F(PadTest, UnknownButtonAndNoLink) {
  std::string out;
  EXPECT_EQ(run_pad({"sqare"}, out), 2);
  EXPECT_EQ(out, "unknown button SQARE\n");
  EXPECT_TRUE(pad_writes().empty());
  EXPECT_EQ(run_pad({"circle", "99999999999"}, out), 2);
  EXPECT_EQ(out, "hold time out of range: 99999999999 ms\n");
  EXPECT_TRUE(pad_writes().empty());
  server().stop();
  link().pine().close();
  EXPECT_EQ(run_pad({"circle"}, out), 1);
  EXPECT_EQ(out, "no PINE\n");
}

TEST_F(PadTest, WithoutAGameTheToolsSaySoAndWriteNothing) {
  ram().set_info(hx::sim::release_info("none"));
  std::string out;
  EXPECT_EQ(run_pad({"circle"}, out), 1);
  EXPECT_EQ(out, "PCSX2 is running, but no game is booted.\n");
  std::ostringstream autopilot;
  EXPECT_EQ(hx::autopilot::run(pad(), {}, autopilot), 1);
  EXPECT_EQ(autopilot.str(), "PCSX2 is running, but no game is booted.\n");
  EXPECT_TRUE(pad_writes().empty());
}

TEST_F(PadTest, ButtonNames) {
  const struct {
    const char* name;
    std::optional<std::uint16_t> bit;
  } cases[] = {{"select", 0x0001},   {"L3", 0x0002},      {"r3", 0x0004},    {"START", 0x0008},
               {"up", 0x0010},       {"Right", 0x0020},   {"down", 0x0040},  {"left", 0x0080},
               {"l2", 0x0100},       {"r2", 0x0200},      {"l1", 0x0400},    {"r1", 0x0800},
               {"triangle", 0x1000}, {"circle", 0x2000},  {"cross", 0x4000}, {"square", 0x8000},
               {"IDLE", 0xFFFF},     {"o", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(hx::pad::button_bit(c.name), c.bit) << c.name;
}

TEST_F(PadTest, SelectIndexHomesWithUpThenStepsDown) {
  pad().select_index(2, 300);
  const auto segs = segments();
  ASSERT_EQ(words_of(segs),
            (std::vector<std::uint16_t>{0xFFEF, 0xFFFF, 0xFFBF, 0xFFFF, 0xFFBF, 0xFFFF}));
  EXPECT_GE(segs[0].seconds, 0.300 - kSlack);
  EXPECT_GE(segs[1].seconds, 0.130 - kSlack);  // 30 ms after the hold, 100 before the press
  EXPECT_GE(segs[2].seconds, 0.090 - kSlack);
  EXPECT_GE(segs[3].seconds, 0.200 - kSlack);  // settle after one press and before the next
  EXPECT_GE(segs[4].seconds, 0.090 - kSlack);
  expect_pairs();
}

// ---- autopilot ---------------------------------------------------------------------------------

class AutopilotTest : public PadTest {};

TEST_F(AutopilotTest, AlreadyOnTheGoalPressesNothing) {
  put_u32(kScreen, 0x01);
  std::string out;
  EXPECT_EQ(run_autopilot({}, out), 0);
  EXPECT_EQ(out, "reached goal 0x01\n");
  EXPECT_EQ(screen_reads_.load(), 3);  // one settled read: three equal reads
  EXPECT_TRUE(pad_writes().empty());

  put_u32(kScreen, 0x03);
  EXPECT_EQ(run_autopilot({"0x03"}, out), 0);
  EXPECT_EQ(out, "reached goal 0x03\n");
  EXPECT_EQ(run_autopilot({"3"}, out), 0);
  EXPECT_TRUE(pad_writes().empty());
}

TEST_F(AutopilotTest, ScreenWithoutARuleStops) {
  put_u32(kScreen, 0x99);
  std::string out;
  EXPECT_EQ(run_autopilot({}, out), 2);
  EXPECT_EQ(out, "screen 0x99 -> (no rule!)\n");
  EXPECT_TRUE(pad_writes().empty());
}

TEST_F(AutopilotTest, BadGoalAndNoLink) {
  std::string out;
  EXPECT_EQ(run_autopilot({"lobby"}, out), 2);
  server().stop();
  link().pine().close();
  EXPECT_EQ(run_autopilot({}, out), 1);
  EXPECT_EQ(out, "NO PINE\n");
}

TEST_F(AutopilotTest, GivesUpAfterItsTime) {
  put_u32(kScreen, 0x03);  // nothing ever answers the presses
  hx::autopilot::Timing timing;
  timing.give_up = 1s;
  std::string out;
  EXPECT_EQ(run_autopilot({}, out, timing), 3);
  EXPECT_EQ(out.substr(0, 17), "screen 0x03 -> O\n");
  EXPECT_EQ(out.substr(out.size() - 8), "timeout\n");
}

TEST(AutopilotRules, ScreenTable) {
  const struct {
    std::uint32_t screen;
    const char* name;
  } cases[] = {{0x14, "Start"}, {0x15, "select(1)+O"}, {0x00, "O"},       {0x02, "O"},
               {0x03, "O"},     {0x06, "O"},           {0x07, "O"},       {0x11, "O"},
               {0x1f, "O"},     {0x04, "Right+O"},     {0x0f, "Right+O"}, {0x01, nullptr},
               {0x05, nullptr}, {0x16, nullptr},       {0x100, nullptr}};
  for (const auto& c : cases) {
    const auto rule = hx::autopilot::rule_for(c.screen);
    if (c.name) {
      ASSERT_TRUE(rule) << c.screen;
      EXPECT_EQ(rule->name, c.name);
    } else {
      EXPECT_FALSE(rule) << c.screen;
    }
  }
}

class SettleTest : public PadTest {
 protected:
  void SetUp() override {
    PadTest::SetUp();
    put_u32(kScreen, 10);
    server().set_message_hook([this](const hx::sim::MessageEvent& e) {
      observe(e);
      const auto& r = e.request;
      if (r.size() == 5 && r[0] == 2 && get32(&r[1]) == kScreen && screen_reads_ <= changes_) {
        put_u32(kScreen, u32(kScreen) + 1);
      }
    });
  }
  std::atomic<int> changes_{0};
};

TEST_F(SettleTest, ScreenIdSettlesOnThreeEqualReads) {
  changes_ = 3;  // the first three reads each see a screen on its way out
  hx::autopilot::Timing timing;
  timing.settle_poll = 10ms;
  EXPECT_EQ(hx::autopilot::settled_screen(pad(), timing), 13u);
  EXPECT_EQ(screen_reads_.load(), 6);
}

TEST_F(SettleTest, AScreenThatNeverSettlesGivesTheLastOfThirteenReads) {
  changes_ = 1000;
  hx::autopilot::Timing timing;
  timing.settle_poll = 10ms;
  EXPECT_EQ(hx::autopilot::settled_screen(pad(), timing), 22u);
  EXPECT_EQ(screen_reads_.load(), 13);
}

}  // namespace
