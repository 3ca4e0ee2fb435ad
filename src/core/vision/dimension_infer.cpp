/*
 * Works out a box's three side lengths from the rectangles it shows when resting on different
 * faces. Footprints are turned longest side first and near-duplicates merged; the sides are then
 * grouped into at most three lengths, and a candidate box is accepted only if its faces explain
 * the distinct footprints. The reverse question, whether a footprint is a face of a known box,
 * uses the same face list and tolerance test.
 */
#include "core/vision/dimension_infer.h"

#include <algorithm>
#include <cmath>

#include "core/util/log.h"

namespace velmo {

bool _rel_close(double a, double b, double tol) {
  // A zero or negative side has no scale to be relative to.
  if (a <= 0 || b <= 0) return std::abs(a - b) <= tol;
  // Dividing by the larger side keeps the test symmetric: at 0.05, 95 matches 100 (5/100) but 94
  // does not.
  return std::abs(a - b) / std::max(a, b) <= tol;
}

std::vector<Footprint> _norm_pairs(const std::vector<Footprint>& footprints) {
  std::vector<Footprint> out;
  out.reserve(footprints.size());
  for (const auto& [l, w] : footprints) out.emplace_back(std::max(l, w), std::min(l, w));
  return out;
}

namespace {
bool pair_close(const Footprint& a, const Footprint& b, double tol) {
  return _rel_close(a.first, b.first, tol) && _rel_close(a.second, b.second, tol);
}
}  // namespace

// The first footprint of each group stands for it, so input order decides which values are kept.
// Pairs must already be longest side first, or a turned copy counts as new.
std::vector<Footprint> _distinct(const std::vector<Footprint>& pairs, double tol) {
  std::vector<Footprint> kept;
  for (const auto& p : pairs) {
    bool seen = std::any_of(kept.begin(), kept.end(), [&](const Footprint& k) { return pair_close(k, p, tol); });
    if (!seen) kept.push_back(p);
  }
  return kept;
}

std::vector<double> _cluster(std::vector<double> values, double tol) {
  std::sort(values.begin(), values.end());
  std::vector<std::vector<double>> clusters;
  // Needs the ascending sort. At 0.05, the values 100, 104, 108 give {100, 104} and {108}, because
  // 8/108 exceeds the tolerance.
  for (double v : values) {
    // Anchored at the cluster's smallest member, so a slow drift of values
    // cannot chain two different sides into one.
    if (!clusters.empty() && _rel_close(clusters.back().front(), v, tol)) clusters.back().push_back(v);
    else clusters.push_back({v});
  }
  std::vector<double> medians;
  for (const auto& c : clusters) {
    const size_t n = c.size();
    medians.push_back(n % 2 ? c[n / 2] : (c[n / 2 - 1] + c[n / 2]) / 2.0);
  }
  std::sort(medians.begin(), medians.end(), std::greater<>());
  return medians;
}

std::array<Footprint, 3> _faces(const Triple& t) {
  return {Footprint{t[0], t[1]}, Footprint{t[0], t[2]}, Footprint{t[1], t[2]}};
}

// Each footprint needs a matching face, but a face no footprint shows does not rule the box out.
// The triple must be in descending order so that its faces come out longest side first, like the
// footprints.
bool _fits(const std::vector<Footprint>& distinct, const Triple& t, double tol) {
  const auto faces = _faces(t);
  return std::all_of(distinct.begin(), distinct.end(), [&](const Footprint& fp) {
    return std::any_of(faces.begin(), faces.end(), [&](const Footprint& f) { return pair_close(f, fp, tol); });
  });
}

std::vector<Triple> _candidates(const std::vector<double>& c) {
  switch (c.size()) {
    case 3:
      return {{c[0], c[1], c[2]}};
    case 2:
      // Two lengths mean one is repeated: a square a x a face fits only the first form, a square b
      // x b face only the second.
      return {{c[0], c[0], c[1]}, {c[0], c[1], c[1]}};
    case 1:
      return {{c[0], c[0], c[0]}};
    default:
      return {};
  }
}

InferredDims infer_dimensions(const std::vector<Footprint>& footprints, double tol) {
  return log_errors("infer_dimensions", [&] {
    InferredDims out;  // unresolved, nothing known
    const auto pairs = _norm_pairs(footprints);
    if (pairs.empty()) return out;
    const auto distinct = _distinct(pairs, tol);
    if (distinct.size() == 1) {
      out.dim_a_mm = distinct[0].first;
      out.dim_b_mm = distinct[0].second;
      out.status = dims::SINGLE_POSE;
      return out;
    }
    // Every capture votes, not only the distinct representatives.
    std::vector<double> sides;
    for (const auto& [l, w] : pairs) {
      sides.push_back(l);
      sides.push_back(w);
    }
    const auto clusters = _cluster(sides, tol);
    // A box has at most three different sides, so a fourth length leaves the result unresolved.
    if (clusters.size() > 3) return out;
    for (auto t : _candidates(clusters)) {
      if (!_fits(distinct, t, tol)) continue;
      std::sort(t.begin(), t.end(), std::greater<>());
      out.dim_a_mm = t[0];
      out.dim_b_mm = t[1];
      out.dim_c_mm = t[2];
      out.status = dims::COMPLETE;
      return out;
    }
    return out;
  });
}

bool footprint_matches_box(const Footprint& footprint, const BoxDims& box, double tol) {
  return log_errors("footprint_matches_box", [&] {
    // Tests for absent values, not for zero.
    if (!box[0] || !box[1] || !box[2]) return false;
    Triple t{*box[0], *box[1], *box[2]};
    std::sort(t.begin(), t.end(), std::greater<>());
    const Footprint fp{std::max(footprint.first, footprint.second), std::min(footprint.first, footprint.second)};
    const auto faces = _faces(t);
    return std::any_of(faces.begin(), faces.end(), [&](const Footprint& f) { return pair_close(f, fp, tol); });
  });
}

bool footprint_matches_box(const Footprint& footprint, const InferredDims& box, double tol) {
  return footprint_matches_box(footprint, BoxDims{box.dim_a_mm, box.dim_b_mm, box.dim_c_mm}, tol);
}

}  // namespace velmo
