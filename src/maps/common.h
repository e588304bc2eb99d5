// What the game maps of both releases share: the way to the console's memory and to the
// program's directory, exact-size typed reads and writes, the code patchers and their
// originals files, code caves laid out as patch words, the scratch-layout check, the SCE button
// vocabulary, the control-type button table scan, heading units and the nearest-cut search.
// Everything here is release-free; each map passes its own addresses and words.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/belief.h"
#include "base/clock.h"
#include "base/le.h"
#include "base/memory.h"
#include "base/result.h"
#include "base/rounds.h"
#include "maps/release.h"
#include "patch/patcher.h"

namespace hx::pine {
class Link;
}

namespace hx::maps {

// ---- buttons -----------------------------------------------------------------------------------

struct SceButton {
  std::string_view name;
  std::uint16_t bit;
};
inline constexpr std::array<SceButton, 16> SCE_BUTTONS = {{
    {"select", 0x0001},
    {"l3", 0x0002},
    {"r3", 0x0004},
    {"start", 0x0008},
    {"up", 0x0010},
    {"right", 0x0020},
    {"down", 0x0040},
    {"left", 0x0080},
    {"l2", 0x0100},
    {"r2", 0x0200},
    {"l1", 0x0400},
    {"r1", 0x0800},
    {"triangle", 0x1000},
    {"circle", 0x2000},
    {"cross", 0x4000},
    {"square", 0x8000},
}};

// The bit of a button name after trimming and lower-casing it; `fallback` for an unknown name.
std::uint16_t sce_button_bit(std::string_view name, std::uint16_t fallback);

// One control type's record of the game's button table: the action masks of the face buttons
// named by `sources`, one little-endian 32-bit word each, in record order.
std::map<std::string, std::uint32_t> decode_button_record(
    std::span<const std::uint8_t> record, std::span<const std::string_view> sources);
// The first button of `sources` (in order) whose mask shares a bit with `action`, with whether
// it is in `safe`; {0, none, false} when none does.
ButtonForAction first_button_for(const std::map<std::string, std::uint32_t>& table,
                                 std::span<const std::string_view> sources,
                                 std::span<const std::string_view> safe, std::uint32_t action);
// The same over the masks of one record, in the order of `sources` (no allocation).
ButtonForAction first_button_for(std::span<const std::uint32_t> masks,
                                 std::span<const std::string_view> sources,
                                 std::span<const std::string_view> safe, std::uint32_t action);
// The dash button of a scan: circle and suppressible when no face button dashes.
DashButton dash_or_circle(const ButtonForAction& found);

// ---- angles and scene --------------------------------------------------------------------------

// The 16-bit angle as degrees in [0, 360), and back (rounded to nearest, ties to even).
double bams_to_deg(std::int64_t v);
std::uint16_t deg_to_bams(double deg);
// The signed value a heading field stores for `deg`.
std::int16_t heading_units(double deg);

struct Forward {
  double fx = 0.0;
  double fz = 1.0;
};
// (fx, fz) scaled to unit length; (0, 1) when shorter than 1e-6.
Forward unit_forward(double fx, double fz);
// Yaw in degrees of a forward direction: 0 faces +z, +90 faces +x.
double yaw_deg(const Forward& f);

// The key of the eye nearest to `eye` on the ground plane (x and z); ties go to the lowest key.
std::optional<int> nearest_cut_xz(const Vec3& eye, const std::map<int, Vec3>& eyes);

// ---- scratch memory and caves ------------------------------------------------------------------

struct ScratchRegion {
  std::string_view name;
  std::uint32_t start;
  std::uint32_t end;  // exclusive
};
struct ScratchOverlap {
  ScratchRegion first;
  ScratchRegion second;
};
// The first pair of neighbours (sorted by start) where one ends after the next starts.
std::optional<ScratchOverlap> first_scratch_overlap(std::span<const ScratchRegion> regions);
// Fine when the regions stand apart, else the first overlap told as "<lead>scratch regions
// overlap: A ends 0x... but B starts 0x...<tail>".
hx::Result<void> scratch_layout_of(std::span<const ScratchRegion> regions, std::string_view lead,
                                   std::string_view tail);

// A cave's words from `first` on, then the jump into it at `hook_addr`: the hook goes in after
// every cave word is in place.
patch::CodePatches cave_patches(std::uint32_t first, std::span<const std::uint32_t> cave,
                                std::uint32_t hook_addr, std::uint32_t hook_word);
// Cave words hold zero in free RAM and the patcher never records a zero word, so the cave's
// originals are known to be zero before it first goes in (an entry from the file wins).
void seed_zero_originals(patch::CodePatcher& set, std::uint32_t first, std::size_t words);

// ---- memory and program directory --------------------------------------------------------------

// Where a map's memory and originals files come from: the program's PINE link (the map hooks
// it, asks it for the serial and reads and writes through its counted memory), and the folder
// its originals files live in, asked again on every use so that a new data folder takes effect
// at once. `memory`, when set, carries the reads and writes in place of the link's memory (a
// recorder's or a test's wrapper around it). `clock`, when set, is the one the map waits and
// samples on (a stage that polls the game, such as the reload request), so the run's own clock
// sees those waits: a recorder records them and a stepped clock runs the game through them;
// null is the steady clock. `pacer`, when set, paces the work a map runs beside the driver (File
// 2's pad copier): a recorder's or a replay's; unset, the map runs that work on a thread of its
// own.
struct MapLink {
  hx::pine::Link& link;
  std::function<std::filesystem::path()> directory;
  hx::Memory* memory = nullptr;
  hx::Clock* clock = nullptr;
  hx::RoundPacer* pacer = nullptr;
};

// One driver frame's traffic in few requests. open() reads every declared range in one request;
// until close, reads on the opening thread that fall inside a range are answered from that
// reply, and writes are queued (and copied into the reply, so later reads see them). A read
// outside the ranges takes the queued writes along in its own request, so it sees memory as one
// call at a time would have left it (a stage that waits on the game, such as a reload request
// polled until the cave answers, needs its writes out first). flush() sends the rest in one
// request. Writes keep the order of their calls: the emulator runs a message's commands one by
// one beside the game, so a flag raised before the word it guards would let the game see the
// flag alone; only a write that continues the previous call's bytes is joined to it. A frame is
// one transaction: when any request that carried its writes failed, flush() fails too, even if
// the later ones went through, so nothing the frame wrote is taken as landed. Other threads
// (File 2's pad copier) go to the console directly. Storage is kept from frame to frame.
class FrameMemory final : public hx::Memory {
 public:
  // The ranges a frame reads. Set once; open() reads them.
  void set_reads(std::span<const hx::MemRange> ranges);
  bool has_reads() const { return !declared_.empty(); }
  // Opens the frame on the calling thread, reading the declared ranges and `also_read`. False
  // when the read request failed: every read of the frame inside the ranges then fails with
  // that error, as its own call would have; its writes are still queued.
  bool open(hx::Memory& inner, std::span<const hx::MemRange> also_read);
  bool is_open_here() const { return open_ && owner_ == std::this_thread::get_id(); }
  // Sends the queued writes in one request and closes the frame; the queue is gone either way.
  // Throws when this request failed or an earlier one of the frame that carried writes did.
  void flush();
  // Closes a failed frame without sending what it queued.
  void discard();

