#include "hx_input.h"

namespace hx::input {

// Until a platform backend is built for this target, no device answers.
Input& system_input() {
  static NeutralInput neutral;
  return neutral;
}

}  // namespace hx::input
