// A bounded recording of frames in one block of memory reserved up front: frames are appended
// event by event, and when the block is full the oldest frames go. Appending never allocates.
// An event is encoded in place: the block runs on past its capacity by the largest event, so
// the space claimed for one is always contiguous, and the part that ran past the end is moved
// to the start when it is committed. Not synchronised: the recorder holds a lock around each use.
//
// A replay needs a frame to start from that it can rebuild the driver at: the first frame of a
// run, or a key frame (one that carries the driver's state). Once a key frame is held past the
// oldest one, the ring drops whole stretches up to the next key frame, so the oldest frame it
// keeps is always one a replay can start at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace hx::record {

// Frame flags.
inline constexpr std::uint32_t FRAME_KEY = 1;  // a replay may start here
inline constexpr std::uint32_t FRAME_CUT = 2;  // outgrew the ring: events after a point are lost
// Still running when the ring was copied: what it did after its last event is not known.
inline constexpr std::uint32_t FRAME_OPEN = 4;
// number u64, flags u32, events' length u32.
inline constexpr std::size_t FRAME_HEADER = 16;

class Ring {
 public:
  // `capacity` bytes, frame headers included, for events of up to `largest_event` bytes.
  Ring(std::size_t capacity, std::size_t largest_event);
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Opens frame `number`, closing the one open.
  void begin_frame(std::uint64_t number, bool key);
  // Room for an event of `size` bytes in the open frame, older frames dropped to make it, for
  // the caller to encode into and then commit(size); null when the event is larger than the
  // largest one or the frame cannot hold it even with every older frame gone (the frame is then
  // marked cut and takes no more events).
  std::uint8_t* claim(std::size_t size);
  // Adds the `size` bytes encoded at the last claim to the open frame.
  void commit(std::size_t size);
  // claim, copy and commit.
  bool append(std::span<const std::uint8_t> event);

  bool has_open_frame() const { return open_; }
  std::uint64_t open_number() const { return open_number_; }
  std::size_t capacity() const { return capacity_; }
  // Bytes held, headers included.
  std::size_t used() const { return static_cast<std::size_t>(head_ - tail_); }
  std::size_t frames() const { return frames_; }
  std::uint64_t dropped_frames() const { return dropped_; }

  // The frames held, oldest first, each as its header and its events (the layout of a report's
  // frame block), appended to `out`.
  void copy_frames(std::vector<std::uint8_t>& out) const;

 private:
  struct Header {
    std::uint64_t number;
    std::uint32_t flags;
    std::uint32_t size;
  };
  Header header_at(std::uint64_t pos) const;
  void put_header(std::uint64_t pos, const Header& h);
  void write_at(std::uint64_t pos, std::span<const std::uint8_t> bytes);
  void read_at(std::uint64_t pos, std::span<std::uint8_t> out) const;
  // Drops the oldest frames until `bytes` more fit; never the open frame. False when even
  // then they do not fit.
  bool make_room(std::size_t bytes);
  void drop_oldest();

  // Moves the head on by `bytes`, keeping its place in data_.
  void move_head(std::size_t bytes);

  std::size_t capacity_;
  std::size_t largest_event_;
  std::unique_ptr<std::uint8_t[]> data_;  // capacity_ + largest_event_ bytes
  // Positions count every byte ever written; a position's place in data_ is modulo capacity.
  std::uint64_t tail_ = 0;   // the oldest frame's header
  std::uint64_t head_ = 0;   // where the next byte goes
  std::size_t head_at_ = 0;  // head_'s place in data_
  std::uint64_t open_at_ = 0;
  std::uint64_t open_number_ = 0;
  std::uint32_t open_flags_ = 0;
  std::uint32_t open_size_ = 0;
  bool open_ = false;
  std::size_t frames_ = 0;
  std::size_t keys_ = 0;  // key frames held
  std::uint64_t dropped_ = 0;
};

}  // namespace hx::record
