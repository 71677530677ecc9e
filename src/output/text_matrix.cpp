/*
 * Turns a matrix into lines of text, one block of rows at a time, and writes bytes to a file
 * descriptor. Two sets of chunk buffers alternate: chunks() shows one while the next block is
 * formatted into the other, and show_block swaps them. next_block does a whole round itself;
 * start_block only begins one, so its tasks must have finished before show_block, and that block
 * must be shown before another is started. Chunks cover consecutive row ranges, so writing them in
 * order gives the rows in order.
 */
#include "output/text_matrix.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "common/checked.hpp"
#include "common/fault.hpp"
#include "common/pool.hpp"

namespace tesselmark::output {

namespace {

// A chunk is the unit one thread formats; a block the unit between two
// returns to the caller. A chunk of ~64K cells keeps its buffer near 1.5 MB
// (cache-friendly enough, and enough work per task); 16 of them keep the
// text of a block near 25 MB at most.
constexpr std::size_t CHUNK_CELLS = std::size_t{1} << 16;
constexpr std::size_t CHUNKS_PER_BLOCK = 16;

// The separators and the newline are stored without a check against `end`; the caller's bound has
// to leave room for them.
template <class T>
char* format_row(const T* cells, std::size_t cols, char separator, char* out,
                 char* end) {
  for (std::size_t j = 0; j < cols; ++j) {
    if (j != 0) *out++ = separator;
    const std::to_chars_result r = std::to_chars(out, end, cells[j]);
    TM_CHECK(r.ec == std::errc{});
    out = r.ptr;
  }
  *out++ = '\n';
  return out;
}

}  // namespace

TextMatrix::TextMatrix(const MatrixView& matrix, const RowText& text)
    : matrix_(matrix), text_(text) {
  TM_CHECK(text.prefix_ends.size() == matrix.rows);
  TM_CHECK(matrix.rows == 0 || text.prefix_ends.back() <= text.prefixes.size());
  // A matrix without columns counts as one column wide here, which avoids dividing by zero.
  const std::size_t cols = std::max<std::size_t>(matrix.cols, 1);
  // 1000 columns give 65 rows a chunk; from 65537 columns on, the quotient is 0 and a chunk is one
  // row.
  rows_per_chunk_ = std::max<std::size_t>(1, CHUNK_CELLS / cols);
  const std::size_t chunks =
      (matrix.rows + rows_per_chunk_ - 1) / rows_per_chunk_;
  chunks_per_block_ = std::max<std::size_t>(
      1, std::min(CHUNKS_PER_BLOCK, std::max(chunks, pool::thread_count())));
  for (auto& set : sets_) set.resize(chunks_per_block_);
}

// Changes nothing but `chunk`, so calls on different chunks can run at once. Needs begin < end,
// since it reads prefix_ends[end - 1].
void TextMatrix::format_chunk(Chunk& chunk, std::size_t begin,
                              std::size_t end) const {
  const std::size_t cols = matrix_.cols;
  const std::size_t first = begin == 0 ? 0 : text_.prefix_ends[begin - 1];
  const std::size_t prefix_bytes = text_.prefix_ends[end - 1] - first;
  // Every row: its cells, a separator between two, the newline.
  const std::size_t per_row =
      checked_add(checked_mul(cols, MAX_CELL_CHARS + 1), std::size_t{1});
  // Three columns take at most 3 * 25 + 1 = 76 bytes a row plus the prefix. The added 1 matters
  // for zero columns, where a row is still a newline.
  const std::size_t bound =
      checked_add(prefix_bytes, checked_mul(end - begin, per_row));
  if (chunk.buffer.size() < bound) chunk.buffer.resize(bound);
  char* out = chunk.buffer.data();
  char* const limit = out + bound;
  const auto* bytes = static_cast<const std::uint8_t*>(matrix_.data);
  const std::size_t row_bytes = cols * cell_size(matrix_.cell);
  std::size_t prefix_at = first;
  for (std::size_t i = begin; i < end; ++i) {
    const std::size_t prefix_end = text_.prefix_ends[i];
    // A decreasing end would make the length below wrap around to a huge size.
    TM_CHECK(prefix_at <= prefix_end);
    std::memcpy(out, text_.prefixes.data() + prefix_at, prefix_end - prefix_at);
    out += prefix_end - prefix_at;
    prefix_at = prefix_end;
    const void* row = bytes + i * row_bytes;
    const char sep = text_.separator;
    switch (matrix_.cell) {
      case CellType::u16:
        out = format_row(static_cast<const std::uint16_t*>(row), cols, sep, out,
                         limit);
        break;
      case CellType::u32:
        out = format_row(static_cast<const std::uint32_t*>(row), cols, sep, out,
                         limit);
        break;
      case CellType::u64:
        out = format_row(static_cast<const std::uint64_t*>(row), cols, sep, out,
                         limit);
        break;
      case CellType::f32:
        out = format_row(static_cast<const float*>(row), cols, sep, out, limit);
        break;
      case CellType::f64:
        out =
            format_row(static_cast<const double*>(row), cols, sep, out, limit);
        break;
    }
  }
  chunk.size = static_cast<std::size_t>(out - chunk.buffer.data());
}

// Moves started_ on before any formatting. With 150 rows left and 65 a chunk it plans 3 chunks,
// the last of 20 rows.
std::size_t TextMatrix::plan_block() {
  const std::size_t spare = 1 - shown_;
  const std::size_t left = matrix_.rows - started_;
  used_[spare] = std::min(chunks_per_block_,
                          (left + rows_per_chunk_ - 1) / rows_per_chunk_);
  const std::size_t start = started_;
  started_ = std::min(matrix_.rows, start + used_[spare] * rows_per_chunk_);
  return start;
}

bool TextMatrix::next_block() {
  if (started_ >= matrix_.rows) {
    // Leaves chunks() empty after the end, so the last block isn't written twice.
    used_[shown_] = 0;
    return false;
  }
  const std::size_t spare = 1 - shown_;
  const std::size_t start = plan_block();
  pool::for_each_index(used_[spare], [&](std::size_t k) {
    const std::size_t begin = start + k * rows_per_chunk_;
    const std::size_t end = std::min(matrix_.rows, begin + rows_per_chunk_);
    format_chunk(sets_[spare][k], begin, end);
  });
  show_block();
  return true;
}

bool TextMatrix::start_block(pool::Background& tasks) {
  if (started_ >= matrix_.rows) return false;
  const std::size_t spare = 1 - shown_;
  const std::size_t start = plan_block();
  for (std::size_t k = 0; k < used_[spare]; ++k) {
    const std::size_t begin = start + k * rows_per_chunk_;
    const std::size_t end = std::min(matrix_.rows, begin + rows_per_chunk_);
    Chunk& chunk = sets_[spare][k];
    if (tasks.active()) {
      // begin and end are copied because they die with this iteration; `chunk` refers to an
      // element of sets_, which isn't resized after construction.
      tasks.spawn(
          [this, &chunk, begin, end] { format_chunk(chunk, begin, end); });
    } else {
      format_chunk(chunk, begin, end);
    }
  }
  return true;
}

// The set shown until now becomes the spare, so its text is overwritten once the next block
// starts.
void TextMatrix::show_block() noexcept {
  shown_ = 1 - shown_;
  done_ = started_;
}

int write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      // Interrupted before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    if (wrote == 0) return EIO;  // a regular file never takes nothing
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return 0;
}

}  // namespace tesselmark::output
