// Whole-file reads for the small documents the renderer takes (MIDI files, JSON), and outputs:
// files written beside their target under a temporary name that replaces it only once
// complete, streams and devices written directly. "-" is standard input or output.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::render {

// MIDI files and JSON documents larger than this are refused before reading.
inline constexpr std::size_t MAX_DOCUMENT_BYTES = 64u << 20;

// Reads files, pipes and "-" alike, refusing more than max_bytes.
std::expected<std::string, std::string> read_document(const std::filesystem::path& path,
                                                      std::size_t max_bytes = MAX_DOCUMENT_BYTES);

// Starts writing the file's data to disk without waiting for it, so that the sync before it is
// moved into place finds little left; a stream or device ignores it.
void start_writeback(int fd);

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

// Where an output goes, settled before anything is computed, so that a missing folder or a
// folder without write permission fails first. A symbolic link is followed to the file it
// names (the link stays a link); a pipe, a terminal or another device (and "-", standard
// output) is written directly; anything else goes through a TemporaryFile beside the file.
class OutputTarget {
 public:
  static std::expected<OutputTarget, std::string> prepare(const std::filesystem::path& path);

  OutputTarget(OutputTarget&&) noexcept;
  OutputTarget& operator=(OutputTarget&&) = delete;
  ~OutputTarget();

  int fd() const;
  // The path as given, or "standard output".
  const std::string& name() const { return name_; }
  // True when the output is written directly, without a temporary file.
  bool direct() const { return !temporary_; }
  // Puts a complete file into place; for a stream, nothing more to do.
  std::expected<void, std::string> commit();

 private:
  OutputTarget() = default;

  std::string name_;
  std::filesystem::path resolved_;
  std::optional<TemporaryFile> temporary_;
  int direct_fd_ = -1;
  bool owns_fd_ = false;
};

// Writes `bytes` through an OutputTarget: an existing file at `path` is replaced whole or left
// as it was.
std::expected<void, std::string> write_document(const std::filesystem::path& path,
                                                std::string_view bytes);
// The same through a target settled earlier (before a plug-in was opened, say).
std::expected<void, std::string> write_document(OutputTarget& target, std::string_view bytes);

}  // namespace orvane::render
