#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "settings/keys.h"
#include "settings/store.h"

namespace {

namespace stdfs = std::filesystem;
namespace cfg = hx::settings;
using nlohmann::json;

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const stdfs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = stdfs::temp_directory_path() /
           ("hx_config_test_" + std::string(info->test_suite_name()) + "_" + info->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    store_.set_base_dir(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  stdfs::path file1() const { return dir_ / "hx_settings.json"; }
  stdfs::path file2() const { return dir_ / "hx_settings_f2.json"; }
  stdfs::path dir_;
  cfg::Store store_;
};

// ---- game selection --------------------------------------------------------------------------

TEST(GameSelection, StartsWithFile1) {
  const cfg::Store store;
  EXPECT_EQ(store.current_game(), "file1");
  EXPECT_EQ(store.settings_name(), "hx_settings.json");
}

// Each program (and each test) has a store of its own: a selection, a folder or a write made
// through one is not seen through another.
TEST(GameSelection, StoresAreIndependent) {
  const stdfs::path dir = stdfs::temp_directory_path() / "hx_config_test_independent";
  stdfs::remove_all(dir);
  stdfs::create_directories(dir / "a");
  stdfs::create_directories(dir / "b");
  cfg::Store a;
  cfg::Store b;
  a.set_base_dir(dir / "a");
  b.set_base_dir(dir / "b");
  a.select_game("file2");
  a.write_settings({{"distance", 123.0}});
  EXPECT_EQ(b.current_game(), "file1");
  EXPECT_EQ(b.settings_path(), dir / "b" / "hx_settings.json");
  EXPECT_EQ(b.read_settings(), json::object());
  EXPECT_DOUBLE_EQ(a.load()->get_real("distance", 0), 123.0);
  EXPECT_EQ(b.load()->values(), cfg::defaults());
  std::error_code ec;
  stdfs::remove_all(dir, ec);
}

TEST(GameSelection, ReleaseTable) {
  const auto& r = cfg::releases();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].key, "file1");
  EXPECT_EQ(r[0].serial, "SLPM-65428");
  EXPECT_EQ(r[0].settings_file, "hx_settings.json");
  EXPECT_EQ(r[0].display_name, "File 1");
  EXPECT_EQ(r[1].key, "file2");
  EXPECT_EQ(r[1].serial, "SLPM-65692");
  EXPECT_EQ(r[1].settings_file, "hx_settings_f2.json");
  EXPECT_EQ(r[1].display_name, "File 2");
  for (const auto& rel : r) {
    EXPECT_TRUE(rel.not_ported.empty()) << rel.key;
    EXPECT_EQ(cfg::games().at(rel.key), rel.settings_file);
    EXPECT_EQ(cfg::release_for(rel.key), &rel);
  }
  EXPECT_EQ(cfg::games().size(), r.size());
  EXPECT_EQ(cfg::release_for("file3"), nullptr);
}

TEST_F(ConfigTest, SelectGameSwitchesTheFile) {
  EXPECT_EQ(store_.select_game("file2"), "hx_settings_f2.json");
  EXPECT_EQ(store_.current_game(), "file2");
  EXPECT_EQ(store_.settings_name(), "hx_settings_f2.json");
  EXPECT_EQ(store_.settings_path(), file2());
  EXPECT_EQ(store_.select_game("file1"), "hx_settings.json");
  EXPECT_EQ(store_.settings_path(), file1());
}

TEST_F(ConfigTest, UnknownGameFailsAndKeepsTheSelection) {
  store_.select_game("file2");
  for (const char* key : {"file3", "", "FILE1"}) {
    try {
      store_.select_game(key);
      ADD_FAILURE() << "no exception for '" << key << "'";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), "unknown game '" + std::string(key) + "' (expected one of file1, file2)");
    }
    EXPECT_EQ(store_.current_game(), "file2");
    EXPECT_EQ(store_.settings_name(), "hx_settings_f2.json");
  }
}

TEST_F(ConfigTest, SettingsNameSetDirectly) {
  struct Case {
    const char* name;
    const char* game;
  };
  for (const Case& c : {Case{"hx_settings_f2.json", "file2"}, Case{"hx_settings.json", "file1"},
                        Case{"someone_elses.json", "file1"}}) {
    store_.set_settings_name(c.name);
    EXPECT_EQ(store_.settings_name(), c.name);
    EXPECT_EQ(store_.current_game(), c.game) << c.name;
    EXPECT_EQ(store_.settings_path(), dir_ / c.name);
  }
}

// ---- reading -------------------------------------------------------------------------------

