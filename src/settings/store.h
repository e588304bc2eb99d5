// The layered settings store and the selected game release. The built-in defaults sit under
// the selected release's override file in the data folder; Store::load() hands out an immutable
// merged snapshot that the driver thread asks for every frame while HTTP workers and the
// driver read and write the overrides. A program builds one Store in main and hands it to
// whoever reads or writes settings; every member is safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/datadir.h"
#include "settings/releases.h"

namespace hx::settings {

// ---- game selection ------------------------------------------------------------------------

// A release of the release table (settings/releases.h), as the store and the backend hold it.
struct Release {
  std::string key;                      // "file1", "file2"
  std::string serial;                   // what the emulator reports for the disc
  std::string settings_file;            // override file name in base_dir()
  std::string display_name;             // "File #1", "File #2"
  std::vector<std::string> not_ported;  // game-map operations the release's map lacks
};

// Game key -> settings file name.
const std::map<std::string, std::string, std::less<>>& games();
// Every release, in the release table's order.
const std::vector<Release>& releases();
// The release with that game key, or nullptr.
const Release* release_for(std::string_view key);

// Immutable merged settings. The getters answer for the keys of the key table (settings/keys.h)
// and take the default from it: a key that is absent, null or of another type than its own
// gives that key's default. Asking for a key the table does not know is a mistake of the
// caller's and throws std::out_of_range; asking for a type the key's default cannot give
// (a text of a real key) throws std::logic_error.
class Snapshot {
 public:
  // The merged JSON object. The settings library's own sources make and read it; every other
  // layer makes a snapshot from JSON text (snapshot_of_text) and reads it through the getters.
  struct Values;
  explicit Snapshot(std::shared_ptr<const Values> values);
  // No values: every key reads as its default.
  Snapshot() : Snapshot(nullptr) {}

  bool has(std::string_view key) const;
  bool get_bool(std::string_view key) const;
  std::int64_t get_int(std::string_view key) const;  // reals truncate
  double get_real(std::string_view key) const;       // integers widen
  std::string get_text(std::string_view key) const;
  // A number for a key whose fallback is another key's value, as the aim and alternative
  // rigs inherit from the rig they mirror: `fallback` when absent, null or not a number.
  double get_real(std::string_view key, double fallback) const;

  const Values& values() const { return *values_; }
  // The merged values as a settings file's text: a store whose file holds it loads the same
  // values (a recorded run's settings, put back on replay).
  std::string text() const;

 private:
  std::shared_ptr<const Values> values_;
};
using SnapshotPtr = std::shared_ptr<const Snapshot>;

// One program's settings: the selected release, the data folder and the cache of the merged
// snapshot.
class Store {
 public:
  Store();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Selects the release and returns its settings file name. An unknown key throws
  // std::invalid_argument and leaves the selection as it was.
  std::string select_game(std::string_view key);
  // The key whose settings file is the selected one; "file1" when none is.
  std::string current_game() const;
  // The selected settings file name ("hx_settings.json" at start).
  std::string settings_name() const;
  // Selects a settings file by name, for tools that bypass the game route.
  void set_settings_name(std::string name);

  // The data folder (hx::datadir::choose over the executable's folder, made once at the first
  // use) unless set_base_dir() chose another; an empty path goes back.
  std::filesystem::path base_dir() const;
  void set_base_dir(std::filesystem::path dir);
  // How base_dir() was chosen; a folder set by set_base_dir() counts as portable.
  hx::datadir::Choice data_folder() const;
  // "" when base_dir() can be written now, else why not. Asked afresh at each call (one file
  // created and removed), so that nothing is patched whose originals could not be stored.
  std::string data_folder_problem() const;
  // base_dir() / settings_name().
  std::filesystem::path settings_path() const;

  // The selected release's settings file as it is, read under the store's file lock; nullopt
  // when it is missing or cannot be read. read_settings_text() reads it as an object.
  std::optional<std::string> read_text() const;
  // Replaces the selected release's file with `text` atomically; the next load() sees the
  // change. Throws std::system_error when the file cannot be written (the old file then stays
  // whole).
  void write_text(const std::string& text);
  // An empty override object: the defaults come back.
  void reset_settings();

  // The number the selected release's overrides hold for `key`, or nullopt. Never throws.
  std::optional<double> stored_real(std::string_view key) const;
  // Sets `key` to `value` in the selected release's overrides and keeps the rest, in one step
  // that no other write through this store comes between. Throws as write_text().
  void store_real(std::string_view key, double value);

  // The merged snapshot. While neither the selected file nor its modification time changed and
  // nothing was written through this store, the very same snapshot comes back after one stat.
  SnapshotPtr load();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---- settings as JSON text ------------------------------------------------------------------
// The JSON type stays inside the settings library: a layer that reads or writes JSON itself (the
// backend's settings routes) parses and serialises these texts with its own JSON reader.

// Every key of the table and its default as one JSON object (a real stays a real: 350.0).
std::string defaults_text();
// A snapshot of the JSON object `text` holds. Text that is not a JSON object throws
// std::invalid_argument.
Snapshot snapshot_of_text(std::string_view text);
// The selected release's overrides as a JSON object's text, migrated onto the current key names
// unless `raw`. A missing, unreadable, malformed or non-object file reads as "{}"; this never
// throws.
std::string read_settings_text(const Store& store, bool raw = false);
// Replaces the selected release's file with the JSON object `text` holds, written as every
// settings file is (sorted keys, two-space indent), atomically; the next load() sees the change.
// Text that is not a JSON object throws std::invalid_argument and leaves the file alone; a file
// that cannot be written throws std::system_error (the old file then stays whole).
void write_settings_text(Store& store, std::string_view text);

}  // namespace hx::settings
