// Platforms without native editor windows: the editor never opens, and says why.
#include "core/fail.hpp"
#include "editor/editor.hpp"

namespace orvane {

class Window {};

Editor::Editor() noexcept = default;
Editor::~Editor() = default;

std::expected<bool, std::string> Editor::toggle(const std::string&, const LoadedPlugin&) {
  return fail("Create editor window: native editor windows need Windows");
}

void Editor::hide(const LoadedPlugin&) {}
void Editor::pump(const LoadedPlugin&) {}

}  // namespace orvane
