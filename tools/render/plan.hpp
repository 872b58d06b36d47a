// The render plan: the blocks the plug-in runs, each with its MIDI events at their offsets and
// the parameter updates due at its first sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "render/automation.hpp"
#include "render/midi.hpp"

namespace orvane::render {

inline constexpr std::uint32_t MAX_BLOCK_SIZE = 8192;
// The most events one block can carry to the plug-in.
inline constexpr std::size_t MAX_BLOCK_EVENTS = 1024;

struct BlockMidi {
  std::uint32_t delta = 0;  // frames from the block's first sample
  MidiMessage message;
  bool operator==(const BlockMidi&) const = default;
};

struct Block {
  std::uint64_t index = 0;
  std::uint64_t start = 0;  // the block's first sample
  std::uint32_t frames = 0;
  std::vector<BlockMidi> midi;
  std::vector<ParameterUpdate> updates;
};

struct PlanRequest {
  std::uint64_t total_frames = 0;  // everything the plug-in runs, latency included
  std::uint32_t block_size = 0;
  MidiSequence midi;  // closed with note-offs at its end by the plan
  ResolvedParameters parameters;
  // Above 0: a block is split where an automated value changes inside it, into parts of at
  // least this many frames (the last part of a block may be shorter).
  std::uint32_t min_split = 0;
};

struct PlanStats {
  // Events a full block pushed into a later one (delivered there at offset 0).
  std::uint64_t delayed_events = 0;
  // Events at or after the end of the render, never delivered.
  std::uint64_t dropped_events = 0;
};

// Produces the blocks one after the other. An event at sample t lands in block
// t / block_size at offset t % block_size; a block takes at most MAX_BLOCK_EVENTS and the rest
// wait for the next block, where they arrive at offset 0 ahead of that block's own. The first
// block carries every fixed setting and every automated value; later blocks carry an automated
// value when it differs, as the plug-in's 32-bit float sees it, from the last one sent.
class Planner {
 public:
  static std::expected<Planner, std::string> create(PlanRequest request);

  // Blocks of the block size; splits at automation changes add to them.
  std::uint64_t block_count() const;
  std::uint64_t total_frames() const { return request_.total_frames; }
  std::uint32_t block_size() const { return request_.block_size; }
  // Fills `block` (reusing its storage) with the next block; false after the last one.
  bool next(Block& block);
  const PlanStats& stats() const { return stats_; }

 private:
  explicit Planner(PlanRequest request);
  void add_updates(Block& block);
  // Where the block that starts at `start` ends, at most at `end`.
  std::uint64_t split_point(std::uint64_t start, std::uint64_t end) const;

  PlanRequest request_;
  std::uint64_t next_index_ = 0;
  std::uint64_t next_start_ = 0;
  std::size_t next_event_ = 0;
  std::vector<float> sent_;  // per lane, the value last sent
  PlanStats stats_;
};

// Every block of a plan at once, for tests and small renders.
std::vector<Block> all_blocks(Planner& planner);

}  // namespace orvane::render
