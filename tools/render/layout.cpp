#include "render/layout.hpp"

#include <algorithm>
#include <charconv>

#include "core/fail.hpp"

namespace orvane::render {
namespace {

constexpr std::uint32_t MAX_OUTPUT_NUMBER = 1024;

class SidechainSource final : public FrameSource {
 public:
  SidechainSource(std::unique_ptr<FrameSource> main, const Planes& side, std::uint32_t count)
      : main_(std::move(main)), side_(side), count_(count) {}
  std::uint32_t channels() const override { return main_->channels() + count_; }
  std::expected<std::size_t, std::string> read(std::span<float* const> planes,
                                               std::size_t frames) override {
    const std::uint32_t main_channels = main_->channels();
    auto got = main_->read(planes.first(main_channels), frames);
    if (!got) return got;
    // The sidechain runs as long as the main input does, with silence after its own end.
    for (std::uint32_t k = 0; k < count_; ++k) {
      const std::vector<float>& plane = side_[k];
      const std::size_t available =
          at_ < plane.size() ? std::min<std::size_t>(*got, plane.size() - at_) : 0;
      std::copy_n(plane.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(at_, plane.size())),
                  available, planes[main_channels + k]);
      std::fill(planes[main_channels + k] + available, planes[main_channels + k] + *got, 0.0f);
    }
    at_ += *got;
    return got;
  }

 private:
  std::unique_ptr<FrameSource> main_;
  const Planes& side_;
  std::uint32_t count_;
  std::size_t at_ = 0;
};

class SelectingSink final : public FrameSink {
 public:
  SelectingSink(std::unique_ptr<FrameSink> inner, std::vector<std::uint32_t> chosen)
      : inner_(std::move(inner)), chosen_(std::move(chosen)), planes_(chosen_.size()) {}
  std::expected<void, std::string> write(std::span<const float* const> planes,
                                         std::size_t frames) override {
    for (std::size_t k = 0; k < chosen_.size(); ++k) planes_[k] = planes[chosen_[k]];
    return inner_->write(planes_, frames);
  }
  std::expected<void, std::string> finish() override { return inner_->finish(); }

 private:
  std::unique_ptr<FrameSink> inner_;
  std::vector<std::uint32_t> chosen_;
  std::vector<const float*> planes_;
};

}  // namespace

std::expected<std::vector<std::uint32_t>, std::string> parse_output_list(std::string_view text) {
  std::vector<std::uint32_t> chosen;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    std::uint32_t number = 0;
    const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), number);
    if (error != std::errc() || end != item.data() + item.size() || number < 1 ||
        number > MAX_OUTPUT_NUMBER) {
      return fail("outputs are numbers from 1, separated by commas (1,2)");
    }
    if (std::ranges::find(chosen, number - 1) != chosen.end()) {
      return fail("output " + std::to_string(number) + " is named twice");
    }
    chosen.push_back(number - 1);
    if (comma == std::string_view::npos) return chosen;
    text.remove_prefix(comma + 1);
  }
}

std::expected<std::vector<std::uint32_t>, std::string> chosen_outputs(
    const std::vector<std::uint32_t>& chosen, std::uint32_t outputs) {
  if (chosen.empty()) {
    std::vector<std::uint32_t> all(outputs);
    for (std::uint32_t k = 0; k < outputs; ++k) all[k] = k;
    return all;
  }
  for (std::uint32_t k : chosen) {
    if (k >= outputs) {
      return fail("The plug-in has " + std::to_string(outputs) + " outputs; there is no output " +
                  std::to_string(k + 1));
    }
  }
  return chosen;
}

std::unique_ptr<FrameSource> with_sidechain(std::unique_ptr<FrameSource> main, const Planes& side,
                                            std::uint32_t count) {
  return std::make_unique<SidechainSource>(std::move(main), side, count);
}

std::unique_ptr<FrameSink> selecting(std::unique_ptr<FrameSink> inner,
                                     std::vector<std::uint32_t> chosen) {
  return std::make_unique<SelectingSink>(std::move(inner), std::move(chosen));
}

}  // namespace orvane::render
