// Where a tree file's bytes come from: a small pull interface, called only
// on the thread that reads, so an implementation may hold the Python lock
// (the binding reads compressed files through Python's decompressors).
// Nothing here can seek or needs to know the size in advance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/result.hpp"

namespace tesselmark::files {

class ByteSource {
 public:
  // Reads are asked for at least this many bytes at a time.
  static constexpr std::size_t CHUNK = std::size_t{1} << 20;

  virtual ~ByteSource() = default;
  // Reads up to `capacity` (>= CHUNK) bytes into `into`: the number read,
  // 0 only at the end of the data, or the error text of a failed read.
  virtual Result<std::size_t> read(char* into, std::size_t capacity) = 0;
  // Bytes the whole source may hold, for progress only; 0 when unknown.
  virtual std::uint64_t size_hint() { return 0; }
};

// A file read with POSIX calls.
class PosixFile final : public ByteSource {
 public:
  // The file at `path`, or why it cannot be read: "cannot be opened: No
  // such file or directory" (the caller adds the file's name).
  static Result<PosixFile> open(const std::string& path);

  PosixFile(PosixFile&& other) noexcept;
  PosixFile& operator=(PosixFile&& other) noexcept;
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;
  ~PosixFile() override;

  Result<std::size_t> read(char* into, std::size_t capacity) override;
  std::uint64_t size_hint() override { return size_; }

 private:
  PosixFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace tesselmark::files
