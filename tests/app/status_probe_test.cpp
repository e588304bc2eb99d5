// "/api/status" against the console simulator over a real PINE socket: what it reports, and
// that its probe asks the emulator at most once a second per release.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend_fixture.h"
#include "base/clock.h"
#include "base/version.h"
#include "child_process.h"
#include "input/devices.h"
#include "net/socket.h"
#include "pine/link.h"
#include "server.h"
#include "server_api.h"
#include "settings/store.h"
#include "sim/sim.h"

using namespace std::chrono_literals;

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// The probe's time, moved only by the test; request threads read it while the test steps it.
class StepClock final : public hx::Clock {
 public:
  time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void sleep_for(duration d) override { advance(d); }
  void advance(duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  std::mutex mu_;
  time_point now_{std::chrono::seconds(1000)};
};

class StatusProbe : public hx::test::BackendFixture {
 protected:
  void SetUp() override {
    BackendFixture::SetUp();
    sim_ = std::make_unique<hx::sim::Server>(
        hx::sim::Options::tcp(0),
        std::make_shared<hx::sim::Console>(hx::sim::release_info("file1")));
    {
      // The backend takes the probe's lock before the link's: this lock is let go first.
      const auto held = link().hold();
      hx::pine::Pine& pine = link().pine();
      pine.set_transport(hx::pine::Transport::Tcp);
      pine.set_host("127.0.0.1");
      pine.set_slot(sim_->port());
      pine.set_timeout(2s);
    }
    backend().set_status_probe(&probe_);
  }

  void TearDown() override {
    backend().set_status_probe(nullptr);
    link().pine().close();
    if (sim_) sim_->stop();
    BackendFixture::TearDown();
  }

  OJson status() {
    const hx::test::HttpReply r = get("/api/status");
    EXPECT_EQ(r.status, 200);
    return OJson::parse(r.body);
  }

  std::uint64_t messages() { return sim_->console().counters().messages; }

  // Moves the probe's clock on; nothing else ages its cache.
  void advance(std::chrono::milliseconds by) { clock_.advance(by); }

  std::unique_ptr<hx::sim::Server> sim_;
  StepClock clock_;
  hx::app::StatusProbe probe_{link(), &clock_};
};

TEST_F(StatusProbe, ReportsTheRunningGameInOrder) {
  const OJson s = status();
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "pine_connected", "game_id", "expected_game_id", "game_match", "target_game",
                      "missing_roles", "pine_state", "pine_message", "driver_running",
                      "driver_error", "crosshair_running", "crosshair_error", "version", "data_dir",
                      "data_dir_reason", "data_dir_error", "doctor"}));
  EXPECT_EQ(s["pine_connected"], true);
  EXPECT_EQ(s["game_id"], "SLPM-65428");
  EXPECT_EQ(s["expected_game_id"], "SLPM-65428");
  EXPECT_EQ(s["game_match"], true);
  EXPECT_EQ(s["target_game"], "file1");
  EXPECT_EQ(s["missing_roles"], (OJson{"camera watch", "action hold", "heading hold"}));
  EXPECT_EQ(s["pine_state"], "game");
  EXPECT_EQ(s["pine_message"], "PCSX2 is running a game.");
  EXPECT_EQ(s["driver_running"], false);
  EXPECT_EQ(s["driver_error"], nullptr);
  EXPECT_EQ(s["version"], hx::VERSION);
  EXPECT_EQ(s["data_dir"], base_.string());
  EXPECT_EQ(s["data_dir_error"], nullptr);
}

// A data folder that cannot be written is reported with the reason, asked afresh each time.
TEST_F(StatusProbe, ReportsADataFolderThatCannotBeWritten) {
  hx::test::write_file(base_ / "blocker", "");
  settings().set_base_dir(base_ / "blocker" / "data");
  const OJson bad = status();
  EXPECT_EQ(bad["data_dir"], (base_ / "blocker" / "data").string());
  ASSERT_TRUE(bad["data_dir_error"].is_string()) << bad.dump();
  EXPECT_NE(bad["data_dir_error"].get<std::string>().find((base_ / "blocker").string()),
            std::string::npos);
  settings().set_base_dir(base_);
  EXPECT_EQ(status()["data_dir_error"], nullptr);
}

