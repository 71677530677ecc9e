// The bytes of one file as the splitter sees them: a window onto the
// stream, refilled chunk by chunk, that keeps what the splitter still needs.
//
//   buffer  | kept | checked bytes ............ | unchecked tail | free |
//           ^ begin()                           ^ end()
//
// A refill keeps [keep, end) and everything after it, moves it to the front
// of the buffer (another one when pieces in flight still hold the old one,
// or when it must grow), and reads more behind it. Buffers the pieces have
// let go are taken again: fresh memory costs a page fault every 4 KiB,
// more than the bytes cost to read. Bytes become visible only
// once they are checked as UTF-8, so a malformed byte acts as the end of
// the data until someone wants to read past it: the failure is reported
// where the splitter meets it, after every earlier fault.
//
// Lines are counted lazily, only up to the places someone asks about, and
// up to the kept bytes at a refill, so every byte is counted once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "files/source.hpp"

namespace tesselmark::files {

struct Buffer {
  std::unique_ptr<char[]> bytes;
  std::size_t capacity = 0;
};

class Window {
 public:
  explicit Window(ByteSource& source) : source_(source) {}

  const char* begin() const noexcept { return begin_; }
  const char* end() const noexcept { return end_; }

  // Makes more bytes visible, keeping [keep, end()): afterwards, whatever
  // it returns, the byte that was at `keep` is at begin(). False when no
  // more can be had: at the end of the data, or on a failure (stop() says
  // which). The first call takes null.
  bool more(const char* keep);

  // Why more() stopped, once it has returned false.
  enum class Stop : std::uint8_t { END, READ_ERROR, NOT_UTF8 };
  Stop stop() const noexcept { return stop_; }
  // The read's error text, for READ_ERROR.
  const std::string& read_error() const noexcept { return read_error_; }

  // 1-based line of the byte at `p` (begin() <= p <= end()).
  std::uint64_t line_at(const char* p) noexcept;

  // Offset in the data of the byte at `p` (begin() <= p <= end()).
  std::uint64_t offset_at(const char* p) const noexcept {
    return dropped_ + static_cast<std::uint64_t>(p - begin_);
  }

  // The buffer the visible bytes live in, for pieces that outlive a refill.
  std::shared_ptr<const Buffer> buffer() const { return buffer_; }
  const Buffer* buffer_address() const noexcept { return buffer_.get(); }

 private:
  void keep_from(const char* keep);
  std::shared_ptr<Buffer> spare(std::size_t capacity);
  bool read_more();
  void check_new_bytes();

  ByteSource& source_;
  std::shared_ptr<Buffer> buffer_;
  // Buffers left for others to read; reused once nobody else holds one.
  std::vector<std::shared_ptr<Buffer>> retired_;
  const char* begin_ = nullptr;
  const char* end_ = nullptr;  // end of the checked bytes
  char* raw_end_ = nullptr;    // end of the bytes read
  bool eof_ = false;
  bool bad_ = false;  // end_ sits on a malformed byte
  Stop stop_ = Stop::END;
  std::string read_error_;
  // The line count reaches up to `counted_`, where it is `line_`.
  const char* counted_ = nullptr;
  std::uint64_t line_ = 1;
  std::uint64_t dropped_ = 0;  // bytes of the data before begin_
};

}  // namespace tesselmark::files
