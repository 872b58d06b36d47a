// MIDI the plug-in sends during a render, kept at its samples and written as a Standard MIDI
// File (format 0) on the render's timeline: its tempo changes and meter as meta events, each
// message at the tick of its sample.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "render/midi.hpp"
#include "render/timeline.hpp"

namespace orvane::render {

inline constexpr std::uint16_t DEFAULT_TICKS_PER_QUARTER = 480;

// The file's bytes. Messages that are not channel messages are left out; messages keep their
// order where they share a sample. The track ends at `end_sample` or at its last message.
std::string midi_file_bytes(std::span<const TimedMidi> events, const Timeline& timeline,
                            std::uint16_t ticks_per_quarter, std::uint64_t end_sample);

std::expected<void, std::string> write_midi_file(const std::filesystem::path& path,
                                                 std::span<const TimedMidi> events,
                                                 const Timeline& timeline,
                                                 std::uint16_t ticks_per_quarter,
                                                 std::uint64_t end_sample);

}  // namespace orvane::render
