// The window's refills. A buffer nobody else holds is reused in place;
// otherwise a retired one the pieces have let go, or a new one at least
// twice the kept bytes, so that a statement longer than a chunk still
// costs linear time.
#include "files/window.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/checked.hpp"
#include "common/fault.hpp"
#include "common/pool.hpp"
#include "common/utf8.hpp"
#include "files/scan.hpp"

namespace tesselmark::files {

std::uint64_t Window::line_at(const char* p) noexcept {
  if (p >= counted_) {
    line_ += count_newlines(counted_, p);
    counted_ = p;
    return line_;
  }
  return line_ - count_newlines(p, counted_);
}

bool Window::more(const char* keep) {
  keep_from(keep);
  if (bad_ || stop_ == Stop::READ_ERROR) return false;
  if (eof_) {
    stop_ = Stop::END;
    return false;
  }
  const auto was = static_cast<std::size_t>(end_ - begin_);
  while (static_cast<std::size_t>(end_ - begin_) == was) {
    // Short reads may leave less room than a read is promised.
    if (buffer_->capacity - static_cast<std::size_t>(raw_end_ - begin_) <
        ByteSource::CHUNK)
      keep_from(begin_);
    if (!read_more()) return static_cast<std::size_t>(end_ - begin_) != was;
    check_new_bytes();
    if (bad_) return static_cast<std::size_t>(end_ - begin_) != was;
  }
  return true;
}

void Window::keep_from(const char* keep) {
  if (!buffer_) {
    buffer_ = std::make_shared<Buffer>();
    buffer_->capacity = ByteSource::CHUNK;
    buffer_->bytes = std::make_unique_for_overwrite<char[]>(ByteSource::CHUNK);
    raw_end_ = buffer_->bytes.get();
    begin_ = end_ = counted_ = raw_end_;
    return;
  }
  // The bytes before `keep` go: count their lines first.
  if (counted_ < keep) line_at(keep);
  dropped_ += static_cast<std::uint64_t>(keep - begin_);
  const auto kept = static_cast<std::size_t>(raw_end_ - keep);
  const auto checked = static_cast<std::size_t>(end_ - keep);
  const auto counted = static_cast<std::size_t>(counted_ - keep);
  const std::size_t want = checked_add(kept, ByteSource::CHUNK);
  char* base = buffer_->bytes.get();
  if (buffer_.use_count() == 1 && buffer_->capacity >= want) {
    // The last piece that held it let go on another thread: see its reads
    // done before the bytes move.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (keep != base) std::memmove(base, keep, kept);
  } else {
    std::shared_ptr<Buffer> next =
        spare(std::max(want, checked_mul(kept, 2)));
    if (kept > 0) std::memcpy(next->bytes.get(), keep, kept);
    if (buffer_.use_count() > 1) retired_.push_back(std::move(buffer_));
    buffer_ = std::move(next);
    base = buffer_->bytes.get();
  }
  begin_ = base;
  end_ = base + checked;
  raw_end_ = base + kept;
  counted_ = base + counted;
}

// A buffer of at least `capacity` bytes that nobody else holds: a retired
// one when there is one, else a new one. Only a few are ever retired at
// once (the pieces of one batch), so the search is short.
std::shared_ptr<Buffer> Window::spare(std::size_t capacity) {
  for (std::size_t i = 0; i < retired_.size();) {
    if (retired_[i].use_count() != 1) {
      ++i;
      continue;
    }
    std::shared_ptr<Buffer> free = std::move(retired_[i]);
    retired_[i] = std::move(retired_.back());
    retired_.pop_back();
    if (free->capacity < capacity) continue;  // too small: let it go
    // The last piece that held it let go on another thread: see its reads
    // done before the bytes are overwritten.
    std::atomic_thread_fence(std::memory_order_acquire);
    return free;
  }
  auto fresh = std::make_shared<Buffer>();
  fresh->capacity = capacity;
  fresh->bytes = std::make_unique_for_overwrite<char[]>(capacity);
  return fresh;
}

bool Window::read_more() {
  // Reading and splitting run on the calling thread, between the pool's
  // loops: a stop asked for meanwhile is seen here, once a chunk.
  pool::checkpoint();
  char* base = buffer_->bytes.get();
  const std::size_t room =
      buffer_->capacity - static_cast<std::size_t>(raw_end_ - base);
  Result<std::size_t> got = source_.read(raw_end_, room);
  if (!got) {
    stop_ = Stop::READ_ERROR;
    read_error_ = std::move(got).error().text;
    return false;
  }
  if (got.value() == 0) {
    eof_ = true;
    // A character cut short by the end of the data is malformed.
    if (end_ != raw_end_) {
      bad_ = true;
      stop_ = Stop::NOT_UTF8;
    } else {
      stop_ = Stop::END;
    }
    return false;
  }
  TM_CHECK(got.value() <= room);
  raw_end_ += got.value();
  return true;
}

void Window::check_new_bytes() {
  const std::string_view fresh(end_, static_cast<std::size_t>(raw_end_ - end_));
  const std::size_t valid = utf8::valid_prefix(fresh);
  if (valid == fresh.size()) {
    end_ = raw_end_;
    return;
  }
  end_ += valid;
  // A character the read cut in two waits for the next read.
  const std::size_t tail = utf8::incomplete_tail(fresh);
  if (tail != 0 && valid == fresh.size() - tail) return;
  bad_ = true;
  stop_ = Stop::NOT_UTF8;
}

}  // namespace tesselmark::files
