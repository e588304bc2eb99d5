// Scene upkeep and cut match: draw distance, the room's object union, hidden objects with the
// one-time applicator repair, the wall fix, the character light, and pinning the game's cut
// to the authored camera nearest the eye the driver writes.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "driver/state.h"

namespace hx::driver {

namespace {

// Keeps the game's scene settings in line with the configured ones and, when asked, pins the
// camera cut whose eye lies nearest the driver's. Most writes go through the run's ledger, which
// compares them with what the game is believed to hold. Cut matching keeps two separate things:
// the cut the driver wants pinned and the belief of what the game holds. Each frame it first
// restores a pin whose belief was lost, then refreshes the known eyes, and then pins, keeps,
// switches or releases.
constexpr double CACHE_AGE = 2.0;
// Serves twice: as the time a candidate must stay nearest before it is pinned, and as the time a
// new pin gets before the engine is checked for it.
constexpr double STABLE = 0.35;
constexpr double UNION_EVERY = 0.5;
constexpr double PIN_SHARE = 0.5;
constexpr double SWITCH_SHARE = 0.85;
constexpr double RELEASE_RADII = 1.5;

// Formats at most the first five entries, so values 1 and 2 give ['1', '2'].
std::string cull_list(Run& r) {
  std::string out = "[";
  int n = 0;
  char buf[32];
  for (double d : r.roles.visibility->read_cull_table()) {
    if (n++ == 5) break;
    std::snprintf(buf, sizeof buf, "%s'%.0f'", n > 1 ? ", " : "", d);
    out += buf;
  }
  return out + "]";
}

// Drops only the driver's intent. The belief in cut_pin stays, so callers that know the game lost
// the pin must forget that as well.
void forget_cut(SceneState& s) {
  s.cut_forced.reset();
  s.cut_cand.reset();
}

// Writes the pin (a cut, or NO_CUT to give the game its own cuts back) unless the game is known
// to hold it; false when the map refused it.
bool write_pin(Run& r, int cut) {
  // Thrown out of the ledger's callback so that a refusal does not pass for a completed write.
  // Other exceptions go on to the caller.
  struct Refused {};
  try {
    r.ledger.write(r.scene.cut_pin, cut, [&] {
      if (!(cut == NO_CUT ? r.roles.cuts->release_cut() : r.roles.cuts->force_cut(cut)))
        throw Refused{};
    });
    if (cut != NO_CUT) r.scene.pin_t = r.frame.now;
    return true;
  } catch (const Refused&) {
    return false;
  }
}

void release_pinned(Run& r) {
  if (r.roles.cuts) write_pin(r, NO_CUT);
  forget_cut(r.scene);
}

// After a frame whose pin was lost, the game holds the driver's pin or the engine's own cut:
// the pin goes out again.
void restate_pin(Run& r) {
  auto& s = r.scene;
  if (s.cut_pin.known() || !r.roles.cuts) return;
  if (!write_pin(r, s.cut_forced.value_or(NO_CUT))) forget_cut(s);
}

// Distance on the ground plane, height ignored. An absent or unlisted cut is infinitely far, so
// any nearby candidate beats it.
double cut_distance(const std::map<int, Vec3>& eyes, std::optional<int> cut, const Vec3& eye) {
  if (!cut) return std::numeric_limits<double>::infinity();
  const auto it = eyes.find(*cut);
  if (it == eyes.end()) return std::numeric_limits<double>::infinity();
  return std::hypot(it->second.x - eye.x, it->second.z - eye.z);
}

void track_candidate(Run& r, std::optional<int> want) {
  if (want != r.scene.cut_cand) {
    // The clock restarts only when the candidate changes; a cut that stays nearest keeps its age.
    r.scene.cut_cand = want;
    r.scene.cut_cand_t = r.frame.now;
  }
}

bool candidate_stable(const Run& r) { return r.frame.now - r.scene.cut_cand_t >= STABLE; }

void refresh_cut_eyes(Run& r) {
  auto& s = r.scene;
  const int n = r.roles.cuts->cut_count();
  if (s.cut_eyes_cache && n == s.cut_eyes_n && r.frame.now - s.cut_eyes_t <= CACHE_AGE) return;
  if (n != s.cut_eyes_n) {
    // Another room: loading it cleared the engine's pin.
    forget_cut(s);
    s.cut_pin.forget();
  }
  if (!s.cut_eyes_cache) s.cut_eyes_cache.emplace();
  r.roles.cuts->refresh_cut_eyes(*s.cut_eyes_cache);
  // Stored after the refresh, so if that throws on a new count, the next frame still sees the
  // change and tries again.
  s.cut_eyes_n = n;
  s.cut_eyes_t = r.frame.now;
}

void pin_nearest(Run& r, int want, double d_want, double radius) {
  const auto engine = r.roles.cuts->cut_index();
  const double d_engine = cut_distance(*r.scene.cut_eyes_cache, engine, r.frame.eye);
  track_candidate(r, want);
  // With a radius of 250 and the engine's cut 200 away, a candidate at 80 passes (under 100) and
  // one at 120 does not. The write stands last, so it goes out only when every other test holds.
  if (d_want <= radius && d_want < PIN_SHARE * d_engine && candidate_stable(r) && engine != want &&
      write_pin(r, want)) {
    r.scene.cut_forced = want;
    r.event("CUT MATCH -> %d (%.0f away; engine had %d at %.0f)", want, d_want, engine.value_or(-1),
            d_engine);
  }
}

void keep_or_switch(Run& r, int want, double d_want, double radius) {
  auto& s = r.scene;
  const int pinned = *s.cut_forced;
  // The engine drops a pin itself when it loads a room: a pin it no longer shows is gone, and
  // the nearest cut is pinned again as a new one.
  if (r.frame.now - s.pin_t >= STABLE && r.roles.cuts->cut_index() != pinned) {
    r.event("CUT MATCH lost (the engine no longer shows %d)", pinned);
    forget_cut(s);
    // With intent and belief both gone, the next frame's restate_pin writes NO_CUT before matching
    // starts over.
    s.cut_pin.forget();
    return;
  }
  const double d_pinned = cut_distance(*s.cut_eyes_cache, pinned, r.frame.eye);
  // Releasing takes more distance than pinning, so the pin does not flicker at the edge: a radius
  // of 250 pins up to 250 and lets go beyond 375.
  if (d_pinned > RELEASE_RADII * radius) {
    write_pin(r, NO_CUT);
    r.event("CUT MATCH released (%d now %.0f away)", pinned, d_pinned);
    forget_cut(s);
    return;
  }
  track_candidate(r, want);
  // A switch needs a clear gain: with the pinned cut 200 away, the new one must be nearer than
  // 170.
  if (want != pinned && d_want <= radius && d_want < SWITCH_SHARE * d_pinned &&
      candidate_stable(r) && write_pin(r, want)) {
    s.cut_forced = want;
    r.event("CUT MATCH -> %d (%.0f away, was %d at %.0f)", want, d_want, pinned, d_pinned);
  }
}

void match_cut(Run& r) {
  auto& s = r.scene;
  refresh_cut_eyes(r);
  const double radius = r.cfg.cut_match_radius;
  const auto& eyes = *s.cut_eyes_cache;
  if (static_cast<std::int64_t>(eyes.size()) > r.cfg.cut_match_max_cuts) {
    if (s.cut_forced) {
      write_pin(r, NO_CUT);
      r.event("CUT MATCH off: %d cuts, too many to match by position",
              static_cast<int>(eyes.size()));
    }
    forget_cut(s);
    return;
  }
  const auto want = eyes.empty() ? std::nullopt : r.roles.cuts->nearest_cut(r.frame.eye, eyes);
  if (!want) {
    release_pinned(r);
    return;
  }
  const double d_want = cut_distance(eyes, want, r.frame.eye);
  if (!s.cut_forced) {
    pin_nearest(r, *want, d_want, radius);
  } else {
    keep_or_switch(r, *want, d_want, radius);
  }
}

}  // namespace

void stage_draw_distance(Run& r) {
  maps::Visibility* visibility = r.roles.visibility;
  if (!visibility) return;
  const double wanted = std::clamp(r.cfg.draw_distance, 0.1, 50.0);
  auto& s = r.scene;
  try {
    if (r.ledger.write(s.cull_scale, wanted, [&] { visibility->set_cull_scale(wanted); }) &&
        r.debug) {
      r.event("draw distance x%.2f -> %s", wanted, cull_list(r).c_str());
    }
    // A success rearms the warning, so a later failure is told again.
    s.cull_warned = false;
  } catch (const std::exception& e) {
    if (!s.cull_warned) r.say("[!] draw distance unavailable: %s", e.what());
    s.cull_warned = true;
  }
}

void stage_object_union(Run& r) {
  if (!r.cfg.show_room_objects || !r.roles.visibility || !r.roles.cuts) return;
  auto& s = r.scene;
  r.tolerate("room objects", [&] {
    const auto cut = r.roles.cuts->cut_index();
    const double now = r.now();
    // A change of cut applies the union at once; on the same cut it is repeated after more than
    // half a second.
    if (cut == s.last_cut && now - s.last_union_t <= UNION_EVERY) return;
    s.last_cut = cut;
    s.last_union_t = now;
    const int held = r.roles.visibility->apply_object_union();
    if (held != 0) r.event("cut %d: %d objects held visible", cut.value_or(-1), held);
  });
}

void stage_hidden_objects(Run& r) {
  auto& s = r.scene;
  maps::Visibility* visibility = r.roles.visibility;
  if (!visibility) return;
  const bool wanted = r.cfg.show_hidden_objects;
  if (!wanted && !s.objall_repaired) {
    // Set before the attempt: the repair is tried once a run, whether or not it succeeds.
    s.objall_repaired = true;
    r.tolerate("object applicator repair", [&] {
      if (visibility->repair_cut_applicator()) {
        r.say("[*] restored the per-cut object applicator (left NOPed by an earlier build)");
      }
    });
  }
  try {
    r.ledger.write(s.objall, wanted, [&] { visibility->show_hidden_objects(wanted); });
  } catch (const std::exception& e) {
    r.say("[!] show_hidden_objects unavailable: %s", e.what());
  }
}

void stage_wall_fix(Run& r) {
  maps::Visibility* visibility = r.roles.visibility;
  if (!visibility) return;
  const bool wanted = r.cfg.wall_fix;
  try {
    r.ledger.write(r.scene.walls_shown, wanted, [&] { visibility->show_all_walls(wanted); });
  } catch (const std::exception& e) {
    r.say("[!] wall fix unavailable (geometry keeps per-cut hiding): %s", e.what());
  }
}

void stage_char_light(Run& r) {
  maps::Visibility* visibility = r.roles.visibility;
  if (!r.cfg.char_light || !visibility) return;
  r.tolerate("character light", [&] {
    const auto want = r.cfg.char_light_color;
    const auto now = visibility->read_entity_light();
    // Taken before the first write below, so it holds the light as the game had it.
    if (!r.scene.entity_light_orig) r.scene.entity_light_orig = now;
    // Compared with the live value and not a belief, so a colour the game puts back is replaced on
    // the next frame. Alpha is passed through as read.
    if (now.r != want.r || now.g != want.g || now.b != want.b) {
      visibility->set_entity_light(want.r, want.g, want.b, now.a);
    }
  });
}

void stage_cut_match(Run& r) {
  const bool wanted = r.cfg.cut_match && r.roles.cuts;
  if (!wanted) {
    try {
      release_pinned(r);  // written only while the game may still hold a pin
    } catch (const std::exception&) {
      forget_cut(r.scene);
    }
    return;
  }
  try {
    // Has to precede match_cut, which may overwrite the pin or drop the intent this needs.
    restate_pin(r);
    match_cut(r);
  } catch (const std::exception& e) {
    if (r.debug) r.say("[!] cut match: %s", e.what());
  }
}

}  // namespace hx::driver
