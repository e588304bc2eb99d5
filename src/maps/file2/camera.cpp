// File 2 camera and player core: the view matrix built from eye, target and up, the freeze of
// the game's camera writers, the hold test against the last matrix written, field of view and
// clip planes, the player's position, facing and heading, tank input on the raw pad words, and
// the gates the driver asks before it acts.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "base/le.h"
#include "maps/file2/map.h"
#include "patch/patcher.h"

namespace hx::maps::f2 {

namespace {

constexpr std::size_t FROZEN_SAMPLE_BYTES = 24;
constexpr auto FROZEN_POLL = std::chrono::milliseconds(40);

Vec3 sub(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
// A vector of length 1e-6 or less becomes +z.
Vec3 normalise(const Vec3& v) {
  const double len = std::sqrt(dot(v, v));
  if (len <= 1e-6) return {0.0, 0.0, 1.0};
  return {v.x / len, v.y / len, v.z / len};
}

void put_floats(std::uint8_t* out, std::initializer_list<double> values) {
  for (double v : values) {
    le::putf(out, static_cast<float>(v));
    out += 4;
  }
}

std::array<std::uint8_t, CAM_MATRIX_BYTES> look_at(const Vec3& eye, const Vec3& target,
                                                   const Vec3& up) {
  const Vec3 f = normalise(sub(target, eye));
  const Vec3 r = normalise(cross(f, up));
  const Vec3 u = cross(r, f);
  std::array<std::uint8_t, CAM_MATRIX_BYTES> m{};
  put_floats(m.data(), {r.x, u.x, -f.x, 0.0, r.y, u.y, -f.y, 0.0, r.z, u.z, -f.z, 0.0, -dot(r, eye),
                        -dot(u, eye), dot(f, eye), 1.0});
  return m;
}

std::array<std::uint8_t, 12> triple(const Vec3& v) {
  std::array<std::uint8_t, 12> b{};
  put_floats(b.data(), {v.x, v.y, v.z});
  return b;
}

}  // namespace

// ---- camera ------------------------------------------------------------------------------------

void File2Map::freeze_camera(bool on) { camera_->apply(on); }

bool File2Map::ensure_frozen() { return camera_->ensure_applied(30); }

bool File2Map::wants_camera_frozen() const { return camera_->wants_applied(); }

bool File2Map::is_camera_frozen(hx::Clock::duration sample) {
  hx::Clock& clock = io_.clock();
  const auto first = io_.read(CAM_SRC, FROZEN_SAMPLE_BYTES);
  const auto deadline = clock.now() + sample;
  while (clock.now() < deadline) {
    if (io_.read(CAM_SRC, FROZEN_SAMPLE_BYTES) != first) return false;
    clock.sleep_for(FROZEN_POLL);
  }
  return true;
}

CameraPose File2Map::read_camera() {
  // The matrix holds no eye to read back; this pose only gives a caller something to restore.
  return {{0.0, 0.0, 0.0}, {0.0, 0.0, 1.0}};
}

std::vector<std::uint8_t> File2Map::read_camera_source() {
  return io_.read(CAM_SRC, CAM_MATRIX_BYTES);
}

void File2Map::write_camera(const Vec3& eye, const Vec3& target, const std::optional<Vec3>& up) {
  ensure_frozen();
  const auto m = look_at(eye, target, up.value_or(Vec3{0.0, 1.0, 0.0}));
  last_matrix_ = m;
  io_.write(CAM_SRC, m);
  io_.write(C_EYE, triple(eye));
  io_.write(C_LOOK, triple(target));
}

bool File2Map::camera_holds() {
  if (!last_matrix_) return true;
  std::array<std::uint8_t, CAM_MATRIX_BYTES> live;
  try {
    io_.read_into(CAM_SRC, live);
  } catch (const std::exception&) {
    // A PINE hiccup must not trigger a re-freeze, which writes sentinels into live code.
    return true;
  }
  if (std::equal(live.begin(), live.end(), last_matrix_->begin())) return true;
  double worst = 0.0;
  for (std::size_t k = 0; k < CAM_MATRIX_BYTES; k += 4) {
    const double d = le::f32(live.data() + k) - le::f32(last_matrix_->data() + k);
    worst = std::max(worst, std::abs(d));
  }
  // NaN never compares at most eps, so a garbage matrix counts as taken back.
  return worst <= CAM_EPS;
}

void File2Map::write_fov_deg(double deg) { io_.write_float(C_FOV_DEG, deg); }

double File2Map::read_fov_deg() {
  const auto b = io_.mem().read_bytes(C_FOV_DEG, 4);
  if (b.size() < 4) return C_FOV_DEG_DEFAULT;
  return le::f32(b.data());
}

void File2Map::write_fov(double) {}

void File2Map::write_near_far(std::optional<double> near_clip, std::optional<double> far_clip) {
  if (near_clip) io_.write_float(C_NEAR, *near_clip);
  if (far_clip) io_.write_float(C_FAR, *far_clip);
}

// ---- player ------------------------------------------------------------------------------------

Vec3 File2Map::player_pos() {
  return {io_.read_f32(P_POS), io_.read_f32(P_POS + 4), io_.read_f32(P_POS + 8)};
}

Forward File2Map::player_forward() {
  return unit_forward(io_.read_f32(M_FWD_X), io_.read_f32(M_FWD_Z));
}

double File2Map::player_yaw_deg() { return yaw_deg(player_forward()); }

double File2Map::player_heading_deg() { return io_.read_s16(P_HEADING) * 360.0 / HEADING_UNITS; }

void File2Map::set_player_heading(double deg) {
  io_.write_u16(P_HEADING, static_cast<std::uint16_t>(heading_units(deg)));
}

void File2Map::freeze_heading(bool on) { heading_->apply(on); }

bool File2Map::wants_heading_frozen() const { return heading_->wants_applied(); }

RestoreStatus File2Map::heading_restore_status() { return restore_status_of(*heading_); }

void File2Map::set_move_input(double forward, double turn) {
  press_tank_input(io_, RAW_PAD, forward, turn);
}

// At the main menu the player record reads all zeros.
Vec3 File2Map::player_pos_now() { return position_from_game(io_, P_POS); }

bool File2Map::level_ready() { return position_live(io_, P_POS); }

bool File2Map::ui_open() {
  try {
    return io_.read_u32(UI_OPEN) != 0;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<int> File2Map::action_mark() {
  try {
    return io_.read_u8(ACT_MARK);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool File2Map::player_controllable(bool moving) {
  const auto mark = action_mark();
  if (!mark) return true;
  const bool listed = std::find(CONTROLLABLE_MARKS.begin(), CONTROLLABLE_MARKS.end(), *mark) !=
                      CONTROLLABLE_MARKS.end();
  // A character walking under the user's input is not held by the game, whatever its state.
  return listed || moving;
}

bool File2Map::in_aim_state() { return action_mark() == ACT_MARK_AIM; }

bool File2Map::busy_with_action() { return action_mark() == ACT_MARK_COMBINE; }

}  // namespace hx::maps::f2
