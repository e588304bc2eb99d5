#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "settings/keys.h"
#include "settings/store.h"
#include "settings/store_json.h"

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
  hx::settings::write_settings(a, {{"distance", 123.0}});
  EXPECT_EQ(b.current_game(), "file1");
  EXPECT_EQ(b.settings_path(), dir / "b" / "hx_settings.json");
  EXPECT_EQ(hx::settings::read_settings(b), json::object());
  EXPECT_DOUBLE_EQ(a.load()->get_real("distance"), 123.0);
  EXPECT_EQ(hx::settings::values_of(*b.load()), cfg::defaults());
  std::error_code ec;
  stdfs::remove_all(dir, ec);
}

TEST(GameSelection, ReleaseTable) {
  const auto& r = cfg::releases();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].key, "file1");
  EXPECT_EQ(r[0].serial, "SLPM-65428");
  EXPECT_EQ(r[0].settings_file, "hx_settings.json");
  EXPECT_EQ(r[0].display_name, "File #1");
  EXPECT_EQ(r[1].key, "file2");
  EXPECT_EQ(r[1].serial, "SLPM-65692");
  EXPECT_EQ(r[1].settings_file, "hx_settings_f2.json");
  EXPECT_EQ(r[1].display_name, "File #2");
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
  EXPECT_EQ(hx::settings::read_settings(store_), json::object());
  EXPECT_EQ(hx::settings::read_settings(store_, true), json::object());
  const json d = cfg::defaults();
  ASSERT_EQ(d.size(), hx::settings::table().size());
  for (const auto& def : hx::settings::table()) {
    EXPECT_EQ(d.at(std::string(def.name)), cfg::json_of(def.default_value)) << def.name;
  }
  EXPECT_EQ(hx::settings::values_of(*store_.load()), d);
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
  EXPECT_EQ(hx::settings::read_settings(store_, true), json::parse(text));
  EXPECT_EQ(hx::settings::read_settings(store_),
            json::parse(R"({"follow_strength": 0.2, "turn_to_camera": "moving",
                            "distance": 250.0})"));
  auto snap = store_.load();
  EXPECT_DOUBLE_EQ(snap->get_real("follow_strength"), 0.2);
  EXPECT_EQ(snap->get_text("turn_to_camera"), "moving");
  EXPECT_FALSE(snap->has("smoothing"));
  EXPECT_FALSE(snap->has("gameplay_only"));
  EXPECT_DOUBLE_EQ(snap->get_real("height"), 130.0);
}

TEST_F(ConfigTest, ZeroFollowStrengthFallsBackToDefault) {
  put(file1(), R"({"follow_strength": 0})");
  EXPECT_EQ(hx::settings::read_settings(store_), json::object());
  EXPECT_DOUBLE_EQ(store_.load()->get_real("follow_strength"), 0.12);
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
    EXPECT_EQ(hx::settings::read_settings(store_), json::object()) << text;
    EXPECT_EQ(hx::settings::read_settings(store_, true), json::object()) << text;
    EXPECT_EQ(hx::settings::values_of(*store_.load()), cfg::defaults()) << text;
  }
  // Nothing readable at all: a directory in the file's place.
  stdfs::remove(file1());
  stdfs::create_directory(file1());
  EXPECT_EQ(hx::settings::read_settings(store_), json::object());
  EXPECT_EQ(hx::settings::values_of(*store_.load()), cfg::defaults());
}

// ---- writing -------------------------------------------------------------------------------

TEST_F(ConfigTest, WrittenTextIsSortedIndentedAndKeepsReals) {
  hx::settings::write_settings(
      store_,
      json::parse(R"({"shoulder": -50.0, "distance": 350.0, "crosshair_gap": 4, "zz": "x"})"));
  EXPECT_EQ(slurp(file1()),
            "{\n  \"crosshair_gap\": 4,\n  \"distance\": 350.0,\n  \"shoulder\": -50.0,\n"
            "  \"zz\": \"x\"\n}\n");
  EXPECT_FALSE(stdfs::exists(dir_ / "hx_settings.json.tmp"));
  const json back = hx::settings::read_settings(store_);
  EXPECT_TRUE(back.at("distance").is_number_float());
  EXPECT_TRUE(back.at("crosshair_gap").is_number_integer());
  auto snap = store_.load();
  EXPECT_TRUE(hx::settings::values_of(*snap).at("distance").is_number_float());
  EXPECT_DOUBLE_EQ(snap->get_real("distance"), 350.0);
  EXPECT_EQ(hx::settings::values_of(*snap).at("zz"), "x");
}

