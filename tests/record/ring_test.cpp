// The recording ring: frames kept in order across many wraps, the oldest dropped first and only
// as many as the bound needs, whole stretches up to a key frame once one is held, a frame that
// outgrows the ring marked cut.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "record/event.h"
#include "record/recording.h"
#include "record/ring.h"

namespace {

using namespace hx::record;

// A note event of `size` bytes in all whose payload is the frame's number, so a frame's
// events say which frame they were written in.
std::vector<std::uint8_t> note_event(std::uint64_t frame, std::size_t size) {
  std::vector<std::uint8_t> e(size);
  Put p(e);
  p.u8(static_cast<std::uint8_t>(Kind::note));
  p.u8(0);
  p.u16(0);
  p.u32(1);
  p.u32(static_cast<std::uint32_t>(size - EVENT_HEADER - 1));
  p.u8(static_cast<std::uint8_t>(NoteTag::map_state));
  while (p.at() < size) p.u8(static_cast<std::uint8_t>(frame * 7 + p.at()));
  return e;
}

Recording copy_of(const Ring& ring) {
  std::vector<std::uint8_t> bytes;
  ring.copy_frames(bytes);
  Recording r;
  r.add_frames(Stream::driver, bytes);
  return r;
}

TEST(Ring, KeepsTheNewestFramesWholeAcrossWraps) {
  // An odd capacity and event sizes that do not divide it, so events and headers straddle the
  // end of the block at every offset.
  Ring ring(1000, 256);
  constexpr std::size_t kEvent = 37;
  for (std::uint64_t f = 0; f < 500; ++f) {
    ring.begin_frame(f, false);
    for (std::size_t e = 0; e <= f % 3; ++e) ASSERT_TRUE(ring.append(note_event(f, kEvent)));
    ASSERT_LE(ring.used(), ring.capacity());
  }
  const Recording r = copy_of(ring);
  const std::size_t n = r.frame_count(Stream::driver);
  ASSERT_GT(n, 5u);
  EXPECT_EQ(ring.dropped_frames() + n, 500u);
  // The newest frame is the last written, still open; the frames are consecutive up to it.
  EXPECT_EQ(r.frame(Stream::driver, n - 1).number, 499u);
  EXPECT_TRUE(r.frame(Stream::driver, n - 1).flags & FRAME_OPEN);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto f = r.frame(Stream::driver, i);
    std::vector<std::uint8_t> expected;
    for (std::size_t e = 0; e <= f.number % 3; ++e) {
      const auto ev = note_event(f.number, kEvent);
      expected.insert(expected.end(), ev.begin(), ev.end());
    }
    EXPECT_EQ(std::vector<std::uint8_t>(f.events.begin(), f.events.end()), expected)
        << "frame " << f.number;
    bytes += FRAME_HEADER + f.events.size();
  }
  EXPECT_EQ(bytes, ring.used());
  // Only as many frames went as the bound needed: the next older frame would not have fit.
  const std::uint64_t older = r.frame(Stream::driver, 0).number - 1;
  EXPECT_GT(ring.used() + FRAME_HEADER + (older % 3 + 1) * kEvent, ring.capacity());
}

TEST(Ring, DropsWholeStretchesUpToTheNextKeyFrame) {
  Ring ring(2000, 256);
  // A key frame every 10 frames, from frame 0.
  for (std::uint64_t f = 0; f < 300; ++f) {
    ring.begin_frame(f, f % 10 == 0);
    ASSERT_TRUE(ring.append(note_event(f, 40)));
    const Recording r = copy_of(ring);
    // Once a later key frame has been held, the oldest frame kept is a key frame.
    if (ring.dropped_frames() > 0) {
      EXPECT_TRUE(r.frame(Stream::driver, 0).flags & FRAME_KEY) << "after frame " << f;
    }
  }
  EXPECT_GT(ring.dropped_frames(), 0u);
}

