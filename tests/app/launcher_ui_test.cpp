// The layout document: its built-in tables and the editable file that replaces them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend_fixture.h"
#include "launcher_ui.h"
#include "server.h"
#include "settings/store.h"

namespace {

using hx::test::BackendFixture;
using OJson = nlohmann::ordered_json;

// Iterates the object in stored order, which for ordered_json is insertion order. Comparing the
// result with a vector therefore checks which keys exist and their sequence at once. With plain
// nlohmann::json the keys would come back sorted and the order checks would mean nothing.
std::vector<std::string> keys_of(const OJson& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  return keys;
}

// Pins the built-in document: table order, key order within "text" and "controls", and a sample of
// the wording. Adding, removing or moving an entry in either table has to be matched in the lists
// here.
TEST(Layout, TablesInOrderWithTheirWording) {
  const OJson doc = hx::app::layout();
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"text", "controls", "ranges"}));
  EXPECT_NO_THROW(hx::app::check_layout(doc));

  EXPECT_EQ(keys_of(doc["text"]),
            (std::vector<std::string>{
                "window_title",    "wordmark",    "tagline",      "game_file1",    "game_file2",
                "start",           "stop",        "tab_camera",   "tab_look",      "tab_aiming",
                "tab_controls",    "rig_main",    "rig_aim",      "rig_alt",       "panel_rig",
                "panel_following", "panel_look",  "panel_aiming", "panel_reticle", "panel_input",
                "panel_binds",     "bind_prompt", "bind_empty"}));
  EXPECT_EQ(doc["text"]["window_title"], "Brisko's Corvane");
  EXPECT_EQ(doc["text"]["tagline"], "");
  EXPECT_EQ(doc["text"]["game_file2"], "File #2");
  EXPECT_EQ(doc["text"]["panel_rig"], "General");
  EXPECT_EQ(doc["text"]["bind_empty"], "Not bound");

  // Serves twice: as the expected key order of "controls", and as the list the loop below walks to
  // check each entry.
  const std::vector<std::string> controls = {"distance",
                                             "shoulder",
                                             "height",
                                             "fov_deg",
                                             "rotate_mode",
                                             "follow_strength",
                                             "free_look_return",
                                             "mouse_sensitivity",
                                             "stick_speed",
                                             "invert_pitch",
                                             "aim_pitch_lock",
                                             "aim_sensitivity",
                                             "gun_pitch_max",
                                             "aim_strafe_speed",
                                             "crosshair",
                                             "crosshair_style",
                                             "crosshair_size",
                                             "crosshair_gap",
                                             "crosshair_thickness",
                                             "input_device",
                                             "aim_button",
                                             "shoot_button",
                                             "reload_button",
                                             "sprint_button",
                                             "capture_button",
                                             "recenter_button",
                                             "swap_shoulder_button",
                                             "switch_view_button",
                                             "reveal_button",
                                             "reveal_time"};
  EXPECT_EQ(keys_of(doc["controls"]), controls);
  for (const auto& key : controls) {
    const OJson& c = doc["controls"][key];
    EXPECT_EQ(keys_of(c), (std::vector<std::string>{"label", "note", "show"})) << key;
    // These two are the only controls with "show" false. They still need a full entry, a default
    // and, as the ranges test shows, a range.
    const bool hidden = key == "aim_strafe_speed" || key == "reveal_time";
    EXPECT_EQ(c["show"], !hidden) << key;
    // Every control is a settings key with a default.
    EXPECT_TRUE(hx::app::default_for(key).has_value()) << key;
  }
  EXPECT_EQ(doc["controls"]["shoulder"]["label"], "Left / Right");
  EXPECT_EQ(doc["controls"]["rotate_mode"]["note"],
            "Recenter the camera behind the character, off allows free movement of the camera.");
  // The escapes are the UTF-8 bytes of a right arrow. A hex escape swallows every hex digit after
  // it, so the space that follows each arrow also ends the escape.
  EXPECT_EQ(doc["controls"]["crosshair"]["note"],
            "Set PCSX2 \xE2\x86\x92 Graphics \xE2\x86\x92 Display \xE2\x86\x92 Fullscreen Mode: "
            "Borderless Fullscreen. Exclusive fullscreen owns the display, so nothing can draw "
            "over it.");
  EXPECT_EQ(doc["controls"]["sprint_button"]["label"], "Sprint (toggle)");
}

