// Fuzz target: "INDEX_OR_NAME=VALUE" settings, each line one, resolved against a fixed set of
// parameter names. An accepted setting has a value from 0 to 1; a resolved one names a
// parameter of the set, and each parameter is set at most once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "render/automation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::render;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<ParameterSetting> settings;
  while (!rest.empty() && settings.size() < 16) {
    const std::size_t end = rest.find('\n');
    auto setting = parse_parameter_setting(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!setting) {
      if (setting.error().empty()) std::abort();
      continue;
    }
    if (!(setting->value >= 0 && setting->value <= 1)) std::abort();
    settings.push_back(std::move(*setting));
  }
  const auto resolve = resolver_from_names({"Gain", "Mix", "mix", "Dry/Wet", "7", "Size"});
  auto resolved = resolve_parameters(settings, {}, 48000, resolve);
  if (!resolved) return 0;
  std::vector<bool> seen(6);
  for (const ParameterUpdate& update : resolved->fixed) {
    if (update.index >= 6 || seen[update.index]) std::abort();
    seen[update.index] = true;
  }
  return 0;
}
