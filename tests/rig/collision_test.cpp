#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/walls.h"
#include "maps/file1/map.h"
#include "pine/client.h"
#include "settings/store.h"
#include "sim/sim.h"

// Counts heap allocations so the boom clamp can be held to its no-allocation promise.
#include "alloc_count.h"

namespace {

namespace rig = hx::rig;
namespace driver = hx::driver;
using rig::Wall;

// A wall whose segment runs from (x0, z0) to (x1, z1), standing from y0 to y1.
Wall wall(double x0, double z0, double x1, double z1, double y0 = -1000, double y1 = 1000,
          std::uint32_t flags = 0x002D0000) {
  Wall w;
  w.segment = {x0, z0, x1, z1};
  w.box = {std::min(x0, x1), std::min(z0, z1), std::fabs(x1 - x0), std::fabs(z1 - z0), y0, y1};
  w.min_y = y0;
  w.max_y = y1;
  w.flags = flags;
  return w;
}

// A wall given by its box only (the push-out and the point test look at nothing else).
Wall box(double min_x, double min_z, double width, double depth) {
  Wall w;
  w.box = {min_x, min_z, width, depth, 0, 100};
  w.min_y = 0;
  w.max_y = 100;
  return w;
}

// ---- point_in_walls ---------------------------------------------------------------------

TEST(PointInWalls, BoxesGrownByMarginWithInclusiveBounds) {
  const std::vector<Wall> walls = {box(0, 0, 10, 4), box(100, 100, 4, 4)};
  struct Case {
    double x, z, margin;
    bool inside;
  } cases[] = {
      {5, 2, 0, true},                           // middle of the first box
      {0, 0, 0, true},                           // corner: bounds are inclusive
      {10, 4, 0, true},                          // far corner
      {10.001, 2, 0, false},                     // just right of it
      {12, 2, 2, true},                          // on the grown edge
      {12.01, 2, 2, false},  {-3, -3, 3, true},  // grown corner
      {102, 106, 1, false},                      // near the second box, not in it
      {102, 105, 1, true},   {50, 50, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rig::point_in_walls(c.x, c.z, walls, c.margin), c.inside)
        << "(" << c.x << ", " << c.z << ") margin " << c.margin;
  }
  EXPECT_FALSE(rig::point_in_walls(0, 0, {}, 100));
}

// ---- collide_move -----------------------------------------------------------------------

TEST(CollideMove, PushesOntoNearestSideOfGrownBox) {
  // Box x 0..100, z 0..50; radius 5 grows it to x -5..105, z -5..55.
  const std::vector<Wall> walls = {box(0, 0, 100, 50)};
  struct Case {
    const char* what;
    double nx, nz, x, z;
  } cases[] = {
      {"outside stays", -10, 20, -10, 20},
      {"on the grown edge is not inside", -5, 20, -5, 20},
      {"near left", -2, 20, -5, 20},
      {"near right", 103, 20, 105, 20},
      {"near bottom", 50, -1, 50, -5},
      {"near top", 50, 52, 50, 55},
      {"left/bottom tie goes left", -3, -3, -5, -3},
      {"right/top tie goes right", 103, 53, 105, 53},
      {"deep inside stays", 50, 25, 50, 25},
      {"within radius + 4 of a side moves", 4, 25, -5, 25},
      {"beyond radius + 4 of every side stays", 4.5, 25, 4.5, 25},
  };
  for (const auto& c : cases) {
    const auto p = rig::collide_move(0, 0, c.nx, c.nz, walls, 5);
    EXPECT_DOUBLE_EQ(p.x, c.x) << c.what;
    EXPECT_DOUBLE_EQ(p.z, c.z) << c.what;
  }
}

TEST(CollideMove, TiesResolveLeftRightBottomTop) {
  struct Case {
    const char* what;
    Wall w;
    double nx, nz, x, z;
  } cases[] = {
      // A 2 x 2 box grown by 1 is 4 x 4: its centre is 2 from every side.
      {"four-way tie goes left", box(0, 0, 2, 2), 1, 1, -1, 1},
      {"right/top tie goes right", box(0, 0, 2, 2), 1.5, 1.5, 3, 1.5},
      {"bottom/top tie goes bottom", box(0, 0, 100, 4), 50, 2, 50, -1},
      {"top alone", box(0, 0, 2, 2), 1, 1.5, 1, 3},
  };
  for (const auto& c : cases) {
    const Wall walls[] = {c.w};
    const auto p = rig::collide_move(0, 0, c.nx, c.nz, walls, 1);
    EXPECT_DOUBLE_EQ(p.x, c.x) << c.what;
    EXPECT_DOUBLE_EQ(p.z, c.z) << c.what;
  }
}

TEST(CollideMove, SecondPassSettlesWhatTheFirstPushedIntoAnEarlierBox) {
  // Grown by 2: A covers x -2..12, z -2..12; B covers x 9..19, z -2..22. The point starts in B
  // only; B pushes it left to x = 9, into A, which the list has already passed. Only the
  // second pass moves it out of A, over A's top side.
  const std::vector<Wall> walls = {box(0, 0, 10, 10), box(11, 0, 6, 20)};
  const auto p = rig::collide_move(0, 0, 12.5, 11, walls, 2);
  EXPECT_DOUBLE_EQ(p.x, 9);
  EXPECT_DOUBLE_EQ(p.z, 12);
  EXPECT_FALSE(rig::point_in_walls(p.x, p.z, walls, 2 - 1e-9));
}

// ---- clamp_eye_to_walls: worked cases ---------------------------------------------------

// The optional arguments of the clamp: ignore flags, look point height, minimum wall top.
struct Opts {
  Opts(std::uint32_t ignore = 0, std::optional<double> hy = {}, std::optional<double> min_top = {})
      : ignore(ignore), hy(hy), min_top(min_top) {}
  std::uint32_t ignore;
  std::optional<double> hy;
  std::optional<double> min_top;
};

// Look point at the origin, eye 100 units along +z: the boom's x-z length is 100.
constexpr double HX = 0, HZ = 0, EX = 0, EZ = 100, EY = 50;

TEST(ClampEye, EdgeCases) {
  struct Case {
    const char* what;
    Wall w;
    double margin;
    Opts opts;
    double t;
  } cases[] = {
      {"wall across the middle", wall(-10, 50, 10, 50), 0, {}, 0.5},
      {"margin pulls the eye in front", wall(-10, 50, 10, 50), 10, {}, 0.4},
      {"direction of the wall does not matter", wall(10, 50, -10, 50), 10, {}, 0.4},
      {"parallel wall (den 0) never blocks", wall(0, 20, 0, 80), 0, {}, 1.0},
      {"crossing exactly at the eye does not block", wall(-10, 100, 10, 100), 0, {}, 1.0},
      {"crossing at the look point blocks, floor 0.15", wall(-10, 0, 10, 0), 0, {}, 0.15},
      {"crossing at the look point with a margin", wall(-10, 0, 10, 0), 5, {}, 0.15},
      {"margin deeper than the crossing stops at the floor", wall(-10, 20, 10, 20), 15, {}, 0.15},
      {"wall behind the look point", wall(-10, -5, 10, -5), 0, {}, 1.0},
      {"wall beyond the eye", wall(-10, 120, 10, 120), 0, {}, 1.0},
      {"0.5 % past the segment end blocks", wall(-100.5, 60, -0.5, 60), 0, {}, 0.6},
      {"0.5 % before the segment start blocks", wall(0.5, 60, 100.5, 60), 0, {}, 0.6},
      {"2 % past the segment end does not", wall(-102, 60, -2, 60), 0, {}, 1.0},
      {"2 % before the segment start does not", wall(2, 60, 102, 60), 0, {}, 1.0},
      {"top below min_top never blocks", wall(-10, 50, 10, 50, 0, 30), 0, {0, 0.0, 30.5}, 1.0},
      {"top at min_top blocks", wall(-10, 50, 10, 50, 0, 30), 0, {0, 0.0, 30.0}, 0.5},
      {"ignored flag bit skips furniture",
       wall(-10, 50, 10, 50, -1000, 1000, 0x002F0001),
       0,
       {0x00020000},
       1.0},
      {"room shell is not furniture",
       wall(-10, 50, 10, 50, -1000, 1000, 0x002D0000),
       0,
       {0x00020000},
       0.5},
      // Without hy the boom is level at the eye height (50).
      {"eye height inside the wall", wall(-10, 50, 10, 50, 40, 60), 0, {}, 0.5},
      {"eye height above the wall", wall(-10, 50, 10, 50, 0, 45), 0, {}, 1.0},
      // With hy = 0 the boom climbs from 0 to 50: at t = 0.5 it is at 25.
      {"boom passes over a low wall", wall(-10, 50, 10, 50, 0, 20), 0, {0, 0.0}, 1.0},
      {"boom passes under a high wall", wall(-10, 50, 10, 50, 30, 200), 0, {0, 0.0}, 1.0},
      {"boom height at the crossing inside", wall(-10, 50, 10, 50, 20, 30), 0, {0, 0.0}, 0.5},
  };
  for (const auto& c : cases) {
    const Wall walls[] = {c.w};
    const auto r = rig::clamp_eye_to_walls(EX, EZ, EY, HX, HZ, walls, c.margin, c.opts.ignore,
                                           c.opts.hy, c.opts.min_top);
    EXPECT_NEAR(r.t, c.t, 1e-12) << c.what;
    // The eye always lies on the boom at the returned fraction.
    EXPECT_NEAR(r.eye.x, HX + (EX - HX) * r.t, 1e-9) << c.what;
    EXPECT_NEAR(r.eye.z, HZ + (EZ - HZ) * r.t, 1e-9) << c.what;
    const double y = c.opts.hy ? *c.opts.hy + (EY - *c.opts.hy) * r.t : EY;
    EXPECT_NEAR(r.eye.y, y, 1e-9) << c.what;
  }
}

TEST(ClampEye, UnblockedAndEmptyReturnTheEyeUntouched) {
  const auto r = rig::clamp_eye_to_walls(3.5, -7.25, 12.0, 1, 1, {}, 10, 0, 0.0);
  EXPECT_EQ(r.eye.x, 3.5);
  EXPECT_EQ(r.eye.z, -7.25);
  EXPECT_EQ(r.eye.y, 12.0);
  EXPECT_EQ(r.t, 1.0);
  const Wall far[] = {wall(500, 500, 600, 600)};
  const auto s = rig::clamp_eye_to_walls(3.5, -7.25, 12.0, 1, 1, far, 10, 0, 0.0);
  EXPECT_EQ(s.eye.x, 3.5);
  EXPECT_EQ(s.eye.y, 12.0);
  EXPECT_EQ(s.t, 1.0);
}

TEST(ClampEye, WorkedExampleAtTheLookPointWithMargin) {
  // A diagonal boom from the look point (10, 20, 30 high) to the eye (70, 100, 90 high), and a
  // wall crossed right at the look point: the margin cannot pull the eye closer than 15 %.
  const Wall walls[] = {wall(0, 30, 20, 10, 0, 200)};
  const auto r = rig::clamp_eye_to_walls(70, 100, 90, 10, 20, walls, 12, 0, 30.0);
  EXPECT_DOUBLE_EQ(r.t, 0.15);
  EXPECT_DOUBLE_EQ(r.eye.x, 10 + 60 * 0.15);
  EXPECT_DOUBLE_EQ(r.eye.z, 20 + 80 * 0.15);
  EXPECT_DOUBLE_EQ(r.eye.y, 30 + 60 * 0.15);
}

TEST(ClampEye, NearestWallWinsWhateverTheOrder) {
  const Wall near_first[] = {wall(-10, 30, 10, 30), wall(-10, 70, 10, 70)};
  const Wall far_first[] = {wall(-10, 70, 10, 70), wall(-10, 30, 10, 30)};
  const auto a = rig::clamp_eye_to_walls(EX, EZ, EY, HX, HZ, near_first, 5);
  const auto b = rig::clamp_eye_to_walls(EX, EZ, EY, HX, HZ, far_first, 5);
  EXPECT_DOUBLE_EQ(a.t, 0.25);
  EXPECT_DOUBLE_EQ(b.t, 0.25);
  // The wall that did it is named by its place in the list, whatever the order.
  EXPECT_EQ(a.wall, 0);
  EXPECT_EQ(b.wall, 1);
  const Wall behind_eye[] = {wall(-10, 150, 10, 150)};
  EXPECT_EQ(rig::clamp_eye_to_walls(EX, EZ, EY, HX, HZ, behind_eye, 5).wall, -1);
}

TEST(ClampEye, NegativeMarginNeverPushesTheEyePastTheWall) {
  const Wall walls[] = {wall(-10, 50, 10, 50)};
  EXPECT_DOUBLE_EQ(rig::clamp_eye_to_walls(EX, EZ, EY, HX, HZ, walls, -20).t, 0.5);
}

TEST(ClampEye, DoesNotAllocate) {
  std::vector<Wall> walls;
  for (int i = 0; i < 256; ++i) walls.push_back(wall(-10, i * 0.5, 10, i * 0.5 + 1));
  const long long before = alloc_count::allocations;
  double sum = 0;
  for (int i = 0; i < 100; ++i) {
    sum += rig::clamp_eye_to_walls(EX, EZ + i, EY, HX, HZ, walls, 5, 0x00020000, 0.0, 10.0).t;
  }
  EXPECT_EQ(alloc_count::allocations - before, 0);
  EXPECT_GT(sum, 0);
}

// ---- clamp_eye_to_walls: properties over random rooms -----------------------------------

double cross(double ax, double az, double bx, double bz) { return ax * bz - az * bx; }

// Where the boom H->E meets the wall's line, solved independently of the code under test:
// H + t (E - H) = W0 + u (W1 - W0).
std::optional<std::pair<double, double>> crossing(double hx, double hz, double ex, double ez,
                                                  const Wall& w) {
  const double dx = ex - hx, dz = ez - hz;
  const double sx = w.segment.x1 - w.segment.x0, sz = w.segment.z1 - w.segment.z0;
  const double den = cross(dx, dz, sx, sz);
  if (den == 0) return std::nullopt;
  const double wx = w.segment.x0 - hx, wz = w.segment.z0 - hz;
  return std::pair{cross(wx, wz, sx, sz) / den, cross(wx, wz, dx, dz) / den};
}

struct Room {
  std::vector<Wall> walls;
  double ex, ez, ey, hx, hz, hy, margin, min_top;
  std::uint32_t ignore;
};

Room random_room(std::mt19937& rng) {
  std::uniform_real_distribution<double> pos(-300, 300), len(5, 200), ang(0, 6.283185307179586),
      y(-50, 150), tall(20, 300), mar(0, 40);
  std::uniform_int_distribution<int> count(0, 40), coin(0, 3);
  Room r;
  const int n = count(rng);
  for (int i = 0; i < n; ++i) {
    const double x0 = pos(rng), z0 = pos(rng), a = ang(rng), l = len(rng);
    const double y0 = y(rng);
    r.walls.push_back(wall(x0, z0, x0 + l * std::cos(a), z0 + l * std::sin(a), y0, y0 + tall(rng),
                           coin(rng) == 0 ? 0x002F0000 : 0x002D0000));
  }
  r.hx = pos(rng), r.hz = pos(rng), r.hy = y(rng);
  r.ex = r.hx + pos(rng) * 0.7, r.ez = r.hz + pos(rng) * 0.7, r.ey = y(rng);
  r.margin = mar(rng);
  r.min_top = y(rng);
  r.ignore = coin(rng) == 0 ? 0x00020000 : 0;
  return r;
}

// Whether a wall stops the boom at fraction t: the filters of the clamp, checked apart.
bool stops(const Room& r, const Wall& w, double t) {
  if ((w.flags & r.ignore) != 0) return false;
  if (w.max_y < r.min_top) return false;
  const double y = r.hy + (r.ey - r.hy) * t;
  return y >= w.min_y && y <= w.max_y;
}

TEST(ClampEyeProperty, MatchesIndependentSolutionOverRandomRooms) {
  std::mt19937 rng(20240611);
  int blocked = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    const Room r = random_room(rng);
    const double length = std::hypot(r.ex - r.hx, r.ez - r.hz);
    double first = 1.0;
    for (const Wall& w : r.walls) {
      const auto c = crossing(r.hx, r.hz, r.ex, r.ez, w);
      if (!c) continue;
      const auto [t, u] = *c;
      if (t >= 0 && t < first && u >= -0.01 && u <= 1.01 && stops(r, w, t)) first = t;
    }
    const double want = first < 1.0 ? std::max(0.15, first - r.margin / length) : 1.0;
    const auto got = rig::clamp_eye_to_walls(r.ex, r.ez, r.ey, r.hx, r.hz, r.walls, r.margin,
                                             r.ignore, r.hy, r.min_top);
    ASSERT_NEAR(got.t, want, 1e-9) << "iteration " << iter;
    ASSERT_NEAR(got.eye.x, r.hx + (r.ex - r.hx) * got.t, 1e-9);
    ASSERT_NEAR(got.eye.z, r.hz + (r.ez - r.hz) * got.t, 1e-9);
    ASSERT_NEAR(got.eye.y, r.hy + (r.ey - r.hy) * got.t, 1e-9);
    blocked += got.t < 1.0;
  }
  // The rooms must exercise both outcomes, or the property says little.
  EXPECT_GT(blocked, 2000);
  EXPECT_LT(blocked, 18000);
}

