// Kuhner-Felsenstein branch score and weighted Robinson-Foulds distances.
//
// Both go through one expansion over the branch lengths b_i, b_j of the
// two trees (a split a tree lacks has length 0.0):
//   distance(i, j) = h(max(T_i + T_j - 2 * sum over shared splits g(b_i, b_j),
//   0))
// with the self term T_t = sum over the splits of t of g(b, b).
//   KF:  g = product, h = square root          ((a - b)^2 = a² + b² - 2ab)
//   wRF: g = minimum, h = identity             (|a - b| = a + b - 2 min(a, b))
// For wRF a negative operand switches g to (|a| + |b| - |a - b|) / 2, so the
// expansion still sums |a - b| wherever a split sits (dense, sparse, one
// tree only). A NaN anywhere in a pair's sums makes the distance NaN.
//
// Every sum has a fixed order (eight lanes over the dense columns, lane k
// taking the columns x with x mod 8 = k; sparse and private terms in list
// order), so a result is reproducible to the bit for a given dense share,
// whatever the thread count.
#pragma once

#include "distances/metric.hpp"