  std::vector<std::uint8_t> read_bytes(std::uint32_t addr, std::size_t size) override;
  void write_bytes(std::uint32_t addr, std::span<const std::uint8_t> data) override;
  void read_into(std::uint32_t addr, std::span<std::uint8_t> out) override;
  void transfer(std::span<const hx::MemWrite> writes, std::span<const hx::MemRange> reads,
                std::span<std::uint8_t> out) override;

 private:
  struct Queued {
    std::uint32_t addr;
    std::size_t at;  // into queued_data_
    std::size_t size;
  };
  // The queue as pieces for a transfer; it stays queued until the transfer returns.
  std::span<const hx::MemWrite> pieces();
  void clear_queue();
  // Sends the queue with `reads`; a failure marks the frame's writes lost.
  void send_queue(std::span<const hx::MemRange> reads, std::span<std::uint8_t> out);

  std::vector<hx::MemRange> declared_;
  std::vector<hx::MemRange> ranges_;  // this frame's: the declared ones, then the caller's
  std::vector<std::size_t> offsets_;  // of each range in snapshot_
  std::vector<std::uint8_t> snapshot_;
  bool valid_ = false;
  std::exception_ptr error_;  // why the read request failed
  // Read by other threads (File 2's pad copier asks whether the frame is its own).
  std::atomic<bool> open_{false};
  std::atomic<std::thread::id> owner_{};
  hx::Memory* inner_ = nullptr;
  std::vector<Queued> queue_;  // in call order
  std::vector<std::uint8_t> queued_data_;
  std::vector<hx::MemWrite> pieces_;
  std::exception_ptr lost_;  // why a request that carried this frame's writes failed
};

class MapIo {
 public:
  // Throws std::invalid_argument for a link without a directory.
  explicit MapIo(MapLink link);
  // Stays where it was made: clock() may point at its own steady clock.
  MapIo(const MapIo&) = delete;
  MapIo& operator=(const MapIo&) = delete;

