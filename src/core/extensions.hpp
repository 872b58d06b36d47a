// Protocol extensions: a controller names the ones it wants in "open" ("extensions", an array of
// strings) and the open reply lists the ones granted. A controller that asks for none sees the
// protocol exactly as it is without them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace orvane {

namespace extension {
inline constexpr char TRANSPORT[] = "transport";
inline constexpr char LATENCY[] = "latency";
inline constexpr char PLUGIN_EVENTS[] = "plugin_events";
inline constexpr char CHANNEL_LAYOUT[] = "channel_layout";
}  // namespace extension

struct Extensions {
  bool asked = false;                // the request carried a well-formed "extensions" array
  std::vector<std::string> granted;  // in the order asked, without repeats
  bool has(std::string_view name) const;
  // The open reply's "extensions" member.
  json::Array granted_array() const;
};

// What an open request asked for and what of it this worker grants. A member that is not an
// array of strings counts as absent.
Extensions negotiate_extensions(const json::Object& open_request);

}  // namespace orvane
