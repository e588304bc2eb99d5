// The settings-file reader on an arbitrary file: reading never throws and always gives an
// object, the merged snapshot holds every built-in key, and its getters answer for every key
// the file set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fuzz_util.h"
#include "settings/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    hx::settings::maps_default_store().set_base_dir(hx::fuzz::scratch_dir());
    hx::settings::maps_default_store().select_game("file1");
    return true;
  }();
  (void)ready;
  hx::fuzz::write_input(hx::settings::maps_default_store().settings_path(), data, size);
  // The reader keeps what it read by the file's time, which a rewrite within the same clock
  // tick keeps too; naming the folder again makes load() read this input.
  hx::settings::maps_default_store().set_base_dir(hx::fuzz::scratch_dir());
  const nlohmann::json raw = hx::settings::maps_default_store().read_settings(/*raw=*/true);
  const nlohmann::json migrated = hx::settings::maps_default_store().read_settings();
  if (!raw.is_object() || !migrated.is_object()) std::abort();
  const hx::settings::SnapshotPtr snap = hx::settings::maps_default_store().load();
  static const nlohmann::json defaults = hx::settings::defaults();
  for (const auto& [key, value] : defaults.items()) {
    if (!snap->has(key)) std::abort();
  }
  // Every other key holds its built-in value, the same on every input: the getters are asked
  // about the keys the file set.
  for (const auto& [key, value] : migrated.items()) {
    (void)snap->get_bool(key, false);
    (void)snap->get_int(key, 0);
    (void)snap->get_real(key, 0.0);
    (void)snap->get_text(key, "");
  }
  return 0;
}
