// Building layouts: the row fillers of both families, the topology classes,
// and selections. A filler visits a tree's splits in layout order (pendant
// IDs, then the stored IDs), maps each ID into the plan's ID space and
// sorts it into a dense column, a sparse column or neither; the self terms
// are summed in the fixed orders that the kernels' pair sums mirror.
#include "distances/tree_layout.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <numeric>

#include "common/checked.hpp"
#include "distances/rf.hpp"
#include "distances/weighted_ops.hpp"

namespace tesselmark::distances {

namespace {

using detail::Kf;
using detail::LANES;
using detail::Wrf;

// Each build_trees or of_forms call draws a fresh number here, while select copies its source's,
// so layouts with the same root go back to one build. Relaxed order is enough because the atomic
// increment alone makes the numbers differ; no other data is published through it.
std::atomic<std::uint64_t> next_root{1};

// For a fixed h this is one-to-one in v, since the xor, the addition and the multiplication by an
// odd constant can all be undone modulo 2^64. Two sequences that first differ at some step
// therefore still differ right after it, and only later steps can bring them together. The order
// of the values matters.
std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h * 0xFF51AFD7ED558CCDull;
}

// Equal plans give equal fingerprints; unequal ones almost never do.
std::uint64_t fingerprint(const ColumnPlan& plan) {
  std::uint64_t h =
      mix(mix(mix(0, plan.dense), plan.column_count), plan.column_of.size());
  h = mix(h, plan.common);
  for (std::uint32_t c : plan.column_of) h = mix(h, c);
  return h;
}

// A tree's split IDs in the plan's ID space. Both ends are checked, so a
// stray ID faults instead of indexing past the map or the plan.
struct IdSpace {
  std::span<const std::uint32_t> map;
  std::size_t plan_ids = 0;

