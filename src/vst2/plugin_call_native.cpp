// Plug-in calls where there is no guard frame (the native builds, which call in-process test
// effects): a plain call of the routine the record names.
#include "vst2/plugin_call.hpp"

namespace orvane {

void set_plugin_crash_listener(PluginCrashListener) noexcept {}

void invoke_plugin(PluginCallRecord& call) noexcept {
  const std::uint64_t* a = call.arguments;
  auto effect = reinterpret_cast<vst2::Effect*>(a[0]);
  auto as_float = [](std::uint64_t slot) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(slot));
  };
  switch (call.signature) {
    case PluginSignature::entry: {
      auto entry = reinterpret_cast<vst2::EntryPoint>(call.function);
      call.integer_result =
          std::bit_cast<std::uintptr_t>(entry(reinterpret_cast<vst2::HostCallback>(a[0])));
      return;
    }
    case PluginSignature::dispatcher: {
      auto dispatcher = reinterpret_cast<vst2::Dispatcher>(call.function);
      call.integer_result = static_cast<std::uint64_t>(dispatcher(
          effect, static_cast<std::int32_t>(a[1]), static_cast<std::int32_t>(a[2]),
          static_cast<std::intptr_t>(a[3]), reinterpret_cast<void*>(a[4]), as_float(a[5])));
      return;
    }
    case PluginSignature::process: {
      auto process = reinterpret_cast<vst2::ProcessReplacing>(call.function);
      process(effect, reinterpret_cast<float**>(a[1]), reinterpret_cast<float**>(a[2]),
              static_cast<std::int32_t>(a[3]));
      return;
    }
    case PluginSignature::set_parameter: {
      auto set = reinterpret_cast<vst2::SetParameter>(call.function);
      set(effect, static_cast<std::int32_t>(a[1]), as_float(a[2]));
      return;
    }
    case PluginSignature::one_pointer: {
      auto routine = reinterpret_cast<std::intptr_t (*)(void*)>(call.function);
      call.integer_result = static_cast<std::uint64_t>(routine(reinterpret_cast<void*>(a[0])));
      return;
    }
    case PluginSignature::get: {
      auto get = reinterpret_cast<vst2::GetParameter>(call.function);
      call.float_result =
          std::bit_cast<std::uint32_t>(get(effect, static_cast<std::int32_t>(a[1])));
      return;
    }
  }
}

}  // namespace orvane
