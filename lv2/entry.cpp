// The library's LV2 entry: one library serves every bundle the `orvane-vst2 lv2` command wrote
// (each links it), so the plug-in it describes is read from the bundle the host names.
#include <lv2/core/lv2.h>
#include <lv2/state/state.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>

#include "lv2/bridge.hpp"
#include "lv2/entry.hpp"

namespace orvane::lv2 {
namespace {

struct Library {
  LV2_Lib_Descriptor library{};
  LV2_Descriptor descriptor{};
  BridgeConfig config;
};

Bridge* bridge(LV2_Handle handle) { return static_cast<Bridge*>(handle); }

LV2_Handle instantiate(const LV2_Descriptor* descriptor, double sample_rate, const char* bundle,
                       const LV2_Feature* const* features) {
  // The descriptor is the first member of the library record after `library`.
  const auto* record = reinterpret_cast<const Library*>(
      reinterpret_cast<const char*>(descriptor) - offsetof(Library, descriptor));
  (void)bundle;
  try {
    return Bridge::create(record->config, sample_rate, features);
  } catch (const std::exception& error) {  // out of memory, a thread that would not start
    std::fprintf(stderr, "orvane-vst2 lv2: %s: %s\n", record->config.name.c_str(), error.what());
    return nullptr;
  }
}

void connect_port(LV2_Handle handle, uint32_t port, void* data) { bridge(handle)->connect(port, data); }
void activate(LV2_Handle) {}
void run(LV2_Handle handle, uint32_t frames) { bridge(handle)->run(frames); }
void deactivate(LV2_Handle) {}
void cleanup(LV2_Handle handle) { delete bridge(handle); }

LV2_State_Status save(LV2_Handle handle, LV2_State_Store_Function store,
                      LV2_State_Handle state, uint32_t, const LV2_Feature* const*) {
  return bridge(handle)->save(store, state);
}

LV2_State_Status restore(LV2_Handle handle, LV2_State_Retrieve_Function retrieve,
                         LV2_State_Handle state, uint32_t, const LV2_Feature* const*) {
  return bridge(handle)->restore(retrieve, state);
}

const LV2_State_Interface STATE_INTERFACE = {save, restore};

const void* extension_data(const char* uri) {
  if (std::string_view(uri) == LV2_STATE__interface) return &STATE_INTERFACE;
  return nullptr;
}

const LV2_Descriptor* get_plugin(LV2_Lib_Handle handle, uint32_t index) {
  return index == 0 ? &static_cast<Library*>(handle)->descriptor : nullptr;
}

void cleanup_library(LV2_Lib_Handle handle) { delete static_cast<Library*>(handle); }

}  // namespace

std::expected<BridgeConfig, std::string> read_bundle_config(const std::string& bundle) {
  const std::filesystem::path path = std::filesystem::path(bundle) / CONFIG_FILE;
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return std::unexpected(path.string() + ": " + error.message());
  if (size > MAX_CONFIG_BYTES) return std::unexpected(path.string() + ": too large");
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) return std::unexpected(path.string() + ": cannot be read");
  auto value = json::parse(text.str());
  if (!value) return std::unexpected(path.string() + ": " + value.error());
  auto config = config_from_json(*value);
  if (!config) return std::unexpected(path.string() + ": " + config.error());
  return config;
}

}  // namespace orvane::lv2

extern "C" LV2_SYMBOL_EXPORT const LV2_Lib_Descriptor* lv2_lib_descriptor(
    const char* bundle_path, const LV2_Feature* const*) {
  using namespace orvane::lv2;
  auto config = read_bundle_config(bundle_path);
  if (!config) {
    std::fprintf(stderr, "orvane-vst2 lv2: %s\n", config.error().c_str());
    return nullptr;
  }
  auto* record = new (std::nothrow) Library{};
  if (record == nullptr) return nullptr;
  record->config = std::move(*config);
  record->library = {.handle = record,
                     .size = sizeof(LV2_Lib_Descriptor),
                     .cleanup = cleanup_library,
                     .get_plugin = get_plugin};
  record->descriptor = {.URI = record->config.uri.c_str(),
                        .instantiate = instantiate,
                        .connect_port = connect_port,
                        .activate = activate,
                        .run = run,
                        .deactivate = deactivate,
                        .cleanup = cleanup,
                        .extension_data = extension_data};
  return &record->library;
}
