#include "driver_soak.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "base/clock.h"
#include "driver/run.h"
#include "driver/telemetry.h"
#include "maps/file1/map.h"
#include "maps/file2/map.h"
#include "net/socket.h"
#include "settings/store.h"
#include "sim/f1.h"
#include "sim/f2.h"
#include "sim/game.h"
#include "sim_caves.h"

namespace soak {

namespace {

namespace f1 = hx::sim::f1;
namespace f2 = hx::sim::f2;
namespace sce = hx::sim::sce;
using hx::sim::Console;

// The virtual clock's start; the script begins with it, faults and checks a while after the
// driver's attach (0.6 s of it).
constexpr double kStart = 100.0;
constexpr double kFirstFault = kStart + 2.0;

// ---- the program's own words, typed from the releases' memory maps ------------------------------

constexpr std::uint32_t jump_to(std::uint32_t target) {
  return 0x08000000u | ((target >> 2) & 0x03ffffffu);
}
constexpr std::uint32_t kF1VbtnCave = 0x002da010;
constexpr std::uint32_t kF2VbtnCave1 = 0x001ee804, kF2VbtnCave2 = 0x001ee830;
constexpr std::uint32_t kF2PadShadow = 0x001ee880;
constexpr std::uint32_t kF2FadeBranch = 0x10000003;  // b past the fade
constexpr std::uint32_t kF2FadeMove = 0x46000806;    // mov.s $f0, $f1

// The binds the session plays (XInput bits: left thumb, right shoulder, A, right thumb).
constexpr const char* kSprintBind = "pad:0x0040";
constexpr const char* kAimBind = "pad:0x0200";
constexpr const char* kReloadBind = "pad:0x1000";
constexpr const char* kRecenterBind = "pad:0x0080";
constexpr double kCutRadius = 600.0;
constexpr double kTapSeconds = 0.12;
constexpr double kCheckStable = 0.6;  // a cut condition held this long has been acted on
// The driver reads the cuts' eyes again every 2 s (or when their count changes): one read that
// failed leaves a cut out of its list until then, so a pin is only asked for this long after
// the link's last failure.
constexpr double kCutSettle = 2.5;
// How long File 2's game must have had the script's pad (through the driver's pad shadow)
// before a check: the aim it confirms and the blend that follows it settle within it.
constexpr double kPadSettle = 1.0;
constexpr int kCheckEvery = 5;  // driver sleeps between checks
constexpr double kStalePending = 8.0;
constexpr std::size_t kFindingsKept = 24;

std::string hex32(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

struct V3 {
  double x = 0, y = 0, z = 0;
};

V3 floats3(const Console& ram, std::uint32_t addr) {
  return {ram.read_float(addr), ram.read_float(addr + 4), ram.read_float(addr + 8)};
}

V3 ints3(const Console& ram, std::uint32_t addr) {
  const auto s = [&](std::uint32_t a) {
    return static_cast<double>(static_cast<std::int32_t>(ram.read_u32(a)));
  };
  return {s(addr), s(addr + 4), s(addr + 8)};
}

double xz(const V3& a, const V3& b) { return std::hypot(a.x - b.x, a.z - b.z); }

// Phases are numbered from 0; the settled last one after the faults has a number of its own.
constexpr int kFinalPhase = 1000000;

std::string phase_name(int index) {
  return index >= kFinalPhase ? "the last phase" : "phase " + std::to_string(index);
}

// ---- what the releases lay out where, from the simulator's own tables ---------------------------

struct Layout {
  bool file1 = true;
  std::uint32_t player = 0, eye = 0;  // three floats each
  hx::sim::CutLayout cuts;
  hx::sim::LightLayout light;  // the draw distances in its cull table
  std::span<const std::pair<std::uint32_t, std::uint32_t>> engine;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> managed;  // what it writes on a change

  std::uint32_t engine_word(std::uint32_t addr) const {
    for (const auto& [a, w] : engine) {
      if (a == addr) return w;
    }
    throw std::logic_error("no engine word at " + hex32(addr));
  }
  std::uint32_t cull(int i) const { return light.cull_table + 4 * static_cast<std::uint32_t>(i); }
  int cull_count() const { return static_cast<int>(light.cull_count); }
};

Layout layout_of(const std::string& release) {
  Layout l;
  const auto range = [&](std::uint32_t lo, std::uint32_t hi) { l.managed.emplace_back(lo, hi); };
  const auto sites = [&](std::span<const std::uint32_t> s) {
    for (auto a : s) range(a, a + 4);
  };
  if (release == "file1") {
    l = {true,
         f1::char_base(0) + f1::kPosOff,
         f1::kCamSrc,
         {f1::kCutCount, f1::kCutCurrent, f1::kCutForceIdx, f1::kCutForceOn, f1::kCutBase,
          f1::kCutStride, f1::kCutEyeOff, f1::kCutTargetOff},
         {f1::kEntityLight, f1::kEntityLightMode, f1::kCullTable, 4},
         f1::engine_words(),
         {}};
    range(f1::kScratchFrom, f1::kScratchFrom + 12);
    sites(f1::kFreeAimSites);
    range(f1::kReloadHook, f1::kReloadHook + 4);
    range(hx::sim::testing::kFile1ReloadCave.at, f1::kScratchTo);
    range(f1::kVbtnHook, f1::kVbtnHook + 4);
  } else {
    l = {false,
         f2::kPos,
         f2::kCamEye,
         {f2::kCutCount, f2::kCutCurrent, f2::kCutForceIdx, f2::kCutForceOn, f2::kCutBase,
          f2::kCutStride, f2::kCutEyeOff, f2::kCutTargetOff},
         {f2::kEntityLight, f2::kEntityLightMode, f2::kCullTable, 8},
         f2::engine_words(),
         {}};
    range(f2::kScratchFrom, f2::kScratchFrom + 4);
    sites(f2::kHeadingSites);
    range(f2::kWallVisSite, f2::kWallVisSite + 4);
    sites(f2::kWallFadeSites);
    range(f2::kCutApplicatorStore, f2::kCutApplicatorStore + 4);
    sites(f2::kFreeAimSites);
    range(f2::kReloadHook, f2::kReloadHook + 4);
    range(hx::sim::testing::kFile2ReloadCave.at, f2::kScratchTo);
    range(f2::kPadPtr, f2::kPadPtr + 4);
  }
  range(l.cull(0), l.cull(l.cull_count()));
  range(l.cuts.force_idx, l.cuts.force_on + 1);
  return l;
}

// ---- the script ---------------------------------------------------------------------------------

enum class Scene { room, cut_scene, no_level };

// One stretch of the session with the same input and settings.
struct Phase {
  int index = 0;
  double start = 0.0, end = 0.0;
  Scene scene = Scene::room;
  bool moving = false;
  int steer = 0;      // -1 left, 0 straight on, 1 right
  double look = 0.0;  // the right stick's x
  bool sprint = false, aim = false, menu = false, reload_tap = false;
  bool own_turn = true;
  std::string turn = "moving";
  bool wall_fix = true, hidden = false, free_aim = true, reload_animated = true, cut_match = true;
  double draw = 1.5;  // not 1: the driver scales the table from its first frame on
  double draw_since = 0.0;
};

// What the phase plays, in a few words.
std::string describe(const Phase& p) {
  std::string out = p.scene == Scene::no_level    ? "title screen"
                    : p.scene == Scene::cut_scene ? "cut scene"
                                                  : "room";
  const auto add = [&](bool on, const char* what) {
    if (on) out += std::string(", ") + what;
  };
  add(p.moving, "moving");
  add(p.sprint, "sprint held");
  add(p.aim, "aim held");
  add(p.menu, "menu open");
  add(p.reload_tap, "reload pressed");
  add(p.look != 0.0, "looking");
  out += ", turn " + p.turn;
  add(p.own_turn, "own turn");
  add(!p.free_aim, "free aim off");
  add(!p.wall_fix, "wall fix off");
  add(p.hidden, "hidden objects shown");
  add(!p.reload_animated, "instant reload");
  add(!p.cut_match, "cut match off");
  char draw[32];
  std::snprintf(draw, sizeof draw, ", draw x%.1f", p.draw);
  return out + draw;
}

nlohmann::json settings_of(const Phase& p, bool debug) {
  return {{"cam_collision", false},
          {"debug_log", debug},
          {"sprint_button", kSprintBind},
          {"sprint_mode", "hold"},
          {"aim_button", kAimBind},
          {"reload_button", kReloadBind},
          {"recenter_button", kRecenterBind},
          {"cut_match_radius", kCutRadius},
          {"cut_match", p.cut_match},
          {"own_turn", p.own_turn},
          {"turn_to_camera", p.turn},
          {"wall_fix", p.wall_fix},
          {"show_hidden_objects", p.hidden},
          {"free_aim", p.free_aim},
          {"reload_animated", p.reload_animated},
          {"draw_distance", p.draw}};
}

// Phases from a seed, made as time reaches them, so two runs of the same seed play the same
// session whatever else they do; finish() makes the rest one settled phase in the first room.
class Script {
 public:
  Script(std::string release, std::uint32_t seed, double start)
      : release_(std::move(release)), rng_(seed) {
    Phase first;
    first.start = first.draw_since = start;
    first.end = start + 3.0;
    phases_.push_back(first);
  }

  const Phase& at(double t) {
    if (finish_ && t >= finish_->start) return *finish_;
    while (phases_.back().end <= t) phases_.push_back(next_after(phases_.back()));
    auto it = std::upper_bound(phases_.begin(), phases_.end(), t,
                               [](double v, const Phase& p) { return v < p.end; });
    return *it;
  }

  void finish(double start, double end) {
    Phase last = at(start);
    last.index += kFinalPhase;  // a phase of its own, numbered alike in every run
    last.start = start;
    last.end = end;
    last.scene = Scene::room;
    last.moving = last.sprint = last.aim = last.menu = last.reload_tap = false;
    last.look = 0.0;
    last.steer = 0;
    finish_ = last;
  }

 private:
  bool chance(double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < p; }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  double between(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng_);
  }

  Phase next_after(const Phase& p) {
    Phase n = p;
    n.index = p.index + 1;
    n.start = p.end;
    n.reload_tap = false;
    if (p.scene != Scene::room) {
      n.scene = Scene::room;
    } else if (chance(0.08)) {
      n.scene = Scene::no_level;
    } else if (chance(0.1)) {
      n.scene = Scene::cut_scene;
    }
    switch (n.scene) {
      case Scene::room:
        for (int k = 1 + pick(3); k > 0; --k) change_one(n);
        n.end = n.start + between(2.0, 4.0);
        break;
      case Scene::cut_scene:
        // She stands with the camera brought behind her, so its eye is near the other cut.
        n.moving = n.aim = n.menu = false;
        n.look = 0.0;
        n.cut_match = true;
        n.end = n.start + between(3.0, 4.0);
        break;
      case Scene::no_level:
        n.menu = false;
        n.end = n.start + between(0.8, 2.0);
        break;
    }
    if (n.draw != p.draw) n.draw_since = n.start;
    return n;
  }

  void change_one(Phase& n) {
    static const std::array<double, 4> draws = {0.5, 1.0, 1.5, 2.5};
    static const std::array<const char*, 3> turns = {"off", "moving", "always"};
    static const std::array<double, 4> looks = {0.0, 0.0, 0.5, -0.6};
    switch (pick(12)) {
      case 0:
        n.moving = !n.moving;
        break;
      case 1:
        n.moving = true;
        n.steer = pick(3) - 1;
        break;
      case 2:
        n.look = looks[static_cast<std::size_t>(pick(4))];
        break;
      case 3:
        n.sprint = !n.sprint;
        break;
      case 4:
        // Sprint while she moves, the hold's own case.
        n.sprint = !n.sprint;
        n.moving = true;
        break;
      case 5:
        n.aim = !n.aim;
        break;
      case 6:
        n.menu = !n.menu && chance(0.5);
        break;
      case 7:
        // File 1's map waits for the game on the wall clock after a reload request, which a
        // stepped game never answers in time: fewer presses there.
        n.reload_tap = release_ == "file2" || chance(0.25);
        break;
      case 8:
        n.own_turn = !n.own_turn;
        break;
      case 9:
        n.turn = turns[static_cast<std::size_t>(pick(3))];
        break;
      case 10:
        switch (pick(5)) {
          case 0:
            n.wall_fix = !n.wall_fix;
            break;
          case 1:
            n.hidden = !n.hidden;
            break;
          case 2:
            n.free_aim = !n.free_aim;
            break;
          case 3:
            n.reload_animated = !n.reload_animated;
            break;
          default:
            n.cut_match = !n.cut_match;
            break;
        }
        break;
      default: {
        double d = n.draw;
        while (d == n.draw) d = draws[static_cast<std::size_t>(pick(4))];
        n.draw = d;
        break;
      }
    }
  }

  std::string release_;
  std::mt19937 rng_;
  std::vector<Phase> phases_;
  std::optional<Phase> finish_;
};

// ---- one run of a script, with or without faults ------------------------------------------------

struct CameraSample {
  double t;
  int phase;
  double distance, height;
};

using CodeWords = std::map<std::uint32_t, std::uint32_t>;

// A word the driver writes (the bits of it under `mask`) and what it held before the run.
struct DataWord {
  std::uint32_t addr, mask, value;
};

class SoakRun {
 public:
  SoakRun(const Options& o, Session& s, Script& script, bool faulted, Result& result)
      : o_(o),
        s_(s),
        ram_(s.ram()),
        script_(script),
        faulted_(faulted),
        result_(result),
        l_(layout_of(s.release())),
        rng_(o.seed ^ 0x5eedf00du) {
    spawn_ = floats3(ram_, l_.player);
    for (int i = 0; i < l_.cull_count(); ++i) {
      cull0_.push_back(ram_.read_float(l_.cull(i)));
    }
    last_cut_ = ram_.read(l_.cuts.current, 1)[0];
    connections_ = ram_.counters().connections;
    s.before_frame = [this](double t) { before_frame(t); };
    s.after_frame = [this] { after_frame(); };
    s.after_sleep = [this] { return after_sleep(); };
    if (faulted_) {
      s.server().set_fault_filter(
          [this](std::span<const std::uint8_t> request) { return aimed(request); });
    }
    s.server().set_message_hook([this](const hx::sim::MessageEvent& e) {
      ++messages_;
      if (!l_.file1 && writes_into(e.request, kF2PadShadow, kF2PadShadow + 4)) ++copier_writes_;
      if (e.latency_s > 0) slow_taken_ = true;
      if (drop_armed_.load() && aimed(e.request) && drop_armed_.exchange(false)) {
        drop_taken_ = true;
        throw std::runtime_error("connection dropped");
      }
    });
    apply(script_.at(s_.now()));
  }

