// Bind tables read from JSON, private to the input library's sources and its tests, so the
// JSON library stays out of the input layer's interface.
#pragma once

#include <nlohmann/json.hpp>

#include "input/binds.h"

namespace hx::input {

// Defaults with every entry of `cfg_binds` that names a known action and holds a list of texts
// put in its place; anything else is ignored.
BindTable merge_binds(const nlohmann::json& cfg_binds);

}  // namespace hx::input