TEST(ClampEyeProperty, EyeNeverEndsBeyondABlockingWall) {
  // Unless a wall stands within the first 15 % of the boom (where the floor wins), the
  // shortened boom crosses no wall that stops it, and keeps the margin in front of each.
  std::mt19937 rng(77);
  int checked = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    const Room r = random_room(rng);
    const auto got = rig::clamp_eye_to_walls(r.ex, r.ez, r.ey, r.hx, r.hz, r.walls, r.margin,
                                             r.ignore, r.hy, r.min_top);
    if (got.t == 0.15) continue;
    const double length = std::hypot(r.ex - r.hx, r.ez - r.hz);
    for (const Wall& w : r.walls) {
      const auto c = crossing(r.hx, r.hz, r.ex, r.ez, w);
      if (!c) continue;
      const auto [t, u] = *c;
      if (t < 0 || t >= 1 || u < 0 || u > 1 || !stops(r, w, t)) continue;
      ++checked;
      ASSERT_LE(got.t, t - r.margin / length + 1e-9) << "iteration " << iter;
      // The eye's own point is on the look-point side of the wall.
      const double side_h = cross(w.segment.x1 - w.segment.x0, w.segment.z1 - w.segment.z0,
                                  r.hx - w.segment.x0, r.hz - w.segment.z0);
      const double side_e = cross(w.segment.x1 - w.segment.x0, w.segment.z1 - w.segment.z0,
                                  got.eye.x - w.segment.x0, got.eye.z - w.segment.z0);
      if (t > 1e-9) {
        ASSERT_GT(side_h * side_e, 0) << "iteration " << iter;
      }
    }
  }
  EXPECT_GT(checked, 1000);
}

