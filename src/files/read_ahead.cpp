// The read-ahead ring. The two threads never touch one chunk at once: the
// reader only the chunk at head_ while full_ > 0, the read-ahead thread
// only the one after the full ones while full_ < RING, and each moves
// its index under the lock once it is done with the chunk.
#include "files/read_ahead.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tesselmark::files {

ReadAhead::ReadAhead(std::unique_ptr<ByteSource> inner)
    : inner_(std::move(inner)), size_hint_(inner_->size_hint()) {
  for (Chunk& chunk : ring_)
    chunk.bytes = std::make_unique_for_overwrite<char[]>(CHUNK);
  thread_ = std::thread([this] { run(); });
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  emptied_.notify_one();
  thread_.join();
}

void ReadAhead::run() {
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    emptied_.wait(lock, [this] { return stop_ || full_ < RING; });
    if (stop_) return;
    Chunk& chunk = ring_[(head_ + full_) % RING];
    lock.unlock();
    Result<std::size_t> got = inner_->read(chunk.bytes.get(), CHUNK);
    const bool last = !got || got.value() == 0;
    lock.lock();
    chunk.taken = 0;
    chunk.size = got ? got.value() : 0;
    if (!got) chunk.failure = std::move(got).error();
    ++full_;
    lock.unlock();
    filled_.notify_one();
    if (last) return;  // nothing follows the end or a failure
  }
}

Result<std::size_t> ReadAhead::read(char* into, std::size_t capacity) {
  std::unique_lock<std::mutex> lock(mutex_);
  filled_.wait(lock, [this] { return full_ > 0; });
  Chunk& chunk = ring_[head_];
  // The end and a failure stay at head_: every later read returns them
  // again, as the inner source would.
  if (chunk.failure) return *chunk.failure;
  if (chunk.size == 0) return std::size_t{0};
  lock.unlock();
  const std::size_t n = std::min(capacity, chunk.size - chunk.taken);
  std::memcpy(into, chunk.bytes.get() + chunk.taken, n);
  lock.lock();
  chunk.taken += n;
  if (chunk.taken == chunk.size) {
    head_ = (head_ + 1) % RING;
    --full_;
    lock.unlock();
    emptied_.notify_one();
  }
  return n;
}

}  // namespace tesselmark::files