  ~SoakRun() {
    s_.before_frame = nullptr;
    s_.after_frame = nullptr;
    s_.after_sleep = nullptr;
    s_.server().set_message_hook(nullptr);
    s_.server().set_fault_filter(nullptr);
    s_.server().clear_faults();
  }
  SoakRun(const SoakRun&) = delete;
  SoakRun& operator=(const SoakRun&) = delete;

  // The data words the driver writes, as they stand before it attaches.
  std::vector<DataWord> data_words() const {
    std::vector<DataWord> out;
    const auto add = [&](std::uint32_t a, std::uint32_t mask = 0xffffffffu) {
      out.push_back({a, mask, ram_.read_u32(a) & mask});
    };
    for (int i = 0; i < l_.cull_count(); ++i) add(l_.cull(i));
    // The pin switch; the pinned cut's number beside it means nothing while it is off.
    add(l_.cuts.force_on & ~3u, 0xffu << (8 * (l_.cuts.force_on & 3u)));
    if (l_.file1) {
      // The press and stick-centre words; the keep mask is left all ones, dead data once the
      // hook is out.
      add(f1::kScratchFrom);
      add(f1::kScratchFrom + 8);
    } else {
      add(f2::kScratchFrom);
      add(f2::kPadPtr);
    }
    return out;
  }

