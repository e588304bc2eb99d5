// The one 3-D vector of the program: a point or direction in the game's world units, y up,
// x-z the ground plane. Game maps, the camera rig and wall collision all speak it, so an eye
// computed by the rig goes through collision into a map's camera write without conversion.
#pragma once

namespace hx {

struct Vec3 {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  friend bool operator==(const Vec3&, const Vec3&) = default;
};

}  // namespace hx
