// Channel layouts beyond one input file in and one output file out: a sidechain file feeding the
// plug-in's inputs after the input file's channels, and a choice of the plug-in's outputs to
// write.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "render/audio.hpp"
#include "render/stream.hpp"

namespace orvane::render {

// "1,2,5": output numbers counted from 1, without repeats; returned counted from 0.
std::expected<std::vector<std::uint32_t>, std::string> parse_output_list(std::string_view text);

// Checks a chosen list against the plug-in's output count; empty chooses every output.
std::expected<std::vector<std::uint32_t>, std::string> chosen_outputs(
    const std::vector<std::uint32_t>& chosen, std::uint32_t outputs);

// `main`'s channels followed by the first `count` planes of `side` (held in memory at the same
// rate; silence after its end).
std::unique_ptr<FrameSource> with_sidechain(std::unique_ptr<FrameSource> main, const Planes& side,
                                            std::uint32_t count);

// Hands `inner` only the planes numbered in `chosen` (counted from 0), in that order.
std::unique_ptr<FrameSink> selecting(std::unique_ptr<FrameSink> inner,
                                     std::vector<std::uint32_t> chosen);

}  // namespace orvane::render
