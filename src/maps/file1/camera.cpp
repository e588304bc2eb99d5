// File 1 camera and player core: the camera source block and its freeze, field of view and clip
// planes, the character records, heading and tank steering through the raw pad words, and the
// live-level test.
#include <chrono>
#include <cmath>
#include <numbers>

#include "base/le.h"
#include "maps/file1/map.h"
#include "patch/patcher.h"

namespace hx::maps::f1 {

namespace {

constexpr std::size_t CAMERA_BYTES = 24;  // eye and target, six floats
constexpr auto FROZEN_POLL = std::chrono::milliseconds(40);

}  // namespace

// A site without a recorded original counts as missing only while it holds a word the program
// writes there: one that still holds the engine's word is captured at the next freeze.
RestoreStatus File1Map::code_restore_status() { return restore_status_of(*camera_); }

std::map<std::uint32_t, std::array<std::uint8_t, 4>>& File1Map::code_orig() {
  return camera_->originals();
}

bool File1Map::remember_original(std::uint32_t addr) { return camera_->remember_original(addr); }

void File1Map::freeze_camera(bool on) { camera_->apply(on); }

bool File1Map::ensure_frozen() { return camera_->ensure_applied(30); }

bool File1Map::wants_camera_frozen() const { return camera_->wants_applied(); }

bool File1Map::is_camera_frozen(hx::Clock::duration sample) {
  hx::Clock& clock = io_.clock();
  const auto first = read(CAM_SRC, CAMERA_BYTES);
  const auto deadline = clock.now() + sample;
  while (clock.now() < deadline) {
    clock.sleep_for(FROZEN_POLL);
    if (read(CAM_SRC, CAMERA_BYTES) != first) return false;
  }
  return true;
}

CameraPose File1Map::read_camera() {
  const auto b = io_.read_array<CAMERA_BYTES>(CAM_SRC);
  const auto f = [&](int i) { return static_cast<double>(le::f32(b.data() + 4 * i)); };
  return {{f(0), f(1), f(2)}, {f(3), f(4), f(5)}};
}

void File1Map::write_camera(const Vec3& eye, const Vec3& target, const std::optional<Vec3>&) {
  ensure_frozen();
  std::array<std::uint8_t, CAMERA_BYTES> b{};
  const double v[6] = {eye.x, eye.y, eye.z, target.x, target.y, target.z};
  for (int i = 0; i < 6; ++i) le::putf(b.data() + 4 * i, static_cast<float>(v[i]));
  // One write, so no other request can fall between eye and target.
  write(CAM_SRC, b);
}

void File1Map::write_fov(double scale) { write_float(C_FOV, scale); }

void File1Map::write_fov_deg(double deg) { write_float(C_FOV_DEG, deg); }

double File1Map::read_fov_deg() {
  const auto b = mem().read_bytes(C_FOV_DEG, 4);
  if (b.size() < 4) return C_FOV_DEG_DEFAULT;
  return le::f32(b.data());
}

void File1Map::write_near_far(std::optional<double> near_clip, std::optional<double> far_clip) {
  static_assert(C_FAR == C_NEAR + 4);
  if (near_clip && far_clip) {
    // Side by side: one message for both planes.
    std::array<std::uint8_t, 8> b{};
    le::putf(b.data(), static_cast<float>(*near_clip));
    le::putf(b.data() + 4, static_cast<float>(*far_clip));
    write(C_NEAR, b);
    return;
  }
  if (near_clip) write_float(C_NEAR, *near_clip);
  if (far_clip) write_float(C_FAR, *far_clip);
}

// ---- player ------------------------------------------------------------------------------------

Vec3 File1Map::player_pos(int slot) {
  try {
    const auto b = io_.read_array<12>(char_base(slot) + POS_OFF);
    return {le::f32(b.data()), le::f32(b.data() + 4), le::f32(b.data() + 8)};
  } catch (const std::exception&) {
    return {};
  }
}

void File1Map::set_player_pos(double x, double y, double z, int slot) {
  std::array<std::uint8_t, 12> b{};
  le::putf(b.data(), static_cast<float>(x));
  le::putf(b.data() + 4, static_cast<float>(y));
  le::putf(b.data() + 8, static_cast<float>(z));
  write(char_base(slot) + POS_OFF, b);
}

Forward File1Map::player_forward() {
  // x and z sit two floats apart in the matrix row: one read brings both.
  constexpr std::size_t ROW = M_FWD_Z + 4 - M_FWD_X;
  const auto b = io_.read_array<ROW>(M_FWD_X);
  return unit_forward(le::f32(b.data()), le::f32(b.data() + (M_FWD_Z - M_FWD_X)));
}

double File1Map::player_yaw_deg() { return yaw_deg(player_forward()); }

double File1Map::player_heading_deg(int slot) {
  try {
    return read_s16(char_base(slot) + HEADING_OFF) * 360.0 / HEADING_UNITS;
  } catch (const std::exception&) {
    return 0.0;
  }
}

void File1Map::set_player_heading(double deg, int slot) {
  const auto v = static_cast<std::uint16_t>(heading_units(deg));
  write(char_base(slot) + HEADING_OFF, le::bytes16(v));
}

void File1Map::set_move_input(double forward, double turn) {
  press_tank_input(io_, RAW_PAD, forward, turn);
}

Vec3 File1Map::player_pos_now() { return position_from_game(io_, char_base(0) + POS_OFF); }

bool File1Map::level_ready() { return position_live(io_, P_POS); }

}  // namespace hx::maps::f1
