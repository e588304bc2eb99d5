// The camera driver's fault soak (tests/support/driver_soak.h): per release, a scripted session
// with link faults at random frames from a seed, its settled words checked against what the
// driver would write, its camera and code against a fault-free run of the same script, and the
// words after the hand-back against the engine's. Prints the faults by kind, the frames run,
// the beliefs found wrong after the bound and the words left after the hand-back, with the wall
// time; exits 1 when anything was found.
//   bench_driver_soak [--faults N] [--seed S] [--release file1|file2|both] [--timeout SECONDS]
//                     [--driver-log PATH]
// --driver-log writes each faulted run's driver console, debug lines on, to PATH.<release>; the
// debug lines read more, so the faults then meet other messages than without it.
// N counts faults across the releases run (half each for both); the default is 1000, seed 1,
// both releases and a PINE time-out of 0.08 s.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "driver_soak.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: bench_driver_soak [--faults N] [--seed S] [--release file1|file2|both] "
               "[--timeout SECONDS] [--driver-log PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int faults = 1000;
  std::uint32_t seed = 1;
  std::string release = "both";
  double timeout = 0.08;
  std::string driver_log;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    if (arg == "--faults") {
      faults = std::atoi(value);
    } else if (arg == "--seed") {
      seed = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 0));
    } else if (arg == "--release") {
      release = value;
    } else if (arg == "--timeout") {
      timeout = std::atof(value);
    } else if (arg == "--driver-log") {
      driver_log = value;
    } else {
      return usage();
    }
  }
  std::vector<std::pair<std::string, int>> plan;
  if (release == "both") {
    plan = {{"file1", faults / 2}, {"file2", faults - faults / 2}};
  } else if (release == "file1" || release == "file2") {
    plan = {{release, faults}};
  } else {
    return usage();
  }
  if (faults < 0 || timeout <= 0) return usage();

  const auto dir = std::filesystem::temp_directory_path() /
                   ("hx_soak_" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  std::printf(
      "driver fault soak: seed %u, %d faults, PINE time-out %.3f s, settled after %.1f s,"
      " camera within %.0f (distance) and %.0f (height)\n",
      seed, faults, timeout, soak::kSettle, soak::kDistanceTolerance, soak::kHeightTolerance);
  std::map<std::string, int> kinds;
  long long frames = 0;
  int wrong = 0, left = 0, camera_off = 0, reference_wrong = 0;
  bool passed = true;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& [name, count] : plan) {
    soak::Options options;
    options.release = name;
    options.faults = count;
    options.seed = seed;
    options.pine_timeout = timeout;
    options.dir = dir / name;
    std::ofstream driver_out;
    if (!driver_log.empty()) {
      driver_out.open(driver_log + "." + name);
      options.driver_out = &driver_out;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const auto result = soak::run_soak(options);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    soak::print_result(std::cout, result);
    std::printf("  wall time %.1f s\n", wall);
    std::fflush(stdout);
    for (const auto& [kind, n] : result.faults) kinds[kind] += n;
    frames += result.frames;
    wrong += result.wrong;
    camera_off += result.camera_off;
    reference_wrong += result.reference_wrong + result.reference_left;
    left += result.left;
    passed = passed && result.passed();
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string by_kind;
  int total = 0;
  for (const auto& [kind, n] : kinds) {
    by_kind += (by_kind.empty() ? "" : ", ") + kind + " " + std::to_string(n);
    total += n;
  }
  std::printf("total: %d faults injected (%s)\n", total, by_kind.c_str());
  std::printf("total: %lld driver frames run with faults\n", frames);
  std::printf("total: %d beliefs found wrong after the bound\n", wrong);
  std::printf("total: %d phases with the camera off the fault-free run\n", camera_off);
  std::printf("total: %d words left changed after the hand-back\n", left);
  // The fault-free run checked by the same oracle: anything here is the oracle's own error.
  std::printf("total: %d wrong in the fault-free runs\n", reference_wrong);
  std::printf("total: %.1f s of wall time\n", wall);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return passed ? 0 : 1;
}
