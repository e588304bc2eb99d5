#include "settings/store.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "base/datadir.h"
#include "base/fs.h"
#include "settings/keys.h"
#include "settings/store_json.h"

namespace hx::settings {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

constexpr std::string_view FIRST_SETTINGS_NAME = "hx_settings.json";

// Superseded key names, applied in this order. (A leading underscore before a capital is
// reserved in C++, so the module-private tables go without one.)
constexpr std::pair<std::string_view, std::string_view> RENAMED[] = {
    {"smoothing", "follow_strength"},
    {"aim_follow_smoothing", "aim_follow_strength"},
    {"aim_cam_height", "aim_height"},
};

// Retired keys, removed on reading.
constexpr std::string_view DROPPED[] = {
    "aim_look_height",       "aim_fov_scale",     "gameplay_only",    "freeze_on_message",
    "recenter_on_quickturn", "quickturn_degrees", "quickturn_window",
};

struct CacheEntry {
  stdfs::path path;
  std::optional<stdfs::file_time_type> mtime;
  SnapshotPtr snapshot;
};

std::optional<stdfs::file_time_type> modified(const stdfs::path& path) {
  std::error_code ec;
  auto t = stdfs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return t;
}

// Whether an old flag is set: true, a number other than zero, or a string, array or object
// that is not empty; null counts as unset.
bool truthy(const json& v) {
  switch (v.type()) {
    case json::value_t::boolean:
      return v.get<bool>();
    case json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case json::value_t::number_float:
      return v.get<double>() != 0.0;
    case json::value_t::string:
      // json::empty() is the container notion and false for every string.
      return !v.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
      return !v.empty();
    default:
      return false;
  }
}

// The whole file, or nullopt when it is missing or cannot be read. Caller holds file_mu.
std::optional<std::string> read_whole(const stdfs::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The override object a file's text holds, migrated unless `raw`; {} for anything else.
json overrides_of(const std::optional<std::string>& text, bool raw) {
  if (!text) return json::object();
  try {
    json parsed = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return json::object();
    return raw ? parsed : migrate(parsed);
  } catch (const std::exception&) {
    return json::object();
  }
}

// The object `text` holds; anything else throws std::invalid_argument.
json object_of_text(std::string_view text) {
  json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) throw std::invalid_argument("settings text is not JSON");
  if (!parsed.is_object()) throw std::invalid_argument("settings must be a JSON object");
  return parsed;
}

std::string serialised(const json& overrides) {
  try {
    return overrides.dump(2) + "\n";
  } catch (const json::exception& e) {
    throw std::runtime_error(std::string("cannot serialise settings: ") + e.what());
  }
}

}  // namespace

// Held only for a few copies: selection, base directory, cache and write generation.
struct Store::State {
  mutable std::mutex mu;
  std::string settings_name{FIRST_SETTINGS_NAME};
  stdfs::path base_override;
  std::shared_ptr<const CacheEntry> cache;
  // Bumped, and the cache dropped, by every write and every change of the file in use. A
  // load() that began under an older generation may have read the old text while the file's
  // time did not visibly move, so it must not store what it built.
  std::uint64_t generation = 0;
  // The data folder, chosen at the first use: it does not move while the program runs.
  mutable std::once_flag chose;
  mutable hx::datadir::Choice chosen;

  // Serialises every read and write of the settings files. Writers must not share the
  // temporary file, and on Windows a reader holding the file open makes the replacing
  // rename fail.
  mutable std::mutex file_mu;

