// A byte source read ahead on a thread of its own, so that what producing
// the bytes costs (inflating a compressed file) runs beside the splitting
// and parsing of the bytes already read instead of between them.
//
//   read-ahead thread:  inner.read() ──> | full | full | being read | free |
//                                          ^ head          ring of RING chunks
//   reading thread:     read() <── copies out of the chunk at head
//
// The inner source is only ever read on the read-ahead thread, one chunk
// at a time and at most RING chunks ahead of the reader; its end or its
// failure reaches read() in order, after every byte read before it. The
// destructor stops the thread once its current inner read returns, so it
// must not run while that read waits for something the destroying thread
// holds (the binding destroys sources with the Python lock released).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/result.hpp"
#include "files/source.hpp"

namespace tesselmark::files {

class ReadAhead final : public ByteSource {
 public:
  static constexpr std::size_t RING = 4;

  explicit ReadAhead(std::unique_ptr<ByteSource> inner);
  ~ReadAhead() override;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  Result<std::size_t> read(char* into, std::size_t capacity) override;
  std::uint64_t size_hint() override { return size_hint_; }

 private:
  struct Chunk {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;   // 0: the end of the data, or a failure
    std::size_t taken = 0;  // bytes already handed to read()
    std::optional<Error> failure;
  };

  void run();

  std::unique_ptr<ByteSource> inner_;
  std::uint64_t size_hint_ = 0;
  Chunk ring_[RING];
  std::mutex mutex_;
  std::condition_variable filled_;
  std::condition_variable emptied_;
  std::size_t head_ = 0;   // the oldest full chunk
  std::size_t full_ = 0;   // full chunks from head_ on
  bool stop_ = false;
  std::thread thread_;     // last: started once everything else is set
};

}  // namespace tesselmark::files
