#include "core/match/match.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

#include "core/match/scoring.h"
#include "core/util/log.h"
#include "core/util/stage_times.h"

namespace velmo {

double _rel(double a, double b) {
  if (b == 0.0) return a == 0.0 ? 0.0 : std::numeric_limits<double>::infinity();
  return std::abs(a - b) / std::abs(b);
}

bool _passes_size(const std::optional<Dimensions>& query, const std::optional<Dimensions>& stored,
                  const CalibrationConfig& config) {
  if (!query || !stored) return true;
  return _rel(query->length_mm, stored->length_mm) <= config.t_len &&
         _rel(query->width_mm, stored->width_mm) <= config.t_len &&
         _rel(query->area_mm2, stored->area_mm2) <= config.t_area;
}

std::optional<double> _size_sim(const std::optional<Dimensions>& query,
                                const std::optional<Dimensions>& stored) {
  if (!query || !stored) return std::nullopt;
  const double d = 0.5 * (_rel(query->length_mm, stored->length_mm) +
                          _rel(query->width_mm, stored->width_mm));
  return std::max(0.0, 1.0 - d);
}

std::pair<double, std::optional<double>> _confidence(double cosine,
                                                     const std::optional<Dimensions>& query,
                                                     const std::optional<Dimensions>& stored,
                                                     const CalibrationConfig& config) {
  auto s = _size_sim(query, stored);
  if (!s) return {cosine, std::nullopt};
  return {config.w_cosine * cosine + config.w_size * *s, s};
}

namespace {

bool no_elements(const VectorMatrix& m) { return m.rows == 0 || m.cols == 0 || m.data.empty(); }

// Every row of an item is judged by one footprint of that item, so the size
// filter is worked out per item and per shot rather than per row.
struct ItemFootprints {
  // Measured rows of item k: measured[offsets[k] .. offsets[k + 1]), row order.
  std::vector<int> offsets;
  std::vector<int> measured;
};

ItemFootprints measured_rows(const detail::ItemGroups& g,
                             const std::vector<std::optional<Dimensions>>& footprints) {
  ItemFootprints f;
  const int K = g.size();
  f.offsets.assign(K + 1, 0);
  const int n = static_cast<int>(footprints.size());
  for (int r = 0; r < n; ++r)
    if (footprints[r]) ++f.offsets[g.row_item[r] + 1];
  for (int k = 0; k < K; ++k) f.offsets[k + 1] += f.offsets[k];
  f.measured.resize(f.offsets[K]);
  std::vector<int> fill(f.offsets.begin(), f.offsets.end() - 1);
  for (int r = 0; r < n; ++r)
    if (footprints[r]) f.measured[fill[g.row_item[r]]++] = r;
  return f;
}

// One shot's view of every item: the footprint its rows are judged by (as a
// row index into footprints, -1 for an item never measured), whether its rows
// pass the size filter, and the size similarity that enters its confidence.
struct ShotFilter {
  std::vector<int> effective_row;
  std::vector<char> survives;
  std::vector<std::optional<double>> size_sim;
  bool size_mismatch = false;
};

ShotFilter filter_shot(const std::optional<Dimensions>& q, const detail::ItemGroups& g,
                       const ItemFootprints& f,
                       const std::vector<std::optional<Dimensions>>& footprints,
                       const CalibrationConfig& config) {
  const int K = g.size();
  ShotFilter s;
  s.effective_row.assign(K, -1);
  s.survives.assign(K, 1);
  s.size_sim.assign(K, std::nullopt);
  bool any = false;
  for (int k = 0; k < K; ++k) {
    const int b = f.offsets[k], e = f.offsets[k + 1];
    if (b == e) {
      any = true;  // never measured: appearance only, nothing to filter by
      continue;
    }
    int chosen = f.measured[b];
    if (q) {
      // The measured capture closest in size stands for the item; the
      // earliest wins on equal similarity.
      double best = _size_sim(q, footprints[chosen]).value_or(0.0);
      for (int i = b + 1; i < e; ++i) {
        const double v = _size_sim(q, footprints[f.measured[i]]).value_or(0.0);
        if (v > best) {
          best = v;
          chosen = f.measured[i];
        }
      }
    }
    s.effective_row[k] = chosen;
    s.survives[k] = _passes_size(q, footprints[chosen], config);
    any = any || s.survives[k];
    s.size_sim[k] = _size_sim(q, footprints[chosen]);
  }
  if (q && !any) {
    // Nothing of the right size: rank everything by appearance and size
    // similarity rather than return nothing, and say so.
    std::fill(s.survives.begin(), s.survives.end(), 1);
    s.size_mismatch = true;
  }
  return s;
}

// Rows whose item passes the size filter of at least one shot.
std::vector<char> rows_needed(const detail::ItemGroups& g, const std::vector<ShotFilter>& filters) {
  std::vector<char> keep(g.row_item.size(), 0);
  for (std::size_t r = 0; r < keep.size(); ++r)
    for (const auto& f : filters)
      if (f.survives[static_cast<std::size_t>(g.row_item[r])]) {
        keep[r] = 1;
        break;
      }
  return keep;
}

struct Inputs {
  detail::ItemGroups groups;
  ItemFootprints measured;
};

Inputs prepare(const VectorMatrix& matrix, const std::vector<ItemId>& item_ids,
               const std::vector<std::optional<Dimensions>>& footprints,
               const std::vector<const float*>& qp, const std::vector<std::size_t>& qs) {
  detail::check_inputs(matrix, item_ids.size(), qp, qs);
  if (footprints.size() != item_ids.size())
    throw std::invalid_argument("vector matrix has " + std::to_string(item_ids.size()) +
                                " rows but " + std::to_string(footprints.size()) + " footprints");
  Inputs in;
  in.groups = detail::group_items(item_ids, true);
  in.measured = measured_rows(in.groups, footprints);
  return in;
}

// A ranked item before its Candidate is built: which shot and row decided it.
struct Ranked {
  int item = 0;
  double confidence = 0.0;
  float cosine = 0.0f;
  int shot = 0;
};

MatchResult finish(std::vector<Ranked> ranked, int top_k, const detail::ItemGroups& g,
                   const std::vector<ShotFilter>& filters,
                   const std::vector<std::optional<Dimensions>>& footprints, bool size_mismatch) {
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Ranked& a, const Ranked& b) { return a.confidence > b.confidence; });
  const std::size_t n = top_k <= 0 ? 0 : std::min<std::size_t>(top_k, ranked.size());
  MatchResult res;
  res.size_mismatch = size_mismatch;
  res.candidates.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Ranked& r = ranked[i];
    const ShotFilter& f = filters[r.shot];
    Candidate c;
    c.item_id = g.ids[r.item];
    c.cosine = r.cosine;
    c.confidence = r.confidence;
    c.size_sim = f.size_sim[r.item];
    if (f.effective_row[r.item] >= 0) c.footprint = footprints[f.effective_row[r.item]];
    res.candidates.push_back(std::move(c));
  }
  return res;
}

