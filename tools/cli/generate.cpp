// generate (hidden from the help): a sine or noise test signal into an audio file, so that a
// render can be tried without any audio at hand.
#include <fmt/core.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <random>

#include "commands.hpp"
#include "render/audio_file.hpp"

namespace orvane::cli {

namespace {

struct GenerateOptions {
  std::string output;
  double seconds = 2;
  double frequency = 440;
  double amplitude = 0.5;
  std::uint32_t channels = 2;
  std::uint32_t sample_rate = 48000;
  bool noise = false;
};

render::Planes signal(const GenerateOptions& o) {
  const auto frames = static_cast<std::size_t>(std::llround(o.seconds * o.sample_rate));
  render::Planes planes(o.channels, std::vector<float>(frames));
  std::mt19937 random(1);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / o.sample_rate;
    const double sine = std::sin(2 * std::numbers::pi * o.frequency * t);
    for (auto& plane : planes)
      plane[i] = static_cast<float>(o.amplitude * (o.noise ? uniform(random) : sine));
  }
  return planes;
}

int run_generate(const GenerateOptions& o) {
  auto type = render::file_type_from_extension(o.output);
  if (!type) return report_failure("generate", type.error());
  const auto format =
      *type == render::FileType::flac ? render::SampleFormat::int24 : render::SampleFormat::float32;
  if (auto written = render::write_audio_file(o.output, signal(o), o.sample_rate, *type, format);
      !written) {
    return report_failure("generate", written.error());
  }
  fmt::print("wrote {}\n", std::filesystem::absolute(o.output).lexically_normal().string());
  return host::EXIT_OK;
}

}  // namespace

Command add_generate_command(CLI::App& program) {
  auto o = std::make_shared<GenerateOptions>();
  CLI::App* command = program.add_subcommand("generate", "Write a test signal to an audio file");
  command->group("");  // a helper for trying the tool out: not listed
  command->add_option("output", o->output, "The audio file (.wav, .aiff, .flac)")->required();
  command->add_option("--seconds", o->seconds, "Length")
      ->check(CLI::Range(0.0, 3600.0))
      ->capture_default_str();
  command->add_option("--frequency", o->frequency, "Sine frequency in Hz")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  command->add_option("--amplitude", o->amplitude, "Peak level")
      ->check(CLI::Range(0.0, 1.0))
      ->capture_default_str();
  command->add_option("--channels", o->channels, "Channels")
      ->check(CLI::Range(1u, 8u))
      ->capture_default_str();
  command->add_option("--sample-rate", o->sample_rate, "Sample rate")
      ->check(CLI::Range(1u, 768000u))
      ->capture_default_str();
  command->add_flag("--noise", o->noise, "White noise (the same every time) instead of a sine");
  return {command, [o] { return run_generate(*o); }};
}

}  // namespace orvane::cli