  void end_time(double t) { end_ = t; }
  double final_start() const { return final_start_; }
  const std::vector<CameraSample>& camera() const { return camera_; }
  const std::map<int, CodeWords>& code() const { return code_; }
  int wrong() const { return static_cast<int>(wrong_seen_.size()); }

  // Words not back to the engine's after the hand-back: code sites, then `before`'s words.
  int left_words(const std::vector<DataWord>& before, std::vector<std::string>& findings,
                 const char* who) {
    int left = 0;
    for (const auto& c : s_.sim().changed_code()) {
      ++left;
      note(findings, std::string(who) + " left code " + hex32(c.addr) + " = " + hex32(c.word) +
                         ", the engine's is " + hex32(c.boot_word));
    }
    for (const auto& w : before) {
      const auto now = ram_.read_u32(w.addr) & w.mask;
      if (now == w.value) continue;
      ++left;
      note(findings, std::string(who) + " left " + hex32(w.addr) + " = " + hex32(now) +
                         ", before the run " + hex32(w.value));
    }
    return left;
  }

  static void note(std::vector<std::string>& findings, std::string line) {
    if (findings.size() < kFindingsKept) findings.push_back(std::move(line));
  }

 private:
  // ---- the script's side ----

  void before_frame(double t) {
    const Phase& p = script_.at(t);
    if (p.index != phase_) apply(p);
    if (tap_until_ && t >= *tap_until_) {
      s_.input().held.erase(kReloadBind);
      s_.input().held.erase(kRecenterBind);
      tap_until_.reset();
    }
  }