  // The bound on incoming IDs: the map's length when there is a map, and the plan's own ID count
  // when IDs are already in plan space. The fillers and sparse_counts hand it to the split
  // visitor.
  std::size_t source_ids() const noexcept {
    return map.empty() ? plan_ids : map.size();
  }
  std::uint32_t operator()(std::uint32_t id) const {
    if (map.empty()) return id;
    const std::uint32_t g = map[id];
    TM_CHECK(g < plan_ids);
    return g;
  }
};

// A tree's sparse entries by column. A function object, not a function
// pointer, so that the sort inlines the comparison.
constexpr auto column_less = [](const SparseEntry& x, const SparseEntry& y) {
  return x.column < y.column;
};

struct RfSelf {
  // Counts the leading splits and also those without a column, which leave no trace in the row or
  // the sparse list. That surplus is how find_classes recognises a tree with private splits.
  std::uint32_t size = 0;    // splits minus the common ones
  std::uint32_t splits = 0;  // non-trivial splits
};

// Expects a zeroed row, because bits are only ever or-ed in, and an empty sparse list, because
// entries are appended and then sorted as a whole.
RfSelf fill_rf(const ColumnPlan& plan, const IdSpace& ids,
               std::span<std::uint64_t> row, const InternSnap& snap,
               std::vector<SparseEntry>& sparse) {
  const std::uint32_t* column_of = plan.column_of.data();
  const std::size_t m = plan.dense;
  for_each_split(snap, ids.source_ids(), [&](std::uint32_t id) {
    const std::uint32_t col = column_of[ids(id)];
    // NO_COLUMN is tested before the comparison with m, so the marker is never used as a column
    // number. The split still counts in the returned size.
    if (col == NO_COLUMN) return;
    if (col >= m) {
      sparse.push_back({static_cast<std::uint32_t>(col - m), 0.0});
    } else {
      // With m = 100, column 70 sets bit 6 of word 1, while column 103 takes the branch above and
      // becomes sparse entry 3.
      row[col >> 6] |= std::uint64_t{1} << (col & 63);
    }
  });
  std::sort(sparse.begin(), sparse.end(), column_less);
  const auto splits = static_cast<std::uint32_t>(snap.ids.size());
  // Wrapping, and exact for a consistent tree set.
  return {snap.leading + splits - static_cast<std::uint32_t>(plan.common),
          splits};
}

struct WeightedSelf {
  double kf = 0.0;
  double wrf = 0.0;
  std::uint32_t splits = 0;
};

// The self term of one metric: private terms in visit order, plus the
// dense lanes and then the sparse terms in list order.
template <class M>
double self_term(double private_sum, std::span<const double> row, std::size_t m,
                 const std::vector<SparseEntry>& sparse) {
  alignas(16) double lanes[LANES] = {};
  if (m > 0) detail::accumulate<M>(lanes, row.data(), row.data(), 0, m);
  double sparse_sum = 0.0;
  for (const SparseEntry& e : sparse) sparse_sum += M::g(e.length, e.length);
  // The brackets fix the rounding: dense and sparse are added first, then the private sum. With a
  // private sum of 1e16 and 1.0 from each of the others this gives 1e16 + 2, whereas adding them
  // one at a time would lose both ones and give 1e16.
  return private_sum + (detail::lane_sum(lanes) + sparse_sum);
}

// One visit serves both metrics: a split without a column adds its term to both private sums at
// once, and the other lengths are stored for self_term to read back. Cells of absent splits are
// not written, so the row must come in as zeros.
WeightedSelf fill_weighted(const ColumnPlan& plan, const IdSpace& ids,
                           std::span<double> row, const InternSnap& snap,
                           std::vector<SparseEntry>& sparse) {
  const std::uint32_t* column_of = plan.column_of.data();
  const std::size_t m = plan.dense;
  double private_kf = 0.0, private_wrf = 0.0;
  for_each_split_length(
      snap, ids.source_ids(), [&](std::uint32_t id, double b) {
        const std::uint32_t col = column_of[ids(id)];
        if (col == NO_COLUMN) {
          private_kf += Kf::g(b, b);
          private_wrf += Wrf::g(b, b);
        } else if (col >= m) {
          sparse.push_back({static_cast<std::uint32_t>(col - m), b});
        } else {
          row[col] = b;
        }
      });
  // Has to come before the self terms, which add the sparse terms in list order; sorted, that is
  // column order and not the order of the visit.
  std::sort(sparse.begin(), sparse.end(), column_less);
  return {self_term<Kf>(private_kf, row, m, sparse),
          self_term<Wrf>(private_wrf, row, m, sparse),
          static_cast<std::uint32_t>(snap.ids.size())};
}

// Trees per sparse column over the positions of a source.
std::vector<std::uint64_t> sparse_counts(const LayoutSource& source,
                                         std::size_t n, const IdSpace& ids,
                                         const ColumnPlan& plan) {
  // The postings builder takes these totals before any tree is laid out, so the test below must
  // pick exactly the splits that the fillers push as sparse. A tree listed twice in the order is
  // counted twice.
  std::vector<std::uint64_t> counts(plan.column_count - plan.dense, 0);
  const std::uint32_t* column_of = plan.column_of.data();
  for (std::size_t k = 0; k < n; ++k) {
    if (k % 1024 == 0) pool::checkpoint();
    const InternSnap& snap =
        source.trees[source.order.empty() ? k : source.order[k]];
    for_each_split(snap, ids.source_ids(), [&](std::uint32_t id) {
      const std::uint32_t col = column_of[ids(id)];
      if (col != NO_COLUMN && col >= plan.dense) ++counts[col - plan.dense];
    });
  }
  return counts;
}

}  // namespace

