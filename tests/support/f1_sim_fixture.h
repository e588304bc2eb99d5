// Test fixture for File 1's map: the console simulator on a loopback TCP port (the transport
// every platform has), a PINE link of the test's own connected to it, and a scratch program
// directory for the originals files and the settings. Expected values in the tests are typed from
// the game's tables, never taken from the map's own constants.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "maps/common.h"
#include "pine/link.h"
#include "settings/store.h"
#include "sim/console.h"
#include "sim/sim.h"

namespace f1test {

inline std::filesystem::path scratch_dir() {
  std::random_device rd;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = "hx_map1_";
  if (info) name += std::string(info->test_suite_name()) + "_" + info->name();
  for (auto& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  name += "_" + std::to_string(rd());
  auto dir = std::filesystem::temp_directory_path() / name;
  std::filesystem::create_directories(dir);
  return dir;
}

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<hx::sim::Server>(
        hx::sim::Options::tcp(0),
        std::make_shared<hx::sim::Console>(hx::sim::release_info("file1")));
    auto& pine = link_.pine();
    pine.set_transport(hx::pine::Transport::Tcp);
    pine.set_host("127.0.0.1");
    pine.set_slot(server_->port());
    pine.set_timeout(std::chrono::seconds(2));
    ASSERT_TRUE(link_.hook());
    dir_ = scratch_dir();
    store_.set_base_dir(dir_);
  }

  void TearDown() override {
    link_.pine().close();
    server_->stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  hx::sim::Console& ram() { return server_->console(); }
  hx::sim::Server& server() { return *server_; }
  const std::filesystem::path& dir() const { return dir_; }
  // The test's link to the simulator, as a program's main would build it.
  hx::pine::Link& link() { return link_; }
  // The settings store of the test, its data folder the scratch directory.
  hx::settings::Store& store() { return store_; }
  // The link and the scratch directory as a map is built over them; `memory`, when given,
  // carries the map's reads and writes instead of the link's memory, and `clock` is the one
  // the map waits on instead of the steady clock.
  hx::maps::MapLink map_link(hx::Memory* memory = nullptr, hx::Clock* clock = nullptr) {
    return {link_, [this] { return dir_; }, memory, clock};
  }

  // ---- RAM helpers ----
  std::uint32_t u32(std::uint32_t addr) { return ram().read_u32(addr); }
  std::uint16_t u16(std::uint32_t addr) {
    const auto b = ram().read(addr, 2);
    return static_cast<std::uint16_t>(b[0] | b[1] << 8);
  }
  std::int16_t s16(std::uint32_t addr) { return static_cast<std::int16_t>(u16(addr)); }
  std::uint8_t u8(std::uint32_t addr) { return ram().read(addr, 1)[0]; }
  float f32(std::uint32_t addr) { return ram().read_float(addr); }
  void put_u32(std::uint32_t addr, std::uint32_t v) { ram().write_u32(addr, v); }
  void put_u16(std::uint32_t addr, std::uint16_t v) {
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    ram().write(addr, b);
  }
  void put_u8(std::uint32_t addr, std::uint8_t v) { ram().write(addr, {&v, 1}); }
  void put_f32(std::uint32_t addr, float v) { ram().write_float(addr, v); }
  void put_floats(std::uint32_t addr, std::initializer_list<float> vs) {
    for (float v : vs) {
      put_f32(addr, v);
      addr += 4;
    }
  }

  // ---- write log helpers ----
  // Writes whose first byte lies in [lo, hi).
  std::vector<hx::sim::WriteRecord> writes_in(std::uint32_t lo, std::uint32_t hi) {
    std::vector<hx::sim::WriteRecord> out;
    for (auto& w : ram().write_log()) {
      if (w.addr >= lo && w.addr < hi) out.push_back(w);
    }
    return out;
  }
  // The 32-bit values written at exactly `addr`, in order (writes may be split by the client
  // into 8-byte commands that cover several words; those are cut back into words).
  std::vector<std::uint32_t> words_written_at(std::uint32_t addr) {
    std::vector<std::uint32_t> out;
    for (auto& w : ram().write_log()) {
      if (addr < w.addr || addr + 4 > w.addr + w.data.size()) continue;
      const auto* p = w.data.data() + (addr - w.addr);
      out.push_back(p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24);
    }
    return out;
  }
  // Sequence number of the last write covering `addr`, 0 when none.
  std::uint64_t last_write_seq(std::uint32_t addr) {
    std::uint64_t seq = 0;
    for (auto& w : ram().write_log()) {
      if (addr >= w.addr && addr < w.addr + w.data.size()) seq = w.seq;
    }
    return seq;
  }
  std::uint64_t first_write_seq(std::uint32_t addr) {
    for (auto& w : ram().write_log()) {
      if (addr >= w.addr && addr < w.addr + w.data.size()) return w.seq;
    }
    return 0;
  }

  static bool eventually(const std::function<bool()>& done, double limit_s = 20.0) {
    return hx::test::eventually(done, limit_s);
  }

  static std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::unique_ptr<hx::sim::Server> server_;
  std::filesystem::path dir_;
  hx::pine::Link link_;
  hx::settings::Store store_;
};

// The fixture with a release's engine model running on its console: frames stepped by the test
// or by the simulator's own clock.
class EngineSimTest : public SimTest {
 protected:
  explicit EngineSimTest(std::string release) : release_(std::move(release)) {}
  void SetUp() override {
    SimTest::SetUp();
    sim_ = std::make_unique<hx::sim::Simulator>(server().shared_console(), release_);
  }
  void TearDown() override {
    sim_.reset();  // stops the frame clock before the server goes
    SimTest::TearDown();
  }

  hx::sim::Simulator& sim() { return *sim_; }
  void expect_no_crash() {
    for (const auto& c : sim().crashes()) {
      ADD_FAILURE() << "crash at 0x" << std::hex << c.site << " frame " << std::dec << c.frame
                    << ": " << c.error;
    }
  }

 private:
  std::string release_;
  std::unique_ptr<hx::sim::Simulator> sim_;
};

// A thread that runs `step` every millisecond until destroyed: the tests' stand-in for a bit
// of game behaviour that the simulator does not model.
class Ticker {
 public:
  explicit Ticker(std::function<void()> step)
      : thread_([this, step = std::move(step)] {
          while (!stop_) {
            step();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~Ticker() {
    stop_ = true;
    thread_.join();
  }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace f1test