// ---- collision table records ------------------------------------------------------------

// One 56-byte record as the game lays it out: u32 flags, three vertices (x, y, z floats), the
// normal (x, y, z floats), one unused float; little-endian.
struct Tri {
  std::uint32_t flags;
  float v[3][3];
  float n[3];
};

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::vector<std::uint8_t> table_bytes(const std::vector<Tri>& tris, std::size_t records = 0) {
  std::vector<std::uint8_t> out;
  for (const Tri& t : tris) {
    put32(out, t.flags);
    for (const auto& v : t.v) {
      for (float f : v) put32(out, std::bit_cast<std::uint32_t>(f));
    }
    for (float f : t.n) put32(out, std::bit_cast<std::uint32_t>(f));
    put32(out, std::bit_cast<std::uint32_t>(1234.5f));
  }
  out.resize(std::max(out.size(), records * 56), 0xCD);
  return out;
}

// A vertical wall triangle from (x0, z0) to (x1, z1), 0 to 100 high, facing sideways.
Tri upright(double x0, double z0, double x1, double z1, std::uint32_t flags = 0x002D0000) {
  const float a = static_cast<float>(x0), b = static_cast<float>(z0), c = static_cast<float>(x1),
              d = static_cast<float>(z1);
  return {flags, {{a, 0, b}, {c, 0, d}, {a, 100, b}}, {0, 0, 1}};
}

