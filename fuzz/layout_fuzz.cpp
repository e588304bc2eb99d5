// The layout document reader on an arbitrary file: a document comes back that passes its own
// check, or the reader says why with LayoutError or a JSON parse error; nothing else escapes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fuzz_util.h"
#include "launcher_ui.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path file = hx::fuzz::scratch_dir() / "launcher_ui.json";
  hx::fuzz::write_input(file, data, size);
  try {
    const nlohmann::ordered_json doc = hx::app::load_layout_file(file);
    hx::app::check_layout(doc);
    (void)doc.dump();
  } catch (const hx::app::LayoutError&) {
  } catch (const nlohmann::json::parse_error&) {
  }
  return 0;
}