  const hx::datadir::Choice& chosen_folder() const {
    std::call_once(chose, [this] { chosen = hx::datadir::choose(hx::fs::executable_dir()); });
    return chosen;
  }
  // Caller holds mu.
  stdfs::path dir_locked() const {
    return base_override.empty() ? chosen_folder().folder : base_override;
  }
  stdfs::path path_locked() const { return dir_locked() / settings_name; }
  // Caller holds mu.
  void changed_locked() {
    cache.reset();
    ++generation;
  }
  // Caller holds file_mu.
  void write_locked(const stdfs::path& path, const std::string& text) {
    hx::fs::atomic_write(path, text);
    std::lock_guard lock(mu);
    changed_locked();
  }
  void select_name(std::string name) {
    std::lock_guard lock(mu);
    if (settings_name == name) return;
    settings_name = std::move(name);
    changed_locked();
  }
};

// ---- game selection ------------------------------------------------------------------------

const std::map<std::string, std::string, std::less<>>& games() {
  // Never destroyed: a hand-back at exit may still read it.
  static const auto& g = *new const std::map<std::string, std::string, std::less<>>([] {
    std::map<std::string, std::string, std::less<>> m;
    for (const auto& r : releases()) m.emplace(r.key, r.settings_file);
    return m;
  }());
  return g;
}

const std::vector<Release>& releases() {
  // Never destroyed: a hand-back at exit may still read it.
  static const auto& r = *new const std::vector<Release>([] {
    std::vector<Release> all;
    for (const ReleaseNames& n : RELEASES) {
      all.push_back({std::string(n.key),
                     std::string(n.serial),
                     std::string(n.settings_file),
                     std::string(n.display_name),
                     {}});
    }
    return all;
  }());
  return r;
}

const Release* release_for(std::string_view key) {
  for (const auto& r : releases()) {
    if (r.key == key) return &r;
  }
  return nullptr;
}

Store::Store() : state_(std::make_unique<State>()) {}
Store::~Store() = default;

std::string Store::select_game(std::string_view key) {
  auto it = games().find(key);
  if (it == games().end()) {
    std::string known;
    for (const auto& [k, file] : games()) known += (known.empty() ? "" : ", ") + k;
    throw std::invalid_argument("unknown game '" + std::string(key) + "' (expected one of " +
                                known + ")");
  }
  state_->select_name(it->second);
  return it->second;
}

std::string Store::current_game() const {
  const std::string name = settings_name();
  for (const auto& [key, file] : games()) {
    if (file == name) return key;
  }
  return "file1";
}

std::string Store::settings_name() const {
  std::lock_guard lock(state_->mu);
  return state_->settings_name;
}

void Store::set_settings_name(std::string name) { state_->select_name(std::move(name)); }

// ---- store ---------------------------------------------------------------------------------

stdfs::path Store::base_dir() const {
  std::lock_guard lock(state_->mu);
  return state_->dir_locked();
}

hx::datadir::Choice Store::data_folder() const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->base_override.empty()) {
      return {state_->base_override, hx::datadir::Reason::portable, {}};
    }
  }
  return state_->chosen_folder();
}

std::string Store::data_folder_problem() const {
  return hx::datadir::system_host().probe_writable(base_dir());
}

void Store::set_base_dir(stdfs::path dir) {
  std::lock_guard lock(state_->mu);
  state_->base_override = std::move(dir);
  state_->changed_locked();
}

stdfs::path Store::settings_path() const {
  std::lock_guard lock(state_->mu);
  return state_->path_locked();
}

json json_of(const Value& value) {
  return std::visit(
      [](const auto& v) -> json {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string_view>) {
          return std::string(v);
        } else {
          return v;
        }
      },
      value);
}

json defaults() {
  json d = json::object();
  for (const auto& def : hx::settings::table()) {
    d[std::string(def.name)] = json_of(def.default_value);
  }
  return d;
}

