#include "render/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "core/fail.hpp"

namespace orvane::render {

std::expected<std::string, std::string> read_document(const std::filesystem::path& path,
                                                      std::size_t max_bytes) {
  const bool standard = path == "-";
  const std::string name = standard ? "standard input" : path.string();
  const int fd = standard ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("Read " + name + ": " + std::strerror(errno));
  std::string bytes;
  std::string failure;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = std::strerror(errno);
      break;
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) {
      failure = "it has more than the " + std::to_string(max_bytes) + " bytes allowed";
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (!standard) close(fd);
  if (!failure.empty()) return fail("Read " + name + ": " + failure);
  return bytes;
}

namespace {

// Freeing a file that a new one replaces, its cached pages and its blocks, takes tens of
// milliseconds for a long render. The pages go while the render starts (the data stays on disk
// until the replacement is in place); the last descriptor closes on a thread of its own once it
// is, while the command goes on.
// Both are only faster ways of what would happen anyway: without a thread (none could be
// started) the pages stay cached and the descriptor closes at once.
void drop_cached_pages_later(const std::filesystem::path& file) {
  try {
    std::thread([file] {
      const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return;
#ifdef __linux__
      posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
#endif
      close(fd);
    }).detach();
  } catch (const std::system_error&) {
  }
}

void close_later(int fd) {
  try {
    std::thread([fd] { close(fd); }).detach();
  } catch (const std::system_error&) {
    close(fd);
  }
}

}  // namespace

void start_writeback(int fd) {
#ifdef __linux__
  sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);  // pipes and devices refuse it: no matter
#else
  (void)fd;
#endif
}

std::expected<TemporaryFile, std::string> TemporaryFile::create_beside(
    const std::filesystem::path& target) {
  static std::atomic<unsigned> counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto name = target;
    name.replace_filename("." + target.filename().string() + "." + std::to_string(getpid()) + "." +
                          std::to_string(counter++) + ".tmp");
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      // A file replaced keeps its permissions.
      struct stat old {};
      if (stat(target.c_str(), &old) == 0) fchmod(fd, old.st_mode & 07777);
      return TemporaryFile(std::move(name), fd);
    }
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
  // Held across the rename, so that the file replaced is freed by close_later.
  const int replaced = open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (rename(path_.c_str(), target.c_str()) != 0) {
    const int error = errno;
    if (replaced >= 0) close(replaced);
    return fail(std::string("move the file into place: ") + std::strerror(error));
  }
  path_.clear();
  if (replaced >= 0) close_later(replaced);
  return {};
}

namespace {

// Follows symbolic links to the path they finally name, which need not exist yet.
std::expected<std::filesystem::path, std::string> follow_links(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code error;
    if (!std::filesystem::is_symlink(path, error)) return path;
    const std::filesystem::path to = std::filesystem::read_symlink(path, error);
    if (error) return fail(error.message());
    path = to.is_absolute() ? to : path.parent_path() / to;
  }
  return fail("too many levels of symbolic links");
}

}  // namespace

OutputTarget::OutputTarget(OutputTarget&& other) noexcept
    : name_(std::move(other.name_)),
      resolved_(std::move(other.resolved_)),
      temporary_(std::move(other.temporary_)),
      direct_fd_(std::exchange(other.direct_fd_, -1)),
      owns_fd_(std::exchange(other.owns_fd_, false)) {
  other.temporary_.reset();
}

OutputTarget::~OutputTarget() {
  if (owns_fd_ && direct_fd_ >= 0) close(direct_fd_);
}

int OutputTarget::fd() const { return temporary_ ? temporary_->fd() : direct_fd_; }

std::expected<OutputTarget, std::string> OutputTarget::prepare(const std::filesystem::path& path) {
  OutputTarget target;
  if (path == "-") {
    target.name_ = "standard output";
    target.direct_fd_ = STDOUT_FILENO;
    return target;
  }
  target.name_ = path.string();
  const std::string prefix = "Write " + target.name_ + ": ";
  // The kernel follows the links itself: /dev/stdout names a pipe through /proc's links, whose
  // last target ("pipe:[N]") is no path.
  struct stat status {};
  if (stat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return fail(prefix + "it is a folder");
    if (!S_ISREG(status.st_mode)) {
      target.direct_fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (target.direct_fd_ < 0) return fail(prefix + std::strerror(errno));
      target.owns_fd_ = true;
      return target;
    }
  }
  auto resolved = follow_links(path);
  if (!resolved) return fail(prefix + resolved.error());
  target.resolved_ = *resolved;
  if (stat(target.resolved_.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    drop_cached_pages_later(target.resolved_);
  }
  std::error_code error;
  const std::filesystem::path folder =
      resolved->has_parent_path() ? resolved->parent_path() : std::filesystem::path(".");
  if (!std::filesystem::is_directory(folder, error)) {
    return fail(prefix + "the folder " + folder.string() + " does not exist");
  }
  auto temporary = TemporaryFile::create_beside(*resolved);
  if (!temporary) return fail(prefix + temporary.error());
  target.temporary_.emplace(std::move(*temporary));
  return target;
}

std::expected<void, std::string> OutputTarget::commit() {
  if (!temporary_) return {};
  return temporary_->replace(resolved_);
}

std::expected<void, std::string> write_document(OutputTarget& target, std::string_view bytes) {
  const std::string prefix = "Write " + target.name() + ": ";
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(target.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(prefix + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  if (auto committed = target.commit(); !committed) return fail(prefix + committed.error());
  return {};
}

std::expected<void, std::string> write_document(const std::filesystem::path& path,
                                                std::string_view bytes) {
  auto target = OutputTarget::prepare(path);
  if (!target) return std::unexpected(target.error());
  return write_document(*target, bytes);
}

}  // namespace orvane::render
