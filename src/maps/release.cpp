#include "maps/release.h"

#include <array>
#include <cstring>

namespace hx::maps {

namespace {

constexpr std::array<ReleaseFacts, 2> RELEASES = {{
    {"file1", "SLPM-65428", "File #1", "hx_settings.json", 0x003938c4, 0x00000000},
    {"file2", "SLPM-65692", "File #2", "hx_settings_f2.json", 0x00394fb4, 0x00020000},
}};

}  // namespace

std::span<const ReleaseFacts> release_facts() { return RELEASES; }

const ReleaseFacts* find_release(std::string_view key_or_serial) {
  for (const ReleaseFacts& r : RELEASES) {
    if (r.key == key_or_serial || r.serial == key_or_serial) return &r;
  }
  return nullptr;
}

std::vector<std::string> missing_roles(const Roles& roles) {
  std::vector<std::string> missing;
  const auto lacks = [&](const void* role, const char* name) {
    if (role == nullptr) missing.emplace_back(name);
  };
  lacks(roles.camera_watch, "camera watch");
  lacks(roles.injection, "input injection");
  lacks(roles.actions, "action hold");
  lacks(roles.steering, "heading hold");
  lacks(roles.aim, "free aim");
  lacks(roles.aim_strafe, "aim strafe");
  lacks(roles.cuts, "cut match");
  lacks(roles.visibility, "visibility fixes");
  lacks(roles.reload, "reload");
  return missing;
}

std::vector<std::uint8_t> pose_bytes(const CameraPose& pose) {
  const double values[6] = {pose.eye.x,    pose.eye.y,    pose.eye.z,
                            pose.target.x, pose.target.y, pose.target.z};
  std::vector<std::uint8_t> bytes(sizeof values);
  std::memcpy(bytes.data(), values, sizeof values);
  return bytes;
}

}  // namespace hx::maps
