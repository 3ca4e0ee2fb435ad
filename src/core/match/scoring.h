#pragma once
// Internal machinery shared by the appearance and size-first searches: the
// scoring pass over the stored matrix, the grouping of rows by item and the
// greedy pose-to-vector assignment. Not part of the module's interface.
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "core/types.h"

namespace velmo::detail {

// Throws std::invalid_argument unless the matrix buffer, the id list and
// every query agree in size with the matrix.
void check_inputs(const VectorMatrix& matrix, std::size_t n_ids,
                  const std::vector<const float*>& queries, const std::vector<std::size_t>& sizes);

// out[r * P + p] = <row r, query p>, accumulated in single precision. One pass
// over the matrix: each row is dotted with every query while it is in cache.
void score_rows(const VectorMatrix& matrix, const std::vector<const float*>& queries, float* out);
// The same for the rows whose `keep` entry is set (one per row); the other
// rows of `out` are left as they were. Each score has the same bits as from
// score_rows.
void score_rows_where(const VectorMatrix& matrix, const std::vector<const float*>& queries,
                      const std::vector<char>& keep, float* out);

// Scoring kernels: 0 portable, 1 AVX2, 2 AVX-512; every level gives the same
// bits. kernel_levels() is how many this machine can run; tests and benches
// cap the level to exercise the lower ones.
int kernel_levels();
void cap_kernel_level_for_testing(int level);

// Rows grouped by item, items in order of first appearance.
struct ItemGroups {
  std::vector<ItemId> ids;    // dense index -> item id
  std::vector<int> row_item;  // row -> dense index
  std::vector<int> offsets;   // rows of item k: rows[offsets[k] .. offsets[k + 1])
  std::vector<int> rows;
  int max_rows = 0;           // largest number of rows of one item

  int size() const { return static_cast<int>(ids.size()); }
};
ItemGroups group_items(const std::vector<ItemId>& item_ids, bool with_rows);

// Reusable buffers for greedy_pairs, sized once per call.
struct GreedyScratch {
  std::vector<char> pose_used, col_used;
  std::vector<int> best_col;
  std::vector<double> best_val;
  void reserve(int poses, int cols) {
    pose_used.resize(poses);
    best_col.resize(poses);
    best_val.resize(poses);
    col_used.resize(cols);
  }
};

// Greedy one-to-one assignment of poses to columns, visiting entries as a
// stable descending sort of (value, pose, column) would: each pick is the
// largest unused entry, the lowest pose and then the lowest column on ties.
// Instead of sorting all P x T entries it keeps every pose's best unused
// column and only rescans the poses whose best column was just taken.
// get(p, c) returns the cell's value; with finite_only, non-finite cells do
// not take part. emit(p, c) is called for each pick, in order. Returns the
// number of picks.
template <class Get, class Emit>
int greedy_pairs(int P, int T, Get&& get, bool finite_only, GreedyScratch& s, Emit&& emit) {
  s.reserve(P, T);
  for (int c = 0; c < T; ++c) s.col_used[c] = 0;
  auto rescan = [&](int p) {
    int bc = -1;
    double bv = 0.0;
    for (int c = 0; c < T; ++c) {
      if (s.col_used[c]) continue;
      double v = get(p, c);
      if (finite_only && !std::isfinite(v)) continue;
      if (bc < 0 || v > bv) {
        bc = c;
        bv = v;
      }
    }
    s.best_col[p] = bc;
    s.best_val[p] = bv;
  };
  for (int p = 0; p < P; ++p) {
    s.pose_used[p] = 0;
    rescan(p);
  }
  int picks = 0;
  while (picks < P && picks < T) {
    int bp = -1;
    for (int p = 0; p < P; ++p) {
      if (s.pose_used[p] || s.best_col[p] < 0) continue;
      if (bp < 0 || s.best_val[p] > s.best_val[bp]) bp = p;
    }
    if (bp < 0) break;
    const int bc = s.best_col[bp];
    s.pose_used[bp] = 1;
    s.col_used[bc] = 1;
    emit(bp, bc);
    ++picks;
    for (int p = 0; p < P; ++p)
      if (!s.pose_used[p] && s.best_col[p] == bc) rescan(p);
  }
  return picks;
}

}  // namespace velmo::detail
