// The settings routes: conversion of posted values to the type of their default, rejection
// texts, whole-request rejection, reset, and the release switch, through the real store.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "backend_fixture.h"
#include "server.h"
#include "settings/store.h"

namespace {

using hx::test::BackendFixture;
using hx::test::HttpReply;
using Json = nlohmann::json;

// The key table's defaults, as the settings library hands them to the backend.
Json defaults() { return Json::parse(hx::settings::defaults_text()); }

// Expectations compare an optional with a Json, so a key without a default cannot equal a value.
// nlohmann::json compares numbers by value whatever their kind, so 300 and 300.0 would both match
// here; the kind a value is stored in is checked in the Coerce test.
TEST(DefaultFor, OwnDefaultsRigTwinsAndUnknownKeys) {
  EXPECT_EQ(hx::app::default_for("distance"), Json(300.0));
  EXPECT_EQ(hx::app::default_for("crosshair_size"), Json(3));
  EXPECT_EQ(hx::app::default_for("crosshair"), Json(true));
  EXPECT_EQ(hx::app::default_for("rotate_mode"), Json("follow"));
  // Twins mirror the six rig keys only.
  for (const char* rig : {"distance", "height", "shoulder", "look_drop", "pitch_trim", "fov_deg"}) {
    // Six rig keys under two prefixes make twelve twins, each compared with the default of the key
    // left once the prefix is cut: "aim_fov_deg" must give what "fov_deg" gives.
    for (const char* prefix : {"aim_", "alt_"}) {
      EXPECT_EQ(hx::app::default_for(std::string(prefix) + rig), hx::app::default_for(rig))
          << prefix << rig;
    }
  }
  // "aim_sensitivity" is a key of its own, not a twin.
  EXPECT_EQ(hx::app::default_for("aim_sensitivity"), Json(0.55));
  // Near misses for the twin rule. "stick_speed" and "crosshair" are keys, but not rig keys, so a
  // prefix on them gives nothing. A bare prefix leaves no name, and "aim_aim_distance" would pass
  // only if prefixes were cut twice. Lookup is case-sensitive, and "smoothing", an old name still
  // accepted in a stored file, has no default.
  for (const char* none : {"aim_stick_speed", "alt_crosshair", "draw_distance", "wall_fix", "aim_",
                           "alt_", "", "Distance", "aim_aim_distance", "smoothing"}) {
    EXPECT_FALSE(hx::app::default_for(none).has_value()) << none;
  }
}

TEST(Coerce, ConvertsToTheTypeOfTheDefault) {
  struct Case {
    Json value;
    Json default_value;
    std::optional<Json> result;  // nullopt = rejected
    std::string reason;          // the rejection reason, or its beginning for conversions
  };
  // One default for each kind coerce can target. Just their type steers the conversion: the 3 and
  // the 1.5 turn up in no expected result, since a value that cannot be converted is rejected and
  // not replaced by its default.
  const Json b = false, s = "", i = 3, r = 1.5;
  // Numbers and text follow different rules. For a true/false default any nonzero number is true,
  // so 2 and -0.5 pass, while the text "2" is refused because text must be one of the known words,
  // trimmed and in any case. For an integer default the number 4.7 is cut to 4 but the text "4.7"
  // is refused. 1e300 and the twenty-digit text lie beyond 64 bits and must be rejected, not
  // wrapped.
  const std::vector<Case> cases = {
      // true/false
      {true, b, Json(true), ""},
      {false, b, Json(false), ""},
      {0, b, Json(false), ""},
      {2, b, Json(true), ""},
      {-0.5, b, Json(true), ""},
      {0.0, b, Json(false), ""},
      {"Yes", b, Json(true), ""},
      {"  yes  ", b, Json(true), ""},
      {"ON", b, Json(true), ""},
      {"1", b, Json(true), ""},
      {"TRUE", b, Json(true), ""},
      {"off", b, Json(false), ""},
      {" No\t", b, Json(false), ""},
      {"0", b, Json(false), ""},
      {"False", b, Json(false), ""},
      {"maybe", b, std::nullopt, "expected true or false"},
      {"", b, std::nullopt, "expected true or false"},
      {"2", b, std::nullopt, "expected true or false"},
      {nullptr, b, std::nullopt, "expected true or false"},
      {Json::array({true}), b, std::nullopt, "expected true or false"},
      {Json::object(), b, std::nullopt, "expected true or false"},
      // text: unchanged, not trimmed
      {" key:0x43 ", s, Json(" key:0x43 "), ""},
      {"", s, Json(""), ""},
      {5, s, std::nullopt, "expected a string"},
      {true, s, std::nullopt, "expected a string"},
      {nullptr, s, std::nullopt, "expected a string"},
      // integer: cut toward zero
      {4.7, i, Json(4), ""},
      {-2.9, i, Json(-2), ""},
      {2.9, i, Json(2), ""},
      {7, i, Json(7), ""},
      {"12", i, Json(12), ""},
      {"  -3 ", i, Json(-3), ""},
      {"+5", i, Json(5), ""},
      {true, i, std::nullopt, "expected a number"},
      {false, i, std::nullopt, "expected a number"},
      {"4.7", i, std::nullopt, "cannot convert \"4.7\" to an integer"},
      {"abc", i, std::nullopt, "cannot convert \"abc\" to an integer"},
      {"", i, std::nullopt, "cannot convert \"\" to an integer"},
      {"+-5", i, std::nullopt, "cannot convert \"+-5\" to an integer"},
      {nullptr, i, std::nullopt, "cannot convert null to an integer"},
      {Json::array({1}), i, std::nullopt, "cannot convert [1] to an integer"},
      {1e300, i, std::nullopt, "cannot convert 1e+300 to an integer"},
      {"99999999999999999999", i, std::nullopt, "cannot convert"},
      // real
      {"350", r, Json(350.0), ""},
      {" 2.5 ", r, Json(2.5), ""},
      {"-1e2", r, Json(-100.0), ""},
      {"+.5", r, Json(0.5), ""},
      {7, r, Json(7.0), ""},
      {0.25, r, Json(0.25), ""},
      {true, r, std::nullopt, "expected a number"},
      {"nan", r, std::nullopt, "cannot convert \"nan\" to a number"},
      {"inf", r, std::nullopt, "cannot convert \"inf\" to a number"},
      {"1e999", r, std::nullopt, "cannot convert \"1e999\" to a number"},
      {"0x10", r, std::nullopt, "cannot convert \"0x10\" to a number"},
      {"1,5", r, std::nullopt, "cannot convert \"1,5\" to a number"},
      {nullptr, r, std::nullopt, "cannot convert null to a number"},
      {Json::object({{"a", 1}}), r, std::nullopt, "cannot convert {\"a\":1} to a number"},
  };
  for (const auto& c : cases) {
    const hx::app::Coerced got = hx::app::coerce(c.value, c.default_value);
    // dump() keeps the quotes around text, so a failure tells the string "1" from the number 1.
    const std::string what = c.value.dump() + " as " + c.default_value.type_name();
    if (c.result) {
      // ASSERT rather than EXPECT, because the next line dereferences the optional. It also ends
      // the whole test, so the cases after a failing one are not run.
      ASSERT_TRUE(got.value.has_value()) << what << ": " << got.reason;
      // Equality alone would let Json(350) pass for Json(350.0), which is why the type is compared
      // as well. That check is strict about sign too: Json(12) built from an int is a signed
      // integer, so an unsigned 12 would fail.
      EXPECT_EQ(*got.value, *c.result) << what;
      // The stored type is the default's: a real stays a real even when written as 350.
      EXPECT_EQ(got.value->type(), c.result->type()) << what;
    } else {
      EXPECT_FALSE(got.value.has_value()) << what;
      // Only as much of the reason as the table gives is compared, so a case can stop at "cannot
      // convert" and leave the rest of the wording open. A reason shorter than the expected text
      // still fails.
      EXPECT_EQ(got.reason.substr(0, c.reason.size()), c.reason) << what << " gave " << got.reason;
    }
  }
}

TEST(ValidateConfig, FirstRejectionInRequestOrderNamesKeyAndReason) {
  struct Case {
    std::string body;
    std::string error;  // empty = accepted
  };
  // Choices are matched exactly, so "Hold" is refused although the true/false words ignore case. A
  // colour needs the # and exactly six hex digits in either case: five, eight, a "g" or a missing
  // # all fail. In the rotate_mode body the first key is valid, so the error must come from the
  // second.
  const std::vector<Case> cases = {
      {R"({"distance": "350", "crosshair_size": 4.7, "crosshair": " Yes "})", ""},
      {R"({"crosshair_size": "4.7"})", "crosshair_size: cannot convert \"4.7\" to an integer"},
      {R"({"crosshair": "maybe"})", "crosshair: expected true or false"},
      {R"({"distance": true})", "distance: expected a number"},
      {R"({"aim_nonsense": 1})", "unknown config key 'aim_nonsense'"},
      {R"({"sprint_mode": "Hold"})", "sprint_mode: expected one of toggle, hold"},
      {R"({"turn_to_camera": "sometimes"})", "turn_to_camera: expected one of off, moving, always"},
      {R"({"rotate_mode": "manual", "crosshair_style": "circle"})",
       "crosshair_style: expected one of dot, cross"},
      {R"({"input_device": 3})", "input_device: expected a string"},
      {R"({"crosshair_color": "#A0b1C2"})", ""},
      {R"({"crosshair_color": "red"})", "crosshair_color: expected a colour as #rrggbb"},
      {R"({"crosshair_color": "#f2f2f"})", "crosshair_color: expected a colour as #rrggbb"},
      {R"({"crosshair_color": "#f2f2f2f2"})", "crosshair_color: expected a colour as #rrggbb"},
      {R"({"crosshair_color": "#f2f2fg"})", "crosshair_color: expected a colour as #rrggbb"},
      {R"({"crosshair_color": "f2f2f2"})", "crosshair_color: expected a colour as #rrggbb"},
      // Request order decides which fault is reported.
      {R"({"zzz": 1, "distance": true})", "unknown config key 'zzz'"},
      {R"({"distance": true, "zzz": 1})", "distance: expected a number"},
      {R"({"fov_deg": 70, "draw_distance": 2})", "unknown config key 'draw_distance'"},
      {"{}", ""},
  };
  for (const auto& c : cases) {
    // Parsed as the backend's own Json type because request order matters here. Plain
    // nlohmann::json sorts object keys, so the two bodies with "zzz" and "distance" would become
    // the same object and could not give different errors.
    const hx::app::Validated v = hx::app::validate_config(hx::app::Json::parse(c.body));
    if (c.error.empty()) {
      EXPECT_FALSE(v.error.has_value()) << c.body << ": " << v.error.value_or("");
    } else {
      ASSERT_TRUE(v.error.has_value()) << c.body;
      EXPECT_EQ(*v.error, c.error) << c.body;
    }
  }
  const hx::app::Validated ok = hx::app::validate_config(
      hx::app::Json::parse(R"({"distance": "350", "crosshair_size": 4.7, "crosshair": " Yes "})"));
  // The result holds the posted keys alone, already converted, and not the merged config. The
  // extra parentheses are needed because the macro would otherwise split its arguments at the
  // commas inside the braces.
  EXPECT_EQ(ok.values, (Json{{"distance", 350.0}, {"crosshair_size", 4}, {"crosshair", true}}));
}

class SettingsRoutes : public BackendFixture {
 protected:
  // Reads the file from disk instead of asking the store, so the tests see what was really written
  // and not what is held in memory.
  Json settings_file(const char* name = "hx_settings.json") {
    return Json::parse(hx::test::read_file(base_ / name));
  }
};

TEST_F(SettingsRoutes, GetConfigIsTheDefaultsWithoutASettingsFile) {
  const HttpReply r = get("/api/config");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), defaults());
  // Reading the config must not create the file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(base_ / "hx_settings.json"));
}

TEST_F(SettingsRoutes, PostStoresConvertedValuesAndAnswersTheMergedConfig) {
  const HttpReply r = post("/api/config",
                           R"({"distance": "350", "crosshair_size": 4.7, "crosshair": "no",
                               "aim_distance": 250, "fov_deg": 60.0, "height": 900})");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = r.json();
  EXPECT_EQ(j["ok"], true);
  // The file holds exactly the overrides, with the default's types (a value equal to its
  // default is still stored, and slider ranges do not limit what is accepted).
  const Json expected = {{"aim_distance", 250.0}, {"crosshair", false}, {"crosshair_size", 4},
                         {"distance", 350.0},     {"fov_deg", 60.0},    {"height", 900.0}};
  EXPECT_EQ(settings_file(), expected);
  // Checked in the raw text because the comparison above treats 350 and 350.0 as equal; only the
  // text shows that the real was written as a real.
  EXPECT_NE(hx::test::read_file(base_ / "hx_settings.json").find("350.0"), std::string::npos);
  // The expected config is the defaults with the overrides laid over them. The answer to the post
  // and a later GET must both equal it.
  Json merged = defaults();
  for (const auto& [k, v] : expected.items()) merged[k] = v;
  EXPECT_EQ(j["config"], merged);
  EXPECT_EQ(get("/api/config").json(), merged);
  // The next frame of a running driver sees it.
  EXPECT_EQ(settings().load()->get_real("distance", 0.0), 350.0);
}

TEST_F(SettingsRoutes, ARejectedRequestWritesNothing) {
  // An accepted post comes first so that there is a file with content to compare against after the
  // refusals.
  ASSERT_EQ(post("/api/config", R"({"distance": 320})").status, 200);
  const std::string before = hx::test::read_file(base_ / "hx_settings.json");
  // Each body opens with a valid fov_deg of 75 and has its fault second. Storing values one by one
  // as they pass would leave 75 behind, so the unchanged file and the default 60 at the end show
  // that the request is taken whole or not at all.
  for (const char* body :
       {R"({"fov_deg": 75, "no_such_key": 1})", R"({"fov_deg": 75, "sprint_mode": "Hold"})",
        R"({"fov_deg": 75, "crosshair_size": "big"})"}) {
    const HttpReply r = post("/api/config", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.json()["ok"], false);
    EXPECT_EQ(hx::test::read_file(base_ / "hx_settings.json"), before) << body;
  }
  EXPECT_EQ(get("/api/config").json()["fov_deg"], 60.0);
}

// A wheel notch lasts one frame: it is taken for the actions that act on a press and refused,
// with the reason, for those that act while held; nothing is written on a refusal.
TEST_F(SettingsRoutes, AWheelIsRefusedForAnActionThatMustBeHeld) {
  struct Case {
    const char* body;
    const char* refused_key;  // nullptr when taken
  };
  // The order of these cases matters, as they share one store. The third stores wheel:+ for sprint
  // while sprint toggles, and the sixth is refused and so changes nothing. The last posts only the
  // mode, yet is refused over sprint_button: the rule is checked on the stored settings combined
  // with the request, not on the request alone.
  const Case cases[] = {
      {R"({"recenter_button": "wheel:+"})", nullptr},
      {R"({"reload_button": "wheel:-", "swap_shoulder_button": "wheel:+"})", nullptr},
      {R"({"sprint_button": "wheel:+"})", nullptr},  // sprint toggles by default
      {R"({"aim_button": "wheel:+"})", "aim_button"},
      {R"({"shoot_button": "wheel:-"})", "shoot_button"},
      {R"({"sprint_mode": "hold", "sprint_button": "wheel:-"})", "sprint_button"},
      {R"({"sprint_mode": "hold"})", "sprint_button"},  // the wheel stored above, now held
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Taken anew for each case, since every accepted one changes the file.
    const std::string before = hx::test::read_file(base_ / "hx_settings.json");
    const HttpReply r = post("/api/config", c.body);
    if (!c.refused_key) {
      EXPECT_EQ(r.status, 200) << r.body;
      continue;
    }
    ASSERT_EQ(r.status, 400) << r.body;
    const std::string error = r.json()["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with(c.refused_key)) << error;
    EXPECT_NE(error.find("wheel cannot be held"), std::string::npos) << error;
    EXPECT_EQ(hx::test::read_file(base_ / "hx_settings.json"), before);
  }
}

TEST_F(SettingsRoutes, PostKeepsOverridesAndMigratesOldNames) {
  hx::test::write_file(base_ / "hx_settings.json",
                       R"({"smoothing": 0.2, "gameplay_only": true, "hand_edited": "kept"})");
  // An empty post changes no setting but still rewrites the file: "smoothing" becomes
  // "follow_strength" with its value kept, "gameplay_only" is dropped, and the unknown
  // "hand_edited" stays, although posting an unknown key would be refused.
  ASSERT_EQ(post("/api/config", "{}").status, 200);
  EXPECT_EQ(settings_file(), (Json{{"follow_strength", 0.2}, {"hand_edited", "kept"}}));
  ASSERT_EQ(post("/api/config", R"({"stick_speed": 200})").status, 200);
  EXPECT_EQ(settings_file(),
            (Json{{"follow_strength", 0.2}, {"hand_edited", "kept"}, {"stick_speed", 200.0}}));
}

TEST_F(SettingsRoutes, ResetRestoresTheDefaults) {
  ASSERT_EQ(post("/api/config", R"({"distance": 420, "alt_height": 90})").status, 200);
  // The reset takes no notice of its body; the same key sent to /api/config would be rejected as
  // unknown.
  const HttpReply r = post("/api/config/reset", R"({"ignored": true})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["ok"], true);
  EXPECT_EQ(r.json()["config"], defaults());
  EXPECT_EQ(get("/api/config").json(), defaults());
  // After a reset the file remains, holding an empty object.
  EXPECT_EQ(settings_file(), Json::object());
}

TEST_F(SettingsRoutes, StoreFailureAnswers500) {
  // A directory where the settings file should be makes the atomic replace fail.
  std::filesystem::create_directories(base_ / "hx_settings.json" / "blocker");
  // The value itself is valid, so the failure can come only from the write, which is why the
  // answer is 500 and not the 400 of a rejected value.
  const HttpReply r = post("/api/config", R"({"distance": 400})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["ok"], false);
  EXPECT_FALSE(r.json()["error"].get<std::string>().empty());
}

TEST_F(SettingsRoutes, GameSwitchSelectsTheReleaseAndItsSettings) {
  // 333 here and 444 later differ from each other and from the default 300, so a value read from
  // or written to the wrong release's file would show.
  ASSERT_EQ(post("/api/config", R"({"distance": 333})").status, 200);
  const HttpReply r = post("/api/game", R"({"game": "file2"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["ok"], true);
  EXPECT_EQ(r.json()["target_game"], "file2");
  EXPECT_EQ(r.json()["expected_game_id"], "SLPM-65692") << "the page takes the serial from here";
  EXPECT_EQ(r.json()["config"], defaults());
  const Json status = get("/api/status").json();
  EXPECT_EQ(status["target_game"], "file2");
  EXPECT_EQ(status["expected_game_id"], "SLPM-65692");
  // Writes now go to File 2's file; File 1's stays as it was.
  ASSERT_EQ(post("/api/config", R"({"distance": 444})").status, 200);
  EXPECT_EQ(settings_file("hx_settings_f2.json"), (Json{{"distance", 444.0}}));
  EXPECT_EQ(settings_file("hx_settings.json"), (Json{{"distance", 333.0}}));
  ASSERT_EQ(post("/api/game", R"({"game": "file1"})").status, 200);
  EXPECT_EQ(get("/api/config").json()["distance"], 333.0);
}

TEST_F(SettingsRoutes, GameSwitchRejectsUnknownKeys) {
  // An unknown name, a missing key, a number, the wrong case and null all get the same answer, and
  // the selection stays where it was.
  for (const char* body : {R"({"game": "file3"})", R"({})", R"({"game": 1})",
                           R"({"game": "FILE1"})", R"({"game": null})"}) {
    const HttpReply r = post("/api/game", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.json(), (Json{{"ok", false}, {"error", "game must be one of file1, file2"}}));
  }
  EXPECT_EQ(settings().current_game(), "file1");
}

// A supervisor with a driver that is "running" as far as the game switch can tell.
class RunningDriver : public hx::app::DriverSupervisor {
 public:
  hx::app::Json payload() override {
    return {{"driver_running", true},
            {"driver_error", nullptr},
            {"crosshair_running", false},
            {"crosshair_error", "no overlay"}};
  }
  // Returns false without calling the function, which is how the route learns that a driver is
  // running; the work meant for a stopped driver is therefore not done.
  bool run_while_stopped(const std::function<void()>&) override { return false; }
  bool shutdown(std::chrono::nanoseconds) override { return true; }
};

TEST_F(SettingsRoutes, GameSwitchIsRefusedWhileADriverRunsAndStatusCarriesItsState) {
  RunningDriver driver;
  // The backend holds a pointer to a local object, so both requests are made first and the pointer
  // is taken back before anything is checked. An ASSERT placed in between could leave the test
  // early with the pointer still set.
  backend().set_driver_supervisor(&driver);
  const HttpReply r = post("/api/game", R"({"game": "file2"})");
  const Json status = get("/api/status").json();
  backend().set_driver_supervisor(nullptr);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json(), (Json{{"ok", false}, {"error", "stop the driver before switching game"}}));
  EXPECT_EQ(settings().current_game(), "file1");
  EXPECT_EQ(status["target_game"], "file1");
  EXPECT_EQ(status["driver_running"], true);
  // Comes straight from payload(), showing that the status passes on the supervisor's own fields.
  EXPECT_EQ(status["crosshair_error"], "no overlay");
}

}  // namespace
