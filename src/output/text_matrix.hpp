// A distance matrix as delimited text (CSV, TSV, PHYLIP), formatted on the
// worker pool and written to a file descriptor the caller opened.
//
//   header                  given whole ("n\n", or ",name1,name2\n")
//   row i   prefix[i] v(i,0) sep v(i,1) sep ... sep v(i,m-1) '\n'
//           └ given ┘ └────────── formatted here ────────────┘
//
//   rows [0, n) ──blocks of ~BLOCK_CELLS cells──▶ one block at a time
//   a block     ──chunks of ~CHUNK_CELLS cells──▶ one buffer per chunk,
//                                                 filled in parallel
//   the chunk buffers are then written out in order
//
//   two sets of buffers:   block k   written by the caller  ─┐ at once
//                          block k+1 formatted on the pool  ─┘
//
// Working a block at a time keeps memory to a few buffers whatever the
// matrix, and gives the caller a point between blocks to report progress
// and to notice an interrupt; while one block is written out the next is
// formatted. Integers are written plainly, floating-point values in the
// shortest form that reads back to the same value.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "common/cells.hpp"
#include "common/pool.hpp"

namespace tesselmark::output {

// A row-major, contiguous rows x cols matrix the caller owns.
struct MatrixView {
  const void* data = nullptr;
  CellType cell = CellType::u32;
  std::size_t rows = 0;
  std::size_t cols = 0;
};

// What surrounds the cells of each row.
struct RowText {
  char separator = ',';
  // Every row's prefix, back to back; prefix i ends at prefix_ends[i] and
  // starts where prefix i-1 ends.
  std::string_view prefixes;
  std::span<const std::size_t> prefix_ends;
};

// Longest text of one cell: "-1.2345678901234567e-308" and "4294967295"
// both fit.
inline constexpr std::size_t MAX_CELL_CHARS = 24;

class TextMatrix {
 public:
  // `matrix` and `text` (with prefix_ends.size() == matrix.rows) must
  // outlive the formatter.
  TextMatrix(const MatrixView& matrix, const RowText& text);

  // Formats the next block of rows; false once every row was formatted.
  // The block's text is then chunks(), in order.
  bool next_block();

  // The same in two steps, so that the caller can write out chunks()
  // meanwhile: start_block formats the next block into the spare buffers
  // on `tasks` (or at once when they cannot run on other threads), and
  // after tasks.wait() show_block makes it chunks(). False, with nothing
  // started, once every row was formatted.
  bool start_block(pool::Background& tasks);
  void show_block() noexcept;

  std::size_t rows_done() const noexcept { return done_; }
  std::size_t rows() const noexcept { return matrix_.rows; }

  struct Chunk {
    std::vector<char> buffer;  // kept across blocks, grown as needed
    std::size_t size = 0;      // bytes of this block's text in it
    std::string_view text() const noexcept { return {buffer.data(), size}; }
  };
  std::span<const Chunk> chunks() const noexcept {
    return {sets_[shown_].data(), used_[shown_]};
  }

 private:
  void format_chunk(Chunk& chunk, std::size_t begin, std::size_t end) const;
  // The spare set's chunk count and first row for the next block.
  std::size_t plan_block();

  MatrixView matrix_;
  RowText text_;
  std::size_t rows_per_chunk_ = 1;
  std::size_t chunks_per_block_ = 1;
  std::size_t done_ = 0;     // rows of the blocks shown so far
  std::size_t started_ = 0;  // rows of the blocks started so far
  std::array<std::vector<Chunk>, 2> sets_;
  std::array<std::size_t, 2> used_{};
  std::size_t shown_ = 0;
};

// Writes every byte of `bytes` to `fd`, resuming after short writes and
// signals. Returns 0, or the errno of the write that failed (ENOSPC,
// EFBIG, EIO, ...).
[[nodiscard]] int write_all(int fd, std::string_view bytes) noexcept;

}  // namespace tesselmark::output