TEST(ParseWalls, RecordsBecomeWalls) {
  struct Case {
    const char* what;
    Tri tri;
    bool kept;
    rig::Box box;
    rig::Segment seg;
  } cases[] = {
      {"slanted wall",
       {0x002D0000, {{0, 0, 0}, {30, 10, 40}, {10, 50, 5}}, {0.8f, 0, -0.6f}},
       true,
       {0, 0, 30, 40, 0, 50},
       {0, 0, 30, 40}},
      {"wall along x gets a 4-unit depth",
       upright(10, 5, 60, 5),
       true,
       {10, 3, 50, 4, 0, 100},
       {10, 5, 60, 5}},
      {"wall along z gets a 4-unit width",
       upright(-7, 20, -7, -30),
       true,
       {-9, -30, 4, 50, 0, 100},
       {-7, 20, -7, -30}},
      {"a vertical sliver still yields a 4 x 4 box",
       {0x002D0000, {{5, 0, 5}, {5.5f, 40, 5.25f}, {5, 80, 5}}, {1, 0, 0}},
       true,
       {3, 3, 4, 4, 0, 80},
       {5, 5, 5.5, 5.25}},
      {"width just at 1.0 is kept as it is",
       {0x002D0000, {{0, 0, 0}, {1, 0, 30}, {0, 30, 0}}, {1, 0, 0}},
       true,
       {0, 0, 1, 30, 0, 30},
       {0, 0, 1, 30}},
      {"floor",
       {0x002D0000, {{0, 0, 0}, {50, 30, 0}, {0, 30, 50}}, {0, 0.9f, 0.1f}},
       false,
       {},
       {}},
      {"steeper than 0.707 is a floor",
       {0x002D0000, {{0, 0, 0}, {50, 30, 0}, {0, 30, 50}}, {0.7071f, 0.7071f, 0}},
       false,
       {},
       {}},
      {"ceiling",
       {0x002D0000, {{0, 0, 0}, {50, 30, 0}, {0, 30, 50}}, {0, -0.9f, 0.1f}},
       false,
       {},
       {}},
      {"a slope just under 0.707 is a wall",
       {0x002D0000, {{0, 0, 0}, {50, 30, 0}, {0, 30, 50}}, {0.7073f, 0.7069f, 0}},
       true,
       {0, 0, 50, 50, 0, 30},
       {50, 0, 0, 50}},
      {"19.5 units tall is too short",
       {0x002D0000, {{0, 0, 0}, {50, 0, 0}, {0, 19.5f, 0}}, {0, 0, 1}},
       false,
       {},
       {}},
      {"20 units tall is a wall",
       {0x002D0000, {{0, 0, 0}, {50, 0, 0}, {0, 20, 0}}, {0, 0, 1}},
       true,
       {0, -2, 50, 4, 0, 20},
       {0, 0, 50, 0}},
      // Longest x-z edge, tested 0->1, 1->2, 2->0, kept in that direction.
      {"edge 1->2 longest",
       {0x002D0000, {{0, 0, 0}, {-20, 0, 5}, {20, 50, 5}}, {0, 0, 1}},
       true,
       {-20, 0, 40, 5, 0, 50},
       {-20, 5, 20, 5}},
      {"edge 2->0 longest",
       {0x002D0000, {{0, 0, 0}, {-10, 0, -25}, {-30, 50, -40}}, {1, 0, 0}},
       true,
       {-30, -40, 30, 40, 0, 50},
       {-30, -40, 0, 0}},
      {"tie between 0->1 and 2->0 goes to 0->1",
       {0x002D0000, {{0, 0, 0}, {30, 0, 40}, {40, 50, 30}}, {1, 0, 0}},
       true,
       {0, 0, 40, 40, 0, 50},
       {0, 0, 30, 40}},
      {"tie between 1->2 and 2->0 goes to 1->2",
       {0x002D0000, {{0, 0, 0}, {10, 0, 0}, {5, 50, 40}}, {1, 0, 0}},
       true,
       {0, 0, 10, 40, 0, 50},
       {10, 0, 5, 40}},
      {"a non-finite vertex is no wall",
       {0x002D0000,
        {{0, 0, 0}, {std::numeric_limits<float>::quiet_NaN(), 0, 0}, {0, 50, 0}},
        {0, 0, 1}},
       false,
       {},
       {}},
  };
  for (const auto& c : cases) {
    const auto walls = driver::parse_walls(table_bytes({c.tri, upright(0, 0, 1, 1, 0x1)}));
    // The trailing marker wall shows that a skipped record does not end the table.
    ASSERT_EQ(walls.size(), c.kept ? 2u : 1u) << c.what;
    EXPECT_EQ(walls.back().flags, 0x1u) << c.what;
    if (!c.kept) continue;
    const Wall& w = walls[0];
    EXPECT_EQ(w.flags, c.tri.flags) << c.what;
    const double got_box[] = {w.box.min_x, w.box.min_z, w.box.width,
                              w.box.depth, w.box.min_y, w.box.max_y};
    const double want_box[] = {c.box.min_x, c.box.min_z, c.box.width,
                               c.box.depth, c.box.min_y, c.box.max_y};
    for (int i = 0; i < 6; ++i)
      EXPECT_NEAR(got_box[i], want_box[i], 1e-6) << c.what << " box " << i;
    const double got_seg[] = {w.segment.x0, w.segment.z0, w.segment.x1, w.segment.z1};
    const double want_seg[] = {c.seg.x0, c.seg.z0, c.seg.x1, c.seg.z1};
    for (int i = 0; i < 4; ++i)
      EXPECT_NEAR(got_seg[i], want_seg[i], 1e-6) << c.what << " seg " << i;
    EXPECT_EQ(w.min_y, c.box.min_y) << c.what;
    EXPECT_EQ(w.max_y, c.box.max_y) << c.what;
  }
}