// Checks numbers through their serialized text, because nlohmann compares 0 and 0.0 as equal while
// dump() writes them differently.
TEST(Layout, RangesKeepIntegersAndRealsAndOnlyAnglesHaveAUnit) {
  // Holds its own copy of the table, so it doesn't depend on how long the document returned by
  // layout() lives.
  const OJson ranges = hx::app::layout()["ranges"];
  // The order is the table's own, not that of "controls": follow_strength and free_look_return
  // come after the crosshair entries here. Controls without a numeric span, such as rotate_mode or
  // the buttons, have no range.
  EXPECT_EQ(
      keys_of(ranges),
      (std::vector<std::string>{
          "distance", "shoulder", "height", "fov_deg", "mouse_sensitivity", "stick_speed",
          "aim_sensitivity", "gun_pitch_max", "aim_strafe_speed", "crosshair_size", "crosshair_gap",
          "crosshair_thickness", "follow_strength", "free_look_return", "reveal_time"}));
  for (const auto& [key, r] : ranges.items()) {
    const bool angle = key == "fov_deg" || key == "gun_pitch_max";
    // An entry without a unit must lack the key altogether; an empty string would fail here.
    EXPECT_EQ(r.contains("unit"), angle) << key;
    if (angle) {
      EXPECT_EQ(r["unit"], "\xC2\xB0") << key;
    }
  }
  // Written as they stand on the wire.
  EXPECT_EQ(ranges["distance"].dump(), R"({"min":100,"max":600,"step":5})");
  EXPECT_EQ(ranges["shoulder"].dump(), R"({"min":-150,"max":150,"step":5})");
  // An ordinary literal with escaped quotes, since a raw string would keep the degree sign's \x
  // escapes as plain characters.
  EXPECT_EQ(ranges["fov_deg"].dump(), "{\"min\":30,\"max\":90,\"step\":1,\"unit\":\"\xC2\xB0\"}");
  EXPECT_EQ(ranges["mouse_sensitivity"].dump(), R"({"min":0.02,"max":0.6,"step":0.01})");
  // The bounds are whole numbers but must be stored as reals: stored as integers they would print
  // as 0 and 4, and this comparison would fail.
  EXPECT_EQ(ranges["free_look_return"].dump(), R"({"min":0.0,"max":4.0,"step":0.1})");
  EXPECT_EQ(ranges["reveal_time"].dump(), R"({"min":0.2,"max":6.0,"step":0.1})");
}

// Feeds check_layout documents that each break one rule and compares the whole message, so the
// dotted path to the offending member, such as controls.distance.label, is part of what is pinned.
TEST(Layout, CheckNamesTheFirstMemberThatDoesNotFit) {
  struct Case {
    std::string doc;
    std::string error;
  };
  // Tables irrelevant to a case are left as {}, which the check accepts: the last case gets past
  // empty "text" and "controls" to complain about a unit. Bounds are tested by value too: min 9
  // with max 1 is refused, and so is a step of exactly 0.
  const std::vector<Case> cases = {
      {"[]", "the layout must be a JSON object"},
      {R"({"controls": {}, "ranges": {}})", "the layout lacks \"text\""},
      {R"({"text": [], "controls": {}, "ranges": {}})", "\"text\" must be an object"},
      {R"({"text": {"start": 1}, "controls": {}, "ranges": {}})", "text.start must be a string"},
      {R"({"text": {}, "controls": {"distance": {"label": "D", "note": ""}}, "ranges": {}})",
       "controls.distance lacks \"show\""},
      {R"({"text": {}, "controls": {"distance": {"label": 5, "note": "", "show": true}},
           "ranges": {}})",
       "controls.distance.label must be a string"},
      {R"({"text": {}, "controls": {"distance": {"label": "D", "note": "", "show": "yes"}},
           "ranges": {}})",
       "controls.distance.show must be true or false"},
      {R"({"text": {}, "controls": {}, "ranges": {"distance": {"min": 1, "max": "9", "step": 1}}})",
       "ranges.distance.max must be a number"},
      {R"({"text": {}, "controls": {}, "ranges": {"distance": {"min": 9, "max": 1, "step": 1}}})",
       "ranges.distance.min must not exceed its max"},
      {R"({"text": {}, "controls": {}, "ranges": {"distance": {"min": 1, "max": 9, "step": 0}}})",
       "ranges.distance.step must be above 0"},
      {R"({"text": {}, "controls": {},
           "ranges": {"fov_deg": {"min": 1, "max": 9, "step": 1, "unit": 7}}})",
       "ranges.fov_deg.unit must be a string"},
  };
  for (const auto& c : cases) {
    try {
      // Every case must be valid JSON. A typo in one would throw nlohmann's parse error, which the
      // handler below doesn't catch, and the test would end there.
      hx::app::check_layout(OJson::parse(c.doc));
      // Reached only when nothing was thrown. The failure is non-fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << "accepted: " << c.doc;
    } catch (const hx::app::LayoutError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.doc;
    }
  }
}

