#include "server_api.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/datadir.h"
#include "base/result.h"
#include "base/text.h"
#include "base/version.h"
#include "driver/flight.h"
#include "input/devices.h"
#include "launcher_ui.h"
#include "maps/release.h"
#include "pine/link.h"
#include "record/report.h"
#include "server_driver.h"
#include "settings/store.h"

namespace hx::app {
namespace {

// ---- status probe ---------------------------------------------------------------------------

constexpr std::chrono::duration<double> PROBE_TTL{1.0};

// ---- settings validation --------------------------------------------------------------------

const char* const RIG_KEY_NAMES[] = {"distance",  "height",     "shoulder",
                                     "look_drop", "pitch_trim", "fov_deg"};
// Compared with text already trimmed and lowercased, so " Yes " matches "yes"; entries here and in
// FALSY must be lower case to match at all.
const char* const TRUTHY[] = {"1", "true", "yes", "on"};
const char* const FALSY[] = {"0", "false", "no", "off"};

// The key table's defaults as an object, parsed once: they never change while the program
// runs. Never destroyed: a request still answering at exit may read them.
const nlohmann::json& defaults() {
  static const auto& d =
      *new const nlohmann::json(nlohmann::json::parse(hx::settings::defaults_text()));
  return d;
}

// The selected release's overrides, migrated; {} when the file holds none.
nlohmann::json read_overrides(const hx::settings::Store& settings) {
  return nlohmann::json::parse(hx::settings::read_settings_text(settings));
}

// String settings limited to fixed words, matched exactly and with case. A key listed here must
// have a string default, because validate_config reads its coerced value as a string without
// checking the type.
const std::vector<std::pair<std::string, std::vector<std::string>>>& ENUMS() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> enums = {
      {"turn_to_camera", {"off", "moving", "always"}},
      {"rotate_mode", {"follow", "manual"}},
      {"crosshair_style", {"dot", "cross"}},
      {"sprint_mode", {"toggle", "hold"}},
  };
  return enums;
}

// The value as it appears in an error message: JSON text, shortened when long.
std::string describe(const nlohmann::json& value) {
  // The replace handler swaps invalid UTF-8 for a substitute character; the default one would
  // throw while the error message is being built.
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // 37 bytes and three dots keep the shortened text at the 40-byte limit.
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

// from_chars takes no leading '+', which people do write; a second sign stays an error.
std::string_view strip_plus(std::string_view text) {
  // "+5" becomes "5" and "-5" passes unchanged. "+-5" yields an empty view, which both parsers
  // refuse; dropping just the plus would let it through as -5.
  if (text.empty() || text.front() != '+') return text;
  text.remove_prefix(1);
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) return {};
  return text;
}

// The whole text must be one decimal integer: " +42 " gives 42, while "42.5" is refused because
// parsing stops at the dot. A number beyond 64 bits is refused through the error code instead of
// wrapping.
std::optional<std::int64_t> parse_integer_text(std::string_view text) {
  text = strip_plus(trim(text));
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A decimal number in plain or exponent notation; infinities and NaN are no settings values.
std::optional<double> parse_real_text(std::string_view text) {
  text = strip_plus(trim(text));
  if (text.empty()) return std::nullopt;
  // from_chars itself accepts words such as "inf" and "nan", so letters other than the exponent's
  // are refused first. This only filters characters; a misplaced sign as in "1-2" is caught below,
  // where parsing stops before the end of the text.
  for (char c : text) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == 'e' ||
          c == 'E' || c == '+')) {
      return std::nullopt;
    }
  }
  double value = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "1.5e3" gives 1500; "1e999" is out of range for a double and is refused.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// A JSON number cut toward zero; nullopt when it does not fit a 64-bit integer.
std::optional<std::int64_t> truncate_number(const nlohmann::json& value) {
  // The library's is_number_integer is also true for unsigned values, which need the upper-bound
  // check below, so they are excluded here.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  // 2.9 becomes 2 and -2.9 becomes -2. The range test has to precede the cast, since converting a
  // double that does not fit is undefined. -2^63 itself fits, hence the strict comparison on the
  // lower side.
  const double d = std::trunc(value.get<double>());
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(d);
}

