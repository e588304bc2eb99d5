#include "record/ring.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "record/event.h"

namespace hx::record {

namespace {

// The smallest ring worth having: a few frames of a few events.
constexpr std::size_t MIN_CAPACITY = 256;

}  // namespace

Ring::Ring(std::size_t capacity, std::size_t largest_event)
    : capacity_(capacity),
      largest_event_(largest_event),
      // Left uninitialised: the system hands out pages as they are first written, so a ring
      // that never fills never costs its whole bound, and making one costs no time at a start.
      data_(new std::uint8_t[capacity + largest_event]) {
  if (capacity < MIN_CAPACITY) throw std::invalid_argument("recording ring too small");
}

void Ring::move_head(std::size_t bytes) {
  const std::size_t end = head_at_ + bytes;
  head_ += bytes;
  head_at_ = end >= capacity_ ? end - capacity_ : end;
}

void Ring::write_at(std::uint64_t pos, std::span<const std::uint8_t> bytes) {
  const std::size_t at = static_cast<std::size_t>(pos % capacity_);
  const std::size_t first = std::min(bytes.size(), capacity_ - at);
  std::memcpy(data_.get() + at, bytes.data(), first);
  if (first < bytes.size()) std::memcpy(data_.get(), bytes.data() + first, bytes.size() - first);
}

void Ring::read_at(std::uint64_t pos, std::span<std::uint8_t> out) const {
  const std::size_t at = static_cast<std::size_t>(pos % capacity_);
  const std::size_t first = std::min(out.size(), capacity_ - at);
  std::memcpy(out.data(), data_.get() + at, first);
  if (first < out.size()) std::memcpy(out.data() + first, data_.get(), out.size() - first);
}

Ring::Header Ring::header_at(std::uint64_t pos) const {
  if (open_ && pos == open_at_) return {open_number_, open_flags_, open_size_};
  std::array<std::uint8_t, FRAME_HEADER> b;
  read_at(pos, b);
  Get g(b);
  Header h;
  h.number = g.u64();
  h.flags = g.u32();
  h.size = g.u32();
  return h;
}

void Ring::put_header(std::uint64_t pos, const Header& h) {
  std::array<std::uint8_t, FRAME_HEADER> b;
  Put p(b);
  p.u64(h.number);
  p.u32(h.flags);
  p.u32(h.size);
  write_at(pos, b);
}

void Ring::drop_oldest() {
  const Header h = header_at(tail_);
  if (h.flags & FRAME_KEY) --keys_;
  tail_ += FRAME_HEADER + h.size;
  --frames_;
  ++dropped_;
}

bool Ring::make_room(std::size_t bytes) {
  bool dropped = false;
  while (head_ + bytes - tail_ > capacity_) {
    if (tail_ == head_ || (open_ && tail_ == open_at_)) return false;
    drop_oldest();
    dropped = true;
  }
  // With a key frame still held, the oldest frame kept must be one: the stretch before it
  // could not be replayed without the state the key frame carries.
  if (dropped && keys_ > 0) {
    while (tail_ != head_ && !(open_ && tail_ == open_at_) &&
           !(header_at(tail_).flags & FRAME_KEY)) {
      drop_oldest();
    }
  }
  return true;
}

void Ring::begin_frame(std::uint64_t number, bool key) {
  if (open_) {
    put_header(open_at_, {open_number_, open_flags_, open_size_});
    open_ = false;
  }
  make_room(FRAME_HEADER);
  open_at_ = head_;
  open_number_ = number;
  open_flags_ = key ? FRAME_KEY : 0;
  open_size_ = 0;
  open_ = true;
  move_head(FRAME_HEADER);  // the header is written when the frame closes
  ++frames_;
  if (key) ++keys_;
}

std::uint8_t* Ring::claim(std::size_t size) {
  if (!open_ || (open_flags_ & FRAME_CUT)) return nullptr;
  if (size > largest_event_ || !make_room(size)) {
    open_flags_ |= FRAME_CUT;
    return nullptr;
  }
  return data_.get() + head_at_;
}

void Ring::commit(std::size_t size) {
  const std::size_t end = head_at_ + size;
  if (end > capacity_) std::memcpy(data_.get(), data_.get() + capacity_, end - capacity_);
  move_head(size);
  open_size_ += static_cast<std::uint32_t>(size);
}

bool Ring::append(std::span<const std::uint8_t> event) {
  std::uint8_t* at = claim(event.size());
  if (at == nullptr) return false;
  if (!event.empty()) std::memcpy(at, event.data(), event.size());
  commit(event.size());
  return true;
}

void Ring::copy_frames(std::vector<std::uint8_t>& out) const {
  out.reserve(out.size() + used());
  for (std::uint64_t pos = tail_; pos < head_;) {
    const Header h = header_at(pos);
    const bool open = open_ && pos == open_at_;
    const std::size_t at = out.size();
    out.resize(at + FRAME_HEADER + h.size);
    Put p(std::span<std::uint8_t>(out).subspan(at, FRAME_HEADER));
    p.u64(h.number);
    p.u32(h.flags | (open ? FRAME_OPEN : 0));
    p.u32(h.size);
    read_at(pos + FRAME_HEADER, std::span(out).subspan(at + FRAME_HEADER, h.size));
    pos += FRAME_HEADER + h.size;
  }
}

}  // namespace hx::record