TEST_F(ConfigTest, NoFileMeansDefaults) {
  EXPECT_EQ(store_.read_settings(), json::object());
  EXPECT_EQ(store_.read_settings(true), json::object());
  const json d = cfg::defaults();
  ASSERT_EQ(d.size(), hx::settings::table().size());
  for (const auto& def : hx::settings::table()) {
    EXPECT_EQ(d.at(std::string(def.name)), def.default_value) << def.name;
  }
  EXPECT_EQ(store_.load()->values(), d);
  EXPECT_FALSE(stdfs::exists(file1())) << "reading must not create the file";
}

TEST(Migrate, CasesTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"smoothing": 0.2})", R"({"follow_strength": 0.2})"},
      {R"({"smoothing": 0.2, "follow_strength": 0.3})", R"({"follow_strength": 0.3})"},
      {R"({"aim_follow_smoothing": 0.5})", R"({"aim_follow_strength": 0.5})"},
      {R"({"aim_cam_height": 10, "aim_height": 20})", R"({"aim_height": 20})"},
      {R"({"aim_cam_height": 10})", R"({"aim_height": 10})"},
      {R"({"follow_strength": 0})", R"({})"},
      {R"({"follow_strength": 0.0, "distance": 200.0})", R"({"distance": 200.0})"},
      {R"({"smoothing": 0})", R"({})"},
      {R"({"follow_strength": 0.05})", R"({"follow_strength": 0.05})"},
      {R"({"modern_movement": true})", R"({"turn_to_camera": "moving"})"},
      {R"({"modern_movement": false})", R"({"turn_to_camera": "off"})"},
      {R"({"modern_movement": 1})", R"({"turn_to_camera": "moving"})"},
      {R"({"modern_movement": 0})", R"({"turn_to_camera": "off"})"},
      {R"({"modern_movement": ""})", R"({"turn_to_camera": "off"})"},
      {R"({"modern_movement": null})", R"({"turn_to_camera": "off"})"},
      {R"({"modern_movement": true, "turn_to_camera": "always"})",
       R"({"turn_to_camera": "always"})"},
      {R"({"aim_look_height": 1, "aim_fov_scale": 1, "gameplay_only": true,
           "freeze_on_message": true, "recenter_on_quickturn": true,
           "quickturn_degrees": 180, "quickturn_window": 0.3, "height": 120.0})",
       R"({"height": 120.0})"},
      {R"({"my_own_key": [1, 2], "draw_distance": 2.5})",
       R"({"my_own_key": [1, 2], "draw_distance": 2.5})"},
      {R"([1, 2])", R"({})"},
      {R"("text")", R"({})"},
  };
  for (const Case& c : cases) {
    const json out = cfg::migrate(json::parse(c.in));
    EXPECT_EQ(out, json::parse(c.out)) << c.in << " gave " << out.dump();
  }
}

TEST_F(ConfigTest, FileIsMigratedOnReadAndRawOnRequest) {
  const std::string text =
      R"({"smoothing": 0.2, "gameplay_only": true, "modern_movement": true, "distance": 250.0})";
  put(file1(), text);
  EXPECT_EQ(store_.read_settings(true), json::parse(text));
  EXPECT_EQ(store_.read_settings(),
            json::parse(R"({"follow_strength": 0.2, "turn_to_camera": "moving",
                            "distance": 250.0})"));
  auto snap = store_.load();
  EXPECT_DOUBLE_EQ(snap->get_real("follow_strength", -1), 0.2);
  EXPECT_EQ(snap->get_text("turn_to_camera", ""), "moving");
  EXPECT_FALSE(snap->has("smoothing"));
  EXPECT_FALSE(snap->has("gameplay_only"));
  EXPECT_DOUBLE_EQ(snap->get_real("height", -1), 130.0);
}

TEST_F(ConfigTest, ZeroFollowStrengthFallsBackToDefault) {
  put(file1(), R"({"follow_strength": 0})");
  EXPECT_EQ(store_.read_settings(), json::object());
  EXPECT_DOUBLE_EQ(store_.load()->get_real("follow_strength", -1), 0.12);
}

TEST_F(ConfigTest, UnusableFilesReadAsNoOverrides) {
  const char* contents[] = {
      "[1, 2, 3]",
      "[{\"distance\": 1.0}]",
      "not json at all",
      "",
      "{\"distance\": 1.0",
      "\"distance\"",
      "null",
      "42",
      "{\"distance\": 1.0} trailing",
  };
  for (const char* text : contents) {
    put(file1(), text);
    EXPECT_EQ(store_.read_settings(), json::object()) << text;
    EXPECT_EQ(store_.read_settings(true), json::object()) << text;
    EXPECT_EQ(store_.load()->values(), cfg::defaults()) << text;
  }
  // Nothing readable at all: a directory in the file's place.
  stdfs::remove(file1());
  stdfs::create_directory(file1());
  EXPECT_EQ(store_.read_settings(), json::object());
  EXPECT_EQ(store_.load()->values(), cfg::defaults());
}

