// The settings store's JSON side, private to the settings library's sources and its tests:
// snapshots made from and read as objects, the defaults and the migration of old files as
// objects, the selected release's overrides read and written as objects. Every other layer
// goes through the JSON texts of settings/store.h, so the JSON type stays out of the headers
// they include.
#pragma once

#include <nlohmann/json.hpp>

#include "settings/keys.h"
#include "settings/store.h"

namespace hx::settings {

struct Snapshot::Values {
  nlohmann::json object;
};

// A snapshot of `values`; anything but an object is taken as {}.
Snapshot snapshot_of(nlohmann::json values);
SnapshotPtr snapshot_ptr_of(nlohmann::json values);
inline const nlohmann::json& values_of(const Snapshot& s) { return s.values().object; }

// A default as JSON: a real stays a real (350.0, not 350).
nlohmann::json json_of(const Value& value);
// A fresh object of every key of the table and its default.
nlohmann::json defaults();
// An older override object brought onto the current key names. A non-object gives {}.
nlohmann::json migrate(const nlohmann::json& overrides);

// The selected release's overrides, migrated unless `raw`. A missing, unreadable, malformed or
// non-object file reads as {}; this never throws.
nlohmann::json read_settings(const Store& store, bool raw = false);
// Replaces the selected release's file atomically; the next load() sees the change. Throws
// std::system_error when the file cannot be written (the old file then stays whole),
// std::runtime_error when the object cannot be serialised, std::invalid_argument for a
// non-object.
void write_settings(Store& store, const nlohmann::json& overrides);

}  // namespace hx::settings