json migrate(const json& overrides) {
  if (!overrides.is_object()) return json::object();
  json d = json::object();
  for (const auto& [key, value] : overrides.items()) {
    bool dropped = false;
    for (auto name : DROPPED) dropped = dropped || key == name;
    if (!dropped) d[key] = value;
  }
  for (const auto& [old_name, new_name] : RENAMED) {
    auto it = d.find(old_name);
    if (it == d.end()) continue;
    json value = std::move(*it);
    d.erase(it);
    if (!d.contains(new_name)) d[std::string(new_name)] = std::move(value);
  }
  // A zero follow strength would freeze the follow camera; old files stored 0 for "default".
  if (auto it = d.find("follow_strength");
      it != d.end() && it->is_number() && it->get<double>() == 0.0) {
    d.erase(it);
  }
  if (auto it = d.find("modern_movement"); it != d.end()) {
    const bool on = truthy(*it);
    d.erase(it);
    if (!d.contains("turn_to_camera")) d["turn_to_camera"] = on ? "moving" : "off";
  }
  return d;
}

std::optional<std::string> Store::read_text() const {
  const stdfs::path path = settings_path();
  std::lock_guard file_lock(state_->file_mu);
  return read_whole(path);
}

void Store::write_text(const std::string& text) {
  const stdfs::path path = settings_path();
  std::lock_guard file_lock(state_->file_mu);
  state_->write_locked(path, text);
}

void Store::reset_settings() { write_settings(*this, json::object()); }