  // ---- frame batching (see FrameMemory) ----
  void set_frame_reads(std::span<const hx::MemRange> ranges);
  bool begin_frame(std::span<const hx::MemRange> also_read);
  // Sends the frame's writes and commits the map's beliefs they carried; a failure forgets them
  // and propagates.
  void end_frame();
  // Closes a failed frame: nothing it queued is sent, and the beliefs it carried are forgotten.
  void abort_frame();
  // The map's beliefs of what the game holds, committed frame by frame (see base/belief.h).
  hx::Ledger& ledger() { return ledger_; }
  // The open frame's memory on this thread, else null.
  hx::Memory* frame_memory() const;

  // The open frame's memory on this thread, else the link's.
  hx::Memory& mem() const;
  // The memory the map was given (MapLink::memory, else the link's), never an open frame's.
  hx::Memory& link_memory() const;
  std::filesystem::path dir() const;
  hx::pine::Link& link() const { return link_.link; }
  // The clock the map waits and samples on (see MapLink).
  hx::Clock& clock() const { return *clock_; }

  // Exact-size read; a short answer throws.
  std::vector<std::uint8_t> read(std::uint32_t addr, std::size_t size) const;
  // The same into the caller's buffer, or as a fixed-size array: no allocation.
  void read_into(std::uint32_t addr, std::span<std::uint8_t> out) const;
  // A read that goes to the game now, never answered from an open frame's snapshot, and a
  // write that goes now, never queued in an open frame (work beside the driver that may run on
  // the driver's own thread).
  void read_from_game(std::uint32_t addr, std::span<std::uint8_t> out) const;
  void write_to_game(std::uint32_t addr, std::span<const std::uint8_t> data) const;
  template <std::size_t N>
  std::array<std::uint8_t, N> read_array(std::uint32_t addr) const {
    std::array<std::uint8_t, N> out;
    read_into(addr, out);
    return out;
  }
  void write(std::uint32_t addr, std::span<const std::uint8_t> data) const;
  std::uint8_t read_u8(std::uint32_t addr) const;
  std::int8_t read_s8(std::uint32_t addr) const;
  std::int16_t read_s16(std::uint32_t addr) const;
  std::uint16_t read_u16(std::uint32_t addr) const;
  std::uint32_t read_u32(std::uint32_t addr) const;
  std::int32_t read_s32(std::uint32_t addr) const;
  float read_f32(std::uint32_t addr) const;
  void write_u8(std::uint32_t addr, std::uint8_t v) const;
  void write_u16(std::uint32_t addr, std::uint16_t v) const;
  void write_u32(std::uint32_t addr, std::uint32_t v) const;
  void write_float(std::uint32_t addr, double v) const;

  // A patch set whose originals file `file_name` lives in the program's directory and whose
  // memory is this link's.
  std::unique_ptr<patch::CodePatcher> patcher(std::string_view file_name,
                                              std::span<const std::uint32_t> nop_addrs,
                                              patch::CodePatches code_patches) const;

