// Fuzz target: load_state with any document against the fake plug-in. The first byte chooses
// the plug-in's shape (chunks or not, programs or not), the rest is the document's text. What
// reaches the plug-in must be exactly what the document said, and a document that loaded must
// save to one that loads again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codecs/base64.hpp"
#include "core/json.hpp"
#include "session/session.hpp"
#include "tests/fake/fake_plugin.hpp"

namespace {

using namespace orvane;

void check_applied(const json::Object& document) {
  const fake::Plugin& plugin = fake::Plugin::instance();
  const std::string* kind = json::find(document, "kind")->if_string();
  if (*kind == "chunk") {
    const json::Value* scope = json::find(document, "scope");
    const int index = scope == nullptr ? 0 : static_cast<int>(*scope->if_unsigned());
    auto bytes = base64::decode(*json::find(document, "data")->if_string());
    if (!bytes || plugin.chunk(index) != *bytes) std::abort();
    return;
  }
  const json::Array& values = *json::find(document, "values")->if_array();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (plugin.value(static_cast<std::int32_t>(i)) != static_cast<float>(*values[i].number())) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  fake::Shape shape;
  shape.params = data[0] & 3;
  if (data[0] & 4) shape.flags |= vst2::effFlagsProgramChunks;
  if (data[0] & 8) shape.programs = 3;
  auto session = fake::open(shape);
  if (!session) std::abort();
  auto document = json::parse(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!document) return 0;
  auto loaded = (*session)->load_state({.state = *document});
  if (!loaded) return 0;
  check_applied(*document->if_object());
  auto saved = (*session)->save_state({});
  if (!saved || !(*session)->load_state({.state = saved->state})) std::abort();
  return 0;
}
