// What the engine is told from outside: the dense threshold, block and task
// shapes, and the kernel variants to force. The engine reads no
// environment; the binding reads the dense shares (boundary.hpp) once, while
// it holds the interpreter lock, and passes the settings in. None of the
// settings changes an RF result; the threshold may change the last bits of
// a KF or wRF result (and wRF with negative lengths), nothing else does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tesselmark::distances {

// Whether RF blocks compute each distinct topology once and copy its
// distances to the trees that share it.
enum class Dedupe {
  automatic,  // when it saves enough work
  never,
  always,  // whenever a block holds a repeated topology
};

struct EngineSettings {
  std::uint32_t threshold = 2;  // dense columns need this many trees
  std::uint32_t shift = 2;      // trees per layout block = 2^shift
  // Rows per KF/wRF task, a multiple of 8; 0 lets the engine choose from
  // the number of trees and threads.
  std::size_t weighted_rows = 0;
  // Rows per RF task, columns per task and columns per step of a task
  // (whose cells stay in cache from kernel to store); 0 lets the engine
  // choose.
  std::size_t rf_rows = 0;
  std::size_t task_columns = 0;
  std::size_t step_columns = 0;
  Dedupe dedupe = Dedupe::automatic;
  // Dense-pass variants by name (see rf_dense_variants and
  // weighted_dense_variants); empty: the fastest this CPU runs.
  std::string rf_kernel = {};
  std::string weighted_kernel = {};
};

// floor(log2(4 * max(1, threads))): four trees per thread and block.
std::uint32_t block_shift(std::size_t threads);

// The settings for n trees from the dense share of the family. RF ignores
// its share below RF_SHARE_MIN_TREES trees (the caller need not read it).
// Layout blocks hold at least 256 trees.
EngineSettings rf_settings(std::size_t n, double share, std::size_t threads);
EngineSettings weighted_settings(std::size_t n, double share,
                                 std::size_t threads);

}  // namespace tesselmark::distances
