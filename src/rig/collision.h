// Wall-collision geometry: a wall is the x-z footprint of one near-vertical collision triangle;
// the camera boom is shortened to just in front of the first wall it crosses, and a position
// is pushed out of the walls it touches. Pure and allocation-free; the driver reads the walls
// from the game (driver/walls.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/vec.h"

namespace hx::rig {

using Vec3 = hx::Vec3;

// Axis-aligned footprint of one wall triangle, with its height range.
struct Box {
  double min_x = 0, min_z = 0, width = 0, depth = 0, min_y = 0, max_y = 0;
};

// The triangle's longest edge in the x-z plane, kept in the direction the triangle lists it.
struct Segment {
  double x0 = 0, z0 = 0, x1 = 0, z1 = 0;
};

struct Wall {
  Box box;
  Segment segment;
  double min_y = 0;
  double max_y = 0;
  std::uint32_t flags = 0;
};

// ---- geometry -----------------------------------------------------------------------------

// True when (x, z) lies in any wall's box grown by `margin` on all four sides, bounds
// included.
bool point_in_walls(double x, double z, std::span<const Wall> walls, double margin = 0.0);

struct Point2 {
  double x = 0, z = 0;
};

// The wanted position (nx, nz) pushed out of every box grown by `radius`. A point deep inside
// a box (farther than radius + 4 from every side) is left alone: it is not touching an edge,
// and pushing it out would teleport it. The old position is not used.
Point2 collide_move(double px, double pz, double nx, double nz, std::span<const Wall> walls,
                    double radius);

struct EyeClamp {
  Vec3 eye;
  // Fraction of the boom kept, 0.15 <= t <= 1 (1 = nothing blocked).
  double t = 1.0;
  // Index in `walls` of the wall that pulled the eye in; -1 when none did.
  int wall = -1;
};

// The first wall crossed by the boom from the look point (hx, hz) to the eye (ex, ez) pulls
// the eye in to `margin` units in front of it, never closer than 15 % of the boom. Walls whose
// flags share a bit with `ignore_flags` (furniture) and walls whose top is below `min_top`
// (short clutter) never block. `hy` is the look point's height; without it the boom is taken
// as level at the eye's height. Linear in the wall count and allocation-free.
EyeClamp clamp_eye_to_walls(double ex, double ez, double ey, double hx, double hz,
                            std::span<const Wall> walls, double margin,
                            std::uint32_t ignore_flags = 0, std::optional<double> hy = std::nullopt,
                            std::optional<double> min_top = std::nullopt);

}  // namespace hx::rig