  void apply(const Phase& p) {
    auto& sim = s_.sim();
    const double t = s_.now();
    if (phase_ < 0 || p.scene != scene_) {
      if (p.scene == Scene::no_level) {
        sim.go_to_menu();
      } else if (scene_ == Scene::no_level) {
        sim.load_level();
      } else if (p.scene == Scene::cut_scene) {
        // Just on the first cut's side of the room's middle, facing it: the engine's own cut is
        // the first, the eye 300 behind her is about 500 from the second's and 1100 from the
        // first's, near enough to pin the second.
        sim.change_room(1);
        sim.place(-2.0f, 0.0f, 0.0f, -90.0f);
      } else if (scene_ == Scene::cut_scene) {
        sim.change_room(0);
      }
      if (phase_ >= 0) last_setup_ = t;
    } else if (p.scene == Scene::room && xz(floats3(ram_, l_.player), spawn_) > 500.0) {
      // Back to the middle of the room, away from where another cut takes over.
      sim.place(static_cast<float>(spawn_.x), static_cast<float>(spawn_.y),
                static_cast<float>(spawn_.z));
    }
    if (p.scene != Scene::no_level) sim.set_menu_open(p.menu && p.scene == Scene::room);
    const std::uint8_t lx = p.moving ? static_cast<std::uint8_t>(0x7f + 0x60 * p.steer) : 0x7f;
    sim.set_sticks(lx, p.moving ? 0x00 : 0x7f);

    auto& in = s_.input();
    in.left = p.moving ? hx::input::Stick{0.7 * p.steer, 1.0} : hx::input::Stick{};
    in.right = {p.look, 0.0};
    in.held.clear();
    if (p.sprint) in.held.insert(kSprintBind);
    if (p.aim) in.held.insert(kAimBind);
    if (p.reload_tap) in.held.insert(kReloadBind);
    if (p.scene == Scene::cut_scene && scene_ != Scene::cut_scene) in.held.insert(kRecenterBind);
    if (p.reload_tap || in.held.contains(kRecenterBind)) tap_until_ = t + kTapSeconds;

    auto wanted = settings_of(p, faulted_ && o_.driver_out);
    if (wanted != settings_) {
      s_.settings(wanted);
      settings_ = std::move(wanted);
    }
    scene_ = p.scene;
    phase_ = p.index;
    pad_changed();
    if (faulted_ && arm_at_change_ && link_up()) {
      arm_at_change_ = false;
      arm(pick_kind(), Aim::managed_write);
    }
  }

  void after_frame() {
    const auto cut = ram_.read(l_.cuts.current, 1)[0];
    if (cut != last_cut_) last_setup_ = s_.now();
    last_cut_ = cut;
  }

  // ---- faults ----

  bool aimed(std::span<const std::uint8_t> request) const {
    switch (static_cast<Aim>(aim_.load())) {
      case Aim::any_message:
        return true;
      case Aim::any_write:
        return writes_into(request, 0, 0);
      case Aim::managed_write:
        return std::any_of(l_.managed.begin(), l_.managed.end(),
                           [&](const auto& r) { return writes_into(request, r.first, r.second); });
    }
    return false;
  }

  FaultKind pick_kind() {
    // Weights: the failures that lose a write outright come most often.
    static const std::array<std::pair<FaultKind, int>, 7> weights = {{{FaultKind::error_reply, 3},
                                                                      {FaultKind::cut_reply, 2},
                                                                      {FaultKind::short_reply, 1},
                                                                      {FaultKind::dropped, 2},
                                                                      {FaultKind::stall, 2},
                                                                      {FaultKind::refused, 1},
                                                                      {FaultKind::slow, 1}}};
    int total = 0;
    for (const auto& w : weights) total += w.second;
    int x = std::uniform_int_distribution<int>(0, total - 1)(rng_);
    for (const auto& [kind, weight] : weights) {
      if (x < weight) return kind;
      x -= weight;
    }
    return FaultKind::error_reply;
  }

  Aim pick_aim() {
    const double x = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
    return x < 0.45 ? Aim::managed_write : x < 0.75 ? Aim::any_write : Aim::any_message;
  }

  void arm(FaultKind kind, Aim aim) {
    auto& server = s_.server();
    aim_ = static_cast<int>(aim);
    switch (kind) {
      case FaultKind::error_reply:
        server.set_fault(hx::sim::Fault::error_result, 1);
        break;
      case FaultKind::cut_reply:
        server.set_fault(hx::sim::Fault::close_mid_reply, 1);
        break;
      case FaultKind::short_reply:
        server.set_fault(hx::sim::Fault::short_length, 1);
        break;
      case FaultKind::stall:
        server.set_fault(hx::sim::Fault::stall, 1);
        break;
      case FaultKind::refused:
        server.set_fault(hx::sim::Fault::refuse);
        drop_armed_ = true;
        break;
      case FaultKind::dropped:
        drop_armed_ = true;
        break;
      case FaultKind::slow: {
        const bool late = std::uniform_int_distribution<int>(0, 1)(rng_) == 1;
        server.set_fault(hx::sim::Fault::slow, 1, o_.pine_timeout * (late ? 2.0 : 0.4));
        break;
      }
    }
    armed_ = Armed{kind, s_.now()};
  }

  static std::optional<hx::sim::Fault> message_fault(FaultKind kind) {
    switch (kind) {
      case FaultKind::error_reply:
        return hx::sim::Fault::error_result;
      case FaultKind::cut_reply:
        return hx::sim::Fault::close_mid_reply;
      case FaultKind::short_reply:
        return hx::sim::Fault::short_length;
      case FaultKind::stall:
        return hx::sim::Fault::stall;
      case FaultKind::slow:
        return hx::sim::Fault::slow;
      default:
        return std::nullopt;
    }
  }

  bool taken(FaultKind kind) {
    if (const auto f = message_fault(kind)) {
      if (kind == FaultKind::slow) return slow_taken_.exchange(false);
      return !s_.server().fault_active(*f);
    }
    return drop_taken_.exchange(false);
  }

  // The link failed or came back at `t`: the driver has to find it again.
  void link_event(double t) {
    last_link_ = t;
    messages_at_link_ = messages_.load();
    pad_changed();
  }
  // File 2's game reads the pad through the shadow the map's copier fills on the wall clock,
  // which this clock outruns: a new pad reaches the game only once the copier has been round
  // twice since the change.
  void pad_changed() {
    copier_mark_ = copier_writes_.load();
    pad_current_.reset();
  }
  void note_copier(double now) {
    if (!pad_current_ && copier_writes_.load() >= copier_mark_ + 2) pad_current_ = now;
  }
  // A message has passed since: the driver is through to the console again.
  bool link_up() const { return messages_.load() > messages_at_link_; }