template <class TreeAt, class Release>
Layout Layout::build_trees(std::size_t n, TreeAt&& tree_at, Release&& release,
                           std::span<const std::uint32_t> origins,
                           std::span<const std::uint32_t> id_map,
                           std::span<const std::uint64_t> counts,
                           const ColumnPlan& plan, Family family,
                           const EngineSettings& settings) {
  // Positions are held as 32-bit numbers in the origin index and the classes, so n has to fit in
  // one.
  TM_CHECK(n < UINT32_MAX);
  TM_CHECK(plan.dense <= plan.column_count &&
           counts.size() == plan.column_count - plan.dense);
  Layout out;
  out.n_ = n;
  out.family_ = family;
  out.dense_ = plan.dense;
  out.plan_ = fingerprint(plan);
  out.root_ = next_root.fetch_add(1, std::memory_order_relaxed);
  out.split_counts_.resize(n);
  // Without origins no index is built. With them, n_ must already be set, since index_origins
  // sizes its arrays by it.
  if (!origins.empty()) {
    out.origins_.assign(origins.begin(), origins.end());
    out.index_origins();
  }
  const IdSpace ids{id_map, plan.column_of.size()};
  const std::size_t m = plan.dense;
  const bool weighted = family == Family::weighted;
  PostingsBuilder builder =
      Postings::builder(counts, n, settings.shift, weighted);

  if (!weighted) {
    // Words needed for m bits, rounded up without the overflow that adding 63 first could cause: 0
    // columns take 0 words, 64 take 1 and 65 take 2.
    const std::size_t width = m / 64 + (m % 64 != 0);
    LaidOut<std::uint64_t, RfSelf> laid = lay_out_trees<std::uint64_t, RfSelf>(
        n, tree_at, release, settings.shift, width, builder,
        [&](std::span<std::uint64_t> row, const InternSnap& snap,
            std::vector<SparseEntry>& sparse) {
          return fill_rf(plan, ids, row, snap, sparse);
        });
    out.postings_ = std::move(builder).finish();
    LaidOut<std::uint64_t, std::uint32_t> sizes;
    sizes.rows = std::move(laid.rows);
    sizes.self_terms.resize(n);
    for (std::size_t t = 0; t < n; ++t) {
      sizes.self_terms[t] = laid.self_terms[t].size;
      out.split_counts_[t] = laid.self_terms[t].splits;
    }
    // The order is fixed: find_classes reads the packed words and sizes that build_rf writes, and
    // the postings finished above.
    out.build_rf(std::move(sizes));
    out.find_classes();
    return out;
  }

  // Rows padded with zeros to whole cache lines: every row starts on a line
  // and the dense pass needs no partial steps. A zero adds 0.0 to a lane,
  // which leaves its bits as they are.
  const std::size_t stride = m == 0 ? 0 : (m + 7) / 8 * 8;
  // The filler sees a whole stride, but only the first m cells are written and summed. With m = 10
  // the stride is 16 doubles, or 128 bytes.
  LaidOut<double, WeightedSelf> laid = lay_out_trees<double, WeightedSelf>(
      n, tree_at, release, settings.shift, stride, builder,
      [&](std::span<double> row, const InternSnap& snap,
          std::vector<SparseEntry>& sparse) {
        return fill_weighted(plan, ids, row, snap, sparse);
      });
  out.postings_ = std::move(builder).finish();
  WeightedPart& w = out.weighted_;
  w.width = m;
  w.stride = stride;
  w.self_kf.resize(n);
  w.self_wrf.resize(n);
  for (std::size_t t = 0; t < n; ++t) {
    w.self_kf[t] = laid.self_terms[t].kf;
    w.self_wrf[t] = laid.self_terms[t].wrf;
    out.split_counts_[t] = laid.self_terms[t].splits;
  }
  // The rows move to the heap before any pointer to them is taken, and shared ownership keeps
  // those pointers valid in selections that outlive this layout.
  auto storage = std::make_shared<Rows<double>>(std::move(laid.rows));
  w.rows.resize(n);
  for (std::size_t t = 0; t < n; ++t) w.rows[t] = storage->row(t);
  w.storage = std::move(storage);
  w.clean.assign(n, 0);
  if (m > 0) {
    pool::for_each_index(
        n,
        [&](std::size_t t) {
          const double* row = w.rows[t];
          bool clean = true;
          // A negative length or a NaN fails the comparison and clears the flag; -0.0 passes. With
          // no dense columns this pass is skipped and the flags stay 0.
          for (std::size_t x = 0; x < m; ++x) clean &= row[x] >= 0.0;
          w.clean[t] = clean;
        },
        64);
  }
  return out;
}

