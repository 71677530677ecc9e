// The element types a block of distances can be written in, shared by the
// engine, the reductions, the text writer and the bindings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tesselmark {

enum class CellType { u16, u32, u64, f32, f64 };

constexpr std::size_t cell_size(CellType type) noexcept {
  switch (type) {
    case CellType::u16:
      return 2;
    case CellType::u32:
    case CellType::f32:
      return 4;
    case CellType::u64:
    case CellType::f64:
      break;
  }
  return 8;
}

constexpr bool is_float(CellType type) noexcept {
  return type == CellType::f32 || type == CellType::f64;
}

// numpy's names for the types.
constexpr std::string_view cell_name(CellType type) noexcept {
  switch (type) {
    case CellType::u16:
      return "uint16";
    case CellType::u32:
      return "uint32";
    case CellType::u64:
      return "uint64";
    case CellType::f32:
      return "float32";
    case CellType::f64:
      break;
  }
  return "float64";
}

}  // namespace tesselmark
