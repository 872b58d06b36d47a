#include "recording.hpp"

#include <string>

namespace orvane::cli {

AutomationRecorder::AutomationRecorder(const std::vector<host::Parameter>& start) {
  for (const host::Parameter& parameter : start) start_.push_back(parameter.value);
}

void AutomationRecorder::add(std::span<const host::ParameterChange> changes, double seconds) {
  for (const host::ParameterChange& change : changes) {
    if (change.kind != host::ParameterChange::Kind::value) continue;
    auto& lane = lanes_[change.index];
    if (lane.empty()) {
      lane.emplace_back(0.0, change.index < start_.size() ? start_[change.index] : change.value);
    }
    lane.emplace_back(seconds, change.value);
    ++changes_;
  }
}

json::Value AutomationRecorder::document() const {
  json::Object parameters;
  for (const auto& [index, keys] : lanes_) {
    json::Array lane;
    for (const auto& [time, value] : keys) {
      lane.push_back(json::Value(json::Array{json::Value(time), json::Value(value)}));
    }
    parameters.emplace(std::to_string(index), std::move(lane));
  }
  json::Object document;
  document.emplace("parameters", std::move(parameters));
  document.emplace("time", "seconds");
  return document;
}

}  // namespace orvane::cli