 private:
  MapLink link_;
  hx::SteadyClock steady_;  // the clock when the link gives none
  hx::Clock* clock_;
  std::unique_ptr<FrameMemory> frame_;
  hx::Ledger ledger_;
};

// The set's restore status as the game holds it (a site still holding the engine's word is not
// missing, whether or not its word is on record).
RestoreStatus restore_status_of(const patch::CodePatcher& set);

// ---- shared operations -------------------------------------------------------------------------

// The control type byte at `addr`, or none when unreadable.
std::optional<int> read_control_type(const MapIo& io, std::uint32_t addr);
// The record of `control_type` (AND 3) in the game's button table at `table`: the action masks
// of the face buttons named by `sources`, one little-endian 32-bit word each, in record order.
// Empty without a control type or when the read fails.
std::map<std::string, std::uint32_t> read_button_record(const MapIo& io, std::uint32_t table,
                                                        std::uint32_t stride,
                                                        std::span<const std::string_view> sources,
                                                        std::optional<int> control_type);

// The masks of read_button_record into `masks` (one per source, in order) without building a
// table; false without a control type or when the read fails.
template <std::size_t N>
bool read_button_masks(const MapIo& io, std::uint32_t table, std::optional<int> control_type,
                       std::array<std::uint32_t, N>& masks) {
  if (!control_type) return false;
  std::array<std::uint8_t, 4 * N> record;
  try {
    io.read_into(table + static_cast<std::uint32_t>(*control_type & 3) * (4 * N), record);
  } catch (const std::exception&) {
    return false;
  }
  for (std::size_t i = 0; i < N; ++i) {
    masks[i] = hx::le::u32(record.data() + 4 * i);
  }
  return true;
}

// Where a release keeps its control type byte and its button table.
struct ButtonTable {
  std::uint32_t control_type = 0;  // u8
  std::uint32_t table = 0;         // one record of `stride` bytes per control type
  std::uint32_t stride = 0;
  std::span<const std::string_view> sources;  // the face buttons of a record, in order
  std::uint32_t dash_action = 0;              // the action bit of the dash
};

// What the maps of both releases do alike over their MapIo and the PINE link: the link, frame
// batching, the control-type button table and the dash button. Each release passes its own
// addresses; each derived map states the rest of the roles it plays.
class PineRelease : public Release,
                    public FrameBatch,
                    public Camera,
                    public Player,
                    public Injection {
 public:
  const ReleaseFacts& facts() const override { return facts_; }
  bool hook() override;
  std::string game_id() override;

  // The SCE bit of a button name; `fallback` (circle) for an unknown one.
  static std::uint16_t sce_button(std::string_view name, std::uint16_t fallback = 0x2000);
  std::optional<int> control_type_index();
  // {square, cross, circle} -> action word; empty when unknown or unreadable.
  std::map<std::string, std::uint32_t> button_action_map(std::optional<int> control_type = {});
  DashButton dash_button_for() override;

  // A frame's reads in one message at its start, its writes in one at its end (through io_).
  bool begin_frame(std::span<const hx::MemRange> also_read) override;
  hx::Memory* frame_memory() override { return io_.frame_memory(); }
  hx::Memory& memory() override { return io_.link_memory(); }
  void end_frame() override { io_.end_frame(); }
  void abort_frame() override { io_.abort_frame(); }

 protected:
  PineRelease(std::string_view key, MapLink link, const ButtonTable& buttons);

  const ReleaseFacts& facts_;
  MapIo io_;
  ButtonTable buttons_;
};

// Whether the player position (three floats at `pos`) has a non-zero coordinate; a second
// all-zero read, from the game itself, confirms the first (a torn read can come back zero
// once). A failed read throws: a lost link is not a lost level.
bool position_live(const MapIo& io, std::uint32_t pos);
// The three floats at `pos`, read from the game itself; a failed read throws.
Vec3 position_from_game(const MapIo& io, std::uint32_t pos);
// The unsigned 32-bit word at `addr` (a counter); absent when the read failed.
std::optional<std::uint32_t> read_counter(const MapIo& io, std::uint32_t addr);

// Tank input on the raw pad words (active-low): RIGHT for turn > 0, LEFT for turn < 0, UP for
// forward > 0, added to what the player presses in the first word (idle when unreadable) and
// written to every word in order.
void press_tank_input(const MapIo& io, std::span<const std::uint32_t> raw_pad, double forward,
                      double turn);

}  // namespace hx::maps