Layout Layout::build(const LayoutSource& source, const ColumnPlan& plan,
                     Family family, const EngineSettings& settings) {
  const std::size_t n =
      source.order.empty() ? source.trees.size() : source.order.size();
  // Checked up front because sparse_counts and the tree lookup below index the trees with these
  // numbers directly.
  for (std::uint32_t t : source.order) TM_CHECK(t < source.trees.size());
  const IdSpace ids{source.id_map, plan.column_of.size()};
  const std::vector<std::uint64_t> counts = sparse_counts(source, n, ids, plan);
  // Positions of one tree (in the order) are that tree wherever they
  // meet.
  return build_trees(
      n,
      [&](std::size_t k) -> const InternSnap& {
        return source.trees[source.order.empty() ? k : source.order[k]];
      },
      [](std::size_t, std::size_t) {}, source.order, source.id_map, counts,
      plan, family, settings);
}

void Layout::build_rf(LaidOut<std::uint64_t, std::uint32_t>&& laid) {
  const std::size_t width = laid.rows.width;
  // One flat array first: its spans come from BitRows.
  std::vector<std::uint64_t> flat(checked_mul(n_, width));
  if (width > 0) {
    std::size_t at = 0;
    for (LineVector<std::uint64_t>& block : laid.rows.blocks) {
      std::copy(block.begin(), block.end(),
                flat.begin() + static_cast<std::ptrdiff_t>(at));
      at += block.size();
      // Swapping with an empty vector gives the block's memory back as soon as it is copied;
      // clear() would keep the capacity.
      LineVector<std::uint64_t>().swap(block);
    }
    TM_CHECK(at == flat.size());
  }
  laid.rows.blocks.clear();
  const BitRows bits = BitRows::from_words(std::move(flat), n_, width);

  const std::size_t groups = n_ / GROUP_TREES + (n_ % GROUP_TREES != 0);
  rf_.width = width;
  // Words are interleaved by group: word w of tree t lies at (t / G) * width * G + w * G + t % G,
  // where G is GROUP_TREES. If G were 4 and the width 3, word 1 of tree 6 would be at 12 + 4 + 2 =
  // 18. Unused lanes of the last group stay zero, as do their sizes.
  rf_.words.assign(checked_mul(checked_mul(groups, width), GROUP_TREES), 0);
  rf_.sizes.assign(groups * GROUP_TREES, 0);
  rf_.spans.resize(n_);
  for (std::size_t t = 0; t < n_; ++t) {
    const std::uint64_t* row = bits.row(t);
    std::uint64_t* lane = rf_.words.data() +
                          (t / GROUP_TREES) * width * GROUP_TREES +
                          t % GROUP_TREES;
    for (std::size_t w = 0; w < width; ++w) lane[w * GROUP_TREES] = row[w];
    rf_.sizes[t] = laid.self_terms[t];
    rf_.spans[t] = {static_cast<std::uint32_t>(bits.spans[t].first),
                    static_cast<std::uint32_t>(bits.spans[t].end)};
  }
}