// The response body of a successful settings change.
Json ok_with_config(const hx::settings::Store& settings) {
  // Reads the settings back from the store rather than echoing the request. Both callers still
  // hold the settings update mutex, so no other post can change them between the write and this
  // read.
  Json body = Json::object();
  body["ok"] = true;
  body["config"] = Json(merged_config(settings));
  return body;
}

// Gives, for example, "off, moving, always".
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

// ---- status ---------------------------------------------------------------------------------

namespace {

// The link doctor's word as the page shows it.
Json doctor_json(const hx::pine::Diagnosis& d) {
  Json j = Json::object();
  j["state"] = d.state;
  j["text"] = d.text;
  j["advice"] = d.advice;
  j["use_slot"] = d.use_slot ? Json(*d.use_slot) : Json(nullptr);
  j["ini"] = d.ini.empty() ? Json(nullptr) : Json(hx::datadir::utf8(d.ini));
  j["found"] = d.found;
  return j;
}

// The releases as the doctor names them, and the one selected.
void name_releases(hx::pine::LinkFacts& facts, const std::string& game) {
  for (const auto& r : hx::settings::releases()) {
    facts.games.push_back({r.display_name, r.serial});
    if (r.key == game) facts.expected = hx::pine::GameName{r.display_name, r.serial};
  }
}

// The optional roles the selected release's map lacks, as the page lists them; none for a
// release this build has no map for.
Json missing_roles_of(const Backend& backend, const std::string& game) {
  const ReleaseMaps* maps = backend.release_maps();
  hx::maps::Release* release = maps != nullptr ? maps->for_game(game) : nullptr;
  if (release == nullptr) return Json::array();
  return Json(hx::maps::missing_roles(release->roles()));
}

}  // namespace

StatusProbe::StatusProbe(hx::pine::Link& link, hx::Clock* clock)
    : link_(link), clock_(clock != nullptr ? *clock : steady_) {}

void StatusProbe::set_fallback_slot(int slot) {
  std::lock_guard guard(mu_);
  fallback_slot_ = slot;
}

StatusProbe::Answer StatusProbe::answer(const std::string& game, const Request& request) {
  std::lock_guard guard(mu_);
  const hx::Clock::time_point now = clock_.now();
  // A changed setting is a new question: "use slot N" is seen on the next poll.
  const std::string key = game + '\n' + std::to_string(request.slot) + '\n' + request.socket_path +
                          (request.driver_running ? "\n1" : "\n0");
  const auto cached = cache_.find(key);
  if (cached != cache_.end() && now - cached->second.asked < PROBE_TTL) return cached->second;
  return cache_[key] = ask(now, game, request);
}

StatusProbe::Answer StatusProbe::answer(const std::string& game) { return answer(game, Request{}); }

void StatusProbe::apply(const Request& request) {
  const auto held = link_.hold();
  hx::pine::Pine& pine = link_.pine();
  if (request.slot != 0) {
    if (!slot_before_setting_) slot_before_setting_ = pine.slot();
    pine.set_slot(request.slot);
  } else if (slot_before_setting_) {
    pine.set_slot(*slot_before_setting_);
    slot_before_setting_.reset();
  }
  link_.set_named_socket(request.socket_path);
}

StatusProbe::Answer StatusProbe::answer_beside_driver(hx::Clock::time_point now,
                                                      const std::string& game) {
  Answer e;
  e.asked = now;
  hx::pine::LinkFacts facts;
  {
    const auto held = link_.hold();
    e.slot = link_.pine().slot();
    e.connected = link_.pine().connected();
    if (e.connected) facts.connected = link_.found();
  }
  if (!facts.connected) e.connected = false;
  if (e.connected) e.serial = serial_before_driver_;
  facts.our_slot = e.slot;
  facts.serial = e.serial;
  facts.driver_holds_link = true;
  name_releases(facts, game);
  e.doctor = hx::pine::diagnose(facts);
  return e;
}