  void run_faults(double now) {
    auto& server = s_.server();
    if (refuse_until_ && now >= *refuse_until_) {
      server.clear_fault(hx::sim::Fault::refuse);
      server.wait_listening(5.0);
      refuse_until_.reset();
      link_event(now);
    }
    if (armed_) {
      if (taken(armed_->kind)) {
        ++result_.faults[std::string(kind_name(armed_->kind))];
        ++faults_done_;
        last_kind_ = armed_->kind;
        link_event(now);
        if (armed_->kind == FaultKind::refused) {
          refuse_until_ = now + std::uniform_real_distribution<double>(0.1, 1.0)(rng_);
        }
        armed_.reset();
        schedule(now);
      } else if (now - armed_->at > kStalePending) {
        cancel();
        schedule(now);
      }
    }
    if (!armed_ && !refuse_until_ && !arm_at_change_ && faults_done_ < o_.faults &&
        now >= next_arm_ && link_up()) {
      arm(pick_kind(), pick_aim());
    }
    // A session that cannot place its faults (no message of their kind comes) ends anyway;
    // the report then counts fewer faults than asked for.
    const bool overdue = now > kFirstFault + 60.0 + 20.0 * o_.faults;
    if ((faults_done_ >= o_.faults || overdue) && !armed_ && !refuse_until_ &&
        final_start_ == 0.0) {
      final_start_ = now + 0.01;
      end_ = final_start_ + kSettle + 1.5;
      script_.finish(final_start_, end_);
      arm_at_change_ = false;
    }
  }

  // A fault that found no message of its kind in time is taken back and not counted.
  void cancel() {
    auto& server = s_.server();
    if (const auto f = message_fault(armed_->kind)) {
      server.clear_fault(*f);
    } else {
      drop_armed_ = false;
      if (armed_->kind == FaultKind::refused) {
        server.clear_fault(hx::sim::Fault::refuse);
        server.wait_listening(5.0);
      }
    }
    armed_.reset();
  }

  void schedule(double now) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    if (u(rng_) < 0.35) {
      // At the next change of the script, on the write it brings.
      arm_at_change_ = true;
    } else {
      next_arm_ = now + 0.02 + 2.0 * u(rng_);
    }
  }

  // ---- checks ----

  bool after_sleep() {
    const double now = s_.now();
    const auto connections = ram_.counters().connections;
    if (connections != connections_) {
      // A reconnect: the link failed, whether a fault was set or the machine was slow.
      connections_ = connections;
      link_event(now);
    }
    if (faulted_) run_faults(now);
    note_copier(now);
    if (++sleeps_ % kCheckEvery == 0) check(now);
    return end_ == 0.0 || now < end_;
  }

  bool settled(const Phase& p, double now) const {
    const bool pad_current = l_.file1 || (pad_current_ && now - *pad_current_ >= kPadSettle);
    return p.scene != Scene::no_level && now - p.start >= kSettle && now - last_link_ >= kSettle &&
           pad_current && link_up() && !refuse_until_;
  }

  void check(double now) {
    const Phase& p = script_.at(now);
    cut_conditions(p, now);
    if (!settled(p, now)) return;
    ++result_.checks;
    if (l_.file1) {
      check_file1(p);
    } else {
      check_file2(p);
    }
    check_cull(p);
    check_cut(p, now);
    const V3 eye = floats3(ram_, l_.eye), her = floats3(ram_, l_.player);
    camera_.push_back(
        {now, p.index,
         std::sqrt((eye.x - her.x) * (eye.x - her.x) + (eye.y - her.y) * (eye.y - her.y) +
                   (eye.z - her.z) * (eye.z - her.z)),
         eye.y - her.y});
    CodeWords words;
    for (const auto& c : s_.sim().changed_code()) words[c.addr] = c.word;
    code_[p.index] = std::move(words);
  }

  void wrong(const Phase& p, const std::string& name, const std::string& detail) {
    if (!wrong_seen_.insert({p.index, name}).second) return;
    // Each word once in the findings; a word that stays wrong counts in every phase.
    if (result_.wrong_by_word[name]++ > 0 && !o_.log) return;
    char head[160];
    std::snprintf(head, sizeof head,
                  "%st=%.2f %s: %s: ", faulted_ ? "" : "fault-free run: ", s_.now(),
                  phase_name(p.index).c_str(), name.c_str());
    std::string line = head + detail + " [" + describe(p) + "]";
    if (faulted_ && last_kind_) {
      char tail[96];
      std::snprintf(tail, sizeof tail, " (last link event %.2f s before, last fault %s)",
                    s_.now() - last_link_, std::string(kind_name(*last_kind_)).c_str());
      line += tail;
    }
    if (o_.log) *o_.log << s_.release() << ": " << line << "\n";
    if (result_.wrong_by_word[name] == 1) note(result_.findings, s_.release() + ": " + line);
  }

  void word(const Phase& p, const std::string& name, std::uint32_t addr, std::uint32_t want) {
    const auto got = ram_.read_u32(addr);
    if (got != want) {
      wrong(p, name, hex32(addr) + " holds " + hex32(got) + ", wants " + hex32(want));
    }
  }

  // Every site holds the patch word (zero) when `patched`, else the engine's own.
  void sites(const Phase& p, const std::string& name, std::span<const std::uint32_t> at,
             bool patched) {
    for (auto a : at) {
      const auto want = patched ? hx::sim::kNopWord : l_.engine_word(a);
      const auto got = ram_.read_u32(a);
      if (got != want) {
        wrong(p, name,
              hex32(a) + " holds " + hex32(got) + ", wants " + hex32(want) +
                  (patched ? " (patched)" : " (the engine's)"));
        return;
      }
    }
  }

  void cave(const Phase& p, const std::string& name, const hx::sim::testing::CaveCode& c,
            std::uint32_t hook, bool in) {
    word(p, name + " hook", hook, in ? c.hook_word : l_.engine_word(hook));
    for (std::size_t i = 0; i < c.words.size(); ++i) {
      const auto a = c.at + 4 * static_cast<std::uint32_t>(i);
      const auto want = in ? c.words[i] : 0u;
      if (ram_.read_u32(a) != want) {
        word(p, name, a, want);
        return;
      }
    }
  }

