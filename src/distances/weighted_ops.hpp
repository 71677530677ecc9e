// The combine and finish operations of the weighted metrics, and the
// fixed-order lane sums built from them.
//
// A distance is h(max(T_i + T_j - 2 * sum of g(b_i, b_j), 0)). Every sum
// over dense columns is kept in eight lanes, lane k taking the columns x
// with x mod 8 = k in increasing x, and the lanes are then added 0 to 7;
// that order fixes the rounding, so it is the same whatever the vector
// width (here two lanes per 128-bit vector, four vectors per eight lanes).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tesselmark::distances::detail {

inline constexpr std::size_t LANES = 8;

using v2d = double __attribute__((vector_size(16)));
using v2l = long long __attribute__((vector_size(16)));

inline v2d load2(const double* p) {
  v2d v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store2(double* p, v2d v) { std::memcpy(p, &v, sizeof v); }

inline v2d abs2(v2d x) {
  const v2l magnitude = {INT64_MAX, INT64_MAX};
  return reinterpret_cast<v2d>(reinterpret_cast<v2l>(x) & magnitude);
}

// The combine and finish operations. Each g has a scalar and a 2-lane form
// that compute the same bits element by element; `Clean` variants are
// exact shortcuts for operands known to be free of NaN and negatives.
struct Kf {
  static double g(double a, double b) { return a * b; }
  static v2d g(v2d a, v2d b) { return a * b; }
  static double h(double x) { return std::sqrt(x); }
  using Clean = Kf;
};

struct Wrf {
  // minNum: a NaN operand yields the other one. Negative operands take
  // (|a| + |b| - |a - b|) / 2, which is min(a, b) only for a, b >= 0: a
  // split one tree lacks (0.0) then still adds |b| to the pair, and a
  // negative length counts |b| in its self term.
  static double g(double a, double b) {
    if (a < 0.0 || b < 0.0) {
      return ((std::fabs(a) + std::fabs(b)) - std::fabs(a - b)) * 0.5;
    }
    return b != b ? a : (a < b ? a : b);
  }
  static v2d g(v2d a, v2d b) {
    const v2d zero = {0.0, 0.0};
    const v2d half = {0.5, 0.5};
    v2d low = a < b ? a : b;
    low = b != b ? a : low;
    const v2d alt = ((abs2(a) + abs2(b)) - abs2(a - b)) * half;
    return ((a < zero) | (b < zero)) ? alt : low;
  }
  static double h(double x) { return x; }

  struct Clean {
    static double g(double a, double b) { return a < b ? a : b; }
    static v2d g(v2d a, v2d b) { return a < b ? a : b; }
  };
};

// lanes[x % 8] += G(a[x], b[x]) for x in [x0, x1), x0 a multiple of 8.
template <class G>
inline void accumulate(double* lanes, const double* a, const double* b,
                       std::size_t x0, std::size_t x1) {
  v2d l0 = load2(lanes), l1 = load2(lanes + 2);
  v2d l2 = load2(lanes + 4), l3 = load2(lanes + 6);
  std::size_t x = x0;
  for (; x + LANES <= x1; x += LANES) {
    l0 += G::g(load2(a + x), load2(b + x));
    l1 += G::g(load2(a + x + 2), load2(b + x + 2));
    l2 += G::g(load2(a + x + 4), load2(b + x + 4));
    l3 += G::g(load2(a + x + 6), load2(b + x + 6));
  }
  store2(lanes, l0), store2(lanes + 2, l1);
  store2(lanes + 4, l2), store2(lanes + 6, l3);
  for (; x < x1; ++x) lanes[x % LANES] += G::g(a[x], b[x]);
}

// The same for two pairs sharing row `a`: eight independent accumulator
// chains instead of four, so the adds overlap instead of waiting on each
// other, and each element of `a` is loaded once for both pairs.
template <class G>
inline void accumulate_two(double* lanes0, double* lanes1, const double* a,
                           const double* b0, const double* b1, std::size_t x0,
                           std::size_t x1) {
  v2d p0 = load2(lanes0), p1 = load2(lanes0 + 2);
  v2d p2 = load2(lanes0 + 4), p3 = load2(lanes0 + 6);
  v2d q0 = load2(lanes1), q1 = load2(lanes1 + 2);
  v2d q2 = load2(lanes1 + 4), q3 = load2(lanes1 + 6);
  std::size_t x = x0;
  for (; x + LANES <= x1; x += LANES) {
    const v2d a0 = load2(a + x), a1 = load2(a + x + 2);
    const v2d a2 = load2(a + x + 4), a3 = load2(a + x + 6);
    p0 += G::g(a0, load2(b0 + x));
    q0 += G::g(a0, load2(b1 + x));
    p1 += G::g(a1, load2(b0 + x + 2));
    q1 += G::g(a1, load2(b1 + x + 2));
    p2 += G::g(a2, load2(b0 + x + 4));
    q2 += G::g(a2, load2(b1 + x + 4));
    p3 += G::g(a3, load2(b0 + x + 6));
    q3 += G::g(a3, load2(b1 + x + 6));
  }
  store2(lanes0, p0), store2(lanes0 + 2, p1);
  store2(lanes0 + 4, p2), store2(lanes0 + 6, p3);
  store2(lanes1, q0), store2(lanes1 + 2, q1);
  store2(lanes1 + 4, q2), store2(lanes1 + 6, q3);
  for (; x < x1; ++x) {
    lanes0[x % LANES] += G::g(a[x], b0[x]);
    lanes1[x % LANES] += G::g(a[x], b1[x]);
  }
}

inline double lane_sum(const double* lanes) {
  double sum = lanes[0];
  for (std::size_t k = 1; k < LANES; ++k) sum += lanes[k];
  return sum;
}

// Negative rounding error becomes 0.0; NaN stays NaN rather than passing
// for identity.
inline double clamp_raw(double raw) {
  return raw > 0.0 || raw != raw ? raw : 0.0;
}

}  // namespace tesselmark::distances::detail
