// A mono-input plug-in on a stereo file as hosts offer it for mono effects: two instances, the
// left channel through one and the right through the other. To the render loop it is one
// plug-in of two inputs whose outputs are the first instance's, then the second's.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "plugin_processor.hpp"

namespace orvane::cli {

class DualMonoProcessor final : public render::BlockProcessor {
 public:
  DualMonoProcessor(PluginProcessor& left, PluginProcessor& right, std::uint32_t outputs)
      : left_(left), right_(right), outputs_(outputs) {}

  std::expected<void, std::string> submit(const render::ProcessBlock& block) override;
  std::expected<void, std::string> collect(std::span<float> output) override;

 private:
  PluginProcessor& left_;
  PluginProcessor& right_;
  std::uint32_t outputs_;  // of one instance
};

}  // namespace orvane::cli
