/*
 * Puts known bytes through ReadAhead, which wraps another ByteSource and fills a ring of chunks on
 * a thread, and checks that the reader notices none of this. The inner source is a StringSource
 * whose short reads and failure point each case sets. What comes out is collected by drain() until
 * a zero count or an error, then compared with the input. Two further cases destroy the wrapper
 * while bytes are still to come, and parse a whole tree file through it against the same file read
 * from disk.
 */
#include "files/read_ahead.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "helpers.hpp"

namespace tesselmark::files {
namespace {

using testing::StringSource;

// Steps through the letters by 7 and shifts by one more every 251 bytes, so that lost or swapped
// bytes tend to show: byte 0 is 'a', byte 1 'h', and byte 251 is 'q' where the plain cycle would
// give 'p'.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

// Everything a source gives until its end or a failure, read `capacity`
// bytes at a time; the failure's text, if any, in `failure`.
std::string drain(ByteSource& source, std::size_t capacity,
                  std::string& failure) {
  std::string out;
  std::unique_ptr<char[]> buffer(new char[capacity]);
  for (;;) {
    Result<std::size_t> got = source.read(buffer.get(), capacity);
    if (!got) {
      // Set only here: after a clean end `failure` keeps what the caller put in, so callers pass
      // an empty string.
      failure = got.error().text;
      return out;
    }
    if (got.value() == 0) return out;
    out.append(buffer.get(), got.value());
  }
}

TEST(ReadAhead, BytesComeThroughInOrderWhateverTheReadSizes) {
  const std::size_t CHUNK = ByteSource::CHUNK;
  struct Case {
    std::size_t size, step, capacity;
  };
  const Case cases[] = {
      {0, 0, CHUNK},                     // empty: the end at once
      {17, 0, CHUNK},                    // less than a chunk
      {5 * CHUNK + 3, 0, CHUNK},         // more chunks than the ring holds
      {3 * CHUNK + 1, 4099, CHUNK},      // short inner reads
      {2 * CHUNK + 11, 0, 3 * CHUNK},    // the reader asks for more
  };
  for (const Case& c : cases) {
    const std::string bytes = pattern(c.size);
    ReadAhead source(std::make_unique<StringSource>(bytes, c.step));
    std::string failure;
    EXPECT_EQ(drain(source, c.capacity, failure), bytes) << c.size;
    EXPECT_EQ(failure, "");
    // The end stays the end.
    std::unique_ptr<char[]> more(new char[ByteSource::CHUNK]);
    Result<std::size_t> again = source.read(more.get(), ByteSource::CHUNK);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), 0u);
  }
}

TEST(ReadAhead, AFailureComesAfterTheBytesBeforeItAndStays) {
  const std::string bytes = pattern(3 * ByteSource::CHUNK);
  // StringSource cuts its last good read at this offset, so exactly 2 * CHUNK + 5 bytes precede
  // the error however the inner reads are sized.
  const std::size_t fail_at = 2 * ByteSource::CHUNK + 5;
  ReadAhead source(std::make_unique<StringSource>(bytes, 0, fail_at));
  std::string failure;
  EXPECT_EQ(drain(source, ByteSource::CHUNK, failure),
            bytes.substr(0, fail_at));
  EXPECT_EQ(failure, "cannot be read: Input/output error");
  std::unique_ptr<char[]> buffer(new char[ByteSource::CHUNK]);
  Result<std::size_t> again = source.read(buffer.get(), ByteSource::CHUNK);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text, "cannot be read: Input/output error");
}

TEST(ReadAhead, LeftBeforeTheEndItStops) {
  // The thread has filled the ring and waits for room when the source goes.
  const std::string bytes = pattern(20 * ByteSource::CHUNK);
  // Held by pointer so that reset() below can run the destructor at a chosen point, with most of
  // the 20 chunks unread.
  auto source = std::make_unique<ReadAhead>(
      std::make_unique<StringSource>(bytes, 0));
  std::unique_ptr<char[]> buffer(new char[ByteSource::CHUNK]);
  Result<std::size_t> got = source->read(buffer.get(), ByteSource::CHUNK);
  ASSERT_TRUE(got.ok());
  // A read may give fewer bytes than asked, so only the prefix it reports is compared.
  EXPECT_EQ(std::string(buffer.get(), got.value()),
            bytes.substr(0, got.value()));
  source.reset();  // returns: the thread saw the stop
}

TEST(ReadAhead, ATreeFileReadAheadIsTheSameSet) {
  const std::string path = testing::mrbayes_path();
  const std::string bytes = testing::file_bytes(path);
  ASSERT_FALSE(bytes.empty());
  FileInput ahead;
  ahead.display = "run1.t";
  ahead.stem = "run1";
  ahead.open = [&bytes]() -> Result<std::unique_ptr<ByteSource>> {
    // Inner reads of at most 65537 bytes, one over 64 KiB, keep their ends off power-of-two
    // boundaries.
    return std::unique_ptr<ByteSource>(std::make_unique<ReadAhead>(
        std::make_unique<StringSource>(bytes, 65537)));
  };
  const FileOptions options = testing::full_options();
  Result<FileTrees> got = read({&ahead, 1}, options);
  ASSERT_TRUE(got.ok()) << got.error().text;
  const FileInput plain = posix_input(path);
  Result<FileTrees> want = read({&plain, 1}, options);
  ASSERT_TRUE(want.ok()) << want.error().text;
  EXPECT_EQ(got.value().names, want.value().names);
  EXPECT_EQ(got.value().lines, want.value().lines);
  testing::expect_same_set(got.value().set, want.value().set, "read ahead");
}

}  // namespace
}  // namespace tesselmark::files
