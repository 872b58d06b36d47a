#include "render/automation.hpp"

#include <cctype>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "core/fail.hpp"

namespace orvane::render {

ParameterRef ParameterRef::from_text(std::string_view text) {
  std::uint32_t index = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
  const bool digits =
      !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
  if (digits && error == std::errc() && end == text.data() + text.size()) return {index};
  return {std::string(text)};
}

std::string ParameterRef::text() const {
  if (const auto* index = std::get_if<std::uint32_t>(&id)) return std::to_string(*index);
  return "\"" + std::get<std::string>(id) + "\"";
}

namespace {

std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Edits (insertions, deletions, substitutions) from one text to another, letter case aside;
// long names are cut to keep it cheap.
std::size_t distance(std::string_view a, std::string_view b) {
  const std::string x = folded(a.substr(0, 64));
  const std::string y = folded(b.substr(0, 64));
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

// "; the closest are \"Gain\" (0), \"Gate\" (3)": up to three names within a few edits, or
// containing what was asked.
std::string closest_names(const std::vector<std::string>& names, const std::string& asked) {
  std::vector<std::pair<std::size_t, std::uint32_t>> ranked;
  const std::string needle = folded(asked);
  for (std::uint32_t i = 0; i < names.size(); ++i) {
    const std::size_t edits = distance(names[i], asked);
    const bool contains = !needle.empty() && folded(names[i]).find(needle) != std::string::npos;
    if (contains || edits <= std::max<std::size_t>(2, asked.size() / 3)) {
      ranked.emplace_back(contains ? 0 : edits, i);
    }
  }
  std::ranges::sort(ranked);
  if (ranked.empty()) return "";
  std::string list;
  for (std::size_t k = 0; k < std::min<std::size_t>(3, ranked.size()); ++k) {
    const std::uint32_t i = ranked[k].second;
    list += (k ? ", \"" : "\"") + names[i] + "\" (" + std::to_string(i) + ")";
  }
  return "; the closest: " + list;
}

}  // namespace

ParameterResolver resolver_from_names(std::vector<std::string> names) {
  return [names = std::move(names)](
             const ParameterRef& ref) -> std::expected<std::uint32_t, std::string> {
    if (const auto* index = std::get_if<std::uint32_t>(&ref.id)) {
      if (*index < names.size()) return *index;
      return fail("Parameter " + ref.text() + " does not exist: the plug-in has " +
                  std::to_string(names.size()) + " parameters");
    }
    const std::string& name = std::get<std::string>(ref.id);
    std::vector<std::uint32_t> matches;
    for (std::uint32_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) matches.push_back(i);
    }
    if (matches.empty()) {
      // Letter case aside, when that names one parameter.
      for (std::uint32_t i = 0; i < names.size(); ++i) {
        if (folded(names[i]) == folded(name)) matches.push_back(i);
      }
      if (matches.size() > 1) matches.clear();
    }
    if (matches.size() == 1) return matches[0];
    if (matches.empty()) {
      return fail("The plug-in has no parameter named " + ref.text() + closest_names(names, name));
    }
    std::string list;
    for (auto i : matches) list += (list.empty() ? "" : ", ") + std::to_string(i);
    return fail("Parameter name " + ref.text() + " is ambiguous: parameters " + list +
                " have it; name one by its index");
  };
}

namespace {

bool normalised(double value) { return std::isfinite(value) && value >= 0 && value <= 1; }

}  // namespace

std::expected<ParameterSetting, std::string> parse_parameter_setting(std::string_view text) {
  const auto equals = text.rfind('=');
  if (equals == std::string_view::npos || equals == 0) {
    return fail("Parameter setting \"" + std::string(text) + "\" is not INDEX_OR_NAME=VALUE");
  }
  const std::string_view number = text.substr(equals + 1);
  double value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (number.empty() || error != std::errc() || end != number.data() + number.size() ||
      !normalised(value)) {
    return fail("Parameter setting \"" + std::string(text) +
                "\": the value must be a number from 0 to 1");
  }
  return ParameterSetting{ParameterRef::from_text(text.substr(0, equals)), value};
}

namespace {

std::expected<KeyFrame, std::string> parse_key(const json::Value& value, TimeUnit unit) {
  const json::Array* pair = value.if_array();
  if (!pair || pair->size() != 2) return fail("a key frame must be [TIME, VALUE]");
  auto time = parse_time((*pair)[0], unit);
  if (!time) return std::unexpected(time.error());
  const auto number = (*pair)[1].number();
  if (!number || !normalised(*number)) return fail("a value must be a number from 0 to 1");
  return KeyFrame{*time, *number};
}

std::expected<AutomationLane, std::string> parse_lane(const std::string& name,
                                                      const json::Value& value, TimeUnit unit) {
  const json::Array* keys = value.if_array();
  if (!keys || keys->empty()) return fail("needs a non-empty array of key frames");
  AutomationLane lane{ParameterRef::from_text(name), {}};
  lane.keys.reserve(keys->size());
  for (std::size_t i = 0; i < keys->size(); ++i) {
    auto key = parse_key((*keys)[i], unit);
    if (!key) return fail("key frame " + std::to_string(i) + ": " + key.error());
    if (!lane.keys.empty() && key->time < lane.keys.back().time) {
      return fail("key frame " + std::to_string(i) + " lies before the one ahead of it");
    }
    lane.keys.push_back(*key);
  }
  return lane;
}

}  // namespace

std::expected<Automation, std::string> parse_automation(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return fail("Automation: " + document.error());
  const json::Object* root = document->if_object();
  if (!root) return fail("Automation: the document must be an object");
  for (const auto& [key, value] : *root) {
    if (key != "time" && key != "parameters")
      return fail("Automation: unknown key \"" + key + "\"");
  }
  Automation automation;
  if (const json::Value* time = json::find(*root, "time")) {
    auto unit = parse_time_unit(*time);
    if (!unit) return fail("Automation: " + unit.error());
    automation.unit = *unit;
  }
  const json::Value* parameters = json::find(*root, "parameters");
  const json::Object* lanes = parameters ? parameters->if_object() : nullptr;
  if (!lanes) return fail("Automation: \"parameters\" must be an object");
  for (const auto& [name, value] : *lanes) {
    auto lane = parse_lane(name, value, automation.unit);
    if (!lane) return fail("Automation: parameter \"" + name + "\": " + lane.error());
    automation.lanes.push_back(std::move(*lane));
  }
  return automation;
}

double ResolvedLane::value_at(double sample) const {
  auto after = std::ranges::upper_bound(keys, sample, {}, &KeyFrame::time);
  if (after == keys.begin()) return keys.front().value;
  if (after == keys.end()) return keys.back().value;
  const KeyFrame& a = *(after - 1);
  const KeyFrame& b = *after;
  return a.value + (b.value - a.value) * ((sample - a.time) / (b.time - a.time));
}

std::expected<ResolvedParameters, std::string> resolve_parameters(
    std::span<const ParameterSetting> settings, const Automation& automation,
    std::uint32_t sample_rate, const ParameterResolver& resolve) {
  std::map<std::uint32_t, std::string> named;  // index -> how it was first named
  const auto claim = [&](const ParameterRef& ref) -> std::expected<std::uint32_t, std::string> {
    auto index = resolve(ref);
    if (!index) return index;
    auto [it, fresh] = named.emplace(*index, ref.text());
    if (!fresh) {
      return fail("Parameter " + ref.text() + " is given twice (also as " + it->second + ")");
    }
    return index;
  };
  ResolvedParameters out;
  for (const ParameterSetting& setting : settings) {
    auto index = claim(setting.parameter);
    if (!index) return std::unexpected(index.error());
    out.fixed.push_back({*index, setting.value});
  }
  const double scale = automation.unit == TimeUnit::seconds ? sample_rate : 1.0;
  for (const AutomationLane& lane : automation.lanes) {
    auto index = claim(lane.parameter);
    if (!index) return std::unexpected(index.error());
    ResolvedLane resolved{*index, lane.keys};
    for (KeyFrame& key : resolved.keys) key.time *= scale;
    out.lanes.push_back(std::move(resolved));
  }
  std::ranges::sort(out.fixed, {}, &ParameterUpdate::index);
  std::ranges::sort(out.lanes, {}, &ResolvedLane::index);
  return out;
}

}  // namespace orvane::render