  void check_file2(const Phase& p) {
    if (!p.menu) {
      word(p, "virtual hold", f2::kScratchFrom,
           p.sprint && p.moving ? f2::kActDash | f2::kActForward : 0u);
    }
    const bool steering = p.turn != "off" || (p.aim && !p.menu);
    sites(p, "heading freeze", f2::kHeadingSites, p.own_turn && steering);
    word(p, "wall fix", f2::kWallVisSite,
         p.wall_fix ? hx::sim::kNopWord : l_.engine_word(f2::kWallVisSite));
    word(p, "wall fix", f2::kWallFadeSites[0],
         p.wall_fix ? kF2FadeBranch : l_.engine_word(f2::kWallFadeSites[0]));
    word(p, "wall fix", f2::kWallFadeSites[1],
         p.wall_fix ? kF2FadeMove : l_.engine_word(f2::kWallFadeSites[1]));
    word(p, "hidden objects", f2::kCutApplicatorStore,
         p.hidden ? hx::sim::kNopWord : f2::kCutApplicatorWord);
    sites(p, "free aim", f2::kFreeAimSites, p.free_aim);
    cave(p, "reload cave", hx::sim::testing::kFile2ReloadCave, f2::kReloadHook, p.reload_animated);
    for (auto set : {std::span<const std::uint32_t>(f2::kCamFreezeSites),
                     std::span<const std::uint32_t>(f2::kFovSites),
                     std::span<const std::uint32_t>(f2::kNearFarSites),
                     std::span<const std::uint32_t>(f2::kCamSrcSites),
                     std::span<const std::uint32_t>(f2::kObjVisSites)}) {
      sites(p, "camera freeze", set, true);
    }
    word(p, "input cave 1 hook", f2::kVbtnHook1, jump_to(kF2VbtnCave1));
    word(p, "input cave 2 hook", f2::kVbtnHook2, jump_to(kF2VbtnCave2));
    word(p, "pad pointer", f2::kPadPtr, kF2PadShadow);
  }

  // The SCE bit of the face button that dashes under the console's control type.
  std::uint16_t f1_dash_bit() const {
    const std::uint32_t type = ram_.read(f1::kControlType, 1)[0] & 3u;
    const std::array<std::uint16_t, 3> faces = {sce::kSquare, sce::SCE_CROSS, sce::SCE_CIRCLE};
    for (std::uint32_t b = 0; b < 3; ++b) {
      if (ram_.read_u32(f1::kBtnMapTable + type * 12 + 4 * b) & f1::kActDash) return faces[b];
    }
    return sce::SCE_CIRCLE;
  }

  static std::uint32_t f1_source(std::uint16_t sce_bits) {
    static const std::array<std::pair<std::uint16_t, std::uint32_t>, 7> bits = {{
        {sce::kSquare, f1::kSrcSquare},
        {sce::SCE_CROSS, f1::kSrcCross},
        {sce::SCE_CIRCLE, f1::kSrcCircle},
        {sce::SCE_R1, f1::kSrcR1},
        {sce::SCE_L1, f1::kSrcL1},
        {sce::kR2, f1::kSrcR2},
        {sce::kL2, f1::kSrcL2},
    }};
    std::uint32_t out = 0;
    for (const auto& [s, src] : bits) {
      if (sce_bits & s) out |= src;
    }
    return out;
  }

  void check_file1(const Phase& p) {
    // A reload drops the aim and centres the stick for as long as the game's combine runs.
    if (!p.reload_tap) {
      const std::uint16_t dash = f1_dash_bit();
      std::uint16_t press = 0;
      if (p.sprint && p.moving) press |= dash;
      if (p.aim) press |= sce::SCE_R1;
      word(p, "injected press", f1::kScratchFrom, f1_source(press));
      word(p, "injected keep mask", f1::kScratchFrom + 4, ~f1_source(dash));
      word(p, "stick silence", f1::kScratchFrom + 8, p.aim && p.free_aim ? 1u : 0u);
    }
    sites(p, "free aim", f1::kFreeAimSites, p.free_aim);
    cave(p, "reload cave", hx::sim::testing::kFile1ReloadCave, f1::kReloadHook, p.reload_animated);
    sites(p, "camera freeze", f1::kCamFreezeSites, true);
    word(p, "door routine", f1::kDoorRoutine, f1::kJrRa);
    word(p, "door routine", f1::kDoorRoutine + 4, hx::sim::kNopWord);
    word(p, "input cave hook", f1::kVbtnHook, jump_to(kF1VbtnCave));
  }

  void check_cull(const Phase& p) {
    // The engine puts its own distances back with every cut it sets up; until then the table
    // holds the ones first seen times the draw distance.
    if (last_setup_ >= p.draw_since) return;
    for (int i = 0; i < l_.cull_count(); ++i) {
      const auto at = l_.cull(i);
      const double want = static_cast<float>(cull0_[static_cast<std::size_t>(i)] * p.draw);
      const double got = ram_.read_float(at);
      if (std::abs(got - want) > 1e-3 * std::max(1.0, std::abs(want))) {
        char text[96];
        std::snprintf(text, sizeof text, "%s holds %.2f, wants %.2f (x%.2f)", hex32(at).c_str(),
                      got, want, p.draw);
        wrong(p, "draw distance", text);
        return;
      }
    }
  }

  // Whether a pin is clearly wanted (and which) or clearly not, from the eye the driver wrote,
  // and since when.
  void cut_conditions(const Phase& p, double now) {
    const int n = ram_.read(l_.cuts.count, 1)[0];
    int pin = -1;
    bool free = false;
    if (p.cut_match && n >= 1 && n <= 6 && p.scene != Scene::no_level) {
      const V3 eye = floats3(ram_, l_.eye), her = floats3(ram_, l_.player);
      const auto cut_eye = [&](int i) { return ints3(ram_, l_.cuts.record(i) + l_.cuts.eye_off); };
      int want = 0, nearest_her = 0;
      free = true;
      for (int i = 0; i < n; ++i) {
        const V3 c = cut_eye(i);
        if (xz(c, eye) < xz(cut_eye(want), eye)) want = i;
        if (xz(c, her) < xz(cut_eye(nearest_her), her)) nearest_her = i;
        free = free && xz(c, eye) > 1.6 * kCutRadius;
      }
      // The engine's own cut: the one it shows while nothing is pinned; while a pin holds, the
      // one nearest her stands in for it.
      const int current = ram_.read(l_.cuts.current, 1)[0];
      const bool pinned = ram_.read(l_.cuts.force_on, 1)[0] != 0;
      const int own = !pinned && current < n ? current : nearest_her;
      // The driver pins the cut nearest its eye when it lies within the radius and at less than
      // half the distance of the engine's own; it lets go past 1.5 radii. A few per cent short
      // of each line is clear.
      const double d_want = xz(cut_eye(want), eye);
      if (want != own && d_want <= 0.95 * kCutRadius && d_want < 0.48 * xz(cut_eye(own), eye)) {
        pin = want;
      }
    }
    if (pin < 0 || pin != clear_pin_) pin_since_ = now;
    clear_pin_ = pin;
    if (!free || !clear_free_) free_since_ = now;
    clear_free_ = free;
  }