// ---- writing -------------------------------------------------------------------------------

TEST_F(ConfigTest, WrittenTextIsSortedIndentedAndKeepsReals) {
  store_.write_settings(
      json::parse(R"({"shoulder": -50.0, "distance": 350.0, "crosshair_gap": 4, "zz": "x"})"));
  EXPECT_EQ(slurp(file1()),
            "{\n  \"crosshair_gap\": 4,\n  \"distance\": 350.0,\n  \"shoulder\": -50.0,\n"
            "  \"zz\": \"x\"\n}\n");
  EXPECT_FALSE(stdfs::exists(dir_ / "hx_settings.json.tmp"));
  const json back = store_.read_settings();
  EXPECT_TRUE(back.at("distance").is_number_float());
  EXPECT_TRUE(back.at("crosshair_gap").is_number_integer());
  auto snap = store_.load();
  EXPECT_TRUE(snap->values().at("distance").is_number_float());
  EXPECT_DOUBLE_EQ(snap->get_real("distance", 0), 350.0);
  EXPECT_EQ(snap->get_text("zz", ""), "x");
}

TEST_F(ConfigTest, ResetLeavesAnEmptyObject) {
  store_.write_settings({{"distance", 100.0}});
  store_.reset_settings();
  EXPECT_EQ(slurp(file1()), "{}\n");
  EXPECT_EQ(store_.read_settings(), json::object());
  EXPECT_EQ(store_.load()->values(), cfg::defaults());
}

TEST_F(ConfigTest, FailedWriteThrowsAndKeepsTheOldFile) {
  store_.write_settings({{"distance", 111.0}});
  const std::string before = slurp(file1());
  auto snap = store_.load();

  // A directory squatting on the temporary name.
  stdfs::create_directory(dir_ / "hx_settings.json.tmp");
  EXPECT_THROW(store_.write_settings({{"distance", 222.0}}), std::system_error);
  EXPECT_EQ(slurp(file1()), before);
  EXPECT_DOUBLE_EQ(store_.load()->get_real("distance", 0), 111.0);
  stdfs::remove(dir_ / "hx_settings.json.tmp");

  // Not an object: refused before anything is touched.
  EXPECT_THROW(store_.write_settings(json::array({1, 2})), std::invalid_argument);
  // Text that is not UTF-8 cannot be serialised as JSON.
  EXPECT_THROW(store_.write_settings({{"input_device", "\xff\xfe"}}), std::runtime_error);
  EXPECT_EQ(slurp(file1()), before);
  EXPECT_EQ(store_.load(), snap) << "nothing was written, so the cache stays";

  // The base directory is gone.
  store_.set_base_dir(dir_ / "missing");
  EXPECT_THROW(store_.write_settings({{"distance", 222.0}}), std::system_error);
  EXPECT_FALSE(stdfs::exists(dir_ / "missing"));
}

// ---- snapshot cache --------------------------------------------------------------------------

TEST_F(ConfigTest, SnapshotIsCachedUntilAWrite) {
  auto a = store_.load();
  EXPECT_EQ(store_.load(), a);
  store_.write_settings({{"distance", 200.0}});
  auto b = store_.load();
  EXPECT_NE(b, a);
  EXPECT_DOUBLE_EQ(b->get_real("distance", 0), 200.0);
  EXPECT_EQ(store_.load(), b);
  // The holder of the old snapshot keeps its view.
  EXPECT_DOUBLE_EQ(a->get_real("distance", 0), 300.0);

  // Same modification time, new content: a write through the store is still seen.
  const auto t = stdfs::last_write_time(file1());
  store_.write_settings({{"distance", 201.0}});
  stdfs::last_write_time(file1(), t);
  EXPECT_DOUBLE_EQ(store_.load()->get_real("distance", 0), 201.0);
}

TEST_F(ConfigTest, HandEditIsSeenWhenTheTimeChanges) {
  store_.write_settings({{"distance", 200.0}});
  auto a = store_.load();
  put(file1(), R"({"distance": 222.0})");
  stdfs::last_write_time(file1(), stdfs::last_write_time(file1()) + std::chrono::seconds(5));
  auto b = store_.load();
  EXPECT_NE(a, b);
  EXPECT_DOUBLE_EQ(b->get_real("distance", 0), 222.0);

  // A deleted file brings back the defaults.
  stdfs::remove(file1());
  EXPECT_EQ(store_.load()->values(), cfg::defaults());
}

