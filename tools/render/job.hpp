// A whole render from files to file, in the steps a command runs around the plug-in: load the
// sources (which fixes the rate to open the plug-in at), plan against the plug-in's shape, run
// the render loop, write the output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "render/audio_file.hpp"
#include "render/automation.hpp"
#include "render/length.hpp"
#include "render/midi.hpp"
#include "render/render_loop.hpp"

namespace orvane::render {

// The plug-in's rate when nothing else gives one.
inline constexpr std::uint32_t DEFAULT_SAMPLE_RATE = 48000;

struct RenderOptions {
  std::optional<std::filesystem::path> input;
  std::filesystem::path output;
  std::optional<FileType> output_type;  // else from the output's extension
  std::optional<SampleFormat> output_format;
  std::optional<std::filesystem::path> midi_file;   // a Standard MIDI File
  std::optional<std::filesystem::path> midi_list;   // a MIDI list document
  std::optional<std::filesystem::path> automation;  // an automation document
  std::vector<ParameterSetting> settings;
  std::optional<Duration> length;
  std::optional<Duration> tail;
  std::optional<std::uint32_t> sample_rate;  // the plug-in's
  std::optional<std::uint32_t> output_rate;
  std::uint32_t block_size = 512;
  bool mix = false;
  std::size_t depth = 2;
};

struct Sources {
  std::optional<AudioFile> input;  // resampled to the plug-in's rate
  std::uint32_t input_file_rate = 0;
  std::uint64_t input_file_frames = 0;
  std::optional<MidiSequence> midi;  // at the plug-in's rate
  Automation automation;
  // The plug-in runs at the asked rate, else the input file's, else DEFAULT_SAMPLE_RATE; the
  // output is written at the asked rate, else the input file's, else the plug-in's.
  std::uint32_t plugin_rate = 0;
  std::uint32_t output_rate = 0;
  FileType output_type = FileType::wav;
  SampleFormat output_format = SampleFormat::float32;
};

// Reads and checks everything that does not need the plug-in, so that a bad option fails
// before the plug-in is opened. A MIDI file and a MIDI list may both be given: their events
// are merged and the MIDI ends where the later of them ends.
std::expected<Sources, std::string> load_sources(const RenderOptions& options);

// What the render needs to know of the opened plug-in.
struct PluginShape {
  std::uint32_t inputs = 0;
  std::uint32_t outputs = 0;
  bool instrument = false;
  std::uint64_t latency_frames = 0;
  std::vector<std::string> parameter_names;
};

struct RenderJob {
  Planner planner;
  ChannelMap map;
  RenderSettings settings;
};

std::expected<RenderJob, std::string> plan_render(const RenderOptions& options,
                                                  const Sources& sources,
                                                  const PluginShape& plugin);

// Runs the job's render loop over the sources' input.
std::expected<Planes, std::string> run_render(RenderJob& job, const Sources& sources,
                                              BlockProcessor& processor,
                                              const ProgressFn& progress = {});

// Resamples the rendered planes to the output rate and writes them. An effect rendered without
// a length or a tail is written exactly as long as its input file, whatever rates it ran at.
std::expected<void, std::string> write_output(const RenderOptions& options, const Sources& sources,
                                              const Planes& rendered);

}  // namespace orvane::render
