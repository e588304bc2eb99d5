// The boom clamp runs every frame over the whole room (up to 256 walls): time per call and
// heap allocations per call. Usage: bench_collision_bench [calls]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "driver/walls.h"

int main(int argc, char** argv) {
  namespace rig = hx::rig;
  namespace driver = hx::driver;
  const long calls = argc > 1 ? std::stol(argv[1]) : 2'000'000;

  // A room of 256 wall triangles scattered over 1000 x 1000 units, a third of them furniture.
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> pos(-500, 500), len(10, 300), ang(0, 6.283185307179586),
      y(-50, 100), tall(20, 400);
  std::vector<rig::Wall> walls;
  for (int i = 0; i < 256; ++i) {
    rig::Wall w;
    const double x0 = pos(rng), z0 = pos(rng), a = ang(rng), l = len(rng);
    w.segment = {x0, z0, x0 + l * std::cos(a), z0 + l * std::sin(a)};
    w.min_y = y(rng);
    w.max_y = w.min_y + tall(rng);
    w.flags = i % 3 == 0 ? 0x002F0000 : 0x002D0000;
    walls.push_back(w);
  }
  // Eyes circling the look point at a typical boom length.
  constexpr int kEyes = 1024;
  std::vector<double> ex(kEyes), ez(kEyes);
  for (int i = 0; i < kEyes; ++i) {
    const double a = 6.283185307179586 * i / kEyes;
    ex[i] = 20 + 180 * std::sin(a);
    ez[i] = -10 + 180 * std::cos(a);
  }

  double sum = 0;
  long blocked = 0;
  const long long allocs_before = alloc_count::allocations;
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < calls; ++i) {
    const int k = static_cast<int>(i % kEyes);
    const auto r = rig::clamp_eye_to_walls(ex[k], ez[k], 60.0, 20.0, -10.0, walls, 12.0, 0x00020000,
                                           50.0, 80.0);
    sum += r.t;
    blocked += r.t < 1.0;
  }
  const auto t1 = std::chrono::steady_clock::now();
  const long long allocs = alloc_count::allocations - allocs_before;

  const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
  std::printf("clamp_eye_to_walls, %zu walls, %ld calls\n", walls.size(), calls);
  std::printf("  %.1f ns per call\n", ns);
  std::printf("  %.6f heap allocations per call (%lld in all)\n", double(allocs) / calls, allocs);
  std::printf("  %.1f %% of calls blocked (mean fraction kept %.4f)\n", 100.0 * blocked / calls,
              sum / calls);
  return 0;
}
