// The settings-file reader on an arbitrary file: reading never throws and always gives an
// object, the merged snapshot holds every built-in key, and its getters answer for every key
// whatever the file set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fuzz_util.h"
#include "settings/keys.h"
#include "settings/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static hx::settings::Store& store = []() -> hx::settings::Store& {
    static hx::settings::Store s;
    s.set_base_dir(hx::fuzz::scratch_dir());
    return s;
  }();
  hx::fuzz::write_input(store.settings_path(), data, size);
  // The reader keeps what it read by the file's time, which a rewrite within the same clock
  // tick keeps too; naming the folder again makes load() read this input.
  store.set_base_dir(hx::fuzz::scratch_dir());
  const nlohmann::json raw = nlohmann::json::parse(hx::settings::read_settings_text(store, true));
  const nlohmann::json migrated = nlohmann::json::parse(hx::settings::read_settings_text(store));
  if (!raw.is_object() || !migrated.is_object()) std::abort();
  const hx::settings::SnapshotPtr snap = store.load();
  static const nlohmann::json defaults = nlohmann::json::parse(hx::settings::defaults_text());
  for (const auto& [key, value] : defaults.items()) {
    if (!snap->has(key)) std::abort();
  }
  // Every getter answers for every key of its type, whatever the file holds there; the twin
  // getter answers for any key the file set.
  for (const auto* keys : {&hx::settings::table(), &hx::settings::file_only_keys()}) {
    for (const hx::settings::KeyDef& def : *keys) {
      switch (def.type) {
        case hx::settings::Type::Bool:
          (void)snap->get_bool(def.name);
          break;
        case hx::settings::Type::Int:
          (void)snap->get_int(def.name);
          (void)snap->get_real(def.name);
          break;
        case hx::settings::Type::Real:
          (void)snap->get_real(def.name);
          (void)snap->get_int(def.name);
          break;
        case hx::settings::Type::Text:
          (void)snap->get_text(def.name);
          break;
      }
    }
  }
  for (const auto& [key, value] : migrated.items()) (void)snap->get_real(key, 0.0);
  return 0;
}
