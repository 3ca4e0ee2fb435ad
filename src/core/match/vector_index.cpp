/*
 * Scores one or several query vectors against the rows of a stored matrix, reduces the row scores
 * to one score per item and ranks the items. Both searches return empty early when there is
 * nothing to compare, then validate the inputs, score the rows, group them by item id into dense
 * indexes and hand a per-item score to a shared ranking step. With one query an item takes its
 * best row; with several, poses are first spread over the item's distinct rows. The ranked list
 * then goes to a threshold decision that trusts its order. No state is kept between calls.
 */
#include "core/match/vector_index.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/match/scoring.h"
#include "core/util/log.h"
#include "core/util/rounding.h"

namespace velmo {

namespace {

bool no_elements(const VectorMatrix& m) { return m.rows == 0 || m.cols == 0 || m.data.empty(); }

// The sign is tested before the cast because a negative top_k would become a huge unsigned value
// and let everything through. With 3 items, top_k 5 gives 3 and top_k -1 gives 0.
std::size_t clamp_top_k(int top_k, std::size_t n) {
  return top_k <= 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(top_k), n);
}

// Stable descending order of dense item indexes by score, cut to top_k.
template <class Score>
std::vector<Match> ranked(std::vector<int> order, const std::vector<ItemId>& ids, Score score,
                          int top_k) {
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return score(a) > score(b); });
  order.resize(clamp_top_k(top_k, order.size()));
  std::vector<Match> out;
  out.reserve(order.size());
  for (int k : order) out.push_back({ids[k], static_cast<double>(score(k))});
  return out;
}

// Walks the rows in order; a row registers for its item when it beats the
// item's best so far (-1.0 for an item not seen yet). Fills best per dense
// item and the items in the order they first registered.
void best_per_dense_item(const float* scores, const detail::ItemGroups& groups,
                         std::vector<float>& best, std::vector<int>& order) {
  const int n = static_cast<int>(groups.row_item.size());
  best.assign(groups.size(), -1.0f);
  std::vector<char> seen(groups.size(), 0);
  order.clear();
  order.reserve(groups.size());
  for (int r = 0; r < n; ++r) {
    const int k = groups.row_item[r];
    // The strict comparison means a score of exactly -1.0 or NaN never registers, so an item with
    // only such rows is missing from order. Rows of items 0, 1, 0 scoring 0.2, 0.5, 0.7 give order
    // 0, 1 and best 0.7, 0.5.
    if (scores[r] > best[k]) {
      if (!seen[k]) {
        seen[k] = 1;
        order.push_back(k);
      }
      best[k] = scores[r];
    }
  }
}

}  // namespace

std::vector<std::pair<ItemId, double>> _best_per_item(const std::vector<float>& scores,
                                                      const std::vector<ItemId>& item_ids) {
  return log_errors("vector_index._best_per_item", [&] {
    // The row walk reads one score per item id, so a shorter score vector would be read past its
    // end.
    if (scores.size() != item_ids.size())
      throw std::invalid_argument("scores and item ids differ in length");
    auto groups = detail::group_items(item_ids, false);
    std::vector<float> best;
    std::vector<int> order;
    best_per_dense_item(scores.data(), groups, best, order);
    std::vector<std::pair<ItemId, double>> out;
    out.reserve(order.size());
    for (int k : order) out.emplace_back(groups.ids[k], best[k]);
    return out;
  });
}

std::vector<Match> search(const Vector& query, const VectorMatrix& matrix,
                          const std::vector<ItemId>& item_ids, int top_k) {
  return log_errors("vector_index.search", [&] {
    if (no_elements(matrix)) return std::vector<Match>{};
    detail::check_inputs(matrix, item_ids.size(), {query.data()}, {query.size()});
    std::vector<float> scores(matrix.rows);
    detail::score_rows(matrix, {query.data()}, scores.data());

    auto groups = detail::group_items(item_ids, false);
    std::vector<float> best;
    std::vector<int> order;
    best_per_dense_item(scores.data(), groups, best, order);
    return ranked(std::move(order), groups.ids, [&](int k) { return best[k]; }, top_k);
  });
}