class LayoutRoute : public BackendFixture {
 protected:
  // Where the tests put the editable file; the route picks it up from the fixture's base folder
  // under this name.
  std::filesystem::path layout_file() const {
    return base_ / std::string(hx::app::LAYOUT_FILE_NAME);
  }
};

// No file is written first, so this covers the missing file: it counts as normal, with "ok" true
// and the built-in tables.
TEST_F(LayoutRoute, BuiltInDocumentWithoutAnEditableFile) {
  const hx::test::HttpReply r = get("/api/layout");
  // Fatal on purpose, as parsing the body makes sense only for a successful reply.
  ASSERT_EQ(r.status, 200);
  const OJson body = OJson::parse(r.body);
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"ok", "layout"}));
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["layout"], hx::app::layout());
  // Order survives the trip.
  EXPECT_EQ(keys_of(body["layout"]), (std::vector<std::string>{"text", "controls", "ranges"}));
}

// Walks one running backend through a valid edit, several broken files and a removed file. Each
// request must reflect the file as it is at that moment, with nothing carried over from the step
// before.
TEST_F(LayoutRoute, EditedFileIsReadAfreshAndABrokenOneReportsWhy) {
  OJson edited = hx::app::layout();
  edited["controls"]["distance"]["label"] = "Boom length";
  edited["text"]["start"] = "Go";
  // Texts and controls the file leaves out keep their built-in entries; ranges do not.
  edited["text"].erase("stop");
  // The same key is dropped from both tables to show the difference: the control comes back from
  // the built-in entry, while its range stays absent.
  edited["controls"].erase("height");
  edited["ranges"].erase("height");
  hx::test::write_file(layout_file(), edited.dump(2));
  OJson body = OJson::parse(get("/api/layout").body);
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["layout"]["controls"]["distance"]["label"], "Boom length");
  EXPECT_EQ(body["layout"]["text"]["start"], "Go");
  EXPECT_EQ(body["layout"]["text"]["stop"], "Stop");
  EXPECT_EQ(body["layout"]["controls"]["height"], hx::app::layout()["controls"]["height"]);
  EXPECT_FALSE(body["layout"]["ranges"].contains("height"));

  struct Broken {
    std::string text;
    std::string error;  // exact, or the kind followed by the parser's own words
  };
  // An empty file is a parse error, unlike a missing one. Numbers too large for a double get their
  // own message: 3555555e333 is about 3.6e339, beyond the limit near 1.8e308. That message wins
  // even though the document isn't an object, or, in the 1e999 case, lacks "text".
  const std::vector<Broken> broken = {
      {R"({"text": {"start": "Go"}, "controls": )", "ParseError: [json.exception.parse_error"},
      {"", "ParseError: [json.exception.parse_error"},
      {R"({"text": {"start": "Go"}, "controls": {}})", "LayoutError: the layout lacks \"ranges\""},
      {R"({"ranges": {"distance": {"min": 1e999}}})",
       "LayoutError: a number in the layout is out of range: [json.exception.out_of_range.406]"},
      {"3555555e333", "LayoutError: a number in the layout is out of range"},
  };
  for (const auto& b : broken) {
    hx::test::write_file(layout_file(), b.text);
    const hx::test::HttpReply r = get("/api/layout");
    // A broken file isn't an HTTP failure; the problem is reported in the body, next to a layout
    // that can still be used.
    EXPECT_EQ(r.status, 200);
    body = OJson::parse(r.body);
    EXPECT_EQ(body["ok"], false) << b.text;
    EXPECT_EQ(body["layout"], hx::app::layout()) << "the built-in words stand in";
    // The conversion throws if "error" is absent or not a string, so a reply without a reason
    // fails the test.
    const std::string error = body["error"];
    // Compares only as many characters as the expected text has, leaving the parser's detailed
    // wording free to vary. A shorter message still fails, because substr stops at its end.
    EXPECT_EQ(error.substr(0, b.error.size()), b.error) << error;
  }

  // The last broken file is still in place here. Deleting it must bring back "ok" true, so an
  // earlier error may not stick.
  std::filesystem::remove(layout_file());
  body = OJson::parse(get("/api/layout").body);
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["layout"], hx::app::layout());
}

}  // namespace