TEST(ParseWalls, TableEndsAtFlagsZeroOrAllOnesAndAfter256Records) {
  const Tri a = upright(0, 0, 100, 0), b = upright(0, 50, 100, 50, 0x002F0001);
  Tri zero = upright(0, 90, 100, 90, 0);
  Tri ones = upright(0, 90, 100, 90, 0xFFFFFFFF);
  EXPECT_EQ(driver::parse_walls(table_bytes({a, b, zero, a})).size(), 2u);
  EXPECT_EQ(driver::parse_walls(table_bytes({a, ones, b, a})).size(), 1u);
  EXPECT_TRUE(driver::parse_walls(table_bytes({zero, a, b}, 256)).empty());
  std::vector<Tri> many(300, a);
  EXPECT_EQ(driver::parse_walls(table_bytes(many)).size(), 256u);
  // A partial record at the end of the bytes is not read.
  auto bytes = table_bytes({a, b});
  bytes.resize(56 + 40);
  EXPECT_EQ(driver::parse_walls(bytes).size(), 1u);
}

// ---- game binding -----------------------------------------------------------------------

// The binding is process state: every test starts and ends unbound.
class Binding : public ::testing::Test {
 protected:
  void SetUp() override { driver::select_game(std::nullopt); }
  void TearDown() override { driver::select_game(std::nullopt); }
};

