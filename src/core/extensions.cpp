#include "core/extensions.hpp"

#include <algorithm>
#include <array>

namespace orvane {
namespace {

constexpr std::array<std::string_view, 4> KNOWN = {
    extension::TRANSPORT, extension::LATENCY, extension::PLUGIN_EVENTS, extension::CHANNEL_LAYOUT};

}  // namespace

bool Extensions::has(std::string_view name) const {
  return std::ranges::find(granted, name) != granted.end();
}

json::Array Extensions::granted_array() const {
  json::Array names;
  for (const std::string& name : granted) names.emplace_back(name);
  return names;
}

Extensions negotiate_extensions(const json::Object& open_request) {
  Extensions result;
  const json::Value* member = json::find(open_request, "extensions");
  const json::Array* names = member != nullptr ? member->if_array() : nullptr;
  if (names == nullptr) return result;
  for (const json::Value& name : *names) {
    if (name.if_string() == nullptr) return result;
  }
  result.asked = true;
  for (const json::Value& name : *names) {
    const std::string& text = *name.if_string();
    if (std::ranges::find(KNOWN, text) != KNOWN.end() && !result.has(text)) {
      result.granted.push_back(text);
    }
  }
  return result;
}

}  // namespace orvane
