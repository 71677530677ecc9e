/*
 * Opens a tree file by path and returns a byte source of its text, inflating on the fly when the
 * first bytes show gzip, bzip2 or xz. The head of the file picks a decoder, then the path is
 * opened again; Inflating pulls raw chunks from that second file and passes them through the
 * decoder's step() into the caller's buffer. Input left over from one read() stays in the source
 * for the next, so reads of one source must follow one another.
 */
#include "compressed.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tesselmark::r {

namespace {

// MORE covers both a need for more input and a full output buffer; read() tells a stall from these
// by counting bytes.
enum class Step { MORE, END, DAMAGED };

// One compressed format: a stream that takes input and gives output until
// its end, and starts again for the next member.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Consumes from `in` and fills `out`, advancing both. `last`: no input
  // follows what `in` holds.
  virtual Step step(const char*& in, std::size_t& in_size, char*& out,
                    std::size_t& out_size, bool last) = 0;
  virtual void restart() = 0;
  // False when the decoder could not start (no memory for its state).
  bool ready() const noexcept { return ready_; }

 protected:
  bool ready_ = true;
};

class Gzip final : public Decoder {
 public:
  // 16: a gzip header, not zlib's.
  Gzip() { ready_ = inflateInit2(&z_, 15 + 16) == Z_OK; }
  ~Gzip() override { inflateEnd(&z_); }

  Step step(const char*& in, std::size_t& in_size, char*& out,
            std::size_t& out_size, bool) override {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    z_.avail_in = static_cast<uInt>(in_size);
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(out_size);
    const int got = inflate(&z_, Z_NO_FLUSH);
    advance(in, in_size, z_.avail_in, out, out_size, z_.avail_out);
    if (got == Z_STREAM_END) return Step::END;
    // Z_BUF_ERROR only means that no progress was possible, which zlib does not treat as fatal;
    // read() decides whether it is a stall.
    return got == Z_OK || got == Z_BUF_ERROR ? Step::MORE : Step::DAMAGED;
  }
  void restart() override { inflateReset(&z_); }

  // Turns what the library left over into new positions, for all three decoders. With 100 bytes in
  // and 40 left, in moves on by 60 and in_size becomes 40; each pointer moves before its size is
  // overwritten.
  static void advance(const char*& in, std::size_t& in_size,
                      std::size_t in_left, char*& out, std::size_t& out_size,
                      std::size_t out_left) {
    in += in_size - in_left;
    in_size = in_left;
    out += out_size - out_left;
    out_size = out_left;
  }

 private:
  z_stream z_{};
};

class Bzip2 final : public Decoder {
 public:
  Bzip2() { ready_ = BZ2_bzDecompressInit(&b_, 0, 0) == BZ_OK; }
  ~Bzip2() override { BZ2_bzDecompressEnd(&b_); }

  Step step(const char*& in, std::size_t& in_size, char*& out,
            std::size_t& out_size, bool) override {
    b_.next_in = const_cast<char*>(in);
    b_.avail_in = static_cast<unsigned>(in_size);
    b_.next_out = out;
    b_.avail_out = static_cast<unsigned>(out_size);
    const int got = BZ2_bzDecompress(&b_);
    Gzip::advance(in, in_size, b_.avail_in, out, out_size, b_.avail_out);
    if (got == BZ_STREAM_END) return Step::END;
    return got == BZ_OK ? Step::MORE : Step::DAMAGED;
  }
  // libbzip2 has no reset call, so the state is freed and built anew. That can run out of memory,
  // which is why read() checks ready() after a restart.
  void restart() override {
    BZ2_bzDecompressEnd(&b_);
    b_ = bz_stream{};
    ready_ = BZ2_bzDecompressInit(&b_, 0, 0) == BZ_OK;
  }

 private:
  bz_stream b_{};
};

class Xz final : public Decoder {
 public:
  Xz() { start(); }
  ~Xz() override { lzma_end(&x_); }

  Step step(const char*& in, std::size_t& in_size, char*& out,
            std::size_t& out_size, bool last) override {
    x_.next_in = reinterpret_cast<const std::uint8_t*>(in);
    x_.avail_in = in_size;
    x_.next_out = reinterpret_cast<std::uint8_t*>(out);
    x_.avail_out = out_size;
    // Concatenated streams end only when told that the input has.
    const lzma_ret got = lzma_code(&x_, last ? LZMA_FINISH : LZMA_RUN);
    Gzip::advance(in, in_size, x_.avail_in, out, out_size, x_.avail_out);
    if (got == LZMA_STREAM_END) return Step::END;
    return got == LZMA_OK || got == LZMA_BUF_ERROR ? Step::MORE
                                                   : Step::DAMAGED;
  }
  void restart() override {
    lzma_end(&x_);
    start();
  }

