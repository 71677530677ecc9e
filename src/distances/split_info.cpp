#include "distances/split_info.hpp"

#include <cmath>

namespace tesselmark::distances {

InfoTables::InfoTables(std::uint32_t leaves)
    : leaves_(leaves), rooted_(leaves + 1, 0.0), xlogx_(leaves + 1, 0.0) {
  // A compensated sum in long double: its error stays a few units of the
  // 64-bit mantissa however many terms it has, far below a double's last
  // bit, so each entry rounds to the double nearest the true value.
  long double sum = 0.0L, lost = 0.0L;
  for (std::uint32_t k = 3; k <= leaves; ++k) {
    const long double term = std::log2(static_cast<long double>(2 * k - 3));
    const long double next = sum + term;
    lost += std::fabs(sum) >= term ? (sum - next) + term : (term - next) + sum;
    sum = next;
    rooted_[k] = static_cast<double>(sum + lost);
  }
  for (std::uint32_t x = 2; x <= leaves; ++x) {
    const long double lx = x;
    xlogx_[x] = static_cast<double>(lx * std::log2(lx));
  }
}

}  // namespace tesselmark::distances
