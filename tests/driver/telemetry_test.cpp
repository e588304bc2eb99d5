// The frame's view slot and the console line ring: what a reader copies is always one whole
// write, even while the writer runs on another thread, and the ring numbers its lines so a
// reader can follow it and see what it missed.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "driver/telemetry.h"

namespace {

using hx::driver::FrameView;
using hx::driver::LineKind;
using hx::driver::LogRing;
using hx::driver::SeqSlot;

// Every field of the view carries the same number, so a torn copy shows as a mismatch.
FrameView view_numbered(std::uint64_t i) {
  FrameView v;
  const auto f = static_cast<float>(i % 100000);
  v.frame = i;
  v.player = {f, f, f};
  v.eye = {f, f, f};
  v.wall_count = static_cast<std::uint32_t>(i % hx::driver::VIEW_WALLS);
  for (auto& w : v.walls) w = {f, f, f, f, 0, 0};
  return v;
}

bool whole(const FrameView& v) {
  const auto f = static_cast<float>(v.frame % 100000);
  if (v.player.x != f || v.eye.z != f) return false;
  if (v.wall_count != v.frame % hx::driver::VIEW_WALLS) return false;
  for (const auto& w : v.walls) {
    if (w.x0 != f || w.z1 != f) return false;
  }
  return true;
}

TEST(SeqSlot, EmptyUntilTheFirstPublishThenTheLastValue) {
  SeqSlot<FrameView> slot;
  EXPECT_FALSE(slot.read().has_value());
  EXPECT_EQ(slot.count(), 0u);
  slot.publish(view_numbered(7));
  slot.publish(view_numbered(8));
  const auto got = slot.read();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->frame, 8u);
  EXPECT_TRUE(whole(*got));
  EXPECT_EQ(slot.count(), 2u);
}

TEST(SeqSlot, ReadersRacingTheWriterOnlyEverCopyWholeValuesInOrder) {
  SeqSlot<FrameView> slot;
  constexpr std::uint64_t WRITES = 200000;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, backwards{0}, reads{0};
  auto reader = [&] {
    std::uint64_t last = 0;
    while (!done.load()) {
      const auto v = slot.read();
      if (!v) continue;
      reads.fetch_add(1);
      if (!whole(*v)) torn.fetch_add(1);
      if (v->frame < last) backwards.fetch_add(1);
      last = v->frame;
    }
  };
  std::thread a(reader), b(reader);
  for (std::uint64_t i = 1; i <= WRITES; ++i) slot.publish(view_numbered(i));
  done.store(true);
  a.join();
  b.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(slot.read()->frame, WRITES);
}

TEST(LogRing, EachLineGetsTheKindItsPrefixSays) {
  struct Case {
    const char* text;
    const char* kind;
  };
  const Case cases[] = {
      {"[*] stopping the camera driver...", "*"},
      {"[+] injection path installed", "+"},
      {"[!] camera not fully frozen - PCSX2 kept a cached translation of", "!"},
      {"    the camera code. Stopping and starting the mod again usually", "!"},
      {"[evt]    1.25  LEVEL LIVE - rig seeded from her position", "evt"},
      {"[dbg] HICCUP: PineError: short PINE reply (3 bytes)", "HICCUP"},
      {"[dbg] pos=(   10,   20) face=  0.0", "dbg"},
      {"[pine]   250 ops/s     3.1 KB/s  (r 120  w 130)", "dbg"},
      {"Halvex OTS active.   [Ctrl-C] quit", ""},
      {"  In-game actions are whatever the launcher's Binds panel says they are.", ""},
  };
  LogRing ring;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto seq = ring.append(c.text);
    const auto line = ring.at(seq);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->view(), c.text);
    EXPECT_EQ(hx::driver::line_kind_name(line->kind), c.kind);
  }
}

