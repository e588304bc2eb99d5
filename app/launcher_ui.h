// The launcher page's wording, control visibility and slider ranges as data. The page fetches
// it through "/api/layout"; an editable copy beside the executable takes precedence, so the
// words can change without touching the page.
#pragma once

#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace hx::app {

// A layout document whose shape the page could not use.
class LayoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The built-in document: {"text": ..., "controls": ..., "ranges": ...}, members and entries in
// the order the page expects them.
nlohmann::ordered_json layout();

// Throws LayoutError naming the first member that does not fit: the three tables must be
// objects; texts are strings; a control has a string "label" and "note" and a boolean "show";
// a range has numeric "min", "max" and "step" (min <= max, step > 0) and an optional string
// "unit".
void check_layout(const nlohmann::ordered_json& doc);

// The document of the editable layout file at `path`, read afresh. Throws LayoutError for a
// file that cannot be read, a number too large for a double or a document that does not fit,
// and nlohmann::json::parse_error for text that is not JSON.
nlohmann::ordered_json load_layout_file(const std::filesystem::path& path);

}  // namespace hx::app
