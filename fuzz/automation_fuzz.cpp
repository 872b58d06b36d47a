// Fuzz target: the automation reader, then resolving it against a fixed set of parameter names.
// Accepted lanes have key times never decreasing and values from 0 to 1, and every value a
// resolved lane gives, anywhere in time, stays from 0 to 1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "render/automation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::render;
  auto automation = parse_automation({reinterpret_cast<const char*>(data), size});
  if (!automation) {
    if (automation.error().empty()) std::abort();
    return 0;
  }
  for (const AutomationLane& lane : automation->lanes) {
    if (lane.keys.empty()) std::abort();
    for (std::size_t i = 0; i < lane.keys.size(); ++i) {
      const KeyFrame& key = lane.keys[i];
      if (!(key.value >= 0 && key.value <= 1) || !(key.time >= 0)) std::abort();
      if (i > 0 && key.time < lane.keys[i - 1].time) std::abort();
    }
  }
  const auto resolve = resolver_from_names({"Gain", "gain", "Mix", "Dry/Wet", "1", ""});
  auto resolved = resolve_parameters({}, *automation, 48000, resolve);
  if (!resolved) return 0;
  for (const ResolvedLane& lane : resolved->lanes) {
    if (lane.index >= 6) std::abort();
    for (double at : {-1.0, 0.0, 0.5, 1e3, 1e12, lane.keys.back().time + 1}) {
      const double value = lane.value_at(at);
      if (!(value >= 0 && value <= 1)) std::abort();
    }
  }
  return 0;
}
