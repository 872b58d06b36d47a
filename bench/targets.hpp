// The programs that the round-trip and render benchmarks measure, and the process requests they
// send. A worker is started with the stereo gain plug-in open; an echo answers every request
// with a control text of a given length and the request's payload (bench/echo).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support.hpp"

namespace orvane::bench {

// Every worker is opened with this block size, so one worker serves every block length.
inline constexpr std::uint64_t BLOCK_SIZE = 1024;

struct Program {
  const char* name;
  const char* exe;  // relative to the Windows build folder
  bool is_worker;
};

// The worker, the floors, and test builds (bench/variants) with other channel locks.
std::span<const Program> programs();

// Whether `name` was chosen (an empty list chooses all) and its program has been built.
bool wanted(const Options& options, const std::vector<std::string>& chosen, const Program& program);

// Starts a program under Wine; a worker also opens the gain plug-in.
std::unique_ptr<client::Worker> start_program(const Options& options, const Program& program,
                                              std::size_t reply_bytes);

// "a,b,c" as its items.
std::vector<std::string> split(std::string_view list);
// True when the list is empty or holds the item.
bool listed(const std::vector<std::string>& list, std::string_view item);

// Planar stereo input of a quiet sine.
std::vector<std::uint8_t> stereo_audio(std::size_t frames, std::size_t seed);

// A "process" request frame with the given members besides frames, id, op and version.
std::vector<std::uint8_t> process_frame(std::uint64_t id, std::size_t frames, json::Object members,
                                        std::size_t seed);

// The reply of a request that must succeed; exits with the target's name otherwise.
client::Frame must_answer(client::Worker& process, std::string_view name,
                          std::span<const std::uint8_t> frame);

}  // namespace orvane::bench
