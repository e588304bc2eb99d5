/*
 * Builds the page's layout document from row tables in the code and checks documents read from a
 * file against the same shape. The table functions turn their rows into JSON objects that keep
 * insertion order, and layout() joins them under "text", "controls" and "ranges". A file takes
 * another path: its text is read whole, parsed, passed through check_layout() and returned only if
 * it fits. Errors carry a dotted path such as "controls.distance.label", so that whoever edits the
 * file can find the spot.
 */
#include "launcher_ui.h"

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>

namespace hx::app {
namespace {

using OJson = nlohmann::ordered_json;

// The rows point at string literals, which live as long as the program, so nothing here owns
// memory.
struct TextRow {
  const char* key;
  const char* text;
};

struct ControlRow {
  const char* key;
  const char* label;
  const char* note;
  // False keeps the entry in the document with "show" set to false, instead of leaving it out.
  bool show;
};

// Bounds are JSON values so that integers stay integers and reals stay reals on the wire.
struct RangeRow {
  const char* key;
  // For example the 0.0 of "free_look_return" is written as 0.0, while the 0 of "crosshair_gap" is
  // written as 0.
  OJson min;
  OJson max;
  OJson step;
  const char* unit;  // nullptr: no "unit" member at all
};

// Spelled as UTF-8 bytes so that the result does not depend on the encoding the compiler assumes
// for the source.
const char* const DEGREE = "\xC2\xB0";  // "°"

OJson text_table() {
  static const std::initializer_list<TextRow> rows = {
      {"window_title", "Brisko's Corvane"},
      {"wordmark", "Brisko's Corvane"},
      {"tagline", ""},
      {"game_file1", "File #1"},
      {"game_file2", "File #2"},
      {"start", "Start"},
      {"stop", "Stop"},
      {"tab_camera", "Camera"},
      {"tab_look", "Look"},
      {"tab_aiming", "Aiming"},
      {"tab_controls", "Controls"},
      {"rig_main", "Main"},
      {"rig_aim", "Aim"},
      {"rig_alt", "Alt"},
      {"panel_rig", "General"},
      {"panel_following", "Following"},
      {"panel_look", "Look"},
      {"panel_aiming", "Aiming"},
      {"panel_reticle", "Reticle"},
      {"panel_input", "Input"},
      {"panel_binds", "Binds"},
      {"bind_prompt", "Bind"},
      {"bind_empty", "Not bound"},
  };
  OJson t = OJson::object();
  // Entries appear in row order. A key listed twice would keep its first position and take the
  // later text.
  for (const auto& r : rows) t[r.key] = r.text;
  return t;
}

// The key identifies a control, not its label: "mouse_sensitivity" and "stick_speed" are both
// labelled "Sensitivity". The two controls with show set to false still have entries in
// ranges_table(), so the tables stay in step.
OJson controls_table() {
  static const std::initializer_list<ControlRow> rows = {
      {"distance", "Distance", "", true},
      {"shoulder", "Left / Right", "", true},
      {"height", "Height", "", true},
      {"fov_deg", "Field of View", "", true},
      {"rotate_mode", "Keep Behind Character",
       "Recenter the camera behind the character, off allows free movement of the camera.", true},
      {"follow_strength", "Follow Speed", "", true},
      {"free_look_return", "Recenter Speed", "", true},
      {"mouse_sensitivity", "Sensitivity", "", true},
      {"stick_speed", "Sensitivity", "", true},
      {"invert_pitch", "Invert up/down", "", true},
      {"aim_pitch_lock", "Lock look to the gun",
       "While aiming, stop the camera tilting further than the gun can follow", true},
      {"aim_sensitivity", "Aim sensitivity", "", true},
      {"gun_pitch_max", "Gun elevation", "", true},
      {"aim_strafe_speed", "Strafe speed while aiming",
       "File 1 only. The game roots her when she aims, so the mod moves her", false},
      {"crosshair", "Crosshair",
       "Set PCSX2 \xE2\x86\x92 Graphics \xE2\x86\x92 Display \xE2\x86\x92 Fullscreen Mode: "
       "Borderless Fullscreen. Exclusive fullscreen owns the display, so nothing can draw over "
       "it.",
       true},
      {"crosshair_style", "Reticle shape", "", true},
      {"crosshair_size", "Crosshair size", "", true},
      {"crosshair_gap", "Crosshair gap", "", true},
      {"crosshair_thickness", "Crosshair thickness", "", true},
      {"input_device", "Device", "", true},
      {"aim_button", "Aim", "", true},
      {"shoot_button", "Shoot", "", true},
      {"reload_button", "Reload", "", true},
      {"sprint_button", "Sprint (toggle)", "", true},
      {"capture_button", "Free cursor", "", true},
      {"recenter_button", "Recenter", "", true},
      {"swap_shoulder_button", "Swap shoulder", "", true},
      {"switch_view_button", "Alt view", "", true},
      {"reveal_button", "Reveal camera",
       "For capture: eases from the game's own fixed angle into this camera, and back. Press "
       "again mid-move to turn around",
       true},
      {"reveal_time", "Reveal speed", "Seconds for that move", false},
  };
  OJson t = OJson::object();
  for (const auto& r : rows) {
    // A braced list whose items are all pairs starting with a string becomes a JSON object, not an
    // array.
    t[r.key] = OJson{{"label", r.label}, {"note", r.note}, {"show", r.show}};
  }
  return t;
}

// Each key here also names a row in controls_table(). check_layout() does not compare the tables,
// so a renamed key has to be changed in both by hand.
OJson ranges_table() {
  const std::initializer_list<RangeRow> rows = {
      {"distance", 100, 600, 5, nullptr},
      {"shoulder", -150, 150, 5, nullptr},
      {"height", 50, 250, 5, nullptr},
      {"fov_deg", 30, 90, 1, DEGREE},
      {"mouse_sensitivity", 0.02, 0.6, 0.01, nullptr},
      {"stick_speed", 40, 300, 5, nullptr},
      {"aim_sensitivity", 0.1, 1.5, 0.05, nullptr},
      {"gun_pitch_max", 5, 45, 1, DEGREE},
      {"aim_strafe_speed", 10, 120, 5, nullptr},
      {"crosshair_size", 1, 16, 1, nullptr},
      {"crosshair_gap", 0, 16, 1, nullptr},
      {"crosshair_thickness", 1, 6, 1, nullptr},
      {"follow_strength", 0.02, 0.4, 0.01, nullptr},
      {"free_look_return", 0.0, 4.0, 0.1, nullptr},
      {"reveal_time", 0.2, 6.0, 0.1, nullptr},
  };
  OJson t = OJson::object();
  for (const auto& r : rows) {
    OJson entry{{"min", r.min}, {"max", r.max}, {"step", r.step}};
    // The member is left out instead of set to null, because check_layout() accepts a missing unit
    // but refuses one that is not a string.
    if (r.unit != nullptr) entry["unit"] = r.unit;
    t[r.key] = std::move(entry);
  }
  return t;
}

// Returns a reference into `obj`, valid only while that document lives. On a value that is not an
// object find() matches nothing, so callers test is_object() first to give the more exact message.
const OJson& member(const OJson& obj, const std::string& where, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) throw LayoutError(where + " lacks \"" + name + "\"");
  return *it;
}

// Must hand back a reference into `doc`: the loops in check_layout() iterate over items(), which
// refers to the table without keeping it alive.
const OJson& table(const OJson& doc, const char* name) {
  const OJson& t = member(doc, "the layout", name);
  if (!t.is_object()) throw LayoutError(std::string("\"") + name + "\" must be an object");
  return t;
}

// The parser takes a number too large for a double ("1e999") as well-formed JSON and throws
// out_of_range for it; for the page that is one more way the document does not fit.
OJson parse_layout_text(const std::string& text) {
  try {
    // Malformed text throws parse_error, which is not caught here and reaches the caller as it is.
    return OJson::parse(text);
  } catch (const nlohmann::json::out_of_range& e) {
    throw LayoutError(std::string("a number in the layout is out of range: ") + e.what());
  }
}

std::string path_of(const char* table, const std::string& key) {
  return std::string(table) + "." + key;
}

}  // namespace

