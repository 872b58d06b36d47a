// A small LV2 host of our own for what the hosts of the other tests cannot do: it loads a
// bundle's bridge library, instantiates the plug-in with urid:map and drives its ports, state
// interface and UI directly.
#pragma once

#include <dlfcn.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/state/state.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>

#include <cstring>

#include "lv2/bundle_format.hpp"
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

// One instance of a bundle, every port connected: audio planes of `frames` (all ones in), the
// events input (empty unless events are added for the next block), a MIDI output of 8 KiB
// when there is one, no controls until connected.
class Instance {
 public:
  explicit Instance(const fs::path& bundle, std::uint32_t frames = 64) : frames_(frames) {
    auto config = json::parse(read_file(bundle / "bridge.json"));
    auto layout = config ? lv2::config_from_json(*config) : std::unexpected(std::string("no JSON"));
    EXPECT_TRUE(layout.has_value()) << bundle;
    if (!layout) return;
    ports_ = layout->ports;
    library_ = dlopen((bundle / "orvane-vst2-lv2.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(library_, nullptr) << dlerror();
    if (library_ == nullptr) return;
    auto entry = reinterpret_cast<LV2_Lib_Descriptor_Function>(dlsym(library_, "lv2_lib_descriptor"));
    lib_ = entry(bundle.c_str(), features_);
    descriptor_ = lib_->get_plugin(lib_->handle, 0);
    handle_ = descriptor_->instantiate(descriptor_, 48000, bundle.c_str(), features_);
    EXPECT_NE(handle_, nullptr);
    if (handle_ == nullptr) return;
    in_.assign(ports_.audio_inputs, std::vector<float>(frames, 1.0f));
    out_.assign(std::max(ports_.audio_outputs, 1u), std::vector<float>(frames));
    for (std::uint32_t c = 0; c < ports_.audio_inputs; ++c) {
      descriptor_->connect_port(handle_, ports_.audio_input(c), in_[c].data());
    }
    for (std::uint32_t c = 0; c < ports_.audio_outputs; ++c) {
      descriptor_->connect_port(handle_, ports_.audio_output(c), out_[c].data());
    }
    clear_events();
    descriptor_->connect_port(handle_, ports_.events_in(), events_.data());
    if (ports_.midi_output) descriptor_->connect_port(handle_, ports_.midi_out(), midi_out_.data());
    descriptor_->connect_port(handle_, ports_.latency(), &latency_);
    descriptor_->activate(handle_);
  }
  ~Instance() {
    if (handle_ != nullptr) descriptor_->cleanup(handle_);
    if (lib_ != nullptr) lib_->cleanup(lib_->handle);
    if (library_ != nullptr) dlclose(library_);
  }
  bool ready() const { return handle_ != nullptr; }
  const lv2::PortLayout& ports() const { return ports_; }
  void connect_gain(float* value) { connect_control(0, value); }
  void connect_control(std::uint32_t parameter, float* value) {
    descriptor_->connect_port(handle_, ports_.control(parameter), value);
  }
  std::vector<float>& input(std::uint32_t channel) { return in_[channel]; }
  const std::vector<float>& output(std::uint32_t channel) const { return out_[channel]; }
  float latency() const { return latency_; }

  // Events of the next block: MIDI, or a time:Position.
  void add_midi(std::int64_t frame, std::vector<std::uint8_t> bytes) {
    add_event(frame, map_uri(nullptr, LV2_MIDI__MidiEvent), bytes.data(),
              static_cast<std::uint32_t>(bytes.size()));
  }
  struct Position {
    double speed = 1, tempo = 120, beats_per_bar = 4, bar_beat = 0;
    std::int32_t beat_unit = 4;
    std::int64_t bar = 0, frame = 0;
  };
  void add_position(std::int64_t frame, const Position& p) {
    LV2_Atom_Forge forge;
    lv2_atom_forge_init(&forge, &map_);
    std::uint8_t buffer[512];
    lv2_atom_forge_set_buffer(&forge, buffer, sizeof buffer);
    LV2_Atom_Forge_Frame object;
    const auto key = [&](const char* uri) { lv2_atom_forge_key(&forge, map_uri(nullptr, uri)); };
    lv2_atom_forge_object(&forge, &object, 0, map_uri(nullptr, LV2_TIME__Position));
    key(LV2_TIME__frame);
    lv2_atom_forge_long(&forge, p.frame);
    key(LV2_TIME__speed);
    lv2_atom_forge_float(&forge, static_cast<float>(p.speed));
    key(LV2_TIME__beatsPerMinute);
    lv2_atom_forge_float(&forge, static_cast<float>(p.tempo));
    key(LV2_TIME__beatsPerBar);
    lv2_atom_forge_float(&forge, static_cast<float>(p.beats_per_bar));
    key(LV2_TIME__beatUnit);
    lv2_atom_forge_int(&forge, p.beat_unit);
    key(LV2_TIME__bar);
    lv2_atom_forge_long(&forge, p.bar);
    key(LV2_TIME__barBeat);
    lv2_atom_forge_float(&forge, static_cast<float>(p.bar_beat));
    lv2_atom_forge_pop(&forge, &object);
    const auto* atom = reinterpret_cast<const LV2_Atom*>(buffer);
    add_event(frame, atom->type, atom + 1, atom->size);
  }

  // Runs one block; the events input is empty again afterwards.
  const std::vector<float>& run() {
    if (ports_.midi_output) {
      auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(midi_out_.data());
      sequence->atom = {static_cast<std::uint32_t>(midi_out_.size() * 8 - sizeof(LV2_Atom)), 0};
    }
    descriptor_->run(handle_, frames_);
    clear_events();
    return out_[0];
  }
  // The MIDI output of the last block: frame and bytes of each event.
  std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>> midi_out() const {
    std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>> events;
    const auto* sequence = reinterpret_cast<const LV2_Atom_Sequence*>(midi_out_.data());
    EXPECT_EQ(sequence->atom.type, map_uri(nullptr, LV2_ATOM__Sequence));
    LV2_ATOM_SEQUENCE_FOREACH(sequence, event) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(event + 1);
      events.emplace_back(event->time.frames, std::vector<std::uint8_t>(bytes, bytes + event->body.size));
    }
    return events;
  }
  const LV2_State_Interface* state() const {
    return static_cast<const LV2_State_Interface*>(
        descriptor_->extension_data(LV2_STATE__interface));
  }
  LV2_Handle handle() const { return handle_; }
  void* library() const { return library_; }

 private:
  void clear_events() {
    auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(events_.data());
    sequence->atom = {sizeof(LV2_Atom_Sequence_Body), map_uri(nullptr, LV2_ATOM__Sequence)};
    sequence->body = {0, 0};
  }
  void add_event(std::int64_t frame, std::uint32_t type, const void* body, std::uint32_t size) {
    auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(events_.data());
    struct {
      LV2_Atom_Event header;
      std::uint8_t body[480];
    } event{};
    ASSERT_LE(size, sizeof event.body);
    event.header = {.time = {.frames = frame}, .body = {size, type}};
    std::memcpy(event.body, body, size);
    ASSERT_NE(lv2_atom_sequence_append_event(sequence, events_.size() * 8 - sizeof(LV2_Atom),
                                             &event.header),
              nullptr);
  }

  LV2_URID_Map map_{nullptr, map_uri};
  LV2_Feature map_feature_{LV2_URID__map, &map_};
  const LV2_Feature* features_[2] = {&map_feature_, nullptr};
  std::uint32_t frames_;
  lv2::PortLayout ports_;
  void* library_ = nullptr;
  const LV2_Lib_Descriptor* lib_ = nullptr;
  const LV2_Descriptor* descriptor_ = nullptr;
  LV2_Handle handle_ = nullptr;
  std::vector<std::vector<float>> in_;
  std::vector<std::vector<float>> out_;
  std::vector<std::uint64_t> events_ = std::vector<std::uint64_t>(1024);  // 8-byte aligned atoms
  std::vector<std::uint64_t> midi_out_ = std::vector<std::uint64_t>(1024);
  float latency_ = -1;
};

// A bundle of `dll` in a scratch folder.
inline fs::path bundle_of(const Scratch& scratch, const fs::path& dll,
                          std::vector<std::string> options = {}) {
  const fs::path bundles = scratch / "bundles";
  std::vector<std::string> args{"lv2", dll.string(), "--bundle-dir", bundles.string()};
  args.insert(args.end(), options.begin(), options.end());
  const CliRun written = scratch.run(args);
  EXPECT_EQ(written.code, 0) << describe(written);
  // The bridge starts its workers as the bundle says, through the project's Wine prefix.
  setenv("ORVANE_VST2_LAUNCHER", ORVANE_WINE_RUN, 1);
  const std::size_t at = written.out.find(' ');
  return at == std::string::npos ? fs::path() : fs::path(written.out.substr(0, at));
}

// The gain's bundle in a scratch folder.
inline fs::path gain_bundle(const Scratch& scratch) { return bundle_of(scratch, GAIN); }

}  // namespace orvane::lv2_test