TEST_F(Binding, KeysAndSerialsResolveOthersFailWithTheListOfKeys) {
  struct Case {
    const char* arg;
    const char* key;
  } cases[] = {
      {"file1", "file1"}, {"file2", "file2"}, {"SLPM-65428", "file1"}, {"SLPM-65692", "file2"},
      {"file3", nullptr}, {"FILE1", nullptr}, {"", nullptr},           {"SLPM-65429", nullptr},
  };
  for (const auto& c : cases) {
    if (c.key) {
      EXPECT_EQ(driver::resolve_game(c.arg), c.key) << c.arg;
      continue;
    }
    try {
      driver::resolve_game(c.arg);
      ADD_FAILURE() << "'" << c.arg << "' resolved";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("unknown game '") + c.arg +
                                           "' (expected one of file1, file2, or a game id)");
    }
  }
}

TEST_F(Binding, SelectGameBindsUnbindsAndKeepsTheBindingOnError) {
  EXPECT_EQ(driver::select_game("SLPM-65692"), std::optional<std::string>("file2"));
  EXPECT_EQ(driver::current_game(), "file2");
  EXPECT_EQ(driver::wall_ptr(), std::optional<std::uint32_t>(0x00394fb4));
  EXPECT_THROW(driver::select_game("file3"), std::invalid_argument);
  EXPECT_EQ(driver::current_game(), "file2");
  EXPECT_EQ(driver::select_game("file1"), std::optional<std::string>("file1"));
  EXPECT_EQ(driver::wall_ptr(), std::optional<std::uint32_t>(0x003938c4));
  EXPECT_TRUE(driver::has_walls());
  EXPECT_EQ(driver::select_game(std::nullopt), std::nullopt);
}

TEST_F(Binding, PropFlagOfTheBoundGameOrOfTheOneNamed) {
  EXPECT_EQ(driver::prop_flag(), 0u) << "nothing bound";
  EXPECT_EQ(driver::prop_flag("file2"), 0x00020000u);
  EXPECT_EQ(driver::prop_flag("SLPM-65692"), 0x00020000u);
  EXPECT_EQ(driver::prop_flag("SLPM-65428"), 0u);
  EXPECT_THROW(driver::prop_flag("file3"), std::invalid_argument);
  driver::select_game("file2");
  EXPECT_EQ(driver::prop_flag(), 0x00020000u);
  EXPECT_EQ(driver::prop_flag("file1"), 0u) << "a named game wins over the binding";
  driver::select_game("file1");
  EXPECT_EQ(driver::prop_flag(), 0u);
}

TEST_F(Binding, AGameMapBindsThroughItsSerial) {
  EXPECT_EQ(driver::select_game(hx::maps::f1::instance()), "file1");
  EXPECT_EQ(driver::current_game(), "file1");
  EXPECT_EQ(driver::prop_flag(hx::maps::f1::instance()), 0u);
}

// ---- the wall reader over a real PINE connection to the console simulator ----------------

// Where each release keeps the pointer to the current room's collision table.
constexpr std::uint32_t kFile1TablePtr = 0x003938c4;
constexpr std::uint32_t kFile2TablePtr = 0x00394fb4;
constexpr std::uint32_t kRoomA = 0x00500000;
constexpr std::uint32_t kRoomB = 0x00604000;
constexpr std::size_t kTableBytes = 256 * 56;

class WallReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    driver::select_game(std::nullopt);
    pine_.set_transport(hx::pine::Transport::Tcp);
    pine_.set_slot(server_.port());
    pine_.connect();
  }
  void TearDown() override { driver::select_game(std::nullopt); }

  hx::sim::Console& ram() { return server_.console(); }
  // Lays a table out at `addr` (zero-filled to the full table size, so it ends where the
  // records end) and optionally points a release's table pointer at it.
  void put_table(std::uint32_t addr, const std::vector<Tri>& tris) {
    ram().write(addr, table_bytes(tris, 256));
  }
  std::uint64_t bytes_read() { return ram().counters().bytes_read; }
  std::uint64_t messages() { return ram().counters().messages; }

  // A booted game: without one the emulator answers no memory request.
  hx::sim::Server server_{hx::sim::Options::tcp(),
                          std::make_shared<hx::sim::Console>(hx::sim::release_info("file1"))};
  hx::pine::Pine pine_;
  double now_ = 100.0;
  driver::WallReader reader_{pine_, [this] { return now_; }};
};

Tri tri_zero_flags() {
  Tri t = upright(0, 0, 10, 0);
  t.flags = 0;
  return t;
}

TEST_F(WallReaderTest, ReadsOneSnapshotAndRebuildsOnRoomChangeOrAfterOneSecond) {
  driver::select_game("file2");
  const Tri floor{0x002D0000, {{0, 0, 0}, {100, 0, 0}, {0, 0, 100}}, {0, 1, 0}};
  put_table(kRoomA, {upright(0, 0, 100, 0), floor, upright(0, 50, 0, 150, 0x002F0001)});
  ram().write_u32(kFile2TablePtr, kRoomA);

  auto b0 = bytes_read();
  auto m0 = messages();
  auto walls = reader_.read();
  ASSERT_EQ(walls.size(), 2u);
  EXPECT_EQ(walls[0].segment.x1, 100);
  EXPECT_EQ(walls[1].flags, 0x002F0001u);
  EXPECT_EQ(walls[1].segment.z1, 150);
  EXPECT_EQ(bytes_read() - b0, 4 + kTableBytes) << "the pointer, then the whole table";
  EXPECT_EQ(messages() - m0, 2u) << "the table comes in one request";

  // The room's table changes in place; within the second only the pointer is read.
  put_table(kRoomA, {upright(0, 0, 100, 0), upright(0, 50, 0, 150), upright(9, 9, 99, 99)});
  for (double t : {100.0, 100.5, 100.999}) {
    now_ = t;
    b0 = bytes_read();
    EXPECT_EQ(reader_.read().size(), 2u) << "at " << t;
    EXPECT_EQ(bytes_read() - b0, 4u) << "at " << t;
  }
  now_ = 101.0;
  EXPECT_EQ(reader_.read().size(), 3u) << "one second old: rebuilt";

  // A room change is seen at once, however young the cache.
  put_table(kRoomB, {upright(-5, -5, -50, -50)});
  ram().write_u32(kFile2TablePtr, kRoomB);
  walls = reader_.read();
  ASSERT_EQ(walls.size(), 1u);
  EXPECT_EQ(walls[0].segment.x1, -50);
}

TEST_F(WallReaderTest, InvalidateForcesTheNextReadToMemory) {
  driver::select_game("file1");
  put_table(kRoomA, {upright(0, 0, 100, 0)});
  ram().write_u32(kFile1TablePtr, kRoomA);
  EXPECT_EQ(reader_.read().size(), 1u);
  put_table(kRoomA, {upright(0, 0, 100, 0), upright(0, 0, 0, 100)});
  EXPECT_EQ(reader_.read().size(), 1u);
  reader_.invalidate();
  EXPECT_EQ(reader_.read().size(), 2u);
}

TEST_F(WallReaderTest, PointersOutsideRamGiveNoWalls) {
  driver::select_game("file2");
  put_table(0x00100000, {upright(0, 0, 100, 0), upright(0, 0, 0, 100)});
  put_table(kRoomA, {upright(0, 0, 100, 0)});
  struct Case {
    std::uint32_t ptr;
    std::size_t walls;
  } cases[] = {
      {kRoomA, 1},     {0x00000000, 0}, {0x000fffc8, 0}, {0x00100000, 0},
      {0x00100038, 1}, {0x02000000, 0}, {0x80500000, 0}, {0xffffffff, 0},
  };
  // Each row follows another room, so a bad pointer must drop the previous room's walls.
  for (const auto& c : cases) {
    ram().write_u32(kFile2TablePtr, c.ptr);
    EXPECT_EQ(reader_.read().size(), c.walls) << std::hex << c.ptr;
  }
  // A table that starts near the top of RAM is read as far as RAM goes.
  const std::uint32_t top = 0x02000000 - 3 * 56;
  put_table(kRoomB, {});
  ram().write(top, table_bytes({upright(0, 0, 100, 0), upright(0, 0, 0, 100)}, 3));
  ram().write_u32(kFile2TablePtr, top);
  EXPECT_EQ(reader_.read().size(), 2u);
}

TEST_F(WallReaderTest, FlagsZeroInTheFirstRecordIsAnEmptyRoom) {
  driver::select_game("file2");
  put_table(kRoomA, {tri_zero_flags(), upright(0, 0, 100, 0), upright(0, 0, 0, 100)});
  ram().write_u32(kFile2TablePtr, kRoomA);
  EXPECT_TRUE(reader_.read().empty());
}

