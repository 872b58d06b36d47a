#include "render/plan.hpp"

#include <algorithm>
#include <cmath>

#include "core/fail.hpp"

namespace orvane::render {

Planner::Planner(PlanRequest request) : request_(std::move(request)) {}

std::expected<Planner, std::string> Planner::create(PlanRequest request) {
  if (request.block_size == 0 || request.block_size > MAX_BLOCK_SIZE) {
    return fail("The block size must be 1 to " + std::to_string(MAX_BLOCK_SIZE) + " frames");
  }
  if (request.total_frames == 0) return fail("The render would be empty");
  if (!std::ranges::is_sorted(request.midi.events, {}, &TimedMidi::sample)) {
    return fail("MIDI events must be in time order");
  }
  close_sounding_notes(request.midi);
  return Planner(std::move(request));
}

std::uint64_t Planner::block_count() const {
  return (request_.total_frames + request_.block_size - 1) / request_.block_size;
}

bool Planner::next(Block& block) {
  if (next_start_ >= request_.total_frames) return false;
  block.index = next_index_++;
  block.start = next_start_;
  // Blocks keep to the grid of the block size; a split part ends where the next change is due.
  const std::uint64_t grid_end = (block.start / request_.block_size + 1) * request_.block_size;
  const std::uint64_t end =
      split_point(block.start, std::min<std::uint64_t>(grid_end, request_.total_frames));
  block.frames = static_cast<std::uint32_t>(end - block.start);
  next_start_ = end;
  block.midi.clear();
  block.updates.clear();

  const auto& events = request_.midi.events;
  while (next_event_ < events.size() && events[next_event_].sample < end &&
         block.midi.size() < MAX_BLOCK_EVENTS) {
    const TimedMidi& event = events[next_event_++];
    if (event.sample < block.start) ++stats_.delayed_events;
    const std::uint64_t at = std::max(event.sample, block.start);
    block.midi.push_back({static_cast<std::uint32_t>(at - block.start), event.message});
  }
  if (next_start_ == request_.total_frames) stats_.dropped_events = events.size() - next_event_;
  add_updates(block);
  return true;
}

std::uint64_t Planner::split_point(std::uint64_t start, std::uint64_t end) const {
  const std::uint32_t min_split = request_.min_split;
  if (min_split == 0) return end;
  std::uint64_t split = end;
  const auto at = static_cast<double>(start);
  for (const ResolvedLane& lane : request_.parameters.lanes) {
    // The first key after the start; between it and the one before, the value is a ramp or flat.
    auto next = std::ranges::upper_bound(lane.keys, at, {}, &KeyFrame::time);
    if (next == lane.keys.end()) continue;  // the last value holds
    const bool flat = next == lane.keys.begin() || std::prev(next)->value == next->value;
    const std::uint64_t change =
        flat ? static_cast<std::uint64_t>(std::ceil(next->time)) : start + 1;
    split = std::min(split, std::max(change, start + min_split));
  }
  return std::max(std::min(split, end), start + 1);
}

void Planner::add_updates(Block& block) {
  const ResolvedParameters& parameters = request_.parameters;
  const bool first = block.index == 0;
  if (first) {
    block.updates = parameters.fixed;
    sent_.assign(parameters.lanes.size(), 0.0f);
  }
  for (std::size_t i = 0; i < parameters.lanes.size(); ++i) {
    const ResolvedLane& lane = parameters.lanes[i];
    const double value = lane.value_at(static_cast<double>(block.start));
    if (!first && static_cast<float>(value) == sent_[i]) continue;
    sent_[i] = static_cast<float>(value);
    block.updates.push_back({lane.index, value});
  }
}

std::vector<Block> all_blocks(Planner& planner) {
  std::vector<Block> blocks;
  Block block;
  while (planner.next(block)) blocks.push_back(block);
  return blocks;
}

}  // namespace orvane::render