// First column holding the largest finite value of row p, or -1.
template <class Get>
int best_finite(const Get& get, int p, int cols) {
  int bc = -1;
  for (int c = 0; c < cols; ++c) {
    const double v = get(p, c);
    if (std::isfinite(v) && (bc < 0 || v > get(p, bc))) bc = c;
  }
  return bc;
}

double blend(double cosine, const std::optional<double>& s, const CalibrationConfig& config) {
  return s ? config.w_cosine * cosine + config.w_size * *s : cosine;
}

}  // namespace

PerVectorResult _per_vector(const Vector& query, const std::optional<Dimensions>& query_footprint,
                            const VectorMatrix& matrix, const std::vector<ItemId>& item_ids,
                            const std::vector<std::optional<Dimensions>>& footprints,
                            const CalibrationConfig& config) {
  return log_errors("match._per_vector", [&] {
    PerVectorResult out;
    if (no_elements(matrix)) return out;
    auto in = prepare(matrix, item_ids, footprints, {query.data()}, {query.size()});
    out.scores.resize(matrix.rows);
    detail::score_rows(matrix, {query.data()}, out.scores.data());
    auto f = filter_shot(query_footprint, in.groups, in.measured, footprints, config);
    out.size_mismatch = f.size_mismatch;
    out.effective.resize(matrix.rows);
    out.survivors.resize(matrix.rows);
    for (int r = 0; r < matrix.rows; ++r) {
      const int k = in.groups.row_item[r];
      if (f.effective_row[k] >= 0) out.effective[r] = footprints[f.effective_row[k]];
      out.survivors[r] = f.survives[k];
    }
    return out;
  });
}

