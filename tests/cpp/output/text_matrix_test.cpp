/*
 * Checks the text form of a matrix and the writing of bytes to a descriptor. The matrix tests
 * build row prefixes, drive a formatter block by block, join the chunks of each block and compare
 * the text with one built independently or parsed back. Blocks are taken one after another or
 * formatted in the background while the shown one is read; both ways must give the same text. The
 * last test needs real files and devices.
 */
#include "output/text_matrix.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace tesselmark::output {
namespace {

struct Prefixes {
  std::string bytes;
  std::vector<std::size_t> ends;
};

// Row i's prefix runs from the previous end to ends[i]: "tree0," ends at 6 and "tree1," at 12. The
// comma belongs to the prefix, so it stays a comma whatever separator the cells use.
Prefixes names_for(std::size_t rows) {
  Prefixes p;
  for (std::size_t i = 0; i < rows; ++i) {
    p.bytes += "tree" + std::to_string(i) + ",";
    p.ends.push_back(p.bytes.size());
  }
  return p;
}

std::string format_all(const MatrixView& m, const RowText& text,
                       std::size_t* blocks = nullptr) {
  TextMatrix formatter(m, text);
  std::string out;
  std::size_t count = 0;
  std::size_t last_done = 0;
  while (formatter.next_block()) {
    ++count;
    // A block that adds no rows fails here. With no rows at all, the first next_block() must
    // already return false.
    EXPECT_GT(formatter.rows_done(), last_done);
    last_done = formatter.rows_done();
    for (const auto& chunk : formatter.chunks()) out += chunk.text();
  }
  EXPECT_EQ(formatter.rows_done(), m.rows);
  EXPECT_TRUE(formatter.chunks().empty());
  if (blocks != nullptr) *blocks = count;
  return out;
}

// Integers as plain decimals, rows in order across blocks and chunks: a
// matrix large enough for several blocks, with the extreme values.
TEST(TextMatrix, IntegerRowsInOrderAcrossBlocks) {
  const std::size_t rows = 700, cols = 2000;  // ~21 chunks, 2 blocks
  std::vector<std::uint32_t> cells(rows * cols);
  std::mt19937 rng(5);
  for (auto& c : cells) c = static_cast<std::uint32_t>(rng() % 1000);
  // The smallest and largest values, 1 and 10 digits long, sit side by side in the first row.
  cells[0] = 0;
  cells[1] = std::numeric_limits<std::uint32_t>::max();
  const Prefixes p = names_for(rows);
  const RowText text{',', p.bytes, p.ends};
  std::size_t blocks = 0;
  const std::string got =
      format_all({cells.data(), CellType::u32, rows, cols}, text, &blocks);
  // With a single block the test would say nothing about row order across a block boundary.
  EXPECT_GE(blocks, 2u);
  std::ostringstream want;
  for (std::size_t i = 0; i < rows; ++i) {
    want << "tree" << i << ",";
    for (std::size_t j = 0; j < cols; ++j) {
      if (j) want << ',';
      want << cells[i * cols + j];
    }
    want << '\n';
  }
  EXPECT_EQ(got, want.str());
}

// Formatting the next block on the pool while the shown one is written out
// gives the same text, block after block.
TEST(TextMatrix, BlocksFormattedBehindTheWriterGiveTheSameText) {
  const std::size_t rows = 700, cols = 2000;  // several blocks
  std::vector<double> cells(rows * cols);
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0.0, 9.0);
  for (auto& c : cells) c = u(rng);
  const Prefixes p = names_for(rows);
  const MatrixView m{cells.data(), CellType::f64, rows, cols};
  const RowText text{',', p.bytes, p.ends};
  TextMatrix formatter(m, text);
  std::string got;
  std::size_t blocks = 0;
  // `more` tells whether a further block was started. The order matters: start the next block,
  // read the chunks of the shown one, wait for the tasks, and only then show the new block, since
  // showing it earlier could expose text still being formatted.
  for (bool more = formatter.next_block(); more; ++blocks) {
    pool::Background tasks;
    more = formatter.start_block(tasks);
    for (const auto& chunk : formatter.chunks()) got += chunk.text();
    tasks.wait();
    if (more) formatter.show_block();
  }
  EXPECT_GE(blocks, 2u);
  EXPECT_EQ(formatter.rows_done(), rows);
  EXPECT_EQ(got, format_all(m, text));
}

