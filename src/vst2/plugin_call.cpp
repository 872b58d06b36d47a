// The parts of plug-in calls shared by every platform: the current call's name and the opcode
// names.
#include "vst2/plugin_call.hpp"

namespace orvane {

namespace plugin_call_detail {
std::atomic<const char*> current_call{nullptr};
}  // namespace plugin_call_detail

const char* current_plugin_call() noexcept {
  return plugin_call_detail::current_call.load(std::memory_order_relaxed);
}

const char* dispatcher_opcode_name(std::int32_t opcode) noexcept {
  switch (opcode) {
    case vst2::effOpen:
      return "effOpen";
    case vst2::effClose:
      return "effClose";
    case vst2::effSetProgram:
      return "effSetProgram";
    case vst2::effGetProgram:
      return "effGetProgram";
    case vst2::effGetParamLabel:
      return "effGetParamLabel";
    case vst2::effGetParamDisplay:
      return "effGetParamDisplay";
    case vst2::effGetParamName:
      return "effGetParamName";
    case vst2::effSetSampleRate:
      return "effSetSampleRate";
    case vst2::effSetBlockSize:
      return "effSetBlockSize";
    case vst2::effMainsChanged:
      return "effMainsChanged";
    case vst2::effEditGetRect:
      return "effEditGetRect";
    case vst2::effEditOpen:
      return "effEditOpen";
    case vst2::effEditClose:
      return "effEditClose";
    case vst2::effEditIdle:
      return "effEditIdle";
    case vst2::effGetProgramNameIndexed:
      return "effGetProgramNameIndexed";
    case vst2::effGetEffectName:
      return "effGetEffectName";
    case vst2::effGetVendorString:
      return "effGetVendorString";
    case vst2::effGetProductString:
      return "effGetProductString";
    case vst2::effGetVendorVersion:
      return "effGetVendorVersion";
    case vst2::effGetChunk:
      return "effGetChunk";
    case vst2::effSetChunk:
      return "effSetChunk";
    case vst2::effProcessEvents:
      return "effProcessEvents";
    case vst2::effStartProcess:
      return "effStartProcess";
    case vst2::effStopProcess:
      return "effStopProcess";
    default:
      return "dispatcher";
  }
}

}  // namespace orvane
