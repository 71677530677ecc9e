// Byte scans over a tree file, sixteen bytes a step: where the next byte
// that can end or open something lies, and how many lines a stretch holds.
// The splitter only ever looks closer at those bytes.
#pragma once

#include <cstdint>

namespace tesselmark::files {

// The first byte in [p, end) that is ';', '[', '\'' or '"'; end if none.
const char* find_special(const char* p, const char* end) noexcept;

// The first `c` in [p, end); end if none.
const char* find_byte(const char* p, const char* end, char c) noexcept;

// The number of '\n' in [p, end).
std::uint64_t count_newlines(const char* p, const char* end) noexcept;

}  // namespace tesselmark::files
