// The loaded plug-in DLL and the effect record's routines and counts, copied once at open.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vst2/library.hpp"
#include "vst2/plugin_call.hpp"
#include "vst2/vst2.hpp"

namespace orvane {

// Dropping it only unloads the DLL; stopping and closing the plug-in is the session's job.
struct LoadedPlugin {
  vst2::Effect* effect = nullptr;
  vst2::Dispatcher dispatcher = nullptr;
  vst2::ProcessReplacing process_replacing = nullptr;
  vst2::SetParameter set_parameter = nullptr;  // may be absent
  vst2::GetParameter get_parameter = nullptr;  // may be absent
  std::size_t num_params = 0;
  std::size_t num_inputs = 0;
  std::size_t num_outputs = 0;
  Library library;
  std::int32_t num_programs = 0;
  std::int32_t flags = 0;
  std::int32_t unique_id = 0;
  std::int32_t version = 0;

  // Every call into the plug-in goes through call_plugin, which names it for crash reports.
  std::intptr_t dispatch(std::int32_t opcode, std::int32_t index, std::intptr_t value, void* ptr,
                         float opt) const noexcept {
    return call_plugin(dispatcher_opcode_name(opcode), PluginSignature::dispatcher, dispatcher,
                       effect, opcode, index, value, ptr, opt);
  }

  std::intptr_t dispatch_editor(std::int32_t opcode, void* ptr) const noexcept {
    return dispatch(opcode, 0, 0, ptr, 0.0f);
  }

  void process(float** inputs, float** outputs, std::int32_t frames) const noexcept {
    call_plugin("processReplacing", PluginSignature::process, process_replacing, effect, inputs,
                outputs, frames);
  }

  // Only when present.
  void set(std::int32_t index, float value) const noexcept {
    call_plugin("setParameter", PluginSignature::set_parameter, set_parameter, effect, index,
                value);
  }

  // Only when present.
  float get(std::int32_t index) const noexcept {
    return call_plugin("getParameter", PluginSignature::get, get_parameter, effect, index);
  }
};

}  // namespace orvane
