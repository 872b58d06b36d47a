#include "tests/fake/fake_plugin.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvane::fake {
namespace {

std::intptr_t dispatch_trampoline(vst2::Effect*, std::int32_t opcode, std::int32_t index,
                                  std::intptr_t value, void* ptr, float opt) {
  return Plugin::instance().dispatch(opcode, index, value, ptr, opt);
}
void set_trampoline(vst2::Effect*, std::int32_t index, float value) {
  Plugin::instance().set(index, value);
}
float get_trampoline(vst2::Effect*, std::int32_t index) { return Plugin::instance().get(index); }
void process_trampoline(vst2::Effect*, float** inputs, float** outputs, std::int32_t frames) {
  Plugin::instance().process(inputs, outputs, frames);
}
vst2::Effect* entry(vst2::HostCallback) { return Plugin::instance().make_effect(); }

// A static marker object stands in for the module handle.
int g_module;
void release_module(void*) noexcept { Plugin::instance().unload(); }

}  // namespace

Plugin& Plugin::instance() {
  static Plugin plugin;
  return plugin;
}

void Plugin::reset(const Shape& shape) {
  shape_ = shape;
  values_.assign(static_cast<std::size_t>(std::max(shape.params, 0)), 0.5f);
  chunks_[0].clear();
  chunks_[1].clear();
  for (std::int32_t i = 0; i < shape.bank_chunk_bytes; ++i) chunks_[0].push_back(i * 7 + 3);
  for (std::int32_t i = 0; i < shape.program_chunk_bytes; ++i) chunks_[1].push_back(i * 5 + 1);
  program_ = 0;
  log_.clear();
  unloads_ = 0;
}

vst2::EntryPoint Plugin::entry_point() const { return entry; }

vst2::Effect* Plugin::make_effect() {
  log_.push_back("entry");
  effect_ = vst2::Effect{};
  effect_.magic = vst2::MAGIC;
  effect_.dispatcher = dispatch_trampoline;
  effect_.setParameter = shape_.set_parameter ? set_trampoline : nullptr;
  effect_.getParameter = shape_.get_parameter ? get_trampoline : nullptr;
  effect_.numPrograms = shape_.programs;
  effect_.numParams = shape_.params;
  effect_.numInputs = shape_.inputs;
  effect_.numOutputs = shape_.outputs;
  effect_.flags = shape_.flags;
  effect_.initialDelay = shape_.latency;
  effect_.processReplacing = process_trampoline;
  return &effect_;
}

std::intptr_t Plugin::dispatch(std::int32_t opcode, std::int32_t index, std::intptr_t value,
                               void* ptr, float opt) {
  log_.push_back("dispatch " + std::to_string(opcode) + " " + std::to_string(index) + " " +
                 std::to_string(value));
  switch (opcode) {
    case vst2::effSetSampleRate:
      log_.back() += " " + std::to_string(static_cast<int>(opt));
      return 0;
    case vst2::effGetProgram:
      return program_;
    case vst2::effSetProgram:
      program_ = static_cast<std::int32_t>(value);
      return 0;
    case vst2::effGetParamName:
    case vst2::effGetParamLabel:
    case vst2::effGetParamDisplay: {
      const char* kind = opcode == vst2::effGetParamName    ? "Param"
                         : opcode == vst2::effGetParamLabel ? "%"
                                                            : "";
      std::string text = kind + (opcode == vst2::effGetParamName ? std::to_string(index) : "");
      if (opcode == vst2::effGetParamDisplay) text = std::to_string(values_[index]).substr(0, 4);
      std::memcpy(ptr, text.c_str(), text.size() + 1);
      return 0;
    }
    case vst2::effGetChunk: {
      std::vector<std::uint8_t>& chunk = chunks_[index == 0 ? 0 : 1];
      *static_cast<void**>(ptr) = chunk.empty() ? nullptr : chunk.data();
      return static_cast<std::intptr_t>(chunk.size());
    }
    case vst2::effSetChunk: {
      const auto* bytes = static_cast<const std::uint8_t*>(ptr);
      chunks_[index == 0 ? 0 : 1].assign(bytes, bytes + value);
      return 0;
    }
    case vst2::effProcessEvents: {
      const auto* events = static_cast<const vst2::Events*>(ptr);
      event_deltas_.clear();
      for (std::int32_t i = 0; i < events->num_events; ++i) {
        event_deltas_.push_back(events->events[i]->deltaFrames);
      }
      log_.back() += " events " + std::to_string(events->num_events);
      return 0;
    }
    default:
      return 0;
  }
}

void Plugin::set(std::int32_t index, float value) {
  log_.push_back("set " + std::to_string(index) + " " + std::to_string(value));
  values_.at(static_cast<std::size_t>(index)) = value;
}

float Plugin::get(std::int32_t index) { return values_.at(static_cast<std::size_t>(index)); }

void Plugin::process(float** inputs, float** outputs, std::int32_t frames) {
  log_.push_back("process " + std::to_string(frames));
  const float gain = 1.0f + (values_.empty() ? 0.0f : values_[0]);
  for (std::int32_t k = 0; k < shape_.outputs; ++k) {
    if (k < shape_.inputs) {
      for (std::int32_t i = 0; i < frames; ++i) outputs[k][i] = inputs[k][i] * gain;
    } else {
      for (std::int32_t delta : event_deltas_) outputs[k][delta] = 1.0f;
    }
  }
  event_deltas_.clear();
  if (shape_.write_nan) outputs[0][0] = std::nanf("");
}

std::expected<std::unique_ptr<Session>, std::string> open(const Shape& shape, double sample_rate,
                                                          std::size_t block_size,
                                                          const HostFeatures& features) {
  Plugin& plugin = Plugin::instance();
  plugin.reset(shape);
  return Session::start(plugin.entry_point(), Library(&g_module, release_module), "fake",
                        BINARY_SHA256, OpenSettings{sample_rate, block_size, features});
}

}  // namespace orvane::fake
