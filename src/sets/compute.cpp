/*
 * Turns a request over tree sets into one engine call. Squares, rectangles within one set and
 * tree-form metrics use the sets' own layouts, with the chosen trees passed as views. For other
 * metrics across two sets, the splits are first numbered in one ID space, their frequencies added
 * and the columns planned from them; the listed trees are then laid out under that plan for this
 * call.
 */
#include "sets/compute.hpp"

#include <vector>

#include "common/checked.hpp"
#include "common/fault.hpp"
#include "sets/joint.hpp"

namespace tesselmark::sets {

namespace {

using distances::Family;
using distances::Layout;
using distances::View;

View view_of(const Rows& rows, const TreeSet& set) {
  return rows.all ? View::range(0, set.tree_count()) : View::of(rows.positions);
}

distances::BlockOptions options_of(const Request& request) {
  distances::BlockOptions options;
  options.metric = request.metric;
  options.params = request.params;
  options.progress = request.progress;
  return options;
}

distances::CellBuffer buffer_of(const Output& out) {
  return {out.data, out.type, out.stride};
}

// The split frequencies of both sets' trees in the joint ID space. Pendant
// splits are in every tree of both.
std::vector<std::uint32_t> joint_freqs(const TreeSet& a, const TreeSet& b,
                                       const JointIds& joint) {
  std::vector<std::uint32_t> freqs(joint.count, 0);
  const std::vector<std::uint32_t>& fa = a.trees().freqs;
  const std::vector<std::uint32_t>& fb = b.trees().freqs;
  for (std::size_t id = 0; id < fa.size(); ++id) freqs[id] = fa[id];
  for (std::size_t id = 0; id < fb.size(); ++id) {
    // A split found in both sets gets the sum: 3 trees in a and 2 in b give 5. One that a lacks
    // starts from the zero fill.
    freqs[joint.b_to_joint[id]] += fb[id];
  }
  // The cast loses no bits: compute_rectangle checks that this total is below UINT32_MAX before it
  // calls here.
  const auto total =
      static_cast<std::uint32_t>(checked_add(a.tree_count(), b.tree_count()));
  for (std::size_t id = 0; id < a.leaf_count(); ++id) freqs[id] = total;
  return freqs;
}

}  // namespace

void compute_square(const TreeSet& set, const Rows& rows,
                    const Request& request, const Output& out,
                    const Tuning& tuning) {
  if (rows.size(set) == 0) return;
  const MetricInfo& metric = *request.metric;
  const Layout& layout = set.layout(metric, tuning);
  distances::compute_square(layout, view_of(rows, set), out.form,
                            buffer_of(out), options_of(request),
                            set.layout_settings(metric));
}

void compute_rectangle(const TreeSet& a, const Rows& rows, const TreeSet& b,
                       const Rows& cols, const Request& request,
                       const Output& out, const Tuning& tuning) {
  const std::size_t n1 = rows.size(a);
  const std::size_t n2 = cols.size(b);
  if (n1 == 0 || n2 == 0) return;
  const MetricInfo& metric = *request.metric;
  const Family family = metric.kernel.family;
  // The test is on the object, not its contents: two equal sets read separately take the joint
  // path unless the metric uses forms.
  if (&a == &b || family == Family::forms) {
    const Layout& rows_laid = a.layout(metric, tuning);
    const Layout& cols_laid = b.layout(metric, tuning);
    distances::compute_rectangle(rows_laid, view_of(rows, a), cols_laid,
                                 view_of(cols, b), buffer_of(out),
                                 options_of(request),
                                 a.layout_settings(metric));
    return;
  }
  // Only the listed trees are laid out, under the plan of all the trees of
  // both sets, so that the cells are those of the sets read as one.
  const JointIds joint = match_splits(a, b);
  const std::size_t total = checked_add(a.tree_count(), b.tree_count());
  TM_CHECK(total < UINT32_MAX);
  const distances::EngineSettings settings = tuning.for_trees(family, total);
  // Planned from all trees, not the listed ones: 3 rows of 1000 trees against 2 of 500 still use a
  // total of 1500.
  const distances::ColumnPlan plan = distances::make_plan(
      joint_freqs(a, b, joint), total, family, settings.threshold);
  // An empty position span stands for the whole set; it cannot be an empty list, since those
  // returned above. The last field is empty because a's split IDs already are joint IDs, while b
  // needs its map.
  const Layout rows_laid = Layout::build(
      {a.trees().snaps,
       rows.all ? std::span<const std::uint32_t>{} : rows.positions,
       {}},
      plan, family, settings);
  const Layout cols_laid = Layout::build(
      {b.trees().snaps,
       cols.all ? std::span<const std::uint32_t>{} : cols.positions,
       joint.b_to_joint},
      plan, family, settings);
  // The layouts hold just the listed trees, so the views count from 0; applying the positions
  // again would select twice.
  distances::compute_rectangle(rows_laid, View::range(0, n1), cols_laid,
                               View::range(0, n2), buffer_of(out),
                               options_of(request), settings);
}

}  // namespace tesselmark::sets