TEST_F(ConfigTest, SelectingFile2SwitchesFileAndSnapshot) {
  store_.write_settings({{"distance", 100.0}});
  auto one = store_.load();
  EXPECT_EQ(store_.select_game("file2"), "hx_settings_f2.json");
  auto two = store_.load();
  EXPECT_NE(two, one);
  EXPECT_DOUBLE_EQ(two->get_real("distance", 0), 300.0);
  EXPECT_EQ(store_.read_settings(), json::object());

  store_.write_settings({{"distance", 150.0}});
  EXPECT_EQ(json::parse(slurp(file2())), json({{"distance", 150.0}}));
  EXPECT_EQ(json::parse(slurp(file1())), json({{"distance", 100.0}}));
  EXPECT_DOUBLE_EQ(store_.load()->get_real("distance", 0), 150.0);

  store_.select_game("file1");
  EXPECT_DOUBLE_EQ(store_.load()->get_real("distance", 0), 100.0);
}

TEST_F(ConfigTest, ConcurrentWritersAndReadersStayConsistent) {
  constexpr int kWriters = 4;
  constexpr int kWrites = 40;
  std::atomic<bool> done{false};
  std::atomic<int> write_failures{0};
  std::atomic<int> torn{0};
  std::atomic<int> loads{0};
  store_.write_settings({{"distance", 1.0}, {"height", 1.0}});

  // Every write keeps distance == height and tags the writer, so a torn file or a snapshot
  // mixing two writes shows up as a mismatch.
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        const double v = 1000.0 * (w + 1) + i + 0.5;
        try {
          store_.write_settings({{"distance", v}, {"height", v}, {"tag", "w" + std::to_string(w)}});
        } catch (const std::exception&) {
          ++write_failures;
        }
      }
    });
  }
  std::thread reader([&] {
    do {
      auto snap = store_.load();
      const double d = snap->get_real("distance", -1);
      const std::string tag = snap->get_text("tag", "");
      if (d != snap->get_real("height", -2)) ++torn;
      if (d > 1.0 && tag != "w" + std::to_string(static_cast<int>(d / 1000.0) - 1)) ++torn;
      ++loads;
    } while (!done.load());
  });
  for (auto& t : writers) t.join();
  done = true;
  reader.join();

  EXPECT_EQ(write_failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(loads.load(), 0);
  const json final_file = json::parse(slurp(file1()));
  ASSERT_TRUE(final_file.is_object());
  EXPECT_EQ(final_file.at("distance"), final_file.at("height"));
  EXPECT_FALSE(stdfs::exists(dir_ / "hx_settings.json.tmp"));
  EXPECT_EQ(store_.load()->get_real("distance", -1), final_file.at("distance").get<double>());
}

// ---- snapshot getters --------------------------------------------------------------------------

TEST(Snapshot, GettersConvertOrFallBack) {
  const cfg::Snapshot s(json{
      {"b", true},
      {"i", -7},
      {"u", std::numeric_limits<std::uint64_t>::max()},
      {"r", 2.75},
      {"nr", -2.75},
      {"huge", 1e300},
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"t", "text"},
      {"n", nullptr},
  });
  EXPECT_TRUE(s.has("b"));
  EXPECT_TRUE(s.has("n"));
  EXPECT_FALSE(s.has("missing"));

  struct IntCase {
    const char* key;
    std::int64_t want;
  };
  for (const IntCase& c : {IntCase{"i", -7},
                           {"r", 2},
                           {"nr", -2},
                           {"u", 99},
                           {"huge", 99},
                           {"nan", 99},
                           {"b", 99},
                           {"t", 99},
                           {"n", 99},
                           {"missing", 99}}) {
    EXPECT_EQ(s.get_int(c.key, 99), c.want) << c.key;
  }
  struct RealCase {
    const char* key;
    double want;
  };
  for (const RealCase& c : {RealCase{"r", 2.75},
                            {"i", -7.0},
                            {"huge", 1e300},
                            {"b", 0.5},
                            {"t", 0.5},
                            {"n", 0.5},
                            {"missing", 0.5}}) {
    EXPECT_DOUBLE_EQ(s.get_real(c.key, 0.5), c.want) << c.key;
  }
  EXPECT_TRUE(s.get_bool("b", false));
  for (const char* key : {"i", "r", "t", "n", "missing"}) {
    EXPECT_FALSE(s.get_bool(key, false)) << key;
    EXPECT_TRUE(s.get_bool(key, true)) << key;
  }
  EXPECT_EQ(s.get_text("t", "fb"), "text");
  for (const char* key : {"b", "i", "r", "n", "missing"}) {
    EXPECT_EQ(s.get_text(key, "fb"), "fb") << key;
  }
}

TEST(Snapshot, NonObjectIsEmpty) {
  const cfg::Snapshot s(json::array({1, 2}));
  EXPECT_TRUE(s.values().is_object());
  EXPECT_TRUE(s.values().empty());
  EXPECT_EQ(s.get_int("0", 5), 5);
}

}  // namespace