TEST(TextMatrix, SixteenBitCellsAndOddShapes) {
  // One column, no columns and no rows.
  const std::vector<std::uint16_t> cells = {65535, 0, 7};
  const Prefixes p = names_for(3);
  EXPECT_EQ(
      format_all({cells.data(), CellType::u16, 3, 1}, {'\t', p.bytes, p.ends}),
      "tree0,65535\ntree1,0\ntree2,7\n");
  // Without columns a row is still its prefix and a line end.
  EXPECT_EQ(
      format_all({cells.data(), CellType::u16, 3, 0}, {'\t', p.bytes, p.ends}),
      "tree0,\ntree1,\ntree2,\n");
  EXPECT_EQ(format_all({cells.data(), CellType::u16, 0, 3}, {' ', "", {}}), "");
}

// Every float reads back to the same bits, in the shortest form.
TEST(TextMatrix, FloatsReadBackExactly) {
  // Nine chosen values, then random ones up to 400, which fill 20 rows of 20.
  std::vector<double> values = {0.0,
                                0.1,
                                1.0 / 3.0,
                                2.5,
                                1e-300,
                                std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::max(),
                                123456789.0,
                                -0.0};
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> u(0.0, 50.0);
  while (values.size() < 400) values.push_back(u(rng));
  const std::size_t cols = 20, rows = values.size() / cols;
  const Prefixes p = names_for(rows);
  const std::string text = format_all(
      {values.data(), CellType::f64, rows, cols}, {' ', p.bytes, p.ends});
  EXPECT_EQ(text.substr(0, 24), "tree0,0 0.1 0.3333333333");
  std::istringstream lines(text);
  std::string line;
  std::size_t k = 0;
  while (std::getline(lines, line)) {
    // Starts after the comma of the prefix; strtod itself skips the space before each later cell.
    const char* at = line.c_str() + line.find(',') + 1;
    for (std::size_t j = 0; j < cols; ++j, ++k) {
      char* end = nullptr;
      const double back = std::strtod(at, &end);
      ASSERT_NE(end, at);
      // -0.0 == 0.0 holds, so only the sign bit shows a lost minus.
      EXPECT_EQ(std::signbit(back), std::signbit(values[k]));
      EXPECT_EQ(back, values[k]) << "cell " << k;
      at = end;
    }
    EXPECT_EQ(*at, '\0');
  }
  EXPECT_EQ(k, values.size());

  // Floats must be shortened as floats: 0.1f widened to double would need many more digits than
  // "0.1" to read back. One row takes one end, though the prefix bytes hold more names.
  const std::vector<float> singles = {0.1f, 1.0f / 3.0f, 3.4e38f, 1e-45f};
  const std::string short_text =
      format_all({singles.data(), CellType::f32, 1, 4},
                 {',', p.bytes, {p.ends.data(), 1}});
  EXPECT_EQ(short_text, "tree0,0.1,0.33333334,3.4e+38,1e-45\n");
}

TEST(WriteAll, WritesEverythingOrReportsTheError) {
  char name[] = "/tmp/tesselmark_text_XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  // 3 MiB, so that a write accepted only in part would show in the file size.
  const std::string big(3 << 20, 'x');
  EXPECT_EQ(write_all(fd, big), 0);
  EXPECT_EQ(lseek(fd, 0, SEEK_END), static_cast<off_t>(big.size()));
  close(fd);
  unlink(name);

  // Writes to /dev/full fail with ENOSPC; where the device does not exist this check is skipped.
  const int full = open("/dev/full", O_WRONLY);
  if (full >= 0) {
    EXPECT_EQ(write_all(full, "abc"), ENOSPC);
    close(full);
  }
  // The device opens, but a descriptor opened for reading only refuses the write with EBADF.
  const int readonly = open("/dev/null", O_RDONLY);
  ASSERT_GE(readonly, 0);
  EXPECT_EQ(write_all(readonly, "abc"), EBADF);
  close(readonly);
}

}  // namespace
}  // namespace tesselmark::output
