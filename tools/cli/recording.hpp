// Parameter changes a user makes in the plug-in's editor, written as an automation document
// that `render --automation` plays back: one lane per parameter touched, keyed by its index,
// starting with the value it had when the recording began.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "core/json.hpp"
#include "host/plugin.hpp"

namespace orvane::cli {

class AutomationRecorder {
 public:
  // The parameters' values when the recording starts.
  explicit AutomationRecorder(const std::vector<host::Parameter>& start);

  // Changes that arrived `seconds` after the start, in their order.
  void add(std::span<const host::ParameterChange> changes, double seconds);
  std::uint64_t changes() const { return changes_; }

  // {"time":"seconds","parameters":{"3":[[0,0.5],[1.25,0.7],...],...}}
  json::Value document() const;

 private:
  std::vector<double> start_;
  std::map<std::uint32_t, std::vector<std::pair<double, double>>> lanes_;
  std::uint64_t changes_ = 0;
};

}  // namespace orvane::cli