TEST_F(WallReaderTest, File2FurnitureIsReadAndTheClampCanIgnoreIt) {
  // A desk (furniture flags) stands between the look point and the room's back wall.
  driver::select_game("SLPM-65692");
  put_table(kRoomA, {upright(-50, 40, 50, 40, 0x002F0000), upright(-50, 80, 50, 80, 0x002D0000),
                     upright(-50, 60, 50, 60, 0x002F0001)});
  ram().write_u32(kFile2TablePtr, kRoomA);
  const auto walls = reader_.read();
  ASSERT_EQ(walls.size(), 3u);
  EXPECT_EQ(driver::prop_flag(), 0x00020000u);
  const auto with_props = rig::clamp_eye_to_walls(0, 100, 50, 0, 0, walls, 0);
  const auto without = rig::clamp_eye_to_walls(0, 100, 50, 0, 0, walls, 0, driver::prop_flag());
  EXPECT_DOUBLE_EQ(with_props.t, 0.4);
  EXPECT_DOUBLE_EQ(without.t, 0.8);

  // File 1 knows no furniture bit: the same table there keeps every record in the way.
  driver::select_game("file1");
  ram().write_u32(kFile1TablePtr, kRoomA);
  const auto f1 = reader_.read();
  ASSERT_EQ(f1.size(), 3u);
  EXPECT_EQ(driver::prop_flag(), 0u);
  EXPECT_DOUBLE_EQ(rig::clamp_eye_to_walls(0, 100, 50, 0, 0, f1, 0, driver::prop_flag()).t, 0.4);
}

TEST_F(WallReaderTest, FailedReadsAnswerTheLastGoodList) {
  driver::select_game("file2");
  put_table(kRoomA, {upright(0, 0, 100, 0), upright(0, 0, 0, 100)});
  ram().write_u32(kFile2TablePtr, kRoomA);
  ASSERT_EQ(reader_.read().size(), 2u);

  // The pointer read fails.
  now_ += 5;
  server_.set_fault(hx::sim::Fault::error_result, 1);
  EXPECT_EQ(reader_.read().size(), 2u);

  // The room changes and the pointer read succeeds, but the table read fails.
  put_table(kRoomB, {upright(0, 0, 100, 0)});
  ram().write_u32(kFile2TablePtr, kRoomB);
  server_.set_message_hook([this](const hx::sim::MessageEvent& e) {
    if (e.index > 0 && e.request.size() == 5) server_.set_fault(hx::sim::Fault::error_result, 1);
  });
  EXPECT_EQ(reader_.read().size(), 2u);
  server_.set_message_hook(nullptr);
  EXPECT_EQ(server_.console().counters().error_replies, 2u) << "both failures were real";

  // Once the emulator answers again, the new room is read at once.
  EXPECT_EQ(reader_.read().size(), 1u);

  // A lost connection is a failed read too.
  server_.drop_client();
  pine_.close();
  EXPECT_EQ(reader_.read().size(), 1u);

  // But the last list is File 2's: after a switch to File 1 a failed read has nothing to give.
  driver::select_game("file1");
  EXPECT_TRUE(reader_.read().empty());
}

TEST_F(WallReaderTest, UnboundFollowsTheSelectedGame) {
  put_table(kRoomA, {upright(0, 0, 100, 0)});
  put_table(kRoomB, {upright(0, 0, 100, 0), upright(0, 0, 0, 100)});
  ram().write_u32(kFile1TablePtr, kRoomA);
  ram().write_u32(kFile2TablePtr, kRoomB);
  hx::settings::maps_default_store().select_game("file2");
  EXPECT_EQ(driver::current_game(), "file2");
  EXPECT_EQ(reader_.read().size(), 2u);
  hx::settings::maps_default_store().select_game("file1");
  EXPECT_EQ(driver::current_game(), "file1");
  EXPECT_EQ(reader_.read().size(), 1u) << "another release's table, even within the second";
  driver::select_game("file2");
  EXPECT_EQ(driver::current_game(), "file2") << "a binding wins over the selection";
  EXPECT_EQ(reader_.read().size(), 2u);
}

TEST(ProcessWideWalls, ReadThroughTheCountedClient) {
  hx::sim::Server server(hx::sim::Options::tcp(),
                         std::make_shared<hx::sim::Console>(hx::sim::release_info("file1")));
  hx::pine::Pine& client = hx::pine::client();
  client.set_transport(hx::pine::Transport::Tcp);
  client.set_slot(server.port());
  ASSERT_TRUE(hx::pine::hook());
  server.console().write(kRoomA, table_bytes({upright(0, 0, 100, 0), upright(0, 0, 0, 100)}, 256));
  server.console().write_u32(kFile2TablePtr, kRoomA);
  driver::select_game("file2");
  driver::invalidate_walls();
  hx::pine::reset_stats();
  EXPECT_EQ(driver::read_walls().size(), 2u);
  const auto stats = hx::pine::stats();
  EXPECT_EQ(stats.reads, 2u);
  EXPECT_EQ(stats.read_bytes, 4 + kTableBytes);
  EXPECT_EQ(driver::read_walls().size(), 2u);
  EXPECT_EQ(hx::pine::stats().read_bytes, 8 + kTableBytes) << "cached: the pointer only";
  driver::select_game(std::nullopt);
  client.close();
}

}  // namespace