std::vector<float> _greedy_distinct(const VectorMatrix& scores) {
  return log_errors("vector_index._greedy_distinct", [&] {
    const int P = scores.rows, T = scores.cols;
    std::vector<float> out(P, 0.0f);
    // Without columns each pose keeps 0.0; the fallback below needs at least one column, as it
    // dereferences the maximum of a row.
    if (T == 0) return out;
    if (scores.data.size() != static_cast<std::size_t>(P) * T)
      throw std::invalid_argument("score matrix size does not match its shape");
    detail::GreedyScratch s;
    auto get = [&](int p, int c) { return static_cast<double>(scores.row(p)[c]); };
    detail::greedy_pairs(P, T, get, false, s, [&](int p, int c) { out[p] = scores.row(p)[c]; });
    // With 3 poses and 2 stored vectors, one pose stays unassigned and may reuse a vector already
    // handed out.
    for (int p = 0; p < P; ++p)
      if (!s.pose_used[p]) out[p] = *std::max_element(scores.row(p), scores.row(p) + T);
    return out;
  });
}

std::vector<Match> search_multi(const std::vector<Vector>& queries, const VectorMatrix& matrix,
                                const std::vector<ItemId>& item_ids, int top_k,
                                const std::string& combine) {
  return log_errors("vector_index.search_multi", [&] {
    if (no_elements(matrix) || queries.empty()) return std::vector<Match>{};
    const int P = static_cast<int>(queries.size());
    std::vector<const float*> qp;
    std::vector<std::size_t> qs;
    for (const auto& q : queries) {
      qp.push_back(q.data());
      qs.push_back(q.size());
    }
    detail::check_inputs(matrix, item_ids.size(), qp, qs);
    // Every cell is written by the scoring pass; no need to clear it first.
    std::unique_ptr<float[]> S(new float[static_cast<std::size_t>(matrix.rows) * P]);
    // Scores lie row by row with P queries side by side: with P = 3, row 5 against query 1 is at 5
    // * 3 + 1 = 16.
    detail::score_rows(matrix, qp, S.get());

    const auto groups = detail::group_items(item_ids, true);
    const int K = groups.size();
    const bool mean = combine == "mean";
    std::vector<double> item_score(K);
    std::vector<float> pose_score(P);
    detail::GreedyScratch scratch;
    scratch.reserve(P, groups.max_rows);
    for (int k = 0; k < K; ++k) {
      // Offsets 0, 2, 5 give item 1 the entries 2 to 4 of groups.rows, so T = 3.
      const int* rows = groups.rows.data() + groups.offsets[k];
      const int T = groups.offsets[k + 1] - groups.offsets[k];
      auto cell = [&](int p, int j) { return S[static_cast<std::size_t>(rows[j]) * P + p]; };
      if (!mean) {
        // The assignment hands the globally best pair out first and nothing
        // it assigns later can beat it, so "max" is the best cell.
        float m = cell(0, 0);
        for (int j = 0; j < T; ++j)
          for (int p = 0; p < P; ++p) m = std::max(m, cell(p, j));
        item_score[k] = m;
        continue;
      }
      // pose_score is shared by all items: assigned poses are overwritten here and the others in
      // the loop below, so no value from the previous item survives.
      detail::greedy_pairs(
          P, T, [&](int p, int j) { return static_cast<double>(cell(p, j)); }, false, scratch,
          [&](int p, int j) { pose_score[p] = cell(p, j); });
      // Poses beyond the item's vector count fall back to their own best.
      for (int p = 0; p < P; ++p) {
        if (scratch.pose_used[p]) continue;
        float m = cell(p, 0);
        for (int j = 1; j < T; ++j) m = std::max(m, cell(p, j));
        pose_score[p] = m;
      }
      double sum = 0.0;
      for (int p = 0; p < P; ++p) sum += pose_score[p];
      // Divides by all poses, fallbacks included. Two poses scoring 0.9 and 0.7 on an item's
      // single vector average 0.8. P is at least 1 because empty queries returned earlier.
      item_score[k] = sum / P;
    }
    // Starts from every dense index, so unlike the single-query search an item scoring -1.0 still
    // takes part.
    std::vector<int> order(K);
    for (int k = 0; k < K; ++k) order[k] = k;
    return ranked(std::move(order), groups.ids, [&](int k) { return item_score[k]; }, top_k);
  });
}

ScanResult classify(const std::vector<Match>& matches, double threshold) {
  return log_errors("vector_index.classify", [&] {
    ScanResult r;
    r.candidates = matches;
    // Only the front match is tested, so the caller must pass the list best first. A score of
    // 0.698 passes a threshold of 0.70.
    if (!matches.empty() && round_decimal(matches.front().score, 2) >= round_decimal(threshold, 2))
      r.confident = matches.front();
    return r;
  });
}

}  // namespace velmo