StatusProbe::Answer StatusProbe::ask(hx::Clock::time_point now, const std::string& game,
                                     const Request& request) {
  if (request.driver_running) return answer_beside_driver(now, game);
  Answer e;
  e.asked = now;
  hx::pine::LinkFacts facts;
  hx::pine::HostEnvironment env = hx::pine::read_host_environment();
  try {
    apply(request);
    // One hold across hook, serial and status: the answer is one look at the emulator.
    const auto held = link_.hold();
    hx::pine::Pine& pine = link_.pine();
    e.slot = pine.slot();
    env.transport = pine.transport();
    if (!pine.socket_path().empty()) env.pine_socket = pine.socket_path();
    e.connected = link_.hook();
    if (e.connected) {
      try {
        e.serial = pine.game_id();
      } catch (const std::exception&) {
        e.serial.clear();  // an emulator without a game refuses the serial
      }
      try {
        if (pine.connected()) e.emulator_status = pine.status();
      } catch (const std::exception&) {
        e.emulator_status.reset();  // unknown: the doctor then does not call it paused
      }
    }
    facts.connected = link_.found();
  } catch (const std::exception&) {
    e.connected = false;
    e.serial.clear();
  }
  if (!facts.connected) e.connected = false;
  serial_before_driver_ = e.connected ? e.serial : std::string();
  facts.our_slot = e.slot;
  facts.serial = e.serial;
  facts.emulator_status = e.emulator_status;
  facts.driver_holds_link = false;
  name_releases(facts, game);
  hx::pine::ExamineOptions options;
  if (request.emulator_image) options.emulator_image = request.emulator_image();
  if (!request.socket_path.empty()) options.named_in_settings = request.socket_path;
  options.other_slots = {fallback_slot_};
  // Outside the link's lock: the probes are connections of their own, and only made while the
  // link is down and our driver does not hold it.
  hx::pine::examine(facts, env, options);
  e.doctor = hx::pine::diagnose(facts);
  return e;
}