  void check_cut(const Phase& p, double now) {
    const auto on = ram_.read(l_.cuts.force_on, 1)[0];
    const auto idx = ram_.read(l_.cuts.force_idx, 1)[0];
    if (!p.cut_match || (clear_free_ && now - free_since_ >= kCheckStable)) {
      if (on != 0) wrong(p, "cut pin", "the engine holds cut " + std::to_string(idx) + " pinned");
    } else if (clear_pin_ >= 0 && now - pin_since_ >= kCheckStable &&
               now - last_link_ >= kCutSettle) {
      if (on == 0 || idx != clear_pin_) {
        wrong(p, "cut pin",
              "wants cut " + std::to_string(clear_pin_) + " pinned, the engine holds " +
                  (on == 0 ? std::string("none") : std::to_string(idx)));
      }
    }
  }

  struct Armed {
    FaultKind kind;
    double at;
  };

  const Options& o_;
  Session& s_;
  Console& ram_;
  Script& script_;
  bool faulted_;
  Result& result_;
  Layout l_;
  std::mt19937 rng_;

  V3 spawn_;
  std::vector<float> cull0_;
  std::uint8_t last_cut_ = 0;
  double last_setup_ = 0.0;
  int phase_ = -1;
  Scene scene_ = Scene::room;
  std::optional<double> tap_until_;
  nlohmann::json settings_;

  std::atomic<int> aim_{0};
  std::atomic<bool> drop_armed_{false}, drop_taken_{false}, slow_taken_{false};
  std::optional<Armed> armed_;
  std::optional<FaultKind> last_kind_;
  std::optional<double> refuse_until_;
  bool arm_at_change_ = false;
  double next_arm_ = kFirstFault;
  int faults_done_ = 0;
  double final_start_ = 0.0, end_ = 0.0;

  std::uint64_t connections_ = 0;
  std::atomic<std::uint64_t> messages_{0}, copier_writes_{0};
  std::uint64_t copier_mark_ = 0;
  std::optional<double> pad_current_;
  std::uint64_t messages_at_link_ = 0;
  double last_link_ = 0.0;
  std::int64_t sleeps_ = 0;
  int clear_pin_ = -1;
  bool clear_free_ = false;
  double pin_since_ = 0.0, free_since_ = 0.0;

  std::set<std::pair<int, std::string>> wrong_seen_;
  std::vector<CameraSample> camera_;
  std::map<int, CodeWords> code_;
};

// The fault-free run's camera sample nearest `t` in the same phase, if one lies within 20 ms.
const CameraSample* nearest(const std::vector<CameraSample>& samples, double t, int phase) {
  auto it = std::lower_bound(samples.begin(), samples.end(), t,
                             [](const CameraSample& s, double v) { return s.t < v; });
  const CameraSample* best = nullptr;
  for (auto c : {it, it == samples.begin() ? it : std::prev(it)}) {
    if (c == samples.end() || c->phase != phase || std::abs(c->t - t) > 0.02) continue;
    if (!best || std::abs(c->t - t) < std::abs(best->t - t)) best = &*c;
  }
  return best;
}

}  // namespace

std::string_view kind_name(FaultKind kind) {
  switch (kind) {
    case FaultKind::error_reply:
      return "error_reply";
    case FaultKind::cut_reply:
      return "cut_reply";
    case FaultKind::short_reply:
      return "short_reply";
    case FaultKind::dropped:
      return "dropped";
    case FaultKind::stall:
      return "stall";
    case FaultKind::refused:
      return "refused";
    case FaultKind::slow:
      return "slow";
  }
  return "?";
}

// ---- session ------------------------------------------------------------------------------------

class Session::Clock final : public hx::Clock {
 public:
  explicit Clock(Session& s) : s_(s) {}
  time_point now() override { return t_; }
  void sleep_for(duration d) override {
    t_ += d;
    const auto due =
        static_cast<std::int64_t>(t_.time_since_epoch() * 60 / std::chrono::seconds(1));
    while (frames_ < due) {
      ++frames_;
      if (s_.before_frame) s_.before_frame(static_cast<double>(frames_) / 60.0);
      s_.sim().step(1);
      if (s_.after_frame) s_.after_frame();
    }
    ++sleeps_;
    if (s_.after_sleep && !s_.after_sleep()) s_.stop_.request_stop();
  }
  std::int64_t sleeps() const { return sleeps_; }

 private:
  Session& s_;
  time_point t_{hx::from_seconds(kStart)};
  std::int64_t frames_ = static_cast<std::int64_t>(kStart * 60.0);
  std::int64_t sleeps_ = 0;
};

Session::Session(const std::string& release, const std::filesystem::path& dir, double pine_timeout)
    : release_(release), dir_(dir) {
  std::filesystem::create_directories(dir);
  const auto socket = (dir / "p.sock").string();
  const bool unix_socket = hx::net::unix_sockets_supported() && socket.size() < 100;
  server_ = std::make_unique<hx::sim::Server>(
      unix_socket ? hx::sim::Options::unix_socket(socket) : hx::sim::Options::tcp(0),
      std::make_shared<Console>(hx::sim::release_info(release)));
  sim_ = std::make_unique<hx::sim::Simulator>(server_->shared_console(), release);
  clock_ = std::make_unique<Clock>(*this);
  auto& client = link_.pine();
  if (unix_socket) {
    client.set_transport(hx::pine::Transport::Unix);
    client.set_socket_path(server_->socket_path());
  } else {
    client.set_transport(hx::pine::Transport::Tcp);
    client.set_host("127.0.0.1");
    client.set_slot(server_->port());
  }
  client.set_timeout(hx::from_seconds(pine_timeout));
  store_.set_base_dir(dir);
}

Session::~Session() {
  link_.pine().close();
  server_->stop();
}

double Session::now() const { return hx::seconds(clock_->now()); }
std::int64_t Session::sleeps() const { return clock_->sleeps(); }
void Session::settings(const nlohmann::json& values) {
  hx::settings::write_settings_text(store_, values.dump());
}

