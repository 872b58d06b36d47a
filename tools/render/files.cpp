#include "render/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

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

std::expected<TemporaryFile, std::string> TemporaryFile::create_beside(
    const std::filesystem::path& target) {
  static std::atomic<unsigned> counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto name = target;
    name.replace_filename("." + target.filename().string() + "." + std::to_string(getpid()) + "." +
                          std::to_string(counter++) + ".tmp");
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return TemporaryFile(std::move(name), fd);
    if (errno != EEXIST) {
      return fail(std::string("create a temporary file: ") + std::strerror(errno));
    }
  }
  return fail("create a temporary file: every name tried exists");
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
  other.path_.clear();
}

TemporaryFile::~TemporaryFile() {
  if (fd_ >= 0) close(fd_);
  if (!path_.empty()) unlink(path_.c_str());
}

std::expected<void, std::string> TemporaryFile::replace(const std::filesystem::path& target) {
  const int fd = std::exchange(fd_, -1);
  const bool synced = fsync(fd) == 0;
  const int sync_error = errno;
  if (close(fd) != 0 || !synced) {
    return fail(std::string("finish the file: ") + std::strerror(synced ? errno : sync_error));
  }
  if (rename(path_.c_str(), target.c_str()) != 0) {
    return fail(std::string("move the file into place: ") + std::strerror(errno));
  }
  path_.clear();
  return {};
}

std::expected<void, std::string> write_document(const std::filesystem::path& path,
                                                std::string_view bytes) {
  const std::string prefix = "Write " + path.string() + ": ";
  auto temporary = TemporaryFile::create_beside(path);
  if (!temporary) return fail(prefix + temporary.error());
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(temporary->fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(prefix + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  if (auto replaced = temporary->replace(path); !replaced) return fail(prefix + replaced.error());
  return {};
}

}  // namespace orvane::render
