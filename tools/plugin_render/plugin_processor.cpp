#include "plugin_render/plugin_processor.hpp"

#include <algorithm>

namespace orvane::plugin_render {

PluginProcessor::PluginProcessor(host::Plugin& plugin, const render::Timeline* timeline)
    : plugin_(plugin),
      polled_(plugin),
      inputs_(plugin.description().inputs),
      outputs_(plugin.description().outputs),
      input_planes_(inputs_),
      output_planes_(outputs_),
      timeline_(timeline) {
  if (timeline_) {
    transport_.numerator = timeline_->meter().numerator;
    transport_.denominator = timeline_->meter().denominator;
  }
}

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
  host::Block request{
      .inputs = input_planes_, .frames = block.frames, .updates = updates_, .midi = midi_};
  if (timeline_) {
    const render::MusicalPosition at = timeline_->at(static_cast<double>(block.start));
    transport_.sample_position = static_cast<double>(block.start);
    transport_.ppq_position = at.ppq;
    transport_.tempo = at.tempo;
    request.transport = &transport_;
  }
  // The host library copies everything into the request before submit_process returns.
  auto sent = plugin_.submit_process(request);
  if (!sent) return failed(std::move(sent.error()));
  starts_.push_back(block.start);
  return {};
}

std::expected<void, std::string> PluginProcessor::collect(std::span<float> output) {
  const std::size_t frames = outputs_ == 0 ? 0 : output.size() / outputs_;
  for (std::uint32_t k = 0; k < outputs_; ++k) output_planes_[k] = output.data() + k * frames;
  if (outputs_ == 0) std::ranges::fill(output, 0.0f);
  auto processed = plugin_.collect(output_planes_);
  if (!processed) return failed(std::move(processed.error()));
  process_seconds_ += processed->process_seconds;
  const std::uint64_t start = starts_.front();
  starts_.pop_front();
  for (const host::MidiEvent& event : processed->midi_out) {
    midi_out_.push_back({start + event.delta, {event.status, event.data1, event.data2}});
  }
  return {};
}

std::vector<render::TimedMidi> trimmed_midi(std::span<const render::TimedMidi> sent,
                                            std::uint64_t trim) {
  std::vector<render::TimedMidi> kept;
  for (const render::TimedMidi& event : sent) {
    if (event.sample >= trim) kept.push_back({event.sample - trim, event.message});
  }
  return kept;
}

std::expected<std::uint64_t, host::Error> learn_latency(host::Plugin& plugin,
                                                        std::uint32_t block_size) {
  const host::Description& d = plugin.description();
  if (std::ranges::find(d.extensions, "latency") == d.extensions.end()) return d.latency_frames;
  // At least two blocks, then until a block changes nothing; a plug-in that keeps changing is
  // taken at what it says after the last.
  constexpr int MIN_BLOCKS = 2;
  constexpr int MAX_BLOCKS = 16;
  const std::vector<float> silence(block_size);
  std::vector<float> discard(std::size_t{block_size} * std::max<std::uint32_t>(d.outputs, 1));
  const std::vector<const float*> inputs(d.inputs, silence.data());
  std::vector<float*> outputs(d.outputs);
  for (std::uint32_t k = 0; k < d.outputs; ++k) outputs[k] = discard.data() + k * block_size;
  for (int block = 1; block <= MAX_BLOCKS; ++block) {
    auto processed = plugin.process(inputs, outputs, block_size);
    if (!processed) return std::unexpected(std::move(processed.error()));
    if (block >= MIN_BLOCKS && !processed->latency_frames) break;
  }
  return plugin.latency_frames();
}

}  // namespace orvane::plugin_render
