#include "plugin_processor.hpp"

namespace orvane::cli {

PluginProcessor::PluginProcessor(host::Plugin& plugin)
    : plugin_(plugin),
      inputs_(plugin.description().inputs),
      outputs_(plugin.description().outputs),
      input_planes_(inputs_),
      output_planes_(outputs_) {}

std::unexpected<std::string> PluginProcessor::failed(host::Error error) {
  std::string text = error.text();
  error_ = std::move(error);
  return std::unexpected(std::move(text));
}

std::expected<void, std::string> PluginProcessor::submit(const render::ProcessBlock& block) {
  for (std::uint32_t k = 0; k < inputs_; ++k) {
    input_planes_[k] = block.input.data() + std::size_t{k} * block.frames;
  }
  updates_.clear();
  for (const render::ParameterUpdate& update : block.updates) {
    updates_.push_back({update.index, update.value});
  }
  midi_.clear();
  for (const render::BlockMidi& event : block.midi) {
    midi_.push_back({event.delta, event.message.status, event.message.data1, event.message.data2});
  }
  // The host library copies everything into the request before submit_process returns.
  auto sent = plugin_.submit_process(
      {.inputs = input_planes_, .frames = block.frames, .updates = updates_, .midi = midi_});
  if (!sent) return failed(std::move(sent.error()));
  return {};
}

std::expected<void, std::string> PluginProcessor::collect(std::span<float> output) {
  const std::size_t frames = outputs_ == 0 ? 0 : output.size() / outputs_;
  for (std::uint32_t k = 0; k < outputs_; ++k) output_planes_[k] = output.data() + k * frames;
  auto processed = plugin_.collect(output_planes_);
  if (!processed) return failed(std::move(processed.error()));
  process_seconds_ += processed->process_seconds;
  return {};
}

}  // namespace orvane::cli
