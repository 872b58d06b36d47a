// A host of one VST 2 plug-in through the Orvane worker: open it, print what it is, play one
// second of a 440 Hz sine through it (a note, for an instrument), and save its state.
//   orvane-host-example PLUGIN.dll [STATE.json]
#include <cmath>
#include <fstream>
#include <iostream>
#include <numbers>
#include <vector>

#include <orvane-vst2/host/plugin.hpp>

namespace host = orvane::host;

int fail(const host::Error& error) {
  std::cerr << error.text() << '\n' << error.error_output;
  return host::exit_code(error);  // the convention every Orvane tool follows
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: orvane-host-example PLUGIN.dll [STATE.json]\n";
    return host::EXIT_USAGE;
  }
  constexpr double RATE = 48000;
  constexpr std::uint32_t BLOCK = 480;
  auto plugin = host::Plugin::open(argv[1], RATE, BLOCK);  // finds the worker and Wine itself
  if (!plugin) return fail(plugin.error());
  const host::Description& about = plugin->description();
  std::cout << "unique id " << about.unique_id << ", " << about.inputs << " in, " << about.outputs
            << " out, " << about.parameters.size() << " parameters\n";
  for (const host::Parameter& p : about.parameters) {
    std::cout << "  " << p.index << ' ' << p.name << " = " << p.display << ' ' << p.units << '\n';
  }

  // One plane per channel; the library copies inputs out and writes outputs in place.
  std::vector<std::vector<float>> in(about.inputs, std::vector<float>(BLOCK));
  std::vector<std::vector<float>> out(about.outputs, std::vector<float>(BLOCK));
  std::vector<const float*> inputs(in.size());
  std::vector<float*> outputs(out.size());
  for (std::size_t c = 0; c < in.size(); ++c) inputs[c] = in[c].data();
  for (std::size_t c = 0; c < out.size(); ++c) outputs[c] = out[c].data();
  const host::MidiEvent note[] = {{.delta = 0, .status = 0x90, .data1 = 69, .data2 = 100}};
  float peak = 0;
  for (std::uint32_t block = 0; block < RATE / BLOCK; ++block) {
    for (std::uint32_t i = 0; i < BLOCK; ++i) {
      const double t = static_cast<double>(block * BLOCK + i) / RATE;
      for (auto& plane : in)
        plane[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * t));
    }
    auto done = plugin->process(inputs, outputs, BLOCK, {},
                                block == 0 ? note : std::span<const host::MidiEvent>());
    if (!done) return fail(done.error());
    for (const auto& plane : out) {
      for (float sample : plane) peak = std::max(peak, std::abs(sample));
    }
  }
  std::cout << "peak output " << peak << '\n';

  auto state = plugin->save_state();
  if (!state) return fail(state.error());
  if (argc > 2) std::ofstream(argv[2]) << orvane::json::to_string(*state) << '\n';
  if (auto closed = plugin->close(); !closed) return fail(closed.error());
  return host::EXIT_OK;
}