nlohmann::ordered_json layout() {
  OJson doc = OJson::object();
  doc["text"] = text_table();
  doc["controls"] = controls_table();
  doc["ranges"] = ranges_table();
  return doc;
}

// Checks shape, not names: unknown keys, extra members and empty tables pass. The first misfit
// ends the check, in the order text, controls, ranges.
void check_layout(const nlohmann::ordered_json& doc) {
  if (!doc.is_object()) throw LayoutError("the layout must be a JSON object");
  for (const auto& [key, value] : table(doc, "text").items()) {
    if (!value.is_string()) throw LayoutError(path_of("text", key) + " must be a string");
  }
  for (const auto& [key, entry] : table(doc, "controls").items()) {
    const std::string where = path_of("controls", key);
    if (!entry.is_object()) throw LayoutError(where + " must be an object");
    if (!member(entry, where, "label").is_string()) {
      throw LayoutError(where + ".label must be a string");
    }
    if (!member(entry, where, "note").is_string()) {
      throw LayoutError(where + ".note must be a string");
    }
    // Takes only a JSON true or false; 1 or "true" is refused.
    if (!member(entry, where, "show").is_boolean()) {
      throw LayoutError(where + ".show must be true or false");
    }
  }
  for (const auto& [key, entry] : table(doc, "ranges").items()) {
    const std::string where = path_of("ranges", key);
    if (!entry.is_object()) throw LayoutError(where + " must be an object");
    // All three bounds are proved present and numeric before the comparisons below, which index a
    // const object and convert to double; indexing a missing key there would be undefined.
    for (const char* bound : {"min", "max", "step"}) {
      if (!member(entry, where, bound).is_number()) {
        throw LayoutError(where + "." + bound + " must be a number");
      }
    }
    // Equal bounds pass: 5 and 5 is accepted, 6 and 5 is refused.
    if (entry["min"].get<double>() > entry["max"].get<double>()) {
      throw LayoutError(where + ".min must not exceed its max");
    }
    // Written as a negated "greater than" so that NaN, which a document built in code can hold, is
    // refused along with 0 and negative steps.
    if (!(entry["step"].get<double>() > 0.0)) {
      throw LayoutError(where + ".step must be above 0");
    }
    // Looked up with find() and not member(), since a range without a unit is valid.
    auto unit = entry.find("unit");
    if (unit != entry.end() && !unit->is_string()) {
      throw LayoutError(where + ".unit must be a string");
    }
  }
}

nlohmann::ordered_json load_layout_file(const std::filesystem::path& path) {
  // Binary mode passes the bytes to the parser unchanged, with no line-end translation.
  std::ifstream in(path, std::ios::binary);
  // Names the file without its folder, which keeps the message short.
  if (!in) throw LayoutError("cannot open " + path.filename().string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw LayoutError("cannot read " + path.filename().string());
  // An empty file arrives here as empty text, which is not JSON and so throws parse_error, not
  // LayoutError.
  OJson doc = parse_layout_text(text.str());
  // Runs before the return, so a caller never receives a document that does not fit.
  check_layout(doc);
  return doc;
}

}  // namespace hx::app
