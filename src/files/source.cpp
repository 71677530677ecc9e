// POSIX file reading. A read interrupted by a signal is retried; any other
// failure becomes the error text of that read.
#include "files/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tesselmark::files {

namespace {

// Takes the error number as an argument, so a caller can save errno before another call changes
// it.
[[gnu::cold]] Error failure(const char* what, int error) {
  std::string text = what;
  text += ": ";
  text += std::strerror(error);
  return Error{std::move(text)};
}

}  // namespace

Result<PosixFile> PosixFile::open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failure("cannot be opened", errno);
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    // close() may overwrite errno, so the cause is saved first.
    const int error = errno;
    ::close(fd);
    return failure("cannot be opened", error);
  }
  // Opening a directory read-only succeeds and only reading it fails, so it is refused here.
  if (S_ISDIR(info.st_mode)) {
    ::close(fd);
    return failure("cannot be opened", EISDIR);
  }
  // st_size is a byte count for regular files; pipes and devices report 0, the interface's
  // "unknown".
  const std::uint64_t size =
      S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
  return PosixFile(fd, size);
}

// The source is left with -1, so its destructor does not close the descriptor that moved here.
PosixFile::PosixFile(PosixFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

PosixFile& PosixFile::operator=(PosixFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

PosixFile::~PosixFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> PosixFile::read(char* into, std::size_t capacity) {
  for (;;) {
    const ssize_t got = ::read(fd_, into, capacity);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return failure("cannot be read", errno);
  }
}

}  // namespace tesselmark::files