TEST_F(StatusProbe, AnswersFromTheCacheForOneSecond) {
  ASSERT_EQ(status()["game_id"], "SLPM-65428");
  const std::uint64_t after_first = messages();
  EXPECT_GT(after_first, 0u);
  // The disc changes; within the second the cached answer stands and PINE is not asked.
  sim_->console().set_serial("SLPM-65692");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(status()["game_id"], "SLPM-65428");
  advance(std::chrono::milliseconds(999));
  EXPECT_EQ(status()["game_id"], "SLPM-65428");
  EXPECT_EQ(messages(), after_first);
  advance(std::chrono::milliseconds(1));
  const OJson fresh = status();
  EXPECT_EQ(fresh["game_id"], "SLPM-65692");
  EXPECT_EQ(fresh["game_match"], false);
  EXPECT_GT(messages(), after_first);
}

// While our driver runs, the link is its: the probe sends nothing on it, and a slot set on the
// page does not move it; the answer is the standing connection and the serial seen before.
TEST_F(StatusProbe, WhileOurDriverRunsNothingIsSentOnTheLink) {
  ASSERT_EQ(status()["game_id"], "SLPM-65428");
  const int slot = link().pine().slot();
  sim_->console().set_serial("SLPM-65692");
  const std::uint64_t before = messages();
  hx::app::StatusProbe::Request driving;
  driving.driver_running = true;
  driving.slot = slot + 1;
  for (int i = 0; i < 3; ++i) {
    advance(std::chrono::milliseconds(1100));
    const auto a = probe_.answer("file1", driving);
    EXPECT_TRUE(a.connected);
    EXPECT_EQ(a.serial, "SLPM-65428");
    EXPECT_EQ(a.doctor.state, "ready");
  }
  EXPECT_EQ(messages(), before) << "no request while the driver holds the link";
  EXPECT_EQ(link().pine().slot(), slot) << "the page's slot waits for the driver to stop";
  // Once the driver has stopped the probe looks afresh.
  advance(std::chrono::milliseconds(1100));
  EXPECT_EQ(status()["game_id"], "SLPM-65692");
  EXPECT_GT(messages(), before);
}

TEST_F(StatusProbe, ConcurrentRequestsShareOneProbe) {
  const std::uint64_t before = messages();
  ASSERT_EQ(status()["pine_connected"], true);
  const std::uint64_t one_probe = messages() - before;
  advance(std::chrono::milliseconds(1100));
  const std::uint64_t start = messages();
  std::vector<std::future<OJson>> all;
  for (int i = 0; i < 8; ++i)
    all.push_back(std::async(std::launch::async, [&] { return status(); }));
  for (auto& f : all) EXPECT_EQ(f.get()["game_id"], "SLPM-65428");
  EXPECT_EQ(messages() - start, one_probe);
}

TEST_F(StatusProbe, EachReleaseHasItsOwnCacheEntry) {
  ASSERT_EQ(status()["game_match"], true);
  ASSERT_EQ(post("/api/game", R"({"game": "file2"})").status, 200);
  // Selected a moment ago, so no cached answer for "file2" exists yet: asked afresh.
  const std::uint64_t before = messages();
  const OJson s = status();
  EXPECT_GT(messages(), before);
  EXPECT_EQ(s["target_game"], "file2");
  EXPECT_EQ(s["game_id"], "SLPM-65428");
  EXPECT_EQ(s["expected_game_id"], "SLPM-65692");
  EXPECT_EQ(s["game_match"], false);
  // What the page lists as missing is the selected release's own.
  EXPECT_EQ(s["missing_roles"], (OJson{"aim strafe"}));
}

