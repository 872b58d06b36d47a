#include "render/files.hpp"

#include <fstream>
#include <system_error>

#include "core/fail.hpp"

namespace orvane::render {

std::expected<std::string, std::string> read_document(const std::filesystem::path& path,
                                                      std::size_t max_bytes) {
  const std::string name = path.string();
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return fail("Read " + name + ": " + error.message());
  if (size > max_bytes) {
    return fail("Read " + name + ": the file has " + std::to_string(size) +
                " bytes, more than the " + std::to_string(max_bytes) + " allowed");
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (!in || !in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
    return fail("Read " + name + ": the file could not be read");
  }
  return bytes;
}

}  // namespace orvane::render