MatchResult identify(const Vector& query, const std::optional<Dimensions>& query_footprint,
                     const VectorMatrix& matrix, const std::vector<ItemId>& item_ids,
                     const std::vector<std::optional<Dimensions>>& footprints,
                     const CalibrationConfig& config, int top_k) {
  const stage_times::Stage timed(&stage_times::Tally::match_ms);
  return log_errors("match.identify", [&] {
    if (no_elements(matrix)) return MatchResult{};
    auto in = prepare(matrix, item_ids, footprints, {query.data()}, {query.size()});
    std::vector<ShotFilter> filters;
    filters.push_back(filter_shot(query_footprint, in.groups, in.measured, footprints, config));
    const ShotFilter& f = filters.front();
    // Only the rows of items of the right size are scored: with a measured
    // part that is a small share of a large catalog.
    std::vector<float> scores(matrix.rows);
    detail::score_rows_where(matrix, {query.data()}, rows_needed(in.groups, filters), scores.data());

    // Best surviving cosine per item; survival is decided per item, so the
    // order of first surviving rows is the order of first rows.
    const int K = in.groups.size();
    std::vector<float> best(K);
    std::vector<char> seen(K, 0);
    std::vector<int> order;
    order.reserve(K);
    for (int r = 0; r < matrix.rows; ++r) {
      const int k = in.groups.row_item[r];
      if (!f.survives[k]) continue;
      if (!seen[k]) {
        seen[k] = 1;
        best[k] = scores[r];
        order.push_back(k);
      } else if (scores[r] > best[k]) {
        best[k] = scores[r];
      }
    }
    std::vector<Ranked> ranked;
    ranked.reserve(order.size());
    for (int k : order) ranked.push_back({k, blend(best[k], f.size_sim[k], config), best[k], 0});
    return finish(std::move(ranked), top_k, in.groups, filters, footprints, f.size_mismatch);
  });
}

