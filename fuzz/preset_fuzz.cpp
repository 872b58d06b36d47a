// Fuzz target: the preset file reader with any bytes. What it accepts writes to a file that
// reads back and writes again to the same bytes, and translates to state documents (or a
// refusal) for plug-ins of every shape without a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "preset/preset.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  auto read = preset::read(std::span(data, size));
  if (!read) return 0;
  const auto written = preset::write(*read);
  auto again = preset::read(written);
  if (!again || preset::write(*again) != written) std::abort();
  const preset::Target shapes[] = {
      {"x", read->unique_id, 1, read->programs.empty() ? 0 : read->programs[0].values.size(), 0, false},
      {"x", read->unique_id, 1, read->programs.empty() ? 0 : read->programs[0].values.size(), 3, false},
      {"x", 0, 1, 2, 0, true},
  };
  for (const preset::Target& target : shapes) {
    auto documents = preset::documents_for(*read, target, 0, true);
    if (!documents) continue;
    for (const json::Value& document : *documents) {
      auto saved = preset::preset_from(document, read->kind, target);
      if (!saved) std::abort();
    }
  }
  return 0;
}
