// Bind codes on arbitrary text: reading a code, its label, the SCE bit its button arrives as,
// whether it is read without focus and its keyboard-and-mouse substitute never throw. A code
// that reads is of a kind its prefix names, a trigger has a side and a wheel notch a direction;
// an empty code is unbound everywhere.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "driver/controls.h"
#include "input/binds.h"
#include "rig/rig.h"

namespace {

bool sound(const hx::input::Bind& b) {
  using hx::input::BindKind;
  switch (b.kind) {
    case BindKind::Trigger:
      return b.side == 'L' || b.side == 'R';
    case BindKind::Wheel:
      return b.side == '+' || b.side == '-';
    default:
      return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view code(reinterpret_cast<const char*>(data), size);
  const std::optional<hx::input::Bind> bind = hx::input::parse_bind(code);
  if (bind && !sound(*bind)) std::abort();
  hx::input::PadState pad;
  pad.buttons = 0xffff;
  pad.lt = pad.rt = 0xff;
  if (bind) (void)hx::input::pad_bind_held(*bind, pad);
  (void)hx::input::pretty_bind(code);
  const std::uint16_t sce = hx::driver::sce_bit_for_bind(code);
  const bool readable = hx::driver::bind_is_readable(code, /*focused=*/false);
  const std::string substitute = hx::input::bind_for_device(code, /*kbm=*/true);
  if (code.empty() && (bind || sce != 0 || readable || !substitute.empty())) std::abort();
  return 0;
}