TEST(LogRing, KeepsTheLastLinesNumberedAndCutsLongOnes) {
  LogRing ring;
  EXPECT_EQ(ring.next_seq(), 1u);
  EXPECT_FALSE(ring.at(1).has_value());
  const std::size_t total = LogRing::CAPACITY + 10;
  for (std::size_t i = 1; i <= total; ++i) ring.append("line " + std::to_string(i));
  EXPECT_EQ(ring.next_seq(), total + 1);
  EXPECT_EQ(ring.first_seq(), 11u);
  EXPECT_FALSE(ring.at(10).has_value()) << "overwritten";
  EXPECT_FALSE(ring.at(total + 1).has_value()) << "not written yet";
  EXPECT_EQ(ring.at(11)->view(), "line 11");
  EXPECT_EQ(ring.at(total)->view(), "line " + std::to_string(total));

  const std::string long_line(1000, 'x');
  EXPECT_EQ(ring.at(ring.append(long_line))->view(),
            long_line.substr(0, hx::driver::LOG_LINE_BYTES));
}

// A writer that has taken its number but not filled its slot yet, while a later line is
// already written: the follower must wait at that number, then get both lines in order.
TEST(LogRing, AFollowerWaitsAtANumberTakenButNotWrittenYet) {
  LogRing ring;
  const auto first = ring.append("[*] before");
  const auto held = ring.reserve();
  const auto later = ring.append("[+] later");
  ASSERT_EQ(held, first + 1);
  ASSERT_EQ(later, held + 1);

  std::uint64_t cursor = first;
  ASSERT_EQ(ring.follow(cursor)->view(), "[*] before");
  for (int poll = 0; poll < 3; ++poll) {
    EXPECT_FALSE(ring.follow(cursor).has_value()) << "went past the unwritten line";
    EXPECT_EQ(cursor, held);
  }
  ring.write(held, "[!] camera not fully frozen");
  const auto warning = ring.follow(cursor);
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(warning->seq, held);
  EXPECT_EQ(warning->view(), "[!] camera not fully frozen");
  EXPECT_EQ(warning->kind, LineKind::warning);
  EXPECT_EQ(ring.follow(cursor)->view(), "[+] later");
  EXPECT_FALSE(ring.follow(cursor).has_value()) << "caught up";
  EXPECT_EQ(cursor, ring.next_seq());
}

// Lines the ring no longer holds are stepped over, even one that was still unwritten when the
// ring lapped it; written late, it does not put an old line back over the newer one.
TEST(LogRing, AFollowerStepsOverLinesTheRingNoLongerHolds) {
  LogRing ring;
  const auto held = ring.reserve();
  for (std::size_t i = 0; i < LogRing::CAPACITY + 3; ++i) ring.append("line " + std::to_string(i));
  std::uint64_t cursor = held;
  const auto oldest = ring.follow(cursor);
  ASSERT_TRUE(oldest.has_value());
  EXPECT_EQ(oldest->seq, ring.first_seq());
  EXPECT_GT(oldest->seq, held);

  const auto lapped = held + LogRing::CAPACITY;  // the line in the held number's slot now
  const std::string text = std::string(ring.at(lapped)->view());
  ring.write(held, "[!] too late");
  EXPECT_FALSE(ring.at(held).has_value());
  ASSERT_TRUE(ring.at(lapped).has_value());
  EXPECT_EQ(ring.at(lapped)->view(), text);
}

TEST(LogRing, AReaderFollowingTheWriterSeesWholeLinesInOrderAndKnowsWhatItMissed) {
  LogRing ring;
  constexpr std::uint64_t LINES = 50000;
  std::atomic<bool> done{false};
  std::uint64_t seen = 0, missed = 0, wrong = 0;
  std::thread reader([&] {
    std::uint64_t want = 1;
    for (;;) {
      const bool finished = done.load();
      const auto first = ring.first_seq();
      if (want < first) {
        missed += first - want;
        want = first;
      }
      if (const auto line = ring.at(want)) {
        if (line->view() != "line " + std::to_string(want)) ++wrong;
        ++seen;
        ++want;
      } else if (finished && want >= ring.next_seq()) {
        break;
      }
    }
  });
  for (std::uint64_t i = 1; i <= LINES; ++i) ring.append("line " + std::to_string(i));
  done.store(true);
  reader.join();
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(seen + missed, LINES);
  EXPECT_GT(seen, 0u);
}

}  // namespace
