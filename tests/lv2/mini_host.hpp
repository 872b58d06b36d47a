// A small LV2 host of our own for what the hosts of the other tests cannot do: it loads a
// bundle's bridge library, instantiates the plug-in with urid:map and drives its ports, state
// interface and UI directly.
#pragma once

#include <dlfcn.h>
#include <lv2/core/lv2.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include "lv2_harness.hpp"

namespace orvane::lv2_test {

inline std::vector<std::string> mapped;

inline LV2_URID map_uri(LV2_URID_Map_Handle, const char* uri) {
  for (std::size_t i = 0; i < mapped.size(); ++i) {
    if (mapped[i] == uri) return static_cast<LV2_URID>(i + 1);
  }
  mapped.emplace_back(uri);
  return static_cast<LV2_URID>(mapped.size());
}

// One instance of the gain's bundle with stereo planes of 64 frames, all ones in.
class Instance {
 public:
  Instance(const fs::path& bundle) {
    library_ = dlopen((bundle / "orvane-vst2-lv2.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(library_, nullptr) << dlerror();
    if (library_ == nullptr) return;
    auto entry = reinterpret_cast<LV2_Lib_Descriptor_Function>(dlsym(library_, "lv2_lib_descriptor"));
    lib_ = entry(bundle.c_str(), features_);
    descriptor_ = lib_->get_plugin(lib_->handle, 0);
    handle_ = descriptor_->instantiate(descriptor_, 48000, bundle.c_str(), features_);
    EXPECT_NE(handle_, nullptr);
    for (std::uint32_t c = 0; c < 2; ++c) {
      descriptor_->connect_port(handle_, c, in_[c].data());
      descriptor_->connect_port(handle_, 2 + c, out_[c].data());
    }
    descriptor_->connect_port(handle_, 7, &latency_);
    descriptor_->activate(handle_);
  }
  ~Instance() {
    if (handle_ != nullptr) descriptor_->cleanup(handle_);
    if (lib_ != nullptr) lib_->cleanup(lib_->handle);
    if (library_ != nullptr) dlclose(library_);
  }
  bool ready() const { return handle_ != nullptr; }
  void connect_gain(float* value) { descriptor_->connect_port(handle_, 4, value); }
  const std::vector<float>& run() {
    descriptor_->run(handle_, 64);
    return out_[0];
  }
  const LV2_State_Interface* state() const {
    return static_cast<const LV2_State_Interface*>(
        descriptor_->extension_data(LV2_STATE__interface));
  }
  LV2_Handle handle() const { return handle_; }
  void* library() const { return library_; }

 private:
  LV2_URID_Map map_{nullptr, map_uri};
  LV2_Feature map_feature_{LV2_URID__map, &map_};
  const LV2_Feature* features_[2] = {&map_feature_, nullptr};
  void* library_ = nullptr;
  const LV2_Lib_Descriptor* lib_ = nullptr;
  const LV2_Descriptor* descriptor_ = nullptr;
  LV2_Handle handle_ = nullptr;
  std::vector<float> in_[2] = {std::vector<float>(64, 1.0f), std::vector<float>(64, 1.0f)};
  std::vector<float> out_[2] = {std::vector<float>(64), std::vector<float>(64)};
  float latency_ = -1;
};


// The gain's bundle in a scratch folder.
inline fs::path gain_bundle(const Scratch& scratch) {
  const fs::path bundles = scratch / "bundles";
  const CliRun written = scratch.run({"lv2", GAIN.string(), "--bundle-dir", bundles.string()});
  EXPECT_EQ(written.code, 0) << describe(written);
  // The bridge starts its workers as the bundle says, through the project's Wine prefix.
  setenv("ORVANE_VST2_LAUNCHER", ORVANE_WINE_RUN, 1);
  return fs::directory_iterator(bundles)->path();
}

}  // namespace orvane::lv2_test