TEST_F(ConfigTest, ResetLeavesAnEmptyObject) {
  hx::settings::write_settings(store_, {{"distance", 100.0}});
  store_.reset_settings();
  EXPECT_EQ(slurp(file1()), "{}\n");
  EXPECT_EQ(hx::settings::read_settings(store_), json::object());
  EXPECT_EQ(hx::settings::values_of(*store_.load()), cfg::defaults());
}

TEST_F(ConfigTest, FailedWriteThrowsAndKeepsTheOldFile) {
  hx::settings::write_settings(store_, {{"distance", 111.0}});
  const std::string before = slurp(file1());
  auto snap = store_.load();

  // A directory squatting on the temporary name.
  stdfs::create_directory(dir_ / "hx_settings.json.tmp");
  EXPECT_THROW(hx::settings::write_settings(store_, {{"distance", 222.0}}), std::system_error);
  EXPECT_EQ(slurp(file1()), before);
  EXPECT_DOUBLE_EQ(store_.load()->get_real("distance"), 111.0);
  stdfs::remove(dir_ / "hx_settings.json.tmp");

  // Not an object: refused before anything is touched.
  EXPECT_THROW(hx::settings::write_settings(store_, json::array({1, 2})), std::invalid_argument);
  // Text that is not UTF-8 cannot be serialised as JSON.
  EXPECT_THROW(hx::settings::write_settings(store_, {{"input_device", "\xff\xfe"}}),
               std::runtime_error);
  EXPECT_EQ(slurp(file1()), before);
  EXPECT_EQ(store_.load(), snap) << "nothing was written, so the cache stays";

  // The base directory is gone.
  store_.set_base_dir(dir_ / "missing");
  EXPECT_THROW(hx::settings::write_settings(store_, {{"distance", 222.0}}), std::system_error);
  EXPECT_FALSE(stdfs::exists(dir_ / "missing"));
}

// ---- JSON text, for the layers that keep the JSON type out ----------------------------------

TEST_F(ConfigTest, TextsHoldWhatTheObjectsHold) {
  const json defaults = json::parse(cfg::defaults_text());
  EXPECT_EQ(defaults, cfg::defaults());
  for (const cfg::KeyDef& def : cfg::table()) {
    SCOPED_TRACE(std::string(def.name));
    const json& v = defaults.at(std::string(def.name));
    EXPECT_EQ(v.is_number_float(), def.type == cfg::Type::Real) << "a real stays a real";
    EXPECT_EQ(v.is_number_integer(), def.type == cfg::Type::Int);
  }

  EXPECT_EQ(cfg::read_settings_text(store_), "{}") << "no file";
  put(file1(), R"({"smoothing": 0.2, "distance": 250.0, "tag": [1, "x"]})");
  EXPECT_EQ(json::parse(cfg::read_settings_text(store_)), cfg::read_settings(store_));
  EXPECT_EQ(json::parse(cfg::read_settings_text(store_, true)), cfg::read_settings(store_, true));
  EXPECT_TRUE(json::parse(cfg::read_settings_text(store_)).contains("follow_strength"));
  put(file1(), R"({"distance": 1.0)");
  EXPECT_EQ(cfg::read_settings_text(store_), "{}") << "malformed";
}

