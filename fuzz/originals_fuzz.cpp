// The originals-file reader on arbitrary text: it never throws, and what it reads survives a
// write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "patch/patcher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const hx::patch::Originals read = hx::patch::originals_from_json(text);
  const hx::patch::Originals again =
      hx::patch::originals_from_json(hx::patch::originals_to_json(read));
  if (again != read) std::abort();
  return 0;
}