namespace {
// The running emulator's executable as the desktop finds it; nothing where the platform's
// devices cannot be made (no display), as a status poll must still answer then.
std::optional<std::filesystem::path> running_emulator_image(hx::input::SystemDevices& devices) {
  try {
    return devices.get().emulator_image();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The link's settings from the page, and whether our driver holds the link.
StatusProbe::Request link_request(Backend& backend, const Json& driver) {
  StatusProbe::Request r;
  const nlohmann::json config = merged_config(backend.settings());
  if (const auto slot = config.find("pine_slot"); slot != config.end() && slot->is_number()) {
    r.slot = slot->get<int>();
  }
  if (const auto path = config.find("pine_socket"); path != config.end() && path->is_string()) {
    r.socket_path = std::string(trim(path->get_ref<const std::string&>()));
  }
  r.driver_running = driver.value("driver_running", false);
  r.emulator_image = [&backend] { return running_emulator_image(backend.devices()); };
  return r;
}
}  // namespace

Reply api_status(Backend& backend, const Json&) {
  const hx::settings::Store& settings = backend.settings();
  const std::string game = settings.current_game();
  const hx::settings::Release* release = hx::settings::release_for(game);
  const std::string expected = release != nullptr ? release->serial : std::string();
  // Without a probe registered nothing asks the emulator: it is told as not there.
  StatusProbe* prober = backend.status_probe();
  const Json driver = backend.driver_payload();
  StatusProbe::Answer probe;
  if (prober != nullptr) {
    probe = prober->answer(game, link_request(backend, driver));
  } else {
    hx::pine::LinkFacts facts;
    name_releases(facts, game);
    probe.doctor = hx::pine::diagnose(facts);
  }
  const bool connected = probe.connected;
  std::string serial = connected ? probe.serial : std::string();
  Json body = Json::object();
  body["pine_connected"] = connected;
  body["game_id"] = serial;
  body["expected_game_id"] = expected;
  body["game_match"] = connected && !serial.empty() && serial == expected;
  body["target_game"] = game;
  body["missing_roles"] = missing_roles_of(backend, game);
  // No emulator, an emulator without a game, or a game: the state and its sentence.
  const hx::pine::Presence presence = hx::pine::presence_of(connected, serial);
  body["pine_state"] = std::string(hx::pine::presence_name(presence));
  body["pine_message"] = std::string(hx::pine::presence_message(presence));
  for (const auto& [key, value] : driver.items()) body[key] = value;
  // Which program answers, and where it keeps its files.
  body["version"] = hx::VERSION;
  const hx::datadir::Choice folder = settings.data_folder();
  body["data_dir"] = hx::datadir::utf8(settings.base_dir());
  body["data_dir_reason"] = hx::datadir::reason_name(folder.reason);
  const std::string problem = settings.data_folder_problem();
  body["data_dir_error"] = problem.empty() ? Json(nullptr) : Json(problem);
  body["doctor"] = doctor_json(probe.doctor);
  return {200, std::move(body)};
}

// ---- layout ---------------------------------------------------------------------------------

// An edited file may leave texts and controls out: each one it lacks keeps its built-in entry.
// Its ranges are its own.
static Json with_builtin_entries(Json doc) {
  // Filling is by whole entry: one the file does contain is kept as written, even if it has fewer
  // fields than the built-in one. Added entries follow the file's own, since this JSON type keeps
  // insertion order.
  const Json builtin = layout();
  for (const char* table : {"text", "controls"}) {
    for (const auto& [key, entry] : builtin[table].items()) {
      if (!doc[table].contains(key)) doc[table][key] = entry;
    }
  }
  return doc;
}

// The editable layout file when there is one (read afresh every time), else the built-in one.
static Json load_layout_module(const hx::settings::Store& settings) {
  // The error-code form of exists does not throw on a file system error; a path that cannot be
  // examined counts as absent and gives the built-in layout.
  const std::filesystem::path file = settings.base_dir() / std::string(LAYOUT_FILE_NAME);
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) return with_builtin_entries(load_layout_file(file));
  return layout();
}

// A file that cannot be used is reported, and the built-in document is answered in its place.
Reply api_layout(Backend& backend, const Json&) {
  // The status is 200 even when the file is unusable: `ok` tells the outcome, and `layout` is
  // filled either way so the page can still be drawn.
  Json body = Json::object();
  try {
    Json doc = load_layout_module(backend.settings());
    body["ok"] = true;
    body["layout"] = std::move(doc);
  } catch (const LayoutError& e) {
    // The specific handlers must stay ahead of the std::exception one, which would otherwise catch
    // their errors and lose the prefix that tells a bad layout from bad JSON.
    body["ok"] = false;
    body["error"] = std::string("LayoutError: ") + e.what();
  } catch (const nlohmann::json::parse_error& e) {
    body["ok"] = false;
    body["error"] = std::string("ParseError: ") + e.what();
  } catch (const std::exception& e) {
    body["ok"] = false;
    body["error"] = std::string("Error: ") + e.what();
  }
  if (!body["ok"].get<bool>()) body["layout"] = layout();
  return {200, std::move(body)};
}

// ---- settings -------------------------------------------------------------------------------

std::optional<nlohmann::json> default_for(std::string_view key) {
  auto own = defaults().find(std::string(key));
  if (own != defaults().end()) return *own;
  for (std::string_view prefix : {std::string_view("aim_"), std::string_view("alt_")}) {
    if (key.substr(0, prefix.size()) != prefix) continue;
    const std::string_view rest = key.substr(prefix.size());
    for (const char* rig : RIG_KEY_NAMES) {
      if (rest == rig) {
        auto mirrored = defaults().find(std::string(rest));
        if (mirrored != defaults().end()) return *mirrored;
      }
    }
  }
  return std::nullopt;
}

// The default's type, not the posted value's, decides the conversion. An empty `value` in the
// result means refusal, with the cause in `reason`; callers must test it before use.
Coerced coerce(const nlohmann::json& value, const nlohmann::json& default_value) {
  if (default_value.is_boolean()) {
    if (value.is_boolean()) return {value, {}};
    // Any non-zero number is true, so 0.5 gives true and 0 gives false.
    if (value.is_number()) return {nlohmann::json(value.get<double>() != 0.0), {}};
    if (value.is_string()) {
      const std::string word = lower(trim(value.get_ref<const std::string&>()));
      for (const char* t : TRUTHY) {
        if (word == t) return {nlohmann::json(true), {}};
      }
      for (const char* f : FALSY) {
        if (word == f) return {nlohmann::json(false), {}};
      }
    }
    return {std::nullopt, "expected true or false"};
  }
  if (default_value.is_string()) {
    if (value.is_string()) return {value, {}};
    return {std::nullopt, "expected a string"};
  }
  if (default_value.is_number_integer()) {
    // Stops true and false from being taken for 1 and 0, and gives a plainer message than the
    // failed conversion below.
    if (value.is_boolean()) return {std::nullopt, "expected a number"};
    std::optional<std::int64_t> n;
    if (value.is_number()) {
      // Numbers and texts differ here: the number 2.9 is cut to 2, but the text "2.9" is refused.
      // Null, arrays and objects match neither branch and leave `n` empty.
      n = truncate_number(value);
    } else if (value.is_string()) {
      n = parse_integer_text(value.get_ref<const std::string&>());
    }
    if (!n) return {std::nullopt, "cannot convert " + describe(value) + " to an integer"};
    return {nlohmann::json(*n), {}};
  }
  if (default_value.is_number_float()) {
    if (value.is_boolean()) return {std::nullopt, "expected a number"};
    std::optional<double> d;
    if (value.is_number()) {
      // A posted integer is stored as a real, so 5 becomes 5.0 and the setting keeps its default's
      // type.
      d = value.get<double>();
    } else if (value.is_string()) {
      d = parse_real_text(value.get_ref<const std::string&>());
    }
    if (!d) return {std::nullopt, "cannot convert " + describe(value) + " to a number"};
    return {nlohmann::json(*d), {}};
  }
  // The defaults table holds only the four kinds above; anything else is taken as it comes.
  return {value, {}};
}

namespace {
// "#" and six hexadecimal digits.
bool is_hex_colour(std::string_view text) {
  return text.size() == 7 && text[0] == '#' &&
         std::all_of(text.begin() + 1, text.end(),
                     [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; });
}
}  // namespace

Validated validate_config(const Json& payload) {
  Validated out;
  for (const auto& [key, raw] : payload.items()) {
    const std::optional<nlohmann::json> def = default_for(key);
    if (!def) {
      out.error = "unknown config key '" + key + "'";
      return out;
    }
    Coerced c = coerce(nlohmann::json(raw), *def);
    if (!c.value) {
      out.error = key + ": " + c.reason;
      return out;
    }
    for (const auto& [name, allowed] : ENUMS()) {
      if (name != key) continue;
      const std::string& v = c.value->get_ref<const std::string&>();
      if (std::find(allowed.begin(), allowed.end(), v) == allowed.end()) {
        out.error = key + ": expected one of " + joined(allowed);
        return out;
      }
    }
    if (key == "pine_slot" && (*c.value < 0 || *c.value > 0xFFFF)) {
      out.error = key + ": expected a port from 1 to 65535, or 0 for the program's own";
      return out;
    }
    if (key == "crosshair_color" && !is_hex_colour(c.value->get_ref<const std::string&>())) {
      out.error = key + ": expected a colour as #rrggbb";
      return out;
    }
    out.values[key] = std::move(*c.value);
  }
  return out;
}

nlohmann::json merged_config(const hx::settings::Store& settings) {
  nlohmann::json merged = defaults();
  const nlohmann::json overrides = read_overrides(settings);
  for (const auto& [key, value] : overrides.items()) merged[key] = value;
  return merged;
}

Reply api_get_config(Backend& backend, const Json&) {
  return {200, Json(merged_config(backend.settings()))};
}

// A wheel notch is a press lasting one frame: an action that acts while its control is held
// (aim, shoot, sprint when held rather than toggled) cannot work on one. Fine when no such
// bind of `config` is on the wheel, else the refusal in words for the first.
namespace {
hx::Result<void> binds_can_be_held(const nlohmann::json& config) {
  std::vector<std::string> held = {"aim_button", "shoot_button"};
  const auto mode = config.find("sprint_mode");
  if (mode != config.end() && mode->is_string() && mode->get<std::string>() != "toggle") {
    held.push_back("sprint_button");
  }
  for (const std::string& key : held) {
    const auto code = config.find(key);
    if (code == config.end() || !code->is_string()) continue;
    if (!code->get_ref<const std::string&>().starts_with("wheel:")) continue;
    return hx::failure(key +
                       ": the mouse wheel cannot be held; bind a key, a mouse button or a pad "
                       "control");
  }
  return {};
}
}  // namespace

Reply api_post_config(Backend& backend, const Json& payload) {
  Validated v = validate_config(payload);
  if (v.error) return error_reply(400, *v.error);
  hx::settings::Store& settings = backend.settings();
  std::lock_guard lock(backend.settings_update_mutex());
  nlohmann::json overrides = read_overrides(settings);
  for (auto& [key, value] : v.values.items()) overrides[key] = value;
  nlohmann::json merged = defaults();
  for (const auto& [key, value] : overrides.items()) merged[key] = value;
  if (const auto held = binds_can_be_held(merged); !held) return error_reply(400, held.error());
  hx::settings::write_settings_text(settings, overrides.dump());
  return {200, ok_with_config(settings)};
}

Reply api_reset_config(Backend& backend, const Json&) {
  // Without this lock, a post that had already read the old overrides could write them back after
  // the reset.
  std::lock_guard lock(backend.settings_update_mutex());
  backend.settings().reset_settings();
  return {200, ok_with_config(backend.settings())};
}

Reply api_game(Backend& backend, const Json& payload) {
  std::vector<std::string> keys;
  for (const auto& [key, file] : hx::settings::games()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  auto game = payload.find("game");
  const bool known = game != payload.end() && game->is_string() &&
                     hx::settings::games().count(game->get_ref<const std::string&>()) != 0;
  if (!known) return error_reply(400, "game must be one of " + joined(keys));
  const std::string key = game->get<std::string>();
  const bool switched = backend.run_while_driver_stopped([&] {
    std::lock_guard lock(backend.settings_update_mutex());
    backend.settings().select_game(key);
  });
  if (!switched) return error_reply(400, "stop the driver before switching game");
  Json body = Json::object();
  body["ok"] = true;
  body["target_game"] = key;
  body["expected_game_id"] = hx::settings::release_for(key)->serial;
  body["config"] = Json(merged_config(backend.settings()));
  return {200, std::move(body)};
}

// ---- report ---------------------------------------------------------------------------------

namespace {

// "corvane_report_20250104_194801" for that moment in UTC: the reports of one data folder sort
// by when they were saved.
std::string report_stem(std::chrono::system_clock::time_point at) {
  const auto day = std::chrono::floor<std::chrono::days>(at);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{std::chrono::floor<std::chrono::seconds>(at - day)};
  char stem[64];
  std::snprintf(stem, sizeof stem, "corvane_report_%04d%02u%02u_%02d%02d%02d",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return stem;
}

// A name in `dir` no report has yet: a second save within the same second keeps the first.
std::filesystem::path free_report_path(const std::filesystem::path& dir, const std::string& stem) {
  const std::string ext(hx::record::REPORT_EXTENSION);
  std::filesystem::path path = dir / (stem + ext);
  std::error_code ec;
  for (int n = 2; std::filesystem::exists(path, ec); ++n) {
    path = dir / (stem + "_" + std::to_string(n) + ext);
  }
  return path;
}

}  // namespace

Reply api_report(Backend& backend, const Json&) {
  const ReleaseMaps* maps = backend.release_maps();
  const std::shared_ptr<const hx::driver::Flight> flight =
      maps != nullptr ? maps->flights().latest() : nullptr;
  static constexpr std::string_view NOTHING =
      "nothing has been recorded yet: start the camera, then save a report";
  if (!flight) return error_reply(409, NOTHING);
  hx::record::Report report = flight->report(backend.settings(), backend.telemetry().log);
  if (report.recording.empty()) return error_reply(409, NOTHING);
  const std::filesystem::path dir = backend.settings().base_dir();
  const std::filesystem::path path =
      free_report_path(dir, report_stem(std::chrono::system_clock::now()));
  try {
    hx::record::write_report(path, report);
  } catch (const hx::record::ReportError& e) {
    return error_reply(500, std::string("the report could not be saved: ") + e.what());
  }
  Json body = Json::object();
  body["ok"] = true;
  body["path"] = hx::datadir::utf8(path);
  return {200, std::move(body)};
}

}  // namespace hx::app