// Trees with equal split sets get one class. Two trees without private
// splits (splits of one tree only) have equal split sets exactly when
// their dense bits and sparse columns agree, the rest being common to all
// trees; a tree with a private split shares its class only with the
// positions that hold the same tree.
void Layout::find_classes() {
  const std::size_t width = rf_.width;
  auto lane_word = [&](std::size_t t, std::size_t w) {
    return rf_.group(t / GROUP_TREES)[w * GROUP_TREES + t % GROUP_TREES];
  };
  std::vector<std::uint64_t> keys(n_);
  std::vector<std::uint8_t> alone(n_);
  pool::for_each_index(
      n_,
      [&](std::size_t t) {
        std::uint64_t h = 0;
        std::uint32_t bits = 0;
        for (std::size_t w = 0; w < width; ++w) {
          h = mix(h, lane_word(t, w));
          bits += static_cast<std::uint32_t>(std::popcount(lane_word(t, w)));
        }
        const Postings::Own own = postings_.own(t);
        for (std::size_t e = own.begin; e < own.end; ++e) {
          h = mix(h, own.block->columns[e]);
        }
        keys[t] = mix(h, own.end - own.begin);
        // A size above what the dense bits and sparse entries account for means a private split:
        // size 12 with 9 bits and 2 entries leaves one over.
        alone[t] = rf_.sizes[t] != bits + (own.end - own.begin);
      },
      256);
  pool::checkpoint();

  // Equal keys are only a hint, so the contents are compared in full. The entries can be compared
  // one by one because the fillers sorted them by column.
  auto same = [&](std::size_t a, std::size_t b) {
    for (std::size_t w = 0; w < width; ++w) {
      if (lane_word(a, w) != lane_word(b, w)) return false;
    }
    const Postings::Own x = postings_.own(a), y = postings_.own(b);
    if (x.end - x.begin != y.end - y.begin) return false;
    for (std::size_t e = 0; e < x.end - x.begin; ++e) {
      if (x.block->columns[x.begin + e] != y.block->columns[y.begin + e]) {
        return false;
      }
    }
    return true;
  };
  std::vector<std::uint32_t> order(n_);
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    // Ties go to the lower position, so within a run of equal keys the first member of a class
    // comes first and becomes its representative.
    return keys[a] != keys[b] ? keys[a] < keys[b] : a < b;
  });
  pool::checkpoint();
  // Each position's representative: the first position of its class.
  std::vector<std::uint32_t> rep(n_);
  std::vector<std::uint32_t> candidates;
  for (std::size_t i = 0; i < n_;) {
    std::size_t j = i;
    while (j < n_ && keys[order[j]] == keys[order[i]]) ++j;
    // Holds one representative per class found in this run. More than one remains when keys
    // collide or when trees with private splits look alike in the columns.
    candidates.clear();
    for (std::size_t k = i; k < j; ++k) {
      const std::uint32_t t = order[k];
      rep[t] = t;
      for (std::uint32_t c : candidates) {
        // The columns say nothing about what a private split is, so if either tree has one, only a
        // shared origin proves them equal.
        const bool equal =
            alone[t] || alone[c] ? origin(c) == origin(t) : same(c, t);
        if (equal) {
          rep[t] = c;
          break;
        }
      }
      if (rep[t] == t) candidates.push_back(t);
    }
    i = j;
  }
  rf_.classes.resize(n_);
  std::uint32_t next = 0;
  for (std::size_t t = 0; t < n_; ++t) {
    // A representative is never later than its members, so its class is already set when they look
    // it up. Representatives 0, 1, 0, 3 give classes 0, 1, 0, 2 and a count of 3.
    rf_.classes[t] = rep[t] == t ? next++ : rf_.classes[rep[t]];
  }
  rf_.class_count = next;
  rf_.distinct = next == n_;
}

Layout Layout::of_forms(std::shared_ptr<const TreeForms> forms,
                        const FormKind* kind) {
  // Only the pointer to the kind is kept, so the kind must outlive the layout and its selections.
  TM_CHECK(forms != nullptr && kind != nullptr);
  Layout out;
  out.n_ = forms->size();
  out.family_ = Family::forms;
  out.root_ = next_root.fetch_add(1, std::memory_order_relaxed);
  out.forms_ = std::move(forms);
  out.form_kind_ = kind;
  return out;
}