std::string Session::run() {
  const hx::maps::MapLink link{link_, [this] { return dir_; }, nullptr, clock_.get()};
  std::unique_ptr<hx::maps::Release> map;
  if (release_ == "file1") {
    map = std::make_unique<hx::maps::f1::File1Map>(link);
  } else {
    map = std::make_unique<hx::maps::f2::File2Map>(link);
  }
  // An overlay that never reads: the datagrams go out as to the real one.
  auto overlay = hx::net::Datagram::bind("127.0.0.1", 0);
  std::ostringstream out;
  hx::driver::Telemetry telemetry;
  hx::driver::RunOptions options(store_, telemetry, link_);
  stop_ = std::stop_source();
  options.stop = stop_.get_token();
  options.clock = clock_.get();
  options.out = &out;
  options.crosshair_port = overlay.port();
  if (!link_.hook()) throw std::runtime_error("the simulated console does not answer");
  hx::driver::run(*map, &input_, options);
  return out.str();
}

// ---- the soak -----------------------------------------------------------------------------------

int Result::total_faults() const {
  int n = 0;
  for (const auto& [kind, count] : faults) n += count;
  return n;
}

Result run_soak(const Options& options) {
  Result result;
  result.release = options.release;
  for (auto kind : kFaultKinds) result.faults[std::string(kind_name(kind))] = 0;

  std::vector<CameraSample> faulted_camera;
  std::map<int, CodeWords> faulted_code;
  double final_start = 0.0, end = 0.0;
  {
    Session s(options.release, options.dir / "faulted", options.pine_timeout);
    Script script(options.release, options.seed, kStart);
    SoakRun run(options, s, script, true, result);
    const auto before = run.data_words();
    const auto out = s.run();
    if (options.driver_out) *options.driver_out << out;
    result.frames = s.sleeps();
    result.wrong = run.wrong();
    result.left = run.left_words(before, result.findings, "the hand-back");
    result.crashes += static_cast<int>(s.sim().crashes().size());
    final_start = run.final_start();
    end = s.now();
    faulted_camera = run.camera();
    faulted_code = run.code();
  }
  result.seconds = end - kStart;
  {
    Session s(options.release, options.dir / "reference", options.pine_timeout);
    Script script(options.release, options.seed, kStart);
    script.finish(final_start, end);
    Result reference;
    SoakRun run(options, s, script, false, reference);
    run.end_time(end);
    const auto before = run.data_words();
    s.run();
    result.reference_frames = s.sleeps();
    result.reference_wrong = run.wrong();
    result.reference_left = run.left_words(before, result.findings, "the fault-free hand-back");
    result.crashes += static_cast<int>(s.sim().crashes().size());
    for (auto& f : reference.findings) SoakRun::note(result.findings, std::move(f));

    // The camera: distance and height of the eye over her against the fault-free run's.
    std::set<int> off_phases;
    for (const auto& c : faulted_camera) {
      const auto* r = nearest(run.camera(), c.t, c.phase);
      if (!r) continue;
      const double dd = std::abs(c.distance - r->distance), dh = std::abs(c.height - r->height);
      result.worst_distance = std::max(result.worst_distance, dd);
      result.worst_height = std::max(result.worst_height, dh);
      if ((dd > kDistanceTolerance || dh > kHeightTolerance) && off_phases.insert(c.phase).second) {
        char line[200];
        std::snprintf(line, sizeof line,
                      "%s: t=%.2f %s: camera %.1f from her at height %.1f, the fault-free "
                      "run's %.1f at %.1f",
                      options.release.c_str(), c.t, phase_name(c.phase).c_str(), c.distance,
                      c.height, r->distance, r->height);
        if (options.log) *options.log << line << "\n";
        SoakRun::note(result.findings, line);
      }
    }
    result.camera_off = static_cast<int>(off_phases.size());

    // Code sites, settled in the same phase, against the fault-free run's.
    for (const auto& [phase, words] : faulted_code) {
      const auto it = run.code().find(phase);
      if (it == run.code().end() || it->second == words) continue;
      ++result.wrong;
      std::string line = options.release + ": " + phase_name(phase) +
                         ": code sites differ from the fault-free run's:";
      int shown = 0;
      std::set<std::uint32_t> addrs;
      for (const auto& [a, w] : words) addrs.insert(a);
      for (const auto& [a, w] : it->second) addrs.insert(a);
      for (auto a : addrs) {
        const auto mine = words.find(a);
        const auto theirs = it->second.find(a);
        const bool same =
            mine != words.end() && theirs != it->second.end() && mine->second == theirs->second;
        if (same || shown++ >= 4) continue;
        line += " " + hex32(a);
      }
      if (options.log) *options.log << line << "\n";
      if (result.wrong_by_word["code against the fault-free run"]++ == 0) {
        SoakRun::note(result.findings, line);
      }
    }
  }
  return result;
}

void print_result(std::ostream& out, const Result& r) {
  char line[1024];
  std::string kinds;
  for (const auto& [kind, count] : r.faults) {
    kinds += (kinds.empty() ? "" : ", ") + kind + " " + std::to_string(count);
  }
  std::snprintf(line, sizeof line,
                "%s: %d faults (%s)\n  %lld driver frames (fault-free run %lld), %.1f s of "
                "script, %lld settled checks\n",
                r.release.c_str(), r.total_faults(), kinds.c_str(),
                static_cast<long long>(r.frames), static_cast<long long>(r.reference_frames),
                r.seconds, static_cast<long long>(r.checks));
  out << line;
  std::snprintf(line, sizeof line,
                "  beliefs wrong after the bound: %d\n  camera off the fault-free run: %d phases "
                "(worst %.1f in distance, %.1f in height)\n  words left after the hand-back: %d\n"
                "  game crashes: %d\n  fault-free run: %d wrong, %d left\n",
                r.wrong, r.camera_off, r.worst_distance, r.worst_height, r.left, r.crashes,
                r.reference_wrong, r.reference_left);
  out << line;
  if (!r.wrong_by_word.empty()) {
    std::string words;
    for (const auto& [word, n] : r.wrong_by_word) {
      words += (words.empty() ? "" : ", ") + word + " " + std::to_string(n);
    }
    out << "  wrong by word (phases): " << words << "\n";
  }
  for (const auto& f : r.findings) out << "    " << f << "\n";
}

}  // namespace soak
