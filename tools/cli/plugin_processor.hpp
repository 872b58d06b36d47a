// The render loop's block processor on a plug-in in the worker: blocks go out with
// submit_process and come back with collect, so the render loop's depth is how many blocks are
// in flight.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/plugin.hpp"
#include "render/render_loop.hpp"

namespace orvane::cli {

class PluginProcessor final : public render::BlockProcessor {
 public:
  explicit PluginProcessor(host::Plugin& plugin);

  std::expected<void, std::string> submit(const render::ProcessBlock& block) override;
  std::expected<void, std::string> collect(std::span<float> output) override;

  // The host library's error behind the last failure, for its exit code and the worker's
  // standard error.
  const std::optional<host::Error>& error() const { return error_; }
  // Time the worker spent inside the plug-in's processing.
  double process_seconds() const { return process_seconds_; }

 private:
  std::unexpected<std::string> failed(host::Error error);

  host::Plugin& plugin_;
  std::uint32_t inputs_;
  std::uint32_t outputs_;
  std::vector<const float*> input_planes_;
  std::vector<float*> output_planes_;
  std::vector<host::ParameterUpdate> updates_;
  std::vector<host::MidiEvent> midi_;
  std::optional<host::Error> error_;
  double process_seconds_ = 0;
};

}  // namespace orvane::cli