TEST_F(ConfigTest, WrittenTextTakesTheFilesFormAndBadTextIsRefused) {
  cfg::write_settings_text(store_, R"({"zz": "x", "distance": 350.0, "crosshair_gap": 4})");
  const std::string before = slurp(file1());
  EXPECT_EQ(before, "{\n  \"crosshair_gap\": 4,\n  \"distance\": 350.0,\n  \"zz\": \"x\"\n}\n");
  auto snap = store_.load();
  EXPECT_DOUBLE_EQ(snap->get_real("distance"), 350.0);

  const char* refused[] = {
      "[1, 2]", "null", "", "not json", "{\"distance\": 1.0", "{\"input_device\": \"\xff\xfe\"}"};
  for (const char* text : refused) {
    EXPECT_THROW(cfg::write_settings_text(store_, text), std::invalid_argument) << text;
    EXPECT_EQ(slurp(file1()), before) << text;
  }
  EXPECT_EQ(store_.load(), snap) << "nothing was written, so the cache stays";
}

// The driver's shoulder swap: one key set, the rest of the file kept (migrated, as read).
TEST_F(ConfigTest, StoreRealSetsOneKeyAndKeepsTheRest) {
  EXPECT_EQ(store_.stored_real("shoulder"), std::nullopt);
  put(file1(), R"({"smoothing": 0.2, "shoulder": "left", "tag": [1]})");
  EXPECT_EQ(store_.stored_real("shoulder"), std::nullopt) << "not a number";
  store_.store_real("shoulder", -40.0);
  EXPECT_EQ(store_.stored_real("shoulder"), -40.0);
  EXPECT_EQ(hx::settings::read_settings(store_, true),
            json::parse(R"({"follow_strength": 0.2, "shoulder": -40.0, "tag": [1]})"));
  EXPECT_EQ(store_.load()->get_real("shoulder"), -40.0);

  store_.set_base_dir(dir_ / "missing");
  EXPECT_THROW(store_.store_real("shoulder", 40.0), std::system_error);
  EXPECT_FALSE(stdfs::exists(dir_ / "missing"));
}

// ---- snapshot cache --------------------------------------------------------------------------

TEST_F(ConfigTest, SnapshotIsCachedUntilAWrite) {
  auto a = store_.load();
  EXPECT_EQ(store_.load(), a);
  hx::settings::write_settings(store_, {{"distance", 200.0}});
  auto b = store_.load();
  EXPECT_NE(b, a);
  EXPECT_DOUBLE_EQ(b->get_real("distance"), 200.0);
  EXPECT_EQ(store_.load(), b);
  // The holder of the old snapshot keeps its view.
  EXPECT_DOUBLE_EQ(a->get_real("distance"), 300.0);

  // Same modification time, new content: a write through the store is still seen.
  const auto t = stdfs::last_write_time(file1());
  hx::settings::write_settings(store_, {{"distance", 201.0}});
  stdfs::last_write_time(file1(), t);
  EXPECT_DOUBLE_EQ(store_.load()->get_real("distance"), 201.0);
}

TEST_F(ConfigTest, HandEditIsSeenWhenTheTimeChanges) {
  hx::settings::write_settings(store_, {{"distance", 200.0}});
  auto a = store_.load();
  put(file1(), R"({"distance": 222.0})");
  stdfs::last_write_time(file1(), stdfs::last_write_time(file1()) + std::chrono::seconds(5));
  auto b = store_.load();
  EXPECT_NE(a, b);
  EXPECT_DOUBLE_EQ(b->get_real("distance"), 222.0);

  // A deleted file brings back the defaults.
  stdfs::remove(file1());
  EXPECT_EQ(hx::settings::values_of(*store_.load()), cfg::defaults());
}

TEST_F(ConfigTest, SelectingFile2SwitchesFileAndSnapshot) {
  hx::settings::write_settings(store_, {{"distance", 100.0}});
  auto one = store_.load();
  EXPECT_EQ(store_.select_game("file2"), "hx_settings_f2.json");
  auto two = store_.load();
  EXPECT_NE(two, one);
  EXPECT_DOUBLE_EQ(two->get_real("distance"), 300.0);
  EXPECT_EQ(hx::settings::read_settings(store_), json::object());

  hx::settings::write_settings(store_, {{"distance", 150.0}});
  EXPECT_EQ(json::parse(slurp(file2())), json({{"distance", 150.0}}));
  EXPECT_EQ(json::parse(slurp(file1())), json({{"distance", 100.0}}));
  EXPECT_DOUBLE_EQ(store_.load()->get_real("distance"), 150.0);

  store_.select_game("file1");
  EXPECT_DOUBLE_EQ(store_.load()->get_real("distance"), 100.0);
}

