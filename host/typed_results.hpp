// Typed values from the results of replies; each fails with the first member that is missing or
// of the wrong kind.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "host/plugin.hpp"

namespace orvane::host::detail {

std::expected<Description, std::string> description_from(json::Value result);
// {"parameters": [...]}
std::expected<std::vector<Parameter>, std::string> parameters_from(const json::Value& result);
// One parameter object as JSON text.
std::expected<Parameter, std::string> parameter_from_text(std::string_view text);
// {"state": document}; the result is moved from.
std::expected<json::Value, std::string> state_from(json::Value& result);
// {"editor_open": bool, "editor_error"?: text}
std::expected<EditorState, std::string> editor_state_from(const json::Value& result);

}  // namespace orvane::host::detail
