// Whole-file reads for the small documents the renderer takes (MIDI files, JSON), and files
// written beside their target under a temporary name that replaces it only once complete.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvane::render {

// MIDI files and JSON documents larger than this are refused before reading.
inline constexpr std::size_t MAX_DOCUMENT_BYTES = 64u << 20;

std::expected<std::string, std::string> read_document(const std::filesystem::path& path,
                                                      std::size_t max_bytes = MAX_DOCUMENT_BYTES);

// A new hidden file beside the target; removed on destruction unless renamed into place.
class TemporaryFile {
 public:
  static std::expected<TemporaryFile, std::string> create_beside(
      const std::filesystem::path& target);

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  ~TemporaryFile();

  int fd() const { return fd_; }

  // Makes the data durable, then replaces the target in one step.
  std::expected<void, std::string> replace(const std::filesystem::path& target);

 private:
  TemporaryFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::filesystem::path path_;
  int fd_;
};

// Writes `bytes` through a TemporaryFile: an existing file at `path` is replaced whole or left
// as it was.
std::expected<void, std::string> write_document(const std::filesystem::path& path,
                                                std::string_view bytes);

}  // namespace orvane::render