// Positions may repeat and come in any order. Origins are looked up through this layout, so a
// selection of a selection still names the original trees.
Layout Layout::select(std::span<const std::uint32_t> positions) const {
  Layout out;
  const std::size_t n = positions.size();
  out.n_ = n;
  out.family_ = family_;
  out.dense_ = dense_;
  out.plan_ = plan_;
  out.root_ = root_;
  out.forms_ = forms_;
  out.form_kind_ = form_kind_;
  out.origins_.resize(n);
  if (!split_counts_.empty()) out.split_counts_.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t p = positions[k];
    TM_CHECK(p < n_);
    out.origins_[k] = origin(p);
    if (!split_counts_.empty()) out.split_counts_[k] = split_counts_[p];
  }
  out.index_origins();
  pool::checkpoint();
  if (family_ == Family::forms) return out;

  const bool weighted = family_ == Family::weighted;
  if (weighted) {
    WeightedPart& w = out.weighted_;
    // Weighted rows are shared, not copied: the selection takes row pointers and a share in their
    // storage. The bit rows below must be repacked, because a tree's lane depends on its position.
    w.storage = weighted_.storage;
    w.width = weighted_.width;
    w.stride = weighted_.stride;
    w.rows.resize(n);
    w.self_kf.resize(n);
    w.self_wrf.resize(n);
    w.clean.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint32_t p = positions[k];
      w.rows[k] = weighted_.rows[p];
      w.self_kf[k] = weighted_.self_kf[p];
      w.self_wrf[k] = weighted_.self_wrf[p];
      w.clean[k] = weighted_.clean[p];
    }
  } else {
    RfPart& r = out.rf_;
    const std::size_t width = rf_.width;
    const std::size_t groups = n / GROUP_TREES + (n % GROUP_TREES != 0);
    r.width = width;
    r.words.assign(checked_mul(checked_mul(groups, width), GROUP_TREES), 0);
    r.sizes.assign(groups * GROUP_TREES, 0);
    r.spans.resize(n);
    r.classes.resize(n);
    // Class numbers carry over unchanged, so this bounds the numbers and need not equal the
    // classes present: one tree picked out of five classes still has a count of 5.
    r.class_count = rf_.class_count;
    // Needs repeats_ from index_origins above. It may be false even though the chosen trees all
    // differ, when the source held equal ones elsewhere.
    r.distinct = rf_.distinct && !out.repeats_;
    pool::for_each_range(n, 1024, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        const std::uint32_t p = positions[k];
        const std::uint64_t* from =
            rf_.group(p / GROUP_TREES) + p % GROUP_TREES;
        std::uint64_t* to = r.words.data() +
                            (k / GROUP_TREES) * width * GROUP_TREES +
                            k % GROUP_TREES;
        for (std::size_t w = 0; w < width; ++w) {
          to[w * GROUP_TREES] = from[w * GROUP_TREES];
        }
        r.sizes[k] = rf_.sizes[p];
        r.spans[k] = rf_.spans[p];
        r.classes[k] = rf_.classes[p];
      }
    });
  }

  // The postings of the selection, from the own entries of its positions.
  std::vector<std::uint64_t> counts(postings_.sparse_columns(), 0);
  for (std::uint32_t p : positions) {
    const Postings::Own own = postings_.own(p);
    for (std::size_t e = own.begin; e < own.end; ++e) {
      ++counts[own.block->columns[e]];
    }
  }
  const std::uint32_t shift = postings_.shift;
  PostingsBuilder builder = Postings::builder(counts, n, shift, weighted);
  const std::size_t block = std::size_t{1} << shift;
  // The lists are reused from block to block, and the last block may fill only some of them, so
  // just the first count are pushed. Own entries are already in column order and need no sorting
  // here.
  std::vector<std::vector<SparseEntry>> lists(n < block ? n : block);
  for (std::size_t begin = 0; begin < n; begin += block) {
    if (begin % 4096 == 0) pool::checkpoint();
    const std::size_t count = std::min(block, n - begin);
    for (std::size_t j = 0; j < count; ++j) {
      lists[j].clear();
      const Postings::Own own = postings_.own(positions[begin + j]);
      for (std::size_t e = own.begin; e < own.end; ++e) {
        lists[j].push_back(
            {own.block->columns[e], weighted ? own.block->lengths[e] : 0.0});
      }
    }
    builder.push_block(std::span(lists.data(), count));
  }
  out.postings_ = std::move(builder).finish();
  return out;
}

// Sorting by origin, then position, puts repeats side by side, so comparing neighbours finds them.
// Origins 7, 3, 7 give positions 1, 0, 2 and keys 3, 7, 7, which sets repeats_.
void Layout::index_origins() {
  std::vector<std::uint32_t> order(n_);
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return origins_[a] != origins_[b] ? origins_[a] < origins_[b] : a < b;
  });
  by_origin_keys_.resize(n_);
  by_origin_positions_ = std::move(order);
  repeats_ = false;
  for (std::size_t k = 0; k < n_; ++k) {
    by_origin_keys_[k] = origins_[by_origin_positions_[k]];
    if (k > 0 && by_origin_keys_[k] == by_origin_keys_[k - 1]) repeats_ = true;
  }
}

}  // namespace tesselmark::distances
