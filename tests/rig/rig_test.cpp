/*
 * Checks the camera rig's math, follow filter, presets and input helpers without a game or a real
 * pad. Most tests loop over a local table of worked values and label each case with SCOPED_TRACE,
 * so a failure deep inside a loop says which case broke; others check a property over a range of
 * inputs. Angles are in degrees, with heading 0 toward +z and 90 toward +x. The FollowHeading and
 * HeadingTurner tests depend on the samples fed before, so the order and length of their steps
 * matter. Presets are resolved from JSON text, and axis reading runs against a scripted device
 * that can fail at a chosen call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/controls.h"
#include "input/input.h"
#include "rig/rig.h"
#include "settings/store.h"

namespace {

using namespace hx::rig;
using namespace hx::driver;
using hx::Rgb;

// Multiply by it to turn degrees into radians, divide by it to turn an atan2 result back into
// degrees.
constexpr double RAD_PER_DEG = std::numbers::pi / 180.0;

// --- angles and blending ------------------------------------------------------------------

TEST(Angwrap, WorkedValues) {
  // The result range is [-180, 180), so the seam belongs to the negative side: 540 less one turn
  // is 180, which must come out as -180. 720.5 less two turns is 0.5.
  struct Case {
    double in, out;
  } cases[] = {
      {180, -180}, {-180, -180}, {540, -180},  {-190, 170},      {190, -170},    {0, 0},
      {359, -1},   {-360, 0},    {720.5, 0.5}, {-179.5, -179.5}, {179.5, 179.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_DOUBLE_EQ(angwrap(c.in), c.out);
  }
}

TEST(Angwrap, AlwaysLandsInHalfOpenRangeAndKeepsTheDirection) {
  std::mt19937_64 rng(12345);
  // Drawing the exponent rather than the value spreads the samples evenly over magnitudes from
  // 1e-20 to 1e9. A uniform draw of the value itself would hardly ever produce a tiny angle, where
  // rounding can push a result onto the excluded 180. The fixed seed keeps a failure repeatable.
  std::uniform_real_distribution<double> exponent(-20.0, 9.0);
  // The first value sits one ulp below -180: its remainder rounds up to a full turn.
  std::vector<double> inputs = {
      std::nextafter(-180.0, -1e9), std::nextafter(180.0, 0.0), -1e-17, 1e-17, -540.0, 1e9, -1e9};
  for (int i = 0; i < 20000; ++i) {
    const double mag = std::pow(10.0, exponent(rng));
    inputs.push_back(i % 2 ? mag : -mag);
  }
  for (double a : inputs) {
    const double w = angwrap(a);
    ASSERT_GE(w, -180.0) << a;
    ASSERT_LT(w, 180.0) << a;
    // Same direction: the two differ by whole turns.
    const double turns = (a - w) / 360.0;
    // The tolerance grows with the number of turns, because a large input has already lost its low
    // digits: 1e9 degrees is about 2.8 million turns, which allows an error of about 0.0028 turns.
    ASSERT_NEAR(turns, std::round(turns), 1e-9 * std::max(1.0, std::fabs(turns))) << a;
  }
}

// Here k is the share of a gap closed in one reference step of 1/60 s, and another dt gives 1 - (1
// - k)^(60 dt). A k at or above 1 closes the whole gap, while a k or dt at or below 0 closes
// nothing, so a clock that steps back cannot push a value away from its target.
TEST(SmoothAlpha, WorkedValues) {
  struct Case {
    double k, dt, want;
  } cases[] = {
      {0.12, 1.0 / 60, 0.12},
      {0.12, 0.0, 0.0},
      {0.12, -0.01, 0.0},
      {1.5, 0.004, 1.0},
      {1.0, 0.004, 1.0},
      {0.0, 0.004, 0.0},
      {-0.2, 0.1, 0.0},
      // At the driver's 4 ms frame a factor of 0.12 closes about 3 % per frame.
      {0.12, 0.004, 1.0 - std::pow(0.88, 0.24)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "k=" << c.k << " dt=" << c.dt);
    EXPECT_NEAR(smooth_alpha(c.k, c.dt), c.want, 1e-12);
  }
  EXPECT_NEAR(smooth_alpha(0.12, 0.004), 0.0302, 0.0005);
  // The optional third argument replaces the 1/60 s reference step. With dt equal to it the
  // exponent is 1 and the factor comes back unchanged.
  EXPECT_NEAR(smooth_alpha(0.5, 0.1, 0.1), 0.5, 1e-12) << "the reference step is honoured";
}

TEST(SmoothAlpha, ClosesTheSameShareOfAGapPerSecondAtAnyFrameRate) {
  for (double k : {0.02, 0.12, 0.5, 0.9}) {
    for (int hz : {30, 60, 144, 250, 1000}) {
      SCOPED_TRACE(testing::Message() << "k=" << k << " hz=" << hz);
      double gap = 1.0;
      const double a = smooth_alpha(k, 1.0 / hz);
      // Each frame leaves (1 - k)^(60 / hz) of the gap, so hz frames multiply up to (1 - k)^60
      // whatever hz is. Using k directly per frame would make the camera faster at higher frame
      // rates.
      for (int i = 0; i < hz; ++i) gap -= gap * a;
      EXPECT_NEAR(gap, std::pow(1.0 - k, 60.0), 1e-9);
    }
  }
}

// The offset shrinks by exp(-dt / tau), so after one tau about 37 % is left. A tau of zero or less
// means no decay at all rather than a division by zero or a growing offset.
TEST(DecayLook, WorkedValues) {
  struct Case {
    double off, dt, tau, want;
  } cases[] = {
      {10, 1.2, 1.2, 10 * std::exp(-1.0)},
      {10, 1.2, 0.0, 10},
      {10, 1.2, -1.0, 10},
      {10, 0.0, 1.2, 10},
      {-20, 0.6, 1.2, -20 * std::exp(-0.5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.off << " " << c.dt << " " << c.tau);
    EXPECT_NEAR(decay_look(c.off, c.dt, c.tau), c.want, 1e-12);
  }
  EXPECT_NEAR(decay_look(10, 1.2, 1.2), 3.68, 0.005);
}

// Whatever the look offset loses in a frame is taken off the camera yaw too. For yaw 200, offset
// 10, dt 0.1 and tau 1.2 the offset falls to about 9.20 and the yaw to about 199.20, so their
// difference stays 190. With tau 0 neither moves.
TEST(ReleaseFreeLook, CameraYawMovesExactlyWithTheOffset) {
  struct Case {
    double yaw, off, dt, tau;
  } cases[] = {
      {200, 10, 0.1, 1.2},
      {200, 10, 1.2, 1.2},
      {-30, -45, 0.004, 0.5},
      {10, 10, 0.5, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.yaw << " " << c.off);
    const FreeLook r = release_free_look(c.yaw, c.off, c.dt, c.tau);
    EXPECT_DOUBLE_EQ(r.look_off, decay_look(c.off, c.dt, c.tau));
    // The camera's "behind" position (yaw minus offset) must not move.
    EXPECT_NEAR(r.cam_yaw - r.look_off, c.yaw - c.off, 1e-12);
  }
  const FreeLook r = release_free_look(200, 10, 0.1, 1.2);
  EXPECT_LT(r.cam_yaw, 200.0);
  EXPECT_NEAR(200.0 - r.cam_yaw, 10.0 - r.look_off, 1e-12);
}

TEST(V3dist, Euclidean) {
  // The differences are 3, 4 and 12, and 9 + 16 + 144 = 169 = 13 squared.
  EXPECT_DOUBLE_EQ(v3dist({1, 2, 3}, {4, 6, 15}), 13.0);
  EXPECT_DOUBLE_EQ(v3dist({-1, -1, -1}, {-1, -1, -1}), 0.0);
}

// --- rig geometry -------------------------------------------------------------------------

void expect_vec(const Vec3& got, const Vec3& want, double tol = 1e-9) {
  // A tolerance is needed even for whole-number expectations, since the cosine of 90 degrees comes
  // out near 6e-17 in floating point instead of zero.
  EXPECT_NEAR(got.x, want.x, tol);
  EXPECT_NEAR(got.y, want.y, tol);
  EXPECT_NEAR(got.z, want.z, tol);
}

// The look point is the player raised by height plus look_drop and moved sideways by the shoulder;
// the eye is raised by height alone and then pushed out along the boom. In the yaw 90 case the eye
// is (10 + 300, 5 + 130, -20 - 50) and the look point (10, 5 + 130 - 50, -20 - 50). The shoulder
// shifts both points equally, so it does not turn the view.
TEST(EyeAndLook, WorkedValues) {
  struct Case {
    double px, py, pz, yaw, pitch, distance, shoulder, height, look_drop;
    Vec3 eye, look;
  } cases[] = {
      // Stock rig without shoulder, from the origin, looking along -z.
      {0, 0, 0, 0, 0, 300, 0, 130, -50, {0, 130, 300}, {0, 80, 0}},
      // Yaw 90: the eye sits toward +x, screen-right is -z.
      {10, 5, -20, 90, 0, 300, 50, 130, -50, {310, 135, -70}, {10, 85, -70}},
      // Yaw 0 with a right shoulder: both points shift toward +x.
      {0, 0, 0, 0, 0, 300, 50, 130, -50, {50, 130, 300}, {50, 80, 0}},
      // Straight overhead: the boom is vertical.
      {1, 2, 3, 45, 90, 100, 0, 10, 0, {1, 112, 3}, {1, 12, 3}},
      // Pitch 30 raises the eye by half the boom and shortens it horizontally.
      {0, 0, 0, 180, 30, 200, 0, 0, 0, {0, 100, -200 * std::cos(30 * RAD_PER_DEG)}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "yaw=" << c.yaw << " pitch=" << c.pitch);
    const EyeLook r = eye_and_look(c.px, c.py, c.pz, c.yaw, c.pitch, c.distance, c.shoulder,
                                   c.height, c.look_drop);
    expect_vec(r.eye, c.eye);
    expect_vec(r.look, c.look);
  }
}

TEST(EyeAndLook, GeometryHoldsOverARangeOfRigs) {
  for (double yaw : {-170.0, -90.0, 0.0, 33.0, 135.0}) {
    // The pitches stay short of 90, because a vertical boom has no horizontal part and the atan2
    // check below would have no yaw to measure.
    for (double pitch : {-35.0, 0.0, 20.0, 70.0}) {
      for (double distance : {50.0, 300.0}) {
        for (double shoulder : {-50.0, 0.0, 75.0}) {
          SCOPED_TRACE(testing::Message()
                       << yaw << " " << pitch << " " << distance << " " << shoulder);
          const EyeLook r = eye_and_look(5, -3, 7, yaw, pitch, distance, shoulder, 130, 0);
          // With no look drop the eye is exactly one boom away from the look point.
          EXPECT_NEAR(v3dist(r.eye, r.look), distance, 1e-9);
          // The eye sits at the camera yaw as seen from the look point.
          EXPECT_NEAR(
              angwrap(std::atan2(r.eye.x - r.look.x, r.eye.z - r.look.z) / RAD_PER_DEG - yaw), 0.0,
              1e-9);
          // The look point ignores pitch and distance.
          const EyeLook other =
              eye_and_look(5, -3, 7, yaw, pitch + 10, distance * 2, shoulder, 130, 0);
          expect_vec(other.look, r.look);
        }
      }
    }
  }
}

// The elevation is negative when the camera looks down. The look point lies look_drop below the
// boom's foot, so the stock rig gives atan(-50 / 300), about -9.46 degrees. Without a drop the
// result is just the pitch with its sign turned.
TEST(ViewElevation, StockRigLooksAboutNineAndAHalfDegreesDown) {
  EXPECT_NEAR(view_elevation_deg(0, 300, -50), -9.46, 0.005);
  EXPECT_NEAR(view_elevation_deg(0, 300, 0), 0.0, 1e-12);
  EXPECT_NEAR(view_elevation_deg(30, 200, 0), -30.0, 1e-9);
  EXPECT_NEAR(view_elevation_deg(-20, 200, 0), 20.0, 1e-9);
}

TEST(ViewElevation, AgreesWithTheEyeAndLookPoints) {
  for (double pitch : {-35.0, -10.0, 0.0, 15.0, 45.0, 70.0}) {
    for (double drop : {-80.0, -50.0, 0.0, 40.0}) {
      for (double yaw : {0.0, 77.0, -150.0}) {
        SCOPED_TRACE(testing::Message() << pitch << " " << drop << " " << yaw);
        // Yaw, shoulder and height are passed here but are not arguments of view_elevation_deg.
        // They move or turn the eye and look points together, so the slope between them must not
        // change.
        const EyeLook r = eye_and_look(0, 0, 0, yaw, pitch, 300, 50, 130, drop);
        const double dy = r.look.y - r.eye.y;
        const double flat = std::hypot(r.look.x - r.eye.x, r.look.z - r.eye.z);
        EXPECT_NEAR(view_elevation_deg(pitch, 300, drop), std::atan2(dy, flat) / RAD_PER_DEG, 1e-9);
      }
    }
  }
}

// --- camera-relative movement -------------------------------------------------------------

TEST(ModernMovement, StickDirectionsRelativeToTheView) {
  struct Case {
    double lx, ly, view, player;
    bool active;
    double desired, gap;
  } cases[] = {
      {1, 0, 0, 0, true, -90, -90},     // right
      {0, 1, 0, 0, true, 0, 0},         // up
      {-1, 0, 0, 0, true, 90, 90},      // left
      {0, -1, 0, 0, true, -180, -180},  // down
      {0.19, 0, 0, 0, false, 0, 0},     // inside the dead zone
      {0, -0.2, 30, 0, true, -150, -150},
      {-1, 0, 170, 170, true, -100, 90},  // wraps through +-180
      {0.7071, 0.7071, -90, 100, true, -135, 125},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lx << "," << c.ly << " view=" << c.view);
    const Movement m = compute_modern_movement(c.lx, c.ly, c.view, c.player);
    EXPECT_EQ(m.active, c.active);
    EXPECT_NEAR(m.desired, c.desired, 1e-3);
    EXPECT_NEAR(m.gap, c.gap, 1e-3);
  }
  // The dead zone applies to the length of the stick vector, not to each axis: (0.3, 0.3) has
  // length 0.42 and is inactive at 0.5. A length equal to the dead zone already counts as
  // movement.
  EXPECT_FALSE(compute_modern_movement(0.3, 0.3, 0, 0, 0.5).active) << "custom dead zone";
  EXPECT_TRUE(compute_modern_movement(0.3, 0.4, 0, 0, 0.5).active) << "length 0.5 is not below";
}

// --- follow heading -----------------------------------------------------------------------

// Drives the filter like the real loop: the driver samples at 240 Hz, the game moves the
// player at 60 Hz, so three samples in four see an unchanged position.
struct Walk {
  // Held by reference, so the filter must outlive the Walk, and tests can read or update it
  // directly between two walks.
  FollowHeading& f;
  double x = 0.0, z = 0.0;
  // Runs on across calls, standing included, so the one-in-four pattern of position updates is not
  // restarted by the next walk. Tests that check the first sample of a walk rely on the earlier
  // durations adding up to a multiple of four samples.
  int tick = 0;
  static constexpr double kDt = 1.0 / 240.0;

  // Walks `seconds` along `heading` at `speed` units per second; calls `each` with every result.
  template <class Each>
  Follow go(double heading, double facing, double seconds, double speed, Each each) {
    Follow last;
    // Rounded instead of cut off, because a quotient such as 0.1 / kDt may land just under 24 and
    // would lose a sample.
    const int n = static_cast<int>(std::lround(seconds / kDt));
    for (int i = 0; i < n; ++i) {
      // Each move covers one 60 Hz game step, so the default speed of 120 gives a jump of 2 units
      // followed by three samples at the same place.
      if (tick++ % 4 == 0) {
        x += std::sin(heading * RAD_PER_DEG) * speed / 60.0;
        z += std::cos(heading * RAD_PER_DEG) * speed / 60.0;
      }
      last = f.update(x, z, facing, kDt);
      each(last);
    }
    return last;
  }
  Follow go(double heading, double facing, double seconds, double speed = 120.0) {
    return go(heading, facing, seconds, speed, [](const Follow&) {});
  }
  Follow stand(double facing, double seconds) { return go(0, facing, seconds, 0.0); }
};

// The first sample has no earlier position to measure travel from, so the facing passed in becomes
// the heading.
TEST(FollowHeading, FreshFilterReadsAsStandingAndFacing) {
  FollowHeading f;
  const Follow r = f.update(10, 20, 42, 1.0 / 240);
  EXPECT_FALSE(r.moving);
  EXPECT_DOUBLE_EQ(r.base_yaw, 42);
  EXPECT_DOUBLE_EQ(f.move_yaw().value(), 42);
}

TEST(FollowHeading, ConvergesBehindAStraightWalk) {
  FollowHeading f;
  Walk w{f};
  w.stand(0, 0.1);
  // Settles the heading at 0 first, so the turn starts from a known gap of 90. The two calls use
  // 24 + 480 samples, a multiple of four, which puts a position update on the very first sample of
  // the turn; its 15 % share is 13.5.
  w.go(0, 0, 2.0);
  // She turns to +x and walks on. The slow heading closes 15 % of the gap per game step.
  bool always_moving = true;
  std::vector<double> bases;
  w.go(90, 90, 3.0, 120.0, [&](const Follow& r) {
    always_moving = always_moving && r.moving;
    bases.push_back(r.base_yaw);
  });
  EXPECT_TRUE(always_moving) << "moving is held between the game's position updates";
  EXPECT_NEAR(bases.front(), 90 * 0.15, 1e-6);
  // The heading may pause between game steps but must never swing back or overshoot on its way to
  // 90.
  for (std::size_t i = 1; i < bases.size(); ++i) ASSERT_GE(bases[i], bases[i - 1]) << i;
  EXPECT_NEAR(bases.back(), 90.0, 0.01);
}

TEST(FollowHeading, StoppingHoldsThenReturnsTheLastTravelHeading) {
  FollowHeading f;
  Walk w{f};
  w.stand(0, 0.1);
  w.go(60, 60, 3.0);
  // The walk's last step came three samples before its end.
  const Follow held = w.stand(200, 0.17 - 3 * Walk::kDt);
  EXPECT_TRUE(held.moving);
  EXPECT_NEAR(held.base_yaw, 60, 0.01);
  // Moving is still held 41 samples, about 0.171 s, after the last step. These 7 more make 48
  // samples, 0.2 s, by which time it must have lapsed. The facing of 200 differs from the travel
  // heading of 60 to show which of the two is kept.
  const Follow stopped = w.stand(200, 0.03);
  EXPECT_FALSE(stopped.moving);
  EXPECT_NEAR(stopped.base_yaw, 60, 0.01) << "not her new facing";
}

// Comparing neighbouring samples would get both cases wrong. The jitter jumps by 0.3 from -0.1 to
// 0.2 yet never gets more than 0.2 from where it rested, while the creep moves only 0.1 at a time
// but ends 0.3 away.
TEST(FollowHeading, TinyStepsAreMeasuredFromTheLastCountedPosition) {
  struct Case {
    const char* name;
    std::vector<double> xs;
    bool moving;
  } cases[] = {
      {"jitter never counts", {0.1, -0.1, 0.2, -0.2, 0.1, 0.0}, false},
      {"creep adds up to a step", {0.1, 0.2, 0.3}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FollowHeading f;
    f.update(0, 0, 0, 1.0 / 240);
    f.update(0, 0, 0, 1.0);  // long at rest
    Follow r;
    for (double x : c.xs) r = f.update(x, 0, 0, 1.0 / 240);
    EXPECT_EQ(r.moving, c.moving);
  }
}

// A jump of more than 800 units is taken as a change of place, not as travel, and exactly 800
// still counts as a step. The first sample faces 90 and the second 20, so a heading of 20 can only
// come from starting over, and one near 0 only from the step itself.
TEST(FollowHeading, LongJumpsResetTheFilter) {
  struct Case {
    double jump;
    bool reset;
  } cases[] = {{801, true}, {5000, true}, {800, false}, {400, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jump);
    FollowHeading f;
    f.update(0, 0, 90, 1.0 / 240);
    const Follow r = f.update(0, c.jump, 20, 1.0 / 240);
    if (c.reset) {
      EXPECT_FALSE(r.moving) << "a fresh filter is not moving";
      EXPECT_DOUBLE_EQ(r.base_yaw, 20) << "it starts over from her facing";
      EXPECT_DOUBLE_EQ(f.fast_yaw().value(), 20);
    } else {
      // One step toward +z (heading 0) after a long rest is taken almost whole.
      EXPECT_TRUE(r.moving);
      EXPECT_NEAR(r.base_yaw, 0, 0.01);
    }
  }
}

// When travel points well away from her facing, the base heading is the travel direction turned by
// 180 degrees. Travel -90 against facing 80 is 170 degrees apart and gives 90, not 80. At 90
// degrees apart the travel heading is used as it is.
TEST(FollowHeading, BackingUpKeepsTheCameraBehindHerFacing) {
  struct Case {
    double travel, facing, want;
  } cases[] = {
      {180, 0, 0},      // walks backwards: her facing, not the travel direction
      {-90, 80, 90},    // 170 degrees off her facing: the reverse of the travel
      {180, 180, 180},  // walks forwards along 180
      {-30, 60, -30},   // 90 degrees off: strafing, not backing up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "travel " << c.travel << " facing " << c.facing);
    FollowHeading f;
    Walk w{f};
    w.stand(c.facing, 0.1);
    const Follow r = w.go(c.travel, c.facing, 2.0);
    EXPECT_TRUE(r.moving);
    // Headings are not wrapped and may be a whole turn away from the expected number, so the
    // difference is wrapped before it is compared.
    EXPECT_NEAR(angwrap(r.base_yaw - c.want), 0, 0.05);
  }
}

// The last two arguments of update are stick input and aiming. Either one makes the filter report
// moving and return her facing at once, without smoothing.
TEST(FollowHeading, AimingAndTurningOnTheSpotFollowHerFacing) {
  FollowHeading f;
  Walk w{f};
  w.stand(0, 0.1);
  w.go(90, 90, 2.0);
  // Walking while aiming: her facing, and the headings restart from it.
  Follow r = f.update(w.x + 2, w.z, 45, Walk::kDt, false, true);
  EXPECT_TRUE(r.moving);
  EXPECT_DOUBLE_EQ(r.base_yaw, 45);
  EXPECT_DOUBLE_EQ(f.move_yaw().value(), 45);

  // Standing long, aiming still counts as active.
  r = w.stand(45, 1.0);
  EXPECT_FALSE(r.moving);
  r = f.update(w.x, w.z, 130, Walk::kDt, false, true);
  EXPECT_TRUE(r.moving);
  EXPECT_DOUBLE_EQ(r.base_yaw, 130);

  // Standing without stick input keeps the last heading; with it, she turns on the spot.
  w.go(10, 10, 1.0);
  r = w.stand(130, 0.5);
  EXPECT_FALSE(r.moving);
  EXPECT_NEAR(r.base_yaw, 10, 0.1);
  r = f.update(w.x, w.z, 130, Walk::kDt, true, false);
  EXPECT_TRUE(r.moving);
  EXPECT_DOUBLE_EQ(r.base_yaw, 130);
}

// The heading runs on past 180 and ends at 190 instead of -170. Its largest change is the first
// game step, 15 % of 20 degrees, which is 3; a wrapped value would jump by about 360 and make
// anything that smooths it spin round.
TEST(FollowHeading, HeadingsStayUnwrappedAcrossTheSeam) {
  FollowHeading f;
  Walk w{f};
  w.stand(170, 0.1);
  w.go(170, 170, 2.0);
  double prev = f.move_yaw().value();
  double worst = 0.0;
  const Follow r = w.go(-170, -170, 3.0, 120.0, [&](const Follow& res) {
    worst = std::max(worst, std::fabs(res.base_yaw - prev));
    prev = res.base_yaw;
  });
  EXPECT_LT(worst, 5.0) << "the heading turns 20 degrees through 180, never 340 back";
  EXPECT_NEAR(r.base_yaw, 190.0, 0.01);
}

TEST(FollowHeading, ResetForgetsEverything) {
  FollowHeading f;
  Walk w{f};
  w.stand(0, 0.1);
  w.go(90, 90, 1.0);
  // Without the reset the next sample, one unit further on, would count as a step and report
  // moving.
  f.reset();
  EXPECT_FALSE(f.move_yaw().has_value());
  EXPECT_FALSE(f.fast_yaw().has_value());
  // Next sample is a fresh start, even right next to the old position.
  const Follow r = f.update(w.x + 1, w.z, 33, Walk::kDt);
  EXPECT_FALSE(r.moving);
  EXPECT_DOUBLE_EQ(r.base_yaw, 33);
}

// --- heading turner -----------------------------------------------------------------------

TEST(HeadingTurner, HysteresisAroundTheDeadzone) {
  struct Step {
    double gap, want;
  };
  const std::vector<Step> seq = {
      {5, 0}, {10, 0}, {11, 1},   {8, 1}, {5, 1},     {3.1, 1}, {3, 0},
      {9, 0}, {-9, 0}, {-12, -1}, {4, 1}, {-3.5, -1}, {-2, 0},  {0, 0},
  };
  HeadingTurner t;
  for (std::size_t i = 0; i < seq.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "step " << i << " gap " << seq[i].gap);
    EXPECT_EQ(t.update(seq[i].gap), seq[i].want);
  }
}

TEST(HeadingTurner, DeadzoneIsReadOnEveryCallAndResetStops) {
  HeadingTurner t;
  t.deadzone = 20;
  EXPECT_EQ(t.update(15), 0.0);
  t.deadzone = 12;
  EXPECT_EQ(t.update(15), 1.0);
  EXPECT_EQ(t.update(4), 1.0) << "still above 0.3 x 12";
  // The same gap of 4 that kept the turn going above 3.6 is now below the start threshold of 12,
  // which shows that reset clears the turning state.
  t.reset();
  EXPECT_FALSE(t.turning());
  EXPECT_EQ(t.update(4), 0.0);
}

// --- rigs ---------------------------------------------------------------------------------

TEST(Rig, KeysDefaultsAndFieldsLineUp) {
  const double defaults[] = {300.0, 130.0, 50.0, -50.0, 0.0, 60.0};
  for (std::size_t i = 0; i < RIG_KEY_COUNT; ++i) {
    SCOPED_TRACE(RIG_KEYS[i]);
    EXPECT_EQ(RIG_DEFAULTS.*RIG_FIELDS[i], defaults[i]);
    EXPECT_EQ(RIG_AIM_KEYS[i], "aim_" + std::string(RIG_KEYS[i]));
    EXPECT_EQ(RIG_ALT_KEYS[i], "alt_" + std::string(RIG_KEYS[i]));
  }
}

TEST(BlendView, InterpolatesEveryFieldSeparately) {
  // The spans between the two rigs differ for every field, so a mixed-up field shows in the
  // result. At t = 0.25 the distance is 100 + 0.25 * 200 = 150 and the last field is 60 - 15 = 45;
  // a zero there gets no special treatment when blending.
  const Rig hip{100, 10, -40, -50, 2, 60};
  const Rig aim{300, 50, 40, 0, -6, 0};
  struct Case {
    double t;
    Rig want;
  } cases[] = {
      {0.0, hip},
      {1.0, aim},
      {0.25, {150, 20, -20, -37.5, 0, 45}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    const Rig r = blend_view(hip, aim, c.t);
    for (std::size_t i = 0; i < RIG_KEY_COUNT; ++i) {
      EXPECT_DOUBLE_EQ(r.*RIG_FIELDS[i], c.want.*RIG_FIELDS[i]) << RIG_KEYS[i];
    }
  }
}

// Takes the rig by value and returns the changed copy, so calls can be nested to set several
// fields and the shared defaults stay as they are.
Rig rig_with(Rig r, double Rig::*field, double v) {
  r.*field = v;
  return r;
}

// The hip rig takes an alt key first when the alt view is on, then the main key, then the default.
// The aim rig takes its own key first and otherwise the finished hip value, so an alt height
// reaches it too. Null or a wrong type counts as not set. Field of view has one extra rule: an aim
// value of 0 means the hip rig's, while a negative one is kept.
TEST(ResolvePresets, InheritanceBetweenMainAltAndAim) {
  using nlohmann::json;
  const Rig d = RIG_DEFAULTS;
  struct Case {
    const char* name;
    json cfg;
    bool alt;
    Rig hip, aim;
  } cases[] = {
      {"nothing set", json::object(), false, d, d},
      {"only the aim distance",
       {{"aim_distance", 200.0}},
       false,
       d,
       rig_with(d, &Rig::distance, 200)},
      {"main values flow into aim",
       {{"shoulder", -40}, {"look_drop", -20.5}},
       false,
       rig_with(rig_with(d, &Rig::shoulder, -40), &Rig::look_drop, -20.5),
       rig_with(rig_with(d, &Rig::shoulder, -40), &Rig::look_drop, -20.5)},
      {"alt height with the alt view",
       {{"alt_height", 90.0}},
       true,
       rig_with(d, &Rig::height, 90),
       rig_with(d, &Rig::height, 90)},
      {"aim height beats alt height",
       {{"alt_height", 90.0}, {"aim_height", 150.0}},
       true,
       rig_with(d, &Rig::height, 90),
       rig_with(d, &Rig::height, 150)},
      {"alt keys ignored without the alt view", {{"alt_height", 90.0}}, false, d, d},
      {"alt falls back to main",
       {{"pitch_trim", 4.0}},
       true,
       rig_with(d, &Rig::pitch_trim, 4),
       rig_with(d, &Rig::pitch_trim, 4)},
      {"aim fov 0 takes the first rig's",
       {{"fov_deg", 75.0}, {"aim_fov_deg", 0}},
       false,
       rig_with(d, &Rig::fov_deg, 75),
       rig_with(d, &Rig::fov_deg, 75)},
      {"aim fov 0 takes the alt rig's",
       {{"alt_fov_deg", 50.0}, {"aim_fov_deg", 0.0}},
       true,
       rig_with(d, &Rig::fov_deg, 50),
       rig_with(d, &Rig::fov_deg, 50)},
      {"a negative aim fov stays",
       {{"aim_fov_deg", -1.0}},
       false,
       d,
       rig_with(d, &Rig::fov_deg, -1)},
      {"null inherits", {{"distance", nullptr}, {"aim_distance", nullptr}}, false, d, d},
      {"wrong type falls back", {{"height", "tall"}, {"aim_shoulder", true}}, false, d, d},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case goes in as JSON text, so whole numbers, nulls and wrong types reach the resolver
    // the way parsed settings would.
    const Presets p = resolve_presets(hx::settings::snapshot_of_text(c.cfg.dump()), c.alt);
    for (std::size_t i = 0; i < RIG_KEY_COUNT; ++i) {
      EXPECT_DOUBLE_EQ(p.hip.*RIG_FIELDS[i], c.hip.*RIG_FIELDS[i]) << "hip " << RIG_KEYS[i];
      EXPECT_DOUBLE_EQ(p.aim.*RIG_FIELDS[i], c.aim.*RIG_FIELDS[i]) << "aim " << RIG_KEYS[i];
    }
  }
}

TEST(ResolvePresets, EveryRigKeyIsRead) {
  // Distinct values per key catch a key read into the wrong field.
  nlohmann::json cfg = nlohmann::json::object();
  // The main, alt and aim values start ten apart, so with fewer than ten keys no two settings
  // share a number. A failing value names the key it came from: 21 is alt key 1.
  for (std::size_t i = 0; i < RIG_KEY_COUNT; ++i) {
    cfg[std::string(RIG_KEYS[i])] = 10.0 + i;
    cfg[std::string(RIG_ALT_KEYS[i])] = 20.0 + i;
    cfg[std::string(RIG_AIM_KEYS[i])] = 30.0 + i;
  }
  // The aim values must be the same in both rounds, since an aim key that is set outranks both the
  // main and the alt one.
  for (bool alt : {false, true}) {
    SCOPED_TRACE(alt);
    const Presets p = resolve_presets(hx::settings::snapshot_of_text(cfg.dump()), alt);
    for (std::size_t i = 0; i < RIG_KEY_COUNT; ++i) {
      EXPECT_EQ(p.hip.*RIG_FIELDS[i], (alt ? 20.0 : 10.0) + i) << RIG_KEYS[i];
      EXPECT_EQ(p.aim.*RIG_FIELDS[i], 30.0 + i) << RIG_KEYS[i];
    }
  }
}

// --- input-side helpers -------------------------------------------------------------------

TEST(NormAxis, ScaledAndRawReadings) {
  struct Case {
    double in, out;
  } cases[] = {
      {0.5, 0.5},
      {-0.25, -0.25},
      {1.2, 1.0},
      {-1.4, -1.0},
      {1.5, 1.0},
      {32767, 1.0},
      {-32768, -1.0},
      {16384, 16384 / 32767.0},
      {-8000, -8000 / 32767.0},
      {2.0, 2.0 / 32767.0},
      {std::numeric_limits<double>::quiet_NaN(), 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_DOUBLE_EQ(norm_axis(c.in), c.out);
  }
}

TEST(SceBitForBind, GamepadCodes) {
  for (const auto& e : XI_TO_SCE) {
    char upper[16], lower[16];
    std::snprintf(upper, sizeof upper, "pad:0x%04X", e.xinput);
    // The short form has no 0x prefix, no leading zeros and lower-case digits, so both spellings
    // of a table entry must give the same bit.
    std::snprintf(lower, sizeof lower, "pad:%x", e.xinput);
    EXPECT_EQ(sce_bit_for_bind(upper), e.sce) << upper;
    EXPECT_EQ(sce_bit_for_bind(lower), e.sce) << lower;
  }
  // A pad code must match one table entry exactly: 0x0300 has two bits set and gives 0, and
  // 0x10200 is not cut down to 0x0200. Spaces around the number are ignored, but one inside it
  // rejects the code. For trig: codes only an L in either case selects 0x0100, and whatever else
  // follows, even nothing, gives 0x0200. Other kinds of bind have no bit and give 0.
  struct Case {
    const char* code;
    unsigned want;
  } cases[] = {
      {"pad:0x0200", 0x0800},
      {"pad:0x1000", 0x4000},
      {"pad:0x0300", 0},
      {"pad:0x0000", 0},
      {"pad:0x0400", 0},
      {"pad:0x10200", 0},
      {"pad:0xFFFFFFFFFFFF", 0},
      {"pad:", 0},
      {"pad:0x", 0},
      {"pad:zz", 0},
      {"pad:0x02 00", 0},
      {"pad: 0x0200 ", 0x0800},
      {"trig:L", 0x0100},
      {"trig:l", 0x0100},
      {"trig: l", 0x0100},
      {"trig:R", 0x0200},
      {"trig:r", 0x0200},
      {"trig:", 0x0200},
      {"key:0x43", 0},
      {"mb:0x02", 0},
      {"wheel:+", 0},
      {"axis:LX", 0},
      {"", 0},
      {"trig:x", 0x0200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sce_bit_for_bind(c.code), c.want) << '"' << c.code << '"';
  }
}

// Outer white space and then any number of # signs are dropped, and exactly three or six hex
// digits must remain. Three digits are doubled, so a, b, c become 0xaa, 0xbb, 0xcc, or 170, 187,
// 204. A space after the # is not dropped, and 0x1234 has six characters but x is no digit. The
// text "ab" runs with two fallbacks to show that the passed colour is the one returned.
TEST(HexRgb, ParsesOrFallsBack) {
  const Rgb grey{128, 128, 128};
  const Rgb red{255, 0, 0};
  struct Case {
    const char* text;
    Rgb fallback, want;
  } cases[] = {
      {"#abc", grey, {170, 187, 204}},
      {"##112233", grey, {17, 34, 51}},
      {"  #FfA000\t", grey, {255, 160, 0}},
      {"808080", red, {128, 128, 128}},
      {"ab", grey, grey},
      {"ab", red, red},
      {"", red, red},
      {"#", red, red},
      {"#ggg", red, red},
      {"#12345z", red, red},
      {"1234567", red, red},
      {"# 112233", red, red},
      {"0x1234", red, red},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Rgb got = hex_rgb(c.text, c.fallback);
    EXPECT_EQ(got.r, c.want.r);
    EXPECT_EQ(got.g, c.want.g);
    EXPECT_EQ(got.b, c.want.b);
  }
  const Rgb def = hex_rgb("nope");
  EXPECT_EQ(def.r, 128);
  EXPECT_EQ(def.g, 128);
  EXPECT_EQ(def.b, 128);
}

// Keyboard and mouse state belongs to whichever window has the focus, so such binds must not react
// while another one is in front. An empty bind is never readable, focused or not.
TEST(BindIsReadable, GamepadAlwaysKeyboardAndMouseOnlyWithFocus) {
  struct Case {
    const char* code;
    bool focused, want;
  } cases[] = {
      {"", true, false},           {"", false, false},         {"trig:R", false, true},
      {"pad:0x0200", false, true}, {"key:0x43", false, false}, {"key:0x43", true, true},
      {"mb:0x02", false, false},   {"mb:0x02", true, true},    {"wheel:+", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bind_is_readable(c.code, c.focused), c.want)
        << '"' << c.code << "\" focused=" << c.focused;
  }
}

// A scripted device: fixed stick and held keys, optionally failing.
class ScriptedInput : public hx::input::Input {
 public:
  hx::input::Stick left;
  std::vector<int> held;
  bool stick_throws = false;
  int keys_until_throw = -1;  // kdown calls that succeed before one throws; -1 never
  hx::input::PadSlot last_slot;
  int key_reads = 0;

  hx::input::Stick lstick(hx::input::PadSlot slot) override {
    // Recorded before the possible throw, so the slot can be checked in the failing cases too.
    last_slot = slot;
    if (stick_throws) throw std::runtime_error("pad gone");
    return left;
  }
  hx::input::Stick rstick(hx::input::PadSlot) override { return {}; }
  bool kdown(int vk) override {
    // Only successful reads are counted, so once the limit is reached every later key read throws
    // as well.
    if (keys_until_throw >= 0 && key_reads >= keys_until_throw) throw std::runtime_error("keys");
    ++key_reads;
    for (int h : held) {
      if (h == vk) return true;
    }
    return false;
  }
};

TEST(ReadMoveAxes, StickKeysAndFailures) {
  // The Windows virtual-key codes of letters equal their upper-case ASCII codes.
  constexpr int W = 0x57, A = 0x41, S = 0x53, D = 0x44;
  // Each held key adds a full 1 to the stick and the sum is clamped. Passing the sum through
  // norm_axis instead would break the full-stick case, because 1.0 + 1 = 2.0 would be read as a
  // raw value. A failed stick reads as centred and the keys still count. A failed key read ends
  // the key part but keeps what was added so far: with two reads allowed W and S are read, S gives
  // -1, and the held A and D never arrive.
  struct Case {
    const char* name;
    hx::input::Stick stick;
    std::vector<int> held;
    bool kbm;
    bool stick_throws;
    int keys_until_throw;
    double lx, ly;
  } cases[] = {
      {"stick only", {0.4, -0.6}, {}, false, false, -1, 0.4, -0.6},
      {"keys ignored without kbm", {0.4, -0.6}, {W, D}, false, false, -1, 0.4, -0.6},
      {"W and D", {0, 0}, {W, D}, true, false, -1, 1, 1},
      {"S and A", {0, 0}, {S, A}, true, false, -1, -1, -1},
      {"W and S cancel", {0, 0}, {W, S}, true, false, -1, 0, 0},
      {"stick and key add", {0.3, -0.5}, {W}, true, false, -1, 0.3, 0.5},
      {"stick and key in the same direction stay full", {0.9, 1.0}, {W, D}, true, false, -1, 1, 1},
      {"raw 16-bit stick", {16384, -32768}, {}, false, false, -1, 16384 / 32767.0, -1},
      {"stick fails, keys still count", {1, 1}, {A}, true, true, -1, -1, 0},
      {"key read fails midway", {0, 0}, {S, A, D}, true, false, 2, 0, -1},
      {"first key read fails", {0.2, 0.2}, {W}, true, false, 0, 0.2, 0.2},
      {"W read, then failure", {0, 0}, {W, A}, true, false, 1, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedInput in;
    in.left = c.stick;
    in.held = c.held;
    in.stick_throws = c.stick_throws;
    in.keys_until_throw = c.keys_until_throw;
    const Axes a = read_move_axes(in, 2, c.kbm);
    EXPECT_DOUBLE_EQ(a.lx, c.lx);
    EXPECT_DOUBLE_EQ(a.ly, c.ly);
    EXPECT_EQ(in.last_slot, hx::input::PadSlot(2));
  }
}

// Covers a missing pad slot together with keyboard reading switched on: with nothing pressed, both
// axes must be exactly zero.
TEST(ReadMoveAxes, NeutralDeviceReadsCentred) {
  hx::input::NeutralInput none;
  const Axes a = read_move_axes(none, std::nullopt, true);
  EXPECT_EQ(a.lx, 0.0);
  EXPECT_EQ(a.ly, 0.0);
}

}  // namespace