std::optional<double> Store::stored_real(std::string_view key) const {
  const json overrides = read_settings(*this);
  const auto it = overrides.find(key);
  if (it == overrides.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

void Store::store_real(std::string_view key, double value) {
  const stdfs::path path = settings_path();
  std::lock_guard file_lock(state_->file_mu);
  json overrides = overrides_of(read_whole(path), false);
  overrides[std::string(key)] = value;
  state_->write_locked(path, serialised(overrides));
}

json read_settings(const Store& store, bool raw) { return overrides_of(store.read_text(), raw); }

void write_settings(Store& store, const json& overrides) {
  if (!overrides.is_object()) throw std::invalid_argument("settings must be a JSON object");
  store.write_text(serialised(overrides));
}

std::string defaults_text() { return defaults().dump(); }

Snapshot snapshot_of_text(std::string_view text) { return snapshot_of(object_of_text(text)); }

std::string read_settings_text(const Store& store, bool raw) {
  // A parsed object holds valid UTF-8 only, so dumping it cannot throw.
  return read_settings(store, raw).dump();
}

void write_settings_text(Store& store, std::string_view text) {
  write_settings(store, object_of_text(text));
}

SnapshotPtr Store::load() {
  State& s = *state_;
  std::shared_ptr<const CacheEntry> cached;
  stdfs::path path;
  std::uint64_t generation;
  {
    std::lock_guard lock(s.mu);
    cached = s.cache;
    // Every change of the file in use drops the cache, so an entry that is there names the
    // current file: its path is reused instead of being built again on every call.
    if (!cached) path = s.path_locked();
    generation = s.generation;
  }
  const stdfs::path& file = cached ? cached->path : path;
  // The time is taken before the file is read: an edit landing in between leaves a key that
  // no longer matches, so the next call rebuilds rather than keeping stale values.
  const auto mtime = modified(file);
  if (cached && cached->mtime == mtime) return cached->snapshot;
  json merged = defaults();
  if (mtime) {
    std::lock_guard file_lock(s.file_mu);
    merged.update(overrides_of(read_whole(file), false));
  }
  auto entry = std::make_shared<const CacheEntry>(
      CacheEntry{file, mtime, snapshot_ptr_of(std::move(merged))});
  {
    std::lock_guard lock(s.mu);
    if (s.generation == generation) s.cache = entry;
  }
  return entry->snapshot;
}

// ---- snapshot ------------------------------------------------------------------------------

Snapshot snapshot_of(json values) {
  return Snapshot(std::make_shared<const Snapshot::Values>(
      Snapshot::Values{values.is_object() ? std::move(values) : json::object()}));
}

SnapshotPtr snapshot_ptr_of(json values) {
  return std::make_shared<const Snapshot>(snapshot_of(std::move(values)));
}

namespace {

const json* value_in(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const KeyDef& readable(std::string_view key) {
  const KeyDef* def = find_readable(key);
  if (def == nullptr) throw std::out_of_range("no settings key '" + std::string(key) + "'");
  return *def;
}

[[noreturn]] void wrong_type(const KeyDef& def, std::string_view asked) {
  throw std::logic_error("settings key '" + std::string(def.name) + "' is " +
                         std::string(type_name(def.type)) + ", not " + std::string(asked));
}

std::optional<bool> bool_in(const json* v) {
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

std::optional<std::int64_t> int_in(const json* v) {
  if (!v) return std::nullopt;
  switch (v->type()) {
    case json::value_t::number_integer:
      return v->get<std::int64_t>();
    case json::value_t::number_unsigned: {
      const auto u = v->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(u);
    }
    case json::value_t::number_float: {
      // Outside this range (or NaN) the conversion would be undefined.
      const double d = v->get<double>();
      constexpr double LIMIT = 9223372036854775808.0;  // 2^63
      if (!(d >= -LIMIT && d < LIMIT)) return std::nullopt;
      return static_cast<std::int64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

std::optional<double> real_in(const json* v) {
  if (v && v->is_number()) return v->get<double>();
  return std::nullopt;
}

std::optional<std::string> text_in(const json* v) {
  if (v && v->is_string()) return v->get_ref<const std::string&>();
  return std::nullopt;
}

// What `read` makes of the key's value, else of its fallback key's, else nullopt.
template <class Read>
auto stored_value(const json& object, const KeyDef& def, Read read) {
  auto v = read(value_in(object, def.name));
  if (!v && !def.fallback_key.empty()) v = read(value_in(object, def.fallback_key));
  return v;
}

}  // namespace

Snapshot::Snapshot(std::shared_ptr<const Values> values) : values_(std::move(values)) {
  if (!values_) values_ = std::make_shared<const Values>(Values{json::object()});
}

std::string Snapshot::text() const {
  // Text that came in as JSON is valid UTF-8; the replacement only keeps this from throwing.
  return values_->object.dump(2, ' ', false, json::error_handler_t::replace);
}

bool Snapshot::has(std::string_view key) const { return value_in(values_->object, key) != nullptr; }

bool Snapshot::get_bool(std::string_view key) const {
  const KeyDef& def = readable(key);
  if (def.type != Type::Bool) wrong_type(def, "bool");
  return stored_value(values_->object, def, bool_in).value_or(std::get<bool>(def.default_value));
}

std::int64_t Snapshot::get_int(std::string_view key) const {
  const KeyDef& def = readable(key);
  std::int64_t fallback = 0;
  if (def.type == Type::Int) {
    fallback = std::get<std::int64_t>(def.default_value);
  } else if (def.type == Type::Real) {
    fallback = static_cast<std::int64_t>(std::get<double>(def.default_value));
  } else {
    wrong_type(def, "int");
  }
  return stored_value(values_->object, def, int_in).value_or(fallback);
}

double Snapshot::get_real(std::string_view key) const {
  const KeyDef& def = readable(key);
  double fallback = 0.0;
  if (def.type == Type::Real) {
    fallback = std::get<double>(def.default_value);
  } else if (def.type == Type::Int) {
    fallback = static_cast<double>(std::get<std::int64_t>(def.default_value));
  } else {
    wrong_type(def, "real");
  }
  return stored_value(values_->object, def, real_in).value_or(fallback);
}

std::string Snapshot::get_text(std::string_view key) const {
  const KeyDef& def = readable(key);
  if (def.type != Type::Text) wrong_type(def, "text");
  if (auto v = stored_value(values_->object, def, text_in)) return std::move(*v);
  return std::string(std::get<std::string_view>(def.default_value));
}

double Snapshot::get_real(std::string_view key, double fallback) const {
  return real_in(value_in(values_->object, key)).value_or(fallback);
}

}  // namespace hx::settings