 private:
  void start() {
    x_ = LZMA_STREAM_INIT;
    // UINT64_MAX sets no memory limit. With LZMA_CONCATENATED, liblzma walks through joined
    // streams itself and reports the end only under LZMA_FINISH, so read() leaves its loop there
    // instead of restarting.
    ready_ = lzma_stream_decoder(&x_, UINT64_MAX, LZMA_CONCATENATED) ==
             LZMA_OK;
  }
  lzma_stream x_ = LZMA_STREAM_INIT;
};

class Inflating final : public files::ByteSource {
 public:
  Inflating(files::PosixFile file, std::unique_ptr<Decoder> decoder)
      : file_(std::move(file)), decoder_(std::move(decoder)), raw_(CHUNK) {}

  // Keeps going until the buffer is full or the data ends, so a count below capacity marks the
  // end. An error drops the bytes this call had already written.
  Result<std::size_t> read(char* into, std::size_t capacity) override {
    char* out = into;
    std::size_t room = capacity;
    while (room > 0) {
      // Refilling comes before the end test: when a member ends exactly with the chunk, only a
      // read of 0 bytes shows that no other member follows.
      if (size_ == 0 && !eof_) {
        Result<std::size_t> got = file_.read(raw_.data(), raw_.size());
        if (!got) return std::move(got).error();
        size_ = got.value();
        at_ = raw_.data();
        eof_ = size_ == 0;
      }
      if (size_ == 0 && eof_ && ended_) break;
      if (ended_) {  // another member follows
        decoder_->restart();
        ended_ = false;
      }
      if (!decoder_->ready())
        return Error{"cannot be read: no memory to decompress it"};
      // A step can only shrink room and input, so an unchanged sum means it did nothing. From room
      // 100 and input 50, eating 10 and writing 30 leaves 70 + 40 = 110 against 150.
      const std::size_t before = room + size_;
      const Step step = decoder_->step(at_, size_, out, room, eof_);
      if (step == Step::DAMAGED) return damaged();
      ended_ = step == Step::END;
      // No step without progress: at the end of the file it is cut short,
      // before it the decoder is stuck on bad data.
      if (!ended_ && size_ + room == before && (eof_ || size_ > 0))
        return damaged();
    }
    return capacity - room;
  }

 private:
  static Error damaged() {
    return Error{"cannot be read: the compressed data is damaged or cut short"};
  }

  files::PosixFile file_;
  // Held by pointer because zlib and libbzip2 link their state back to the stream struct, which
  // must therefore stay at its address.
  std::unique_ptr<Decoder> decoder_;
  std::vector<char> raw_;
  const char* at_ = nullptr;
  std::size_t size_ = 0;
  bool eof_ = false;
  bool ended_ = false;
};

// The decoder that the first bytes of a file call for, or null for text.
std::unique_ptr<Decoder> decoder_for(const unsigned char* head,
                                     std::size_t size) {
  // The size test keeps the comparison within the bytes read; an empty file matches nothing and is
  // opened as text.
  const auto starts = [&](std::initializer_list<unsigned char> magic) {
    return size >= magic.size() &&
           std::equal(magic.begin(), magic.end(), head);
  };
  if (starts({0x1f, 0x8b})) return std::make_unique<Gzip>();
  if (starts({'B', 'Z', 'h'})) return std::make_unique<Bzip2>();
  if (starts({0xfd, '7', 'z', 'X', 'Z', 0x00})) return std::make_unique<Xz>();
  return nullptr;
}

}  // namespace

Result<std::unique_ptr<files::ByteSource>> open_tree_file(
    const std::string& path) {
  Result<files::PosixFile> sniff = files::PosixFile::open(path);
  if (!sniff) return std::move(sniff).error();
  std::vector<char> head(files::ByteSource::CHUNK);
  Result<std::size_t> got = sniff.value().read(head.data(), head.size());
  if (!got) return std::move(got).error();
  std::unique_ptr<Decoder> decoder = decoder_for(
      reinterpret_cast<const unsigned char*>(head.data()), got.value());
  // Read again from the start, now that the kind is known.
  Result<files::PosixFile> file = files::PosixFile::open(path);
  if (!file) return std::move(file).error();
  if (!decoder) {
    return std::unique_ptr<files::ByteSource>(
        std::make_unique<files::PosixFile>(std::move(file).value()));
  }
  return std::unique_ptr<files::ByteSource>(std::make_unique<Inflating>(
      std::move(file).value(), std::move(decoder)));
}

}  // namespace tesselmark::r
