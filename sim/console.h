// The simulated console as a whole: a Console's RAM driven by a release's engine model, a
// scripted pad, a frame clock (one frame per 1/60 s, or frames stepped by hand), named save
// states and an audit of the code writes a program made. Every public member may be called
// from any thread; frames run under the Console's RAM lock, so each PINE message sees whole
// frames only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/game.h"
#include "sim/sim.h"

namespace hx::sim {

class Simulator {
 public:
  // Boots `release` ("file1", "file2" or "none") on the console: RAM cleared, the engine's
  // words seeded, a level loaded. The clock is not running until start_clock().
  Simulator(std::shared_ptr<Console> console, std::string release);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  Console& console() { return *console_; }
  std::string release() const;
  // Reboots with another release (the PINE answers change with it).
  void boot(std::string release);

  // Runs `n` frames now (also while paused; not while hung).
  void step(int n = 1);
  void start_clock(double hz = 60.0);
  void stop_clock();
  void set_paused(bool paused);
  bool paused() const;
  std::uint64_t frames() const;

  // The physical pad. Buttons are SCE bits, active-high.
  void press(std::uint16_t buttons);
  void release_buttons(std::uint16_t buttons);
  // Holds `buttons` for the next `frames` frames, then lets them go.
  void tap(std::uint16_t buttons, int frames);
  void set_sticks(std::uint8_t lx, std::uint8_t ly, std::uint8_t rx = 0x7f, std::uint8_t ry = 0x7f);
  PadState pad() const;

  // Scene control; no-ops without a game.
  void load_level();
  void go_to_menu();
  void set_menu_open(bool open);
  void change_room(int room);
  void place(float x, float y, float z, std::optional<float> heading_deg = std::nullopt);
  // The engine sets the current cut up again, as on every cut change (object flags, light and
  // draw distances back to the room's own).
  void setup_cut();
  // A wall in the current room's collision table, read as the room's own walls are; a room
  // change or a level load drops it. Throws std::length_error when the table is full and
  // std::logic_error on the title screen.
  void add_wall(const WallDef& wall);
  // Drops the walls add_wall() placed.
  void clear_walls();

  // Whole-RAM states. Loading one also lifts a hang, as a state load on the real console does.
  void save_state(const std::string& name);
  bool load_state(const std::string& name);

  // The emulator's cached translation of the camera code: a camera site that a program
  // patches keeps running its old word for `frames` more frames (0 = the patch acts at once).
  // Kept across reboots; a state load or reset drops the cached code.
  void set_stale_camera_frames(int frames);
  int stale_camera_frames() const;

  std::vector<Crash> crashes() const;
  bool hung() const;
  void recover();

  // Code writes seen over PINE: every 4-byte write to a code site of the release, and those
  // among them whose previous write to the same site was not the sentinel word while the new
  // word is not the sentinel.
  struct PatchAudit {
    std::vector<WriteRecord> writes;
    std::vector<WriteRecord> unguarded;
  };
  PatchAudit audit_patches() const;

  // Code sites whose word is no longer the one the release booted with (the engine's own
  // code, and zero where its caves go), lowest address first.
  struct CodeChange {
    std::uint32_t addr;
    std::uint32_t word;
    std::uint32_t boot_word;
  };
  std::vector<CodeChange> changed_code() const;
  std::size_t code_site_count() const;

 private:
  void run_frames(int n);
  // A state load over PINE lifts a hang and drops cached code, as one through save_state does.
  void notice_state_loads();
  void clock_loop(double hz);

  std::shared_ptr<Console> console_;
  mutable std::mutex mu_;  // taken before the console's lock, never after it
  std::string release_;
  std::unique_ptr<Game> game_;
  std::map<std::uint32_t, std::uint32_t> boot_code_;  // code site -> word at boot
  PadState pad_;
  struct Tap {
    std::uint16_t buttons;
    int frames;
  };
  std::vector<Tap> taps_;
  std::map<std::string, SaveState> states_;
  int stale_camera_frames_ = 0;
  std::uint64_t state_loads_seen_ = 0;

  std::mutex clock_mu_;
  std::condition_variable clock_cv_;
  bool clock_stop_ = false;
  bool paused_ = false;
  std::thread clock_;
};

}  // namespace hx::sim