TEST_F(StatusProbe, WithoutAProbeRegisteredNothingAsksTheEmulator) {
  backend().set_status_probe(nullptr);
  const std::uint64_t before = messages();
  const OJson s = status();
  EXPECT_EQ(messages(), before);
  EXPECT_EQ(s["pine_connected"], false);
  EXPECT_EQ(s["pine_state"], "no_emulator");
  EXPECT_EQ(s["doctor"]["state"], "no_emulator");
  EXPECT_EQ(s["missing_roles"], (OJson{"camera watch", "action hold", "heading hold"}));
}

TEST_F(StatusProbe, NoGameBootedAndEmulatorClosed) {
  // Open without a game, the emulator answers its status alone: it is there, with no game.
  sim_->console().set_info(hx::sim::release_info("none"));
  OJson s = status();
  EXPECT_EQ(s["pine_connected"], true);
  EXPECT_EQ(s["game_id"], "");
  EXPECT_EQ(s["game_match"], false);
  EXPECT_EQ(s["pine_state"], "no_game");
  EXPECT_EQ(s["pine_message"], "PCSX2 is running, but no game is booted.");

  sim_->stop();
  advance(std::chrono::milliseconds(1100));
  s = status();
  EXPECT_EQ(s["pine_connected"], false);
  EXPECT_EQ(s["game_id"], "");
  EXPECT_EQ(s["expected_game_id"], "SLPM-65428");
  EXPECT_EQ(s["game_match"], false);
  EXPECT_EQ(s["pine_state"], "no_emulator");
  EXPECT_EQ(s["pine_message"],
            "PCSX2 is not running, or PINE is off in its settings (Settings > Advanced > Enable "
            "PINE).");
}

// The link doctor: each way the link can be wrong, in words, with what to do.
TEST_F(StatusProbe, TheDoctorTellsEachLinkStateAndWhatToDo) {
  // A port nothing listens on: a simulator's, once it has stopped.
  int dead_port = 0;
  {
    hx::sim::Server gone(hx::sim::Options::tcp(0),
                         std::make_shared<hx::sim::Console>(hx::sim::release_info("file1")));
    dead_port = gone.port();
    gone.stop();
  }
  auto& console = sim_->console();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* state;
    const char* text;
    const char* advice;
  };
  const auto use_slot = [this](int slot) {
    const auto held = link().hold();
    link().pine().close();
    link().pine().set_slot(slot);
  };
  const std::string ours = std::to_string(dead_port);
  const std::string theirs = std::to_string(sim_->port());
  const std::string slot_text =
      "PCSX2 answers on PINE slot " + theirs + ", but Corvane looks on slot " + ours + ".";
  const std::string slot_advice = "Switch Corvane to slot " + theirs +
                                  ", or set the PINE slot in PCSX2 (Settings > Advanced) to " +
                                  ours + ".";
  const std::string off_advice = "Start PCSX2, turn on Settings > Advanced > Enable PINE (slot " +
                                 ours + "), then boot the game.";
  const Case cases[] = {
      {"a game running", [] {}, "ready", "PCSX2 is running File #1 (SLPM-65428).", ""},
      {"paused", [&] { console.set_status(1); }, "paused", "PCSX2 is paused.",
       "Resume the game in PCSX2 (Esc, or System > Resume): the camera moves only while it runs."},
      {"an unknown serial", [&] { console.set_status(0), console.set_serial("SLUS-20001"); },
       "unknown_game", "PCSX2 runs SLUS-20001, not a release this program knows.",
       "Corvane drives File #1 (SLPM-65428) and File #2 (SLPM-65692): boot one of them."},
      {"the other release", [&] { console.set_serial("SLPM-65692"); }, "other_release",
       "PCSX2 runs File #2 (SLPM-65692), but File #1 is selected.",
       "Pick File #2 at the top, or boot File #1 in PCSX2."},
      {"no game", [&] { console.set_info(hx::sim::release_info("none")); }, "no_game",
       "PCSX2 is running, but no game is booted.",
       "Boot File #1 (SLPM-65428) or File #2 (SLPM-65692) in PCSX2."},
      {"another slot",
       [&] {
         console.set_info(hx::sim::release_info("file1"));
         use_slot(dead_port);
         probe_.set_fallback_slot(sim_->port());
       },
       "wrong_slot", slot_text.c_str(), slot_advice.c_str()},
      {"nothing answers", [&] { probe_.set_fallback_slot(dead_port); }, "no_emulator",
       "PCSX2 is not running, or PINE is off in its settings (Settings > Advanced > Enable PINE).",
       off_advice.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    advance(std::chrono::milliseconds(1100));
    const OJson d = status()["doctor"];
    EXPECT_EQ(d["state"], c.state);
    EXPECT_EQ(d["text"], c.text);
    EXPECT_EQ(d["advice"], c.advice);
  }
}

