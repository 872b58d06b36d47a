// A whole render from files to file, in the steps a command runs around the plug-in: open the
// sources and the output (which fixes the rate to open the plug-in at), plan against the
// plug-in's shape, then stream the input through the render loop into the output. The same
// steps from and to memory (load_sources, run_render, write_output) serve callers that hold
// the audio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "render/audio_file.hpp"
#include "render/audio_stream.hpp"
#include "render/automation.hpp"
#include "render/files.hpp"
#include "render/length.hpp"
#include "render/midi.hpp"
#include "render/render_loop.hpp"
#include "render/timeline.hpp"

namespace orvane::render {

// The plug-in's rate when nothing else gives one.
inline constexpr std::uint32_t DEFAULT_SAMPLE_RATE = 48000;

// Blocks in flight: enough that the worker always has the next block when it finishes one.
inline constexpr std::size_t DEFAULT_DEPTH = 4;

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
  std::size_t depth = DEFAULT_DEPTH;
  Truncated truncated = Truncated::refuse;
  WriteSettings writing;
  // Feeds the plug-in's inputs after the input file's channels.
  std::optional<std::filesystem::path> sidechain;
  // The plug-in's outputs to write, counted from 0; empty writes every one.
  std::vector<std::uint32_t> outputs;
  // The transport: this tempo, else the MIDI file's tempo map, else DEFAULT_TEMPO.
  std::optional<double> tempo;
  TimeSignature meter;
  // Splits blocks where automation changes, down to this many frames; 0 splits nothing.
  std::uint32_t min_split = 0;
};

struct Sources {
  std::optional<AudioFile> input;  // resampled to the plug-in's rate (load_sources)
  std::shared_ptr<AudioReader> input_stream;  // opened, not read (open_sources)
  std::shared_ptr<OutputTarget> output_target;  // settled before the plug-in opens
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
  std::optional<AudioFile> sidechain;  // resampled to the plug-in's rate
  std::optional<Timeline> timeline;    // at the plug-in's rate
  // The MIDI file's resolution, for MIDI written back on the same ticks.
  std::uint16_t ticks_per_quarter = 0;
};

// Reads and checks everything that does not need the plug-in, so that a bad option fails
// before the plug-in is opened. A MIDI file and a MIDI list may both be given: their events
// are merged and the MIDI ends where the later of them ends.
std::expected<Sources, std::string> load_sources(const RenderOptions& options);
// The same, but for streaming: the input is only opened, and the output's place is settled
// (a missing folder or a folder without write permission fails here).
std::expected<Sources, std::string> open_sources(const RenderOptions& options);

// The input's channels and its length at the plug-in's rate, whichever way it was loaded.
std::optional<std::uint32_t> input_channels(const Sources& sources);
std::optional<std::uint64_t> input_frames(const Sources& sources);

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
  // The written file's length at the output rate: an effect rendered without a length or a
  // tail is written exactly as long as its input file, whatever rates it ran at.
  std::uint64_t written_frames = 0;
  WriteSettings writing;
  std::uint32_t sidechain_channels = 0;         // taken from the sidechain file
  std::vector<std::uint32_t> written_outputs;   // the plug-in outputs written, in file order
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

struct StreamReport {
  std::uint64_t frames = 0;          // written, at the output rate
  std::uint64_t clipped_samples = 0;  // beyond full scale in an integer output
  std::optional<std::string> warning;  // about the input (read short, when allowed)
};

// Streams the opened input (open_sources) through the plug-in into the output target: the input
// is read and converted on one thread, the output converted and written on another, a few chunks
// ahead and behind. The output is put in place only when everything succeeded; when `stop` is
// set the render ends with INTERRUPTED and nothing is left behind.
std::expected<StreamReport, std::string> stream_render(RenderJob& job, const Sources& sources,
                                                       BlockProcessor& processor,
                                                       const ProgressFn& progress = {},
                                                       const std::atomic<bool>* stop = nullptr);

}  // namespace orvane::render
