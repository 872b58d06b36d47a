// Parameter settings and automation: fixed values from the command line and key frames from an
// automation document, with parameters named by index or by name.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "render/midi.hpp"

namespace orvane::render {

// A parameter as the user wrote it: all digits name an index, anything else a name.
struct ParameterRef {
  std::variant<std::uint32_t, std::string> id;
  static ParameterRef from_text(std::string_view text);
  std::string text() const;
  bool operator==(const ParameterRef&) const = default;
};

// Turns a reference into a parameter index, or says why it cannot.
using ParameterResolver =
    std::function<std::expected<std::uint32_t, std::string>(const ParameterRef&)>;

// Resolves against a plug-in's parameter names: an index must be below their count, a name must
// match exactly one of them (letter case aside when that leaves one); an unknown name is
// answered with the closest names.
ParameterResolver resolver_from_names(std::vector<std::string> names);

// The indices of `name` among `names`: every exact match, else the one match letter case aside
// (none when letter case aside matches several).
std::vector<std::uint32_t> name_matches(const std::vector<std::string>& names,
                                        const std::string& name);
// "; the closest: \"Gain\" (0), \"Gate\" (3)": up to three names within a few edits of `asked`,
// or containing it; empty when none is close.
std::string closest_names(const std::vector<std::string>& names, const std::string& asked);

struct ParameterSetting {
  ParameterRef parameter;
  double value = 0;  // normalised, 0 to 1
};

// "INDEX_OR_NAME=VALUE", split at the last '='; the value is a number from 0 to 1.
std::expected<ParameterSetting, std::string> parse_parameter_setting(std::string_view text);

struct KeyFrame {
  double time = 0;  // in the document's unit
  double value = 0;
};

struct AutomationLane {
  ParameterRef parameter;
  std::vector<KeyFrame> keys;  // at least one, times never decreasing
};

struct Automation {
  TimeUnit unit = TimeUnit::seconds;
  std::vector<AutomationLane> lanes;
};

// {"time": "seconds" | "samples", "parameters": {"Gain": [[TIME, VALUE], ...], "2": [...]}}
// "time" defaults to seconds; values are normalised (0 to 1).
std::expected<Automation, std::string> parse_automation(std::string_view text);

// A lane with its parameter resolved and its key times in samples (fractions kept).
struct ResolvedLane {
  std::uint32_t index = 0;
  std::vector<KeyFrame> keys;
  // Linear between key frames, the first value before the first key and the last after the last;
  // where two keys share a time, the later one holds from that time on.
  double value_at(double sample) const;
};

struct ParameterUpdate {
  std::uint32_t index = 0;
  double value = 0;
  bool operator==(const ParameterUpdate&) const = default;
};

struct ResolvedParameters {
  std::vector<ParameterUpdate> fixed;  // by index
  std::vector<ResolvedLane> lanes;     // by index
};

// Resolves every reference; a parameter named twice (set twice, automated twice, or both set
// and automated) is refused.
std::expected<ResolvedParameters, std::string> resolve_parameters(
    std::span<const ParameterSetting> settings, const Automation& automation,
    std::uint32_t sample_rate, const ParameterResolver& resolve);

}  // namespace orvane::render
