#include "core/match/vector_index.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "core/match/scoring.h"
#include "core/util/log.h"
#include "core/util/rounding.h"

namespace velmo {
namespace detail {

void check_inputs(const VectorMatrix& matrix, std::size_t n_ids,
                  const std::vector<const float*>& queries, const std::vector<std::size_t>& sizes) {
  if (matrix.rows < 0 || matrix.cols < 0 ||
      matrix.data.size() != static_cast<std::size_t>(matrix.rows) * matrix.cols)
    throw std::invalid_argument("vector matrix is " + std::to_string(matrix.rows) + " x " +
                                std::to_string(matrix.cols) + " but holds " +
                                std::to_string(matrix.data.size()) + " values");
  if (n_ids != static_cast<std::size_t>(matrix.rows))
    throw std::invalid_argument("vector matrix has " + std::to_string(matrix.rows) +
                                " rows but " + std::to_string(n_ids) + " item ids");
  for (std::size_t i = 0; i < queries.size(); ++i)
    if (sizes[i] != static_cast<std::size_t>(matrix.cols))
      throw std::invalid_argument("query vector has " + std::to_string(sizes[i]) +
                                  " values, stored vectors have " + std::to_string(matrix.cols));
}

namespace {

// Dot products of one row with G queries. Each query keeps L independent
// single-precision partial sums (lanes), which GCC turns into packed
// multiply-adds without reassociating anything itself; the lanes are summed
// pairwise at the end, as a vectorised float32 matrix product does. L shrinks
// as G grows so that the partial sums stay in registers.
template <int G>
inline void dot_group(const float* __restrict row, const float* const* q, int D,
                      float* __restrict out) {
  constexpr int L = G == 1 ? 16 : (G == 2 ? 8 : 4);
  float acc[G][L] = {};
  int i = 0;
  for (; i + L <= D; i += L) {
    const float* r = row + i;
    for (int g = 0; g < G; ++g) {
      const float* qg = q[g] + i;
      for (int k = 0; k < L; ++k) acc[g][k] += r[k] * qg[k];
    }
  }
  for (int g = 0; g < G; ++g) {
    for (int w = L / 2; w >= 1; w /= 2)
      for (int k = 0; k < w; ++k) acc[g][k] += acc[g][k + w];
    float s = acc[g][0];
    for (int j = i; j < D; ++j) s += row[j] * q[g][j];
    out[g] = s;
  }
}

template <int G>
void score_group_rows(const VectorMatrix& m, const float* const* q, int g0, int P, float* out) {
  const int D = m.cols;
  for (int r = 0; r < m.rows; ++r) dot_group<G>(m.row(r), q, D, out + static_cast<std::size_t>(r) * P + g0);
}

}  // namespace

void score_rows(const VectorMatrix& m, const std::vector<const float*>& queries, float* out) {
  const int P = static_cast<int>(queries.size());
  if (P <= 8) {
    // The usual case (a scan keeps at most max_scan_poses, default 8): every
    // pose in one pass over the matrix.
    const float* const* q = queries.data();
    switch (P) {
      case 1: score_group_rows<1>(m, q, 0, P, out); break;
      case 2: score_group_rows<2>(m, q, 0, P, out); break;
      case 3: score_group_rows<3>(m, q, 0, P, out); break;
      case 4: score_group_rows<4>(m, q, 0, P, out); break;
      case 5: score_group_rows<5>(m, q, 0, P, out); break;
      case 6: score_group_rows<6>(m, q, 0, P, out); break;
      case 7: score_group_rows<7>(m, q, 0, P, out); break;
      case 8: score_group_rows<8>(m, q, 0, P, out); break;
      default: break;
    }
    return;
  }
  // More poses than fit in registers: still one pass, the row stays in cache
  // while it meets the queries eight at a time.
  const int D = m.cols;
  for (int r = 0; r < m.rows; ++r) {
    const float* row = m.row(r);
    float* o = out + static_cast<std::size_t>(r) * P;
    int g = 0;
    for (; g + 8 <= P; g += 8) dot_group<8>(row, queries.data() + g, D, o + g);
    for (; g < P; ++g) dot_group<1>(row, queries.data() + g, D, o + g);
  }
}

ItemGroups group_items(const std::vector<ItemId>& item_ids, bool with_rows) {
  ItemGroups g;
  const int n = static_cast<int>(item_ids.size());
  g.row_item.resize(n);
  std::unordered_map<ItemId, int> dense;
  // Rows of one item usually come together, so only a change of item id
  // needs a lookup.
  int last = -1;
  for (int r = 0; r < n; ++r) {
    if (last < 0 || item_ids[r] != g.ids[last]) {
      auto [it, added] = dense.try_emplace(item_ids[r], static_cast<int>(g.ids.size()));
      if (added) g.ids.push_back(item_ids[r]);
      last = it->second;
    }
    g.row_item[r] = last;
  }
  if (!with_rows) return g;
  const int k = g.size();
  g.offsets.assign(k + 1, 0);
  for (int r = 0; r < n; ++r) ++g.offsets[g.row_item[r] + 1];
  for (int i = 0; i < k; ++i) {
    g.max_rows = std::max(g.max_rows, g.offsets[i + 1]);
    g.offsets[i + 1] += g.offsets[i];
  }
  g.rows.resize(n);
  std::vector<int> fill(g.offsets.begin(), g.offsets.end() - 1);
  for (int r = 0; r < n; ++r) g.rows[fill[g.row_item[r]]++] = r;
  return g;
}

}  // namespace detail

namespace {

bool no_elements(const VectorMatrix& m) { return m.rows == 0 || m.cols == 0 || m.data.empty(); }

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

}  // namespace

std::vector<std::pair<ItemId, double>> _best_per_item(const std::vector<float>& scores,
                                                      const std::vector<ItemId>& item_ids) {
  return log_errors("vector_index._best_per_item", [&] {
    if (scores.size() != item_ids.size())
      throw std::invalid_argument("scores and item ids differ in length");
    auto groups = detail::group_items(item_ids, false);
    std::vector<float> best(groups.size(), -1.0f);
    std::vector<int> order;
    order.reserve(groups.size());
    std::vector<char> seen(groups.size(), 0);
    for (std::size_t r = 0; r < scores.size(); ++r) {
      const int k = groups.row_item[r];
      if (scores[r] > best[k]) {
        if (!seen[k]) {
          seen[k] = 1;
          order.push_back(k);
        }
        best[k] = scores[r];
      }
    }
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

    // Per-item best, as _best_per_item, without building the pair list.
    auto groups = detail::group_items(item_ids, false);
    std::vector<float> best(groups.size(), -1.0f);
    std::vector<char> seen(groups.size(), 0);
    std::vector<int> order;
    order.reserve(groups.size());
    for (int r = 0; r < matrix.rows; ++r) {
      const int k = groups.row_item[r];
      if (scores[r] > best[k]) {
        if (!seen[k]) {
          seen[k] = 1;
          order.push_back(k);
        }
        best[k] = scores[r];
      }
    }
    return ranked(std::move(order), groups.ids, [&](int k) { return best[k]; }, top_k);
  });
}

std::vector<float> _greedy_distinct(const VectorMatrix& scores) {
  return log_errors("vector_index._greedy_distinct", [&] {
    const int P = scores.rows, T = scores.cols;
    std::vector<float> out(P, 0.0f);
    if (T == 0) return out;
    if (scores.data.size() != static_cast<std::size_t>(P) * T)
      throw std::invalid_argument("score matrix size does not match its shape");
    detail::GreedyScratch s;
    auto get = [&](int p, int c) { return static_cast<double>(scores.row(p)[c]); };
    detail::greedy_pairs(P, T, get, false, s, [&](int p, int c) { out[p] = scores.row(p)[c]; });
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
    std::vector<float> S(static_cast<std::size_t>(matrix.rows) * P);
    detail::score_rows(matrix, qp, S.data());

    const auto groups = detail::group_items(item_ids, true);
    const int K = groups.size();
    const bool mean = combine == "mean";
    std::vector<double> item_score(K);
    std::vector<float> pose_score(P);
    detail::GreedyScratch scratch;
    scratch.reserve(P, groups.max_rows);
    for (int k = 0; k < K; ++k) {
      const int* rows = groups.rows.data() + groups.offsets[k];
      const int T = groups.offsets[k + 1] - groups.offsets[k];
      auto cell = [&](int p, int j) { return S[static_cast<std::size_t>(rows[j]) * P + p]; };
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
      double v;
      if (mean) {
        double sum = 0.0;
        for (int p = 0; p < P; ++p) sum += pose_score[p];
        v = sum / P;
      } else {
        v = pose_score[0];
        for (int p = 1; p < P; ++p) v = std::max<double>(v, pose_score[p]);
      }
      item_score[k] = v;
    }
    std::vector<int> order(K);
    for (int k = 0; k < K; ++k) order[k] = k;
    return ranked(std::move(order), groups.ids, [&](int k) { return item_score[k]; }, top_k);
  });
}

ScanResult classify(const std::vector<Match>& matches, double threshold) {
  return log_errors("vector_index.classify", [&] {
    ScanResult r;
    r.candidates = matches;
    if (!matches.empty() && round_decimal(matches.front().score, 2) >= round_decimal(threshold, 2))
      r.confident = matches.front();
    return r;
  });
}

}  // namespace velmo
