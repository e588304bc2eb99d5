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
  static hx::settings::Store& store = []() -> hx::settings::Store& {
    static hx::settings::Store s;
    s.set_base_dir(hx::fuzz::scratch_dir());
    return s;
  }();
  hx::fuzz::write_input(store.settings_path(), data, size);
  // The reader keeps what it read by the file's time, which a rewrite within the same clock
  // tick keeps too; naming the folder again makes load() read this input.
  store.set_base_dir(hx::fuzz::scratch_dir());
  const nlohmann::json raw = store.read_settings(/*raw=*/true);
  const nlohmann::json migrated = store.read_settings();
  if (!raw.is_object() || !migrated.is_object()) std::abort();
  const hx::settings::SnapshotPtr snap = store.load();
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
