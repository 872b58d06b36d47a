// An in-process VST 2 effect for the native tests and fuzz targets: a small C++ effect record
// whose shape is set per test, and a log of every call the host makes into it. It lets the
// session's processing, parameter and state logic run natively under the sanitizers, with no
// DLL and no Wine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "session/session.hpp"
#include "vst2/vst2.hpp"

namespace orvane::fake {

struct Shape {
  std::int32_t inputs = 2;
  std::int32_t outputs = 2;
  std::int32_t params = 3;
  std::int32_t programs = 0;
  std::int32_t flags = 0;
  std::int32_t latency = 0;
  bool get_parameter = true;
  bool set_parameter = true;
  std::int32_t bank_chunk_bytes = 0;     // > 0: effGetChunk(0) returns that many bytes
  std::int32_t program_chunk_bytes = 0;  // > 0: effGetChunk(1) returns that many bytes
  bool write_nan = false;                // processReplacing writes a NaN into frame 0
};

// One fake plug-in at a time, as one DLL per worker. Its entry point reads the shape given to
// `reset`; the process routine copies input k to output k times (1 + parameter 0), and fills
// outputs without an input with the frame index of each MIDI event's delta as a marker.
class Plugin {
 public:
  static Plugin& instance();

  void reset(const Shape& shape);
  vst2::EntryPoint entry_point() const;
  const std::vector<std::string>& log() const { return log_; }
  void clear_log() { log_.clear(); }
  float value(std::int32_t index) const { return values_.at(static_cast<std::size_t>(index)); }
  const std::vector<std::uint8_t>& chunk(int scope) const { return chunks_[scope]; }
  int unloads() const { return unloads_; }

  // Everything below is called through the effect record.
  vst2::Effect* make_effect();
  std::intptr_t dispatch(std::int32_t opcode, std::int32_t index, std::intptr_t value, void* ptr,
                         float opt);
  void set(std::int32_t index, float value);
  float get(std::int32_t index);
  void process(float** inputs, float** outputs, std::int32_t frames);
  void unload() {
    ++unloads_;
    log_.push_back("unload");
  }

 private:
  Shape shape_;
  vst2::Effect effect_{};
  std::vector<float> values_;
  std::vector<std::uint8_t> chunks_[2];
  std::vector<std::int32_t> event_deltas_;
  std::int32_t program_ = 0;
  std::vector<std::string> log_;
  int unloads_ = 0;
};

// Opens the fake plug-in through the session's portable start, as the worker does after it
// loaded a DLL. The library's release logs "unload".
std::expected<std::unique_ptr<Session>, std::string> open(const Shape& shape,
                                                          double sample_rate = 48000,
                                                          std::size_t block_size = 64,
                                                          const HostFeatures& features = {});

// The SHA-256 text the fake session is opened with.
inline constexpr char BINARY_SHA256[] =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

}  // namespace orvane::fake
