// Edits a recording as a damaged or tampered report would carry it: one bit of one reply
// changed, or a kind of note left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "record/event.h"
#include "record/recording.h"

namespace hx::test {

// The driver stream's bytes with one bit flipped in driver frame `frame`: in the word at `addr`
// of the first batched read that covers it, bit 3 of its top byte (a float made far larger).
// Empty when no batched read of that frame covers `addr`.
inline std::vector<std::uint8_t> flip_batched_read(const hx::record::Recording& rec,
                                                   std::uint64_t frame, std::uint32_t addr) {
  using hx::record::Stream;
  const auto all = rec.bytes(Stream::driver);
  std::vector<std::uint8_t> bytes(all.begin(), all.end());
  for (std::size_t i = 0; i < rec.frame_count(Stream::driver); ++i) {
    const auto f = rec.frame(Stream::driver, i);
    if (f.number != frame) continue;
    for (std::size_t at = 0; at < f.events.size();) {
      const auto e = hx::record::next_event(f.events, at);
      if (e.kind != hx::record::Kind::transfer) continue;
      hx::record::Get g(e.request);
      g.take(8 * std::size_t{g.u32()});
      const std::uint32_t reads = g.u32();
      std::size_t offset = 0;
      for (std::uint32_t r = 0; r < reads; ++r) {
        const std::uint32_t start = g.u32(), size = g.u32();
        if (start <= addr && addr + 4 <= start + size) {
          bytes[static_cast<std::size_t>(e.reply.data() - all.data()) + offset + (addr - start) +
                3] ^= 0x08;
          return bytes;
        }
        offset += size;
      }
    }
  }
  return {};
}

// The driver stream's bytes with every note of `tag` left out, as a recorder that never took
// those notes would have laid its frames out.
inline std::vector<std::uint8_t> drop_notes(const hx::record::Recording& rec,
                                            hx::record::NoteTag tag) {
  using hx::record::Stream;
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> events;
  for (std::size_t i = 0; i < rec.frame_count(Stream::driver); ++i) {
    const auto f = rec.frame(Stream::driver, i);
    events.clear();
    for (std::size_t at = 0; at < f.events.size();) {
      const std::size_t from = at;
      const auto e = hx::record::next_event(f.events, at);
      if (e.kind == hx::record::Kind::note && e.request[0] == static_cast<std::uint8_t>(tag)) {
        continue;
      }
      events.insert(events.end(), f.events.begin() + static_cast<std::ptrdiff_t>(from),
                    f.events.begin() + static_cast<std::ptrdiff_t>(at));
    }
    std::uint8_t header[16];
    hx::record::Put p(header);
    p.u64(f.number);
    p.u32(f.flags);
    p.u32(static_cast<std::uint32_t>(events.size()));
    out.insert(out.end(), std::begin(header), std::end(header));
    out.insert(out.end(), events.begin(), events.end());
  }
  return out;
}

}  // namespace hx::test