TEST_F(ConfigTest, ConcurrentWritersAndReadersStayConsistent) {
  constexpr int kWriters = 4;
  constexpr int kWrites = 40;
  std::atomic<bool> done{false};
  std::atomic<int> write_failures{0};
  std::atomic<int> torn{0};
  std::atomic<int> loads{0};
  hx::settings::write_settings(store_, {{"distance", 1.0}, {"height", 1.0}});

  // Every write keeps distance == height and tags the writer, so a torn file or a snapshot
  // mixing two writes shows up as a mismatch.
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        const double v = 1000.0 * (w + 1) + i + 0.5;
        try {
          hx::settings::write_settings(
              store_, {{"distance", v}, {"height", v}, {"tag", "w" + std::to_string(w)}});
        } catch (const std::exception&) {
          ++write_failures;
        }
      }
    });
  }
  std::thread reader([&] {
    do {
      auto snap = store_.load();
      const double d = snap->get_real("distance");
      const std::string tag = hx::settings::values_of(*snap).value("tag", "");
      if (d != snap->get_real("height")) ++torn;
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
  EXPECT_EQ(store_.load()->get_real("distance"), final_file.at("distance").get<double>());
}

// ---- snapshot getters --------------------------------------------------------------------------

// Each getter on a key of its type: a usable value converted, anything else the key's default.
TEST(Snapshot, GettersConvertOrGiveTheKeysDefault) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto one = [](const char* key, json value) { return cfg::snapshot_of({{key, value}}); };
  EXPECT_TRUE(one("distance", nullptr).has("distance"));
  EXPECT_FALSE(one("distance", nullptr).has("height"));

  struct IntCase {
    json value;
    std::int64_t want;  // follow_dir, whose default is 1
  };
  for (const IntCase& c : {IntCase{-7, -7},
                           {2.75, 2},
                           {-2.75, -2},
                           {std::numeric_limits<std::uint64_t>::max(), 1},
                           {1e300, 1},
                           {nan, 1},
                           {true, 1},
                           {"5", 1},
                           {nullptr, 1}}) {
    EXPECT_EQ(one("follow_dir", c.value).get_int("follow_dir"), c.want) << c.value.dump();
  }
  struct RealCase {
    json value;
    double want;  // distance, whose default is 300.0
  };
  for (const RealCase& c : {RealCase{2.75, 2.75},
                            {-7, -7.0},
                            {1e300, 1e300},
                            {true, 300.0},
                            {"2.5", 300.0},
                            {nullptr, 300.0}}) {
    EXPECT_DOUBLE_EQ(one("distance", c.value).get_real("distance"), c.want) << c.value.dump();
  }
  struct BoolCase {
    const char* key;
    json value;
    bool want;
  };
  for (const BoolCase& c : {BoolCase{"door_hold", false, false},
                            {"door_hold", 0, true},
                            {"door_hold", "false", true},
                            {"debug_log", true, true},
                            {"debug_log", 1, false},
                            {"debug_log", nullptr, false}}) {
    EXPECT_EQ(one(c.key, c.value).get_bool(c.key), c.want) << c.key << " " << c.value.dump();
  }
  for (const json& value : {json(true), json(1), json(nullptr), json::array({"kbm"})}) {
    EXPECT_EQ(one("input_device", value).get_text("input_device"), "auto") << value.dump();
  }
  EXPECT_EQ(one("input_device", "kbm").get_text("input_device"), "kbm");

  // Nothing at all: every key of the table, and every file-only key, reads as its default.
  const cfg::Snapshot none;
  for (const auto* keys : {&cfg::table(), &cfg::file_only_keys()}) {
    for (const cfg::KeyDef& def : *keys) {
      SCOPED_TRACE(std::string(def.name));
      switch (def.type) {
        case cfg::Type::Bool:
          EXPECT_EQ(none.get_bool(def.name), std::get<bool>(def.default_value));
          break;
        case cfg::Type::Int:
          EXPECT_EQ(none.get_int(def.name), std::get<std::int64_t>(def.default_value));
          break;
        case cfg::Type::Real:
          EXPECT_EQ(none.get_real(def.name), std::get<double>(def.default_value));
          break;
        case cfg::Type::Text:
          EXPECT_EQ(none.get_text(def.name), std::get<std::string_view>(def.default_value));
          break;
      }
    }
  }
}

// Integers widen to reals and reals truncate to integers, defaults as well as values.
TEST(Snapshot, IntegerAndRealKeysAnswerEitherGetter) {
  EXPECT_EQ(cfg::Snapshot().get_real("cut_match_max_cuts"), 6.0);
  EXPECT_EQ(cfg::Snapshot().get_int("aim_snap_speed"), 0);
  EXPECT_EQ(cfg::snapshot_of({{"crosshair_size", 5}}).get_real("crosshair_size"), 5.0);
  EXPECT_EQ(cfg::snapshot_of({{"distance", 250.9}}).get_int("distance"), 250);
}

TEST(Snapshot, AKeyOutsideTheTableOrAnotherTypeIsTheCallersMistake) {
  const cfg::Snapshot s = cfg::snapshot_of({{"zz", 1.0}, {"distance", 1.0}});
  EXPECT_THROW((void)s.get_real("zz"), std::out_of_range);
  EXPECT_THROW((void)s.get_bool("aim_height"), std::out_of_range) << "a twin has no default";
  EXPECT_THROW((void)s.get_text("distance"), std::logic_error);
  EXPECT_THROW((void)s.get_bool("distance"), std::logic_error);
  EXPECT_THROW((void)s.get_real("input_device"), std::logic_error);
  // The twin getter takes any key and the caller's fallback.
  EXPECT_EQ(s.get_real("zz", 5.0), 1.0);
  EXPECT_EQ(s.get_real("aim_height", 5.0), 5.0);
}

// aim_blend stands in for a blend of its own that is unusable, and only then.
TEST(Snapshot, TheRecordedFallbackKeyStandsInForAnUnusableValue) {
  struct Case {
    json values;
    double in, out;
  };
  for (const Case& c : {Case{json::object(), 0.35, 0.15},
                        {{{"aim_blend", 0.5}}, 0.5, 0.5},
                        {{{"aim_blend", 0.5}, {"aim_blend_in", 0.2}}, 0.2, 0.5},
                        {{{"aim_blend", "slow"}, {"aim_blend_out", nullptr}}, 0.35, 0.15},
                        {cfg::defaults(), 0.35, 0.15}}) {
    const cfg::Snapshot s = cfg::snapshot_of(c.values);
    EXPECT_EQ(s.get_real("aim_blend_in"), c.in) << c.values.dump();
    EXPECT_EQ(s.get_real("aim_blend_out"), c.out) << c.values.dump();
  }
}

TEST(Snapshot, MadeFromTextReadsAsFromTheObject) {
  const char* text = R"({"distance": 260.0, "follow_dir": -1, "aim_fov_deg": 0})";
  const cfg::Snapshot s = cfg::snapshot_of_text(text);
  EXPECT_EQ(cfg::values_of(s), json::parse(text));
  EXPECT_EQ(s.get_real("distance"), 260.0);
  EXPECT_EQ(s.get_int("follow_dir"), -1);
  EXPECT_EQ(s.get_real("height"), 130.0) << "absent: the default";
  for (const char* bad : {"[1, 2]", "\"distance\"", "", "{\"distance\": 1.0"}) {
    EXPECT_THROW((void)cfg::snapshot_of_text(bad), std::invalid_argument) << bad;
  }
}

TEST(Snapshot, NonObjectIsEmpty) {
  const cfg::Snapshot s = cfg::snapshot_of(json::array({1, 2}));
  EXPECT_TRUE(cfg::values_of(s).is_object());
  EXPECT_TRUE(cfg::values_of(s).empty());
  EXPECT_EQ(s.get_int("follow_dir"), 1);
}

}  // namespace
