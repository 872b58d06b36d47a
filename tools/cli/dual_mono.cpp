#include "dual_mono.hpp"

namespace orvane::cli {

std::expected<void, std::string> DualMonoProcessor::submit(const render::ProcessBlock& block) {
  render::ProcessBlock one = block;
  one.input = block.input.first(block.frames);
  if (auto sent = left_.submit(one); !sent) return sent;
  one.input = block.input.subspan(block.frames, block.frames);
  return right_.submit(one);
}

std::expected<void, std::string> DualMonoProcessor::collect(std::span<float> output) {
  const std::size_t half = output.size() / 2;
  if (auto got = left_.collect(output.first(half)); !got) return got;
  return right_.collect(output.subspan(half, half));
}

}  // namespace orvane::cli