TEST_F(StatusProbe, StatusKeepsAnsweringWhileAnotherThreadHoldsTheEmulatorLink) {
  // A driver mid-transaction holds the PINE lock; the status route waits its turn instead of
  // interleaving its own request, and still answers once the lock is free.
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    const auto lock = link().hold();
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  auto pending = std::async(std::launch::async, [&] { return status(); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  release.set_value();
  holder.join();
  EXPECT_EQ(pending.get()["game_id"], "SLPM-65428");
}

// The executable the desktop names as the running emulator's; the test sets it between
// requests, the request threads read it.
class ShownImage {
 public:
  void set(std::optional<std::filesystem::path> image) {
    std::lock_guard lock(mu_);
    image_ = std::move(image);
  }
  std::optional<std::filesystem::path> get() {
    std::lock_guard lock(mu_);
    return image_;
  }

 private:
  std::mutex mu_;
  std::optional<std::filesystem::path> image_;
};

// A desktop with nothing pressed and nothing in front that names the shown image as the
// running emulator's executable.
class ImageDesktop final : public hx::input::Desktop {
 public:
  explicit ImageDesktop(std::shared_ptr<ShownImage> shown) : shown_(std::move(shown)) {}
  bool key_down(int) override { return false; }
  bool emulator_in_front() override { return false; }
  hx::input::RawCounts drain() override { return {}; }
  bool capture_pointer() override { return false; }
  void release_pointer() override {}
  bool restore_cursor() override { return true; }
  std::optional<std::filesystem::path> emulator_image() override { return shown_->get(); }

 private:
  std::shared_ptr<ShownImage> shown_;
};

// The link over Unix sockets as a player's PCSX2 puts them: XDG_RUNTIME_DIR, HOME and
// XDG_CONFIG_HOME are folders of the test's own, so the search and PCSX2's settings are read
// where the test puts them and nowhere else; the desktop names the emulator's executable the
// test shows (none until it shows one).
class StatusOnTheHost : public hx::test::BackendFixture {
 protected:
  StatusOnTheHost() : StatusOnTheHost(std::make_shared<ShownImage>()) {}
  explicit StatusOnTheHost(std::shared_ptr<ShownImage> shown)
      : BackendFixture(std::make_unique<hx::input::Devices>(std::make_unique<ImageDesktop>(shown),
                                                            std::make_unique<hx::input::NoPads>())),
        shown_(std::move(shown)) {}

  void SetUp() override {
    if (!hx::net::unix_sockets_supported()) GTEST_SKIP() << "no Unix-domain sockets here";
    BackendFixture::SetUp();
    {
      const auto held = link().hold();
      hx::pine::Pine& pine = link().pine();
      pine.set_transport(hx::pine::Transport::Unix);
      pine.set_socket_path("");
      pine.set_slot(hx::pine::STANDARD_SLOT);
      pine.set_timeout(2s);
    }
    backend().set_status_probe(&probe_);
  }

  void TearDown() override {
    if (!hx::net::unix_sockets_supported()) return;
    backend().set_status_probe(nullptr);
    link().pine().close();
    if (sim_) sim_->stop();
    BackendFixture::TearDown();
  }

  // The simulator, listening at `path` (its folders made first).
  void start_sim(const std::filesystem::path& path) {
    if (sim_) sim_->stop();
    std::filesystem::create_directories(path.parent_path());
    sim_ = std::make_unique<hx::sim::Server>(
        hx::sim::Options::unix_socket(path.string()),
        std::make_shared<hx::sim::Console>(hx::sim::release_info("file1")));
  }

  // PCSX2.ini of the distribution build, as PCSX2 would write it.
  std::filesystem::path write_ini(const std::string& emucore) {
    const std::filesystem::path ini = config_ / "PCSX2" / "inis" / "PCSX2.ini";
    hx::test::write_file(ini, "[UI]\nSettingsVersion = 1\n\n[EmuCore]\n" + emucore);
    return ini;
  }

  OJson status() {
    clock_.advance(std::chrono::milliseconds(1100));
    const hx::test::HttpReply r = get("/api/status");
    EXPECT_EQ(r.status, 200);
    return OJson::parse(r.body);
  }

  std::shared_ptr<ShownImage> shown_;
  hx::test::ScratchDir host_;
  std::filesystem::path runtime_ = host_.path() / "run";
  std::filesystem::path config_ = host_.path() / "config";
  std::filesystem::path flatpak_run_ = runtime_ / ".flatpak" / "net.pcsx2.PCSX2" / "xdg-run";
  hx::test::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.string()};
  hx::test::ScopedEnv home_env_{"HOME", (host_.path() / "home").string()};
  hx::test::ScopedEnv config_env_{"XDG_CONFIG_HOME", config_.string()};
  hx::test::ScopedEnv socket_env_{"HX_PINE_SOCKET", std::nullopt};
  std::unique_ptr<hx::sim::Server> sim_;
  StepClock clock_;
  hx::app::StatusProbe probe_{link(), &clock_};
};

// Each place a form of PCSX2 puts its socket: the link finds the simulator there, the status
// names the form, and the memory the driver uses answers through it.
TEST_F(StatusOnTheHost, TheLinkFindsEachFormsSocketAndNamesIt) {
  struct Case {
    const char* name;
    std::filesystem::path socket;
    int slot;  // our setting; 0 keeps the link's own
    const char* found;
  };
  const Case cases[] = {
      {"a distribution build or an AppImage", runtime_ / "pcsx2.sock", 0, "PCSX2 on slot 28011"},
      {"the Flatpak", flatpak_run_ / "pcsx2.sock", 0, "PCSX2 (Flatpak) on slot 28011"},
      {"another slot, set on the page", runtime_ / "pcsx2.sock.28012", 28012,
       "PCSX2 on slot 28012"},
      {"the Flatpak on another slot", flatpak_run_ / "pcsx2.sock.28013", 28013,
       "PCSX2 (Flatpak) on slot 28013"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link().pine().close();
    start_sim(c.socket);
    ASSERT_EQ(post("/api/config", "{\"pine_slot\": " + std::to_string(c.slot) + "}").status, 200);
    const OJson s = status();
    EXPECT_EQ(s["pine_connected"], true);
    EXPECT_EQ(s["game_id"], "SLPM-65428");
    EXPECT_EQ(s["doctor"]["state"], "ready");
    EXPECT_EQ(s["doctor"]["found"], c.found);
    // The driver's way to the game goes through the place found.
    sim_->console().write_u32(0x00100000, 0x12345678);
    EXPECT_EQ(link().pine().read_u32(0x00100000), 0x12345678u);
    std::filesystem::remove(c.socket);
  }
}

// PINE off in PCSX2's own settings and no emulator: the doctor says so and names the file it
// read, which it leaves as it was.
TEST_F(StatusOnTheHost, PineOffInPcsx2sSettingsIsToldWithTheFile) {
  const std::filesystem::path ini = write_ini("EnablePINE = false\nPINESlot = 28011\n");
  const std::string before = hx::test::read_file(ini);
  const OJson s = status();
  EXPECT_EQ(s["pine_connected"], false);
  EXPECT_EQ(s["doctor"]["state"], "pine_off");
  EXPECT_EQ(s["doctor"]["text"], "PCSX2 has PINE off (read from " + ini.string() + ").");
  EXPECT_EQ(s["doctor"]["advice"],
            "PINE is off in PCSX2: Settings, Advanced, enable PINE, then restart the game.");
  EXPECT_EQ(s["doctor"]["ini"], ini.string());
  EXPECT_EQ(hx::test::read_file(ini), before);
}

// A portable install, its settings beside the running emulator's executable and marked by
// either file PCSX2 looks for: those are the ones the doctor reads and names, before the
// installed ones (here PINE off as well, so only the file named tells them apart). Without a
// marker the executable's folder holds no settings PCSX2 reads.
TEST_F(StatusOnTheHost, APortableInstallsSettingsAreReadBesideTheRunningEmulator) {
  const std::filesystem::path installed = write_ini("EnablePINE = false\n");
  struct Case {
    const char* name;
    const char* marker;  // nullptr: none
    bool portable;
  };
  const Case cases[] = {
      {"marked by portable.ini", "portable.ini", true},
      {"marked by portable.txt", "portable.txt", true},
      {"no marker", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path folder = host_.path() / "portable" / c.name;
    const std::filesystem::path beside = folder / "inis" / "PCSX2.ini";
    hx::test::write_file(folder / "pcsx2-qt.exe", "MZ");
    hx::test::write_file(beside, "[EmuCore]\nEnablePINE = false\nPINESlot = 28011\n");
    if (c.marker != nullptr) hx::test::write_file(folder / c.marker, "");
    shown_->set(folder / "pcsx2-qt.exe");
    const std::filesystem::path ini = c.portable ? beside : installed;
    const OJson s = status();
    EXPECT_EQ(s["pine_connected"], false);
    EXPECT_EQ(s["doctor"]["state"], "pine_off");
    EXPECT_EQ(s["doctor"]["ini"], ini.string());
    EXPECT_EQ(s["doctor"]["text"], "PCSX2 has PINE off (read from " + ini.string() + ").");
  }
}

// PCSX2 on another slot: the doctor offers it, and taking it through the settings brings the
// link up; a slot that is no port is refused and changes nothing.
TEST_F(StatusOnTheHost, UseSlotFromTheDoctorBringsTheLinkUp) {
  write_ini("EnablePINE = true\nPINESlot = 28012\n");
  start_sim(runtime_ / "pcsx2.sock.28012");
  OJson s = status();
  EXPECT_EQ(s["pine_connected"], false);
  EXPECT_EQ(s["doctor"]["state"], "wrong_slot");
  EXPECT_EQ(s["doctor"]["use_slot"], 28012);

  EXPECT_EQ(post("/api/config", R"({"pine_slot": 70000})").status, 400);
  EXPECT_EQ(status()["doctor"]["state"], "wrong_slot");

  ASSERT_EQ(post("/api/config", R"({"pine_slot": 28012})").status, 200);
  s = status();
  EXPECT_EQ(s["pine_connected"], true);
  EXPECT_EQ(s["doctor"]["state"], "ready");
  EXPECT_EQ(s["doctor"]["found"], "PCSX2 on slot 28012");
}

// A socket path set on the page is the only place tried.
TEST_F(StatusOnTheHost, ASocketSetOnThePageIsTheOnlyPlaceTried) {
  start_sim(runtime_ / "pcsx2.sock");
  const std::filesystem::path elsewhere = host_.path() / "elsewhere.sock";
  ASSERT_EQ(post("/api/config", OJson{{"pine_socket", elsewhere.string()}}.dump()).status, 200);
  OJson s = status();
  EXPECT_EQ(s["pine_connected"], false);
  EXPECT_EQ(s["doctor"]["state"], "no_emulator");

  ASSERT_EQ(post("/api/config", OJson{{"pine_socket", ""}}.dump()).status, 200);
  link().pine().close();
  s = status();
  EXPECT_EQ(s["pine_connected"], true);
  EXPECT_EQ(s["doctor"]["found"], "PCSX2 on slot 28011");
}

}  // namespace