MatchResult identify_multi(const std::vector<ShotQuery>& shots, const VectorMatrix& matrix,
                           const std::vector<ItemId>& item_ids,
                           const std::vector<std::optional<Dimensions>>& footprints,
                           const CalibrationConfig& config, int top_k,
                           const std::string& combine) {
  const stage_times::Stage timed(&stage_times::Tally::match_ms);
  return log_errors("match.identify_multi", [&] {
    if (no_elements(matrix) || shots.empty()) return MatchResult{};
    const int P = static_cast<int>(shots.size());
    std::vector<const float*> qp;
    std::vector<std::size_t> qs;
    for (const auto& s : shots) {
      qp.push_back(s.first.data());
      qs.push_back(s.first.size());
    }
    auto in = prepare(matrix, item_ids, footprints, qp, qs);
    std::vector<ShotFilter> filters;
    filters.reserve(P);
    bool all_fell_back = true;
    for (const auto& s : shots) {
      filters.push_back(filter_shot(s.second, in.groups, in.measured, footprints, config));
      all_fell_back = all_fell_back && filters.back().size_mismatch;
    }
    // Rows of items that no shot's size lets through are never read.
    std::unique_ptr<float[]> S(new float[static_cast<std::size_t>(matrix.rows) * P]());
    detail::score_rows_where(matrix, qp, rows_needed(in.groups, filters), S.get());

    const int K = in.groups.size();
    const bool mean = combine == "mean";
    const double ninf = -std::numeric_limits<double>::infinity();
    std::vector<double> conf(static_cast<std::size_t>(P) * in.groups.max_rows);
    detail::GreedyScratch scratch;
    scratch.reserve(P, in.groups.max_rows);
    std::vector<std::pair<int, int>> picks;
    picks.reserve(P);
    std::vector<Ranked> ranked;
    ranked.reserve(K);
    for (int k = 0; k < K; ++k) {
      const int* rows = in.groups.rows.data() + in.groups.offsets[k];
      const int T = in.groups.offsets[k + 1] - in.groups.offsets[k];
      for (int p = 0; p < P; ++p) {
        double* c = conf.data() + static_cast<std::size_t>(p) * T;
        const ShotFilter& f = filters[p];
        if (!f.survives[k]) {
          std::fill(c, c + T, ninf);
          continue;
        }
        for (int j = 0; j < T; ++j)
          c[j] = blend(S[static_cast<std::size_t>(rows[j]) * P + p], f.size_sim[k], config);
      }
      auto get = [&](int p, int j) { return conf[static_cast<std::size_t>(p) * T + j]; };
      if (!mean) {
        // The assignment's first pick is the best finite cell (lowest pose,
        // then column, on ties) and no later pick beats it: for "max" that
        // cell is the whole answer.
        int tp = -1, tj = -1;
        for (int p = 0; p < P; ++p) {
          if (!filters[p].survives[k]) continue;
          for (int j = 0; j < T; ++j) {
            const double v = get(p, j);
            if (std::isfinite(v) && (tp < 0 || v > get(tp, tj))) {
              tp = p;
              tj = j;
            }
          }
        }
        if (tp >= 0)
          ranked.push_back({k, get(tp, tj), S[static_cast<std::size_t>(rows[tj]) * P + tp], tp});
        continue;
      }
      picks.clear();
      detail::greedy_pairs(P, T, get, true, scratch,
                           [&](int p, int j) { picks.emplace_back(p, j); });
      // Leftover poses may share a column: their best finite one.
      for (int p = 0; p < P; ++p) {
        if (scratch.pose_used[p]) continue;
        const int bj = best_finite(get, p, T);
        if (bj >= 0) picks.emplace_back(p, bj);
      }
      if (picks.empty()) continue;  // filtered out for every shot

      // The cell with the highest confidence, first in pick order, speaks for
      // the item; "mean" averages every assigned confidence.
      std::size_t top = 0;
      double sum = 0.0;
      for (std::size_t i = 0; i < picks.size(); ++i) {
        const double v = get(picks[i].first, picks[i].second);
        sum += v;
        if (v > get(picks[top].first, picks[top].second)) top = i;
      }
      const auto [tp, tj] = picks[top];
      const double score = sum / static_cast<double>(picks.size());
      ranked.push_back({k, score, S[static_cast<std::size_t>(rows[tj]) * P + tp], tp});
    }
    return finish(std::move(ranked), top_k, in.groups, filters, footprints, all_fell_back);
  });
}

std::vector<std::pair<int, int>> _assign_distinct(const std::vector<double>& confidences,
                                                  int poses, int cols) {
  return log_errors("match._assign_distinct", [&] {
    if (poses < 0 || cols < 0 || confidences.size() != static_cast<std::size_t>(poses) * cols)
      throw std::invalid_argument("confidence matrix size does not match its shape");
    auto get = [&](int p, int c) { return confidences[static_cast<std::size_t>(p) * cols + c]; };
    std::vector<std::pair<int, int>> out;
    detail::GreedyScratch s;
    detail::greedy_pairs(poses, cols, get, true, s, [&](int p, int c) { out.emplace_back(p, c); });
    for (int p = 0; p < poses; ++p) {
      if (s.pose_used[p]) continue;
      const int bc = best_finite(get, p, cols);
      if (bc >= 0) out.emplace_back(p, bc);
    }
    return out;
  });
}

}  // namespace velmo
