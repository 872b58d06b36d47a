// The members the protocol's extensions add to requests and replies, written and read without
// building JSON values on the block path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/plugin.hpp"

namespace orvane::host::detail {

// Why the transport cannot be sent, or nothing.
std::optional<std::string> transport_problem(const Transport& transport);
// ,"transport":{...} with its members in key order.
void append_transport(std::string& control, const Transport& transport);

// "midi_out": [[delta, status, data1, data2], ...] into `out` (cleared first).
bool scan_midi_out(std::string_view text, std::vector<MidiEvent>& out);
// "parameter_changes": [{"index":…,"kind":…,"value":…}, ...] appended to `out`.
bool scan_parameter_changes(std::string_view text, std::vector<ParameterChange>& out);

}  // namespace orvane::host::detail