TEST(Ring, WithoutALaterKeyFrameDropsFrameByFrame) {
  Ring ring(2000, 256);
  for (std::uint64_t f = 0; f < 300; ++f) {
    ring.begin_frame(f, f == 0);
    ASSERT_TRUE(ring.append(note_event(f, 40)));
  }
  // Frame 0 was the only key frame; every frame the block can hold is still held.
  EXPECT_EQ(ring.frames(), 2000 / (FRAME_HEADER + 40));
  EXPECT_FALSE(copy_of(ring).frame(Stream::driver, 0).flags & FRAME_KEY);
}

TEST(Ring, AFrameThatOutgrowsTheRingIsCutAndTheNextStartsClean) {
  Ring ring(600, 256);
  ring.begin_frame(0, true);
  ASSERT_TRUE(ring.append(note_event(0, 100)));
  ring.begin_frame(1, false);
  int appended = 0;
  while (ring.append(note_event(1, 100))) ++appended;
  // The frame took the whole ring (frame 0 dropped), then refused the event that did not fit.
  EXPECT_EQ(appended, 5);
  EXPECT_FALSE(ring.append(note_event(1, 20)));
  ring.begin_frame(2, false);
  ASSERT_TRUE(ring.append(note_event(2, 100)));
  const Recording r = copy_of(ring);
  ASSERT_EQ(r.frame_count(Stream::driver), 1u);
  EXPECT_EQ(r.frame(Stream::driver, 0).number, 2u);

  // Still held, a frame cut by an event larger than the ring encodes says so, at once or after
  // events it kept.
  Ring big(2000, 64);
  big.begin_frame(0, true);
  EXPECT_FALSE(big.append(note_event(0, 65)));
  big.begin_frame(1, false);
  ASSERT_TRUE(big.append(note_event(1, 64)));
  EXPECT_FALSE(big.append(note_event(1, 65)));
  EXPECT_FALSE(big.append(note_event(1, 20)));
  big.begin_frame(2, false);
  const Recording cut = copy_of(big);
  EXPECT_TRUE(cut.frame(Stream::driver, 0).flags & FRAME_CUT);
  EXPECT_TRUE(cut.frame(Stream::driver, 1).flags & FRAME_CUT);
  EXPECT_EQ(cut.frame(Stream::driver, 1).events.size(), 64u);
  EXPECT_FALSE(cut.frame(Stream::driver, 2).flags & FRAME_CUT);
}

TEST(Recording, RefusesFramesThatDoNotHoldTogether) {
  Ring ring(1000, 256);
  for (std::uint64_t f = 0; f < 3; ++f) {
    ring.begin_frame(f, f == 0);
    ring.append(note_event(f, 30));
  }
  std::vector<std::uint8_t> good;
  ring.copy_frames(good);
  struct Case {
    const char* name;
    std::size_t at;      // byte to change
    std::uint8_t value;  // its new value
  };
  const Case cases[] = {
      {"second frame numbered out of order", FRAME_HEADER + 30, 5},
      {"unknown frame flag", 8, 0x80},
      {"events longer than the frame", 12, 31},
      {"unknown event kind", FRAME_HEADER, 0x77},
      {"event status neither answered nor failed", FRAME_HEADER + 1, 2},
      {"note of an unknown tag", FRAME_HEADER + 12, 0x40},
      {"reply longer than the event", FRAME_HEADER + 8, 0xff},
  };
  for (const auto& c : cases) {
    auto bad = good;
    bad[c.at] = c.value;
    Recording r;
    EXPECT_THROW(r.add_frames(Stream::driver, bad), FormatError) << c.name;
    EXPECT_TRUE(r.empty()) << c.name;
  }
  Recording r;
  r.add_frames(Stream::driver, good);
  EXPECT_EQ(r.frame_count(Stream::driver), 3u);
  EXPECT_EQ(r.event_count(Stream::driver), 3u);
  // Cut short anywhere but between two frames, the bytes are refused.
  constexpr std::size_t kFrame = FRAME_HEADER + 30;
  for (std::size_t n = 1; n < good.size(); n += 7) {
    if (n % kFrame == 0) continue;
    Recording cut;
    EXPECT_THROW(cut.add_frames(Stream::driver, std::span(good).first(n)), FormatError) << n;
  }
}

}  // namespace
