/*
 * Tests and corrects positions against wall footprints in the x-z plane. Containment and push-out
 * use the axis-aligned boxes, while the camera clamp intersects the boom with the wall segments
 * and then checks height. Nothing is kept between calls.
 */
#include "rig/collision.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace hx::rig {

// ---- geometry -----------------------------------------------------------------------------

bool point_in_walls(double x, double z, std::span<const Wall> walls, double margin) {
  for (const Wall& w : walls) {
    const Box& b = w.box;
    if (x >= b.min_x - margin && x <= b.min_x + b.width + margin && z >= b.min_z - margin &&
        z <= b.min_z + b.depth + margin) {
      return true;
    }
  }
  return false;
}

Point2 collide_move(double /*px*/, double /*pz*/, double nx, double nz, std::span<const Wall> walls,
                    double radius) {
  double x = nx;
  double z = nz;
  // A second pass settles inside corners, where leaving one box lands in its neighbour.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Wall& w : walls) {
      const double left = w.box.min_x - radius;
      const double right = w.box.min_x + w.box.width + radius;
      const double bottom = w.box.min_z - radius;
      const double top = w.box.min_z + w.box.depth + radius;
      // Strict bounds leave a point resting exactly on a grown edge alone, so one just pushed out
      // is not pushed again by the same box.
      if (!(x > left && x < right && z > bottom && z < top)) continue;
      // The shallowest side wins and a tie keeps the earlier one. A box with x 0 to 100 and z 0 to
      // 10, radius 20 and the point (50, -5) give 70, 70, 15, 35, so z becomes -20.
      const double d[4] = {x - left, right - x, z - bottom, top - z};
      int side = 0;
      for (int i = 1; i < 4; ++i) {
        if (d[i] < d[side]) side = i;
      }
      if (d[side] > radius + 4.0) continue;
      switch (side) {
        case 0:
          x = left;
          break;
        case 1:
          x = right;
          break;
        case 2:
          z = bottom;
          break;
        default:
          z = top;
          break;
      }
    }
  }
  return {x, z};
}

EyeClamp clamp_eye_to_walls(double ex, double ez, double ey, double hx, double hz,
                            std::span<const Wall> walls, double margin, std::uint32_t ignore_flags,
                            std::optional<double> hy, std::optional<double> min_top) {
  if (walls.empty()) return {{ex, ey, ez}, 1.0};
  const double bx = hx - ex;
  const double bz = hz - ez;
  double best = 1.0;
  int hit = -1;
  for (std::size_t i = 0; i < walls.size(); ++i) {
    const Wall& w = walls[i];
    if (ignore_flags != 0 && (w.flags & ignore_flags) != 0) continue;
    if (min_top && w.max_y < *min_top) continue;
    const Segment& s = w.segment;
    const double sx = s.x0 - s.x1;
    const double sz = s.z0 - s.z1;
    const double den = bx * sz - bz * sx;
    if (den == 0.0) continue;
    // t runs from 0 at the look point to 1 at the eye, u from 0 to 1 along the segment. Look point
    // (0, 0), eye (0, 100) and a wall from (-10, 50) to (10, 50) give 0.5 for both.
    const double t = ((hx - s.x0) * sz - (hz - s.z0) * sx) / den;
    const double u = -(bx * (hz - s.z0) - bz * (hx - s.x0)) / den;
    // The 1 % overhang closes the hairline gaps where two wall triangles meet.
    if (!(t >= 0.0 && t < best && u >= -0.01 && u <= 1.01)) continue;
    const double y = hy ? *hy + (ey - *hy) * t : ey;
    if (y < w.min_y || y > w.max_y) continue;
    // Set only after the height test, so a wall the boom passes over or under cannot hide a
    // farther one that blocks it.
    best = t;
    hit = static_cast<int>(i);
  }
  if (best >= 1.0) return {{ex, ey, ez}, 1.0};
  const double length = std::hypot(ex - hx, ez - hz);
  // A negative margin would put the eye behind the wall it was pulled in for.
  if (length > 0.0) best = std::max(0.15, best - std::max(margin, 0.0) / length);
  const double y = hy ? *hy + (ey - *hy) * best : ey;
  return {{hx + (ex - hx) * best, y, hz + (ez - hz) * best}, best, hit};
}

}  // namespace hx::rig
