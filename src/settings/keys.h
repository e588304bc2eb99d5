// The built-in table of camera and control settings: every key the user may set, its type
// and its default. Immutable and built at compile time, so any thread may read it.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace hx::settings {

enum class Type { Bool, Int, Real, Text };

struct KeyDef {
  std::string_view name;
  Type type;
  nlohmann::json default_value;  // of `type`: a real default stays a real (350.0, not 350)
};

// Every key in name order.
const std::vector<KeyDef>& table();

// The entry for `name`, or nullptr when the table has no such key.
const KeyDef* find(std::string_view name);

std::string_view type_name(Type type);

}  // namespace hx::settings
