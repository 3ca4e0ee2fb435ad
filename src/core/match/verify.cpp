#include "core/match/verify.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "core/util/rounding.h"

namespace velmo {

namespace {

constexpr double RATIO = 0.85;    // best distance under this share of the second best
constexpr int MAX_DISTANCE = 72;  // of 256 bits
constexpr double RANSAC_PX = 4.0;
// The crops are letterboxed to the same square, so one part shows at about
// one scale in every crop; a transform far from it is a chance fit.
constexpr double MIN_SCALE = 0.6, MAX_SCALE = 1.7;

inline int hamming(const std::uint8_t *a, const std::uint8_t *b) {
  int d = 0;
  for (int k = 0; k < DESCRIPTOR_BYTES; k += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + k, 8);
    std::memcpy(&y, b + k, 8);
    d += std::popcount(x ^ y);
  }
  return d;
}

struct Nearest {
  int index = -1;
  int best = 1 << 20;
  int second = 1 << 20;
};

std::vector<Nearest> nearest(const cv::Mat &from, const cv::Mat &to) {
  std::vector<Nearest> out(static_cast<std::size_t>(from.rows));
  for (int i = 0; i < from.rows; ++i) {
    const std::uint8_t *a = from.ptr<std::uint8_t>(i);
    Nearest &n = out[static_cast<std::size_t>(i)];
    for (int j = 0; j < to.rows; ++j) {
      const int d = hamming(a, to.ptr<std::uint8_t>(j));
      if (d < n.best) {
        n.second = n.best;
        n.best = d;
        n.index = j;
      } else if (d < n.second) {
        n.second = d;
      }
    }
  }
  return out;
}

// How far the candidate's best capture fits the part: the share of inliers
// (full at full_inliers) times how little differs once aligned (full up to
// same_difference, nothing from other_difference on).
double evidence(const CandidateCheck &k, const VerifyConfig &cfg) {
  const double points = std::min(k.inliers, cfg.full_inliers) / static_cast<double>(std::max(1, cfg.full_inliers));
  if (!k.difference) return points;
  const double span = std::max(1e-9, cfg.other_difference - cfg.same_difference);
  return points * std::clamp((cfg.other_difference - *k.difference) / span, 0.0, 1.0);
}

}  // namespace

namespace {

// Largest local difference between the query crop and the stored crop laid
// over it by `t` (query -> stored pixels), in grey levels after matching the
// two crops' brightness and contrast over the part. Thin lines of
// difference, where an edge is a pixel off, are worn away first; what is
// left is a patch that differs: a character, a mark, a hole.
double local_difference(const cv::Mat &q, const cv::Mat &s, const cv::Mat &t) {
  cv::Mat sw, valid;
  cv::warpAffine(s, sw, t, q.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar(128));
  cv::warpAffine(cv::Mat(s.size(), CV_8U, cv::Scalar(255)), valid, t, q.size(),
                 cv::INTER_NEAREST | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar(0));
  cv::Mat qf, sf;
  q.convertTo(qf, CV_32F);
  sw.convertTo(sf, CV_32F);
  cv::Mat part = ((cv::abs(qf - 128.0f) > 3.0f) | (cv::abs(sf - 128.0f) > 3.0f)) & valid;
  if (cv::countNonZero(part) < 64) return 0.0;
  cv::Scalar mq, dq, ms, ds;
  cv::meanStdDev(qf, mq, dq, part);
  cv::meanStdDev(sf, ms, ds, part);
  const double gain = ds[0] > 1.0 ? dq[0] / ds[0] : 1.0;
  cv::Mat diff = cv::abs(qf - ((sf - ms[0]) * gain + mq[0]));
  diff.setTo(0.0f, ~valid);
  cv::erode(diff, diff, cv::getStructuringElement(cv::MORPH_RECT, {3, 3}));
  cv::blur(diff, diff, {9, 9});
  // The outline of a part moves by a pixel or two between two segmentations:
  // only the inside of either part counts (a hole in one of them is inside).
  cv::Mat inside;
  cv::erode(part, inside, cv::getStructuringElement(cv::MORPH_ELLIPSE, {9, 9}));
  if (cv::countNonZero(inside) < 64) return 0.0;
  // A peak above the pair's own level of difference (noise, resampling).
  double mx = 0.0;
  cv::minMaxLoc(diff, nullptr, &mx, nullptr, nullptr, inside);
  return mx - cv::mean(diff, inside)[0];
}

}  // namespace

PairCheck check_pair(const LocalFeatures &query, const LocalFeatures &stored) {
  PairCheck out;
  if (query.size() < 4 || stored.size() < 4) return out;
  const auto fwd = nearest(query.descriptors, stored.descriptors);
  const auto back = nearest(stored.descriptors, query.descriptors);
  std::vector<cv::Point2f> src, dst;
  for (int i = 0; i < query.size(); ++i) {
    const Nearest &n = fwd[static_cast<std::size_t>(i)];
    if (n.index < 0 || n.best > MAX_DISTANCE || n.best >= RATIO * n.second) continue;
    if (back[static_cast<std::size_t>(n.index)].index != i) continue;
    src.push_back(query.points[static_cast<std::size_t>(i)]);
    dst.push_back(stored.points[static_cast<std::size_t>(n.index)]);
  }
  if (src.size() < 4) return out;
  std::vector<uchar> mask;
  cv::Mat t = cv::estimateAffinePartial2D(src, dst, mask, cv::RANSAC, RANSAC_PX, 500, 0.99, 10);
  if (t.empty()) return out;
  const double scale = std::hypot(t.at<double>(0, 0), t.at<double>(1, 0));
  if (scale < MIN_SCALE || scale > MAX_SCALE) return out;
  out.inliers = static_cast<int>(std::count(mask.begin(), mask.end(), uchar{1}));
  if (!query.grey.empty() && !stored.grey.empty()) out.difference = local_difference(query.grey, stored.grey, t);
  return out;
}

Verification verify_candidates(const std::vector<const LocalFeatures *> &queries,
                               const std::vector<CandidateFeatures> &candidates, const VerifyConfig &cfg) {
  Verification v;
  const std::size_t checked = std::min<std::size_t>(candidates.size(), std::max(0, cfg.candidates));
  std::vector<const LocalFeatures *> usable;
  for (const LocalFeatures *q : queries)
    if (q && q->size() >= cfg.min_features) usable.push_back(q);
  const bool query_has = !usable.empty();
  v.checks.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const CandidateFeatures &c = candidates[i];
    CandidateCheck k;
    k.item_id = c.candidate.item_id;
    k.score = c.candidate.confidence;
    for (const LocalFeatures *f : c.captures)
      if (f && f->size() >= cfg.min_features) k.has_features = true;
    if (i < checked && query_has && k.has_features)
      for (const LocalFeatures *f : c.captures)
        if (f && f->size() >= cfg.min_features)
          for (const LocalFeatures *q : usable) {
            const PairCheck p = check_pair(*q, *f);
            // The capture that fits best speaks for the item.
            if (p.inliers >= cfg.min_inliers && p.difference &&
                (!k.difference || *p.difference < *k.difference ||
                 (*p.difference == *k.difference && p.inliers > k.inliers))) {
              k.difference = p.difference;
              k.inliers = p.inliers;
            } else if (!k.difference) {
              k.inliers = std::max(k.inliers, p.inliers);
            }
          }
    // Only an alignment counts as evidence: points everywhere that fit no
    // candidate (a plain or a repetitive surface) say nothing either way.
    v.applied = v.applied || (i < checked && k.inliers >= cfg.min_inliers);
    v.checks.push_back(k);
  }
  for (std::size_t i = 0; i < v.checks.size(); ++i) {
    CandidateCheck &k = v.checks[i];
    k.combined = v.applied ? (1.0 - cfg.weight) * k.score + cfg.weight * evidence(k, cfg) : k.score;
  }
  // The checked ones by their combined score; the rest keep their place after
  // them.
  std::vector<std::size_t> order(v.checks.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(checked),
                   [&](std::size_t a, std::size_t b) { return v.checks[a].combined > v.checks[b].combined; });

  // Size variants: when the next candidate looks the same to the network but
  // its stored size fits the measured footprint clearly better, the
  // footprint decides; the features are compared only to say whether they
  // would have picked the other one.
  if (checked >= 2) {
    const Candidate &a = candidates[order[0]].candidate;
    const Candidate &b = candidates[order[1]].candidate;
    if (a.size_sim && b.size_sim && std::abs(a.cosine - b.cosine) <= cfg.appearance_tie &&
        std::abs(*a.size_sim - *b.size_sim) > cfg.size_gap) {
      if (*b.size_sim > *a.size_sim) std::swap(order[0], order[1]);
      v.size_decided = true;
      const CandidateCheck &won = v.checks[order[0]];
      const CandidateCheck &lost = v.checks[order[1]];
      v.size_conflict = v.applied && lost.inliers >= cfg.min_inliers && lost.inliers > 2 * won.inliers;
    }
  }
  std::vector<CandidateCheck> ranked;
  ranked.reserve(order.size());
  for (std::size_t i : order) ranked.push_back(v.checks[i]);
  v.checks = std::move(ranked);
  // The footprint settles the margin only for a part the check does not
  // doubt: a part that is neither of the two may fit one size well enough.
  if (v.size_decided && v.applied && evidence(v.checks.front(), cfg) < 0.5) v.size_decided = false;
  if (v.applied && !v.checks.empty()) {
    const CandidateCheck &best = v.checks.front();
    v.contradicted = query_has && best.has_features &&
                     (best.inliers < cfg.min_inliers || (best.difference && *best.difference >= cfg.other_difference));
  }
  return v;
}

void judge(ScanResult &result, const Verification &v, double threshold, double margin) {
  result.checks = v.checks;
  result.confident.reset();
  result.withheld.reset();
  result.size_conflict = v.size_conflict;
  if (result.candidates.empty()) return;
  const Match &top = result.candidates.front();
  if (round_decimal(top.score, 2) < round_decimal(threshold, 2)) return;
  if (v.size_conflict) {
    result.withheld = "size_conflict";
    return;
  }
  if (v.contradicted) {
    result.withheld = "contradicted";
    return;
  }
  if (!v.size_decided && v.checks.size() >= 2 && v.checks[0].combined - v.checks[1].combined < margin) {
    result.withheld = "margin";
    return;
  }
  result.confident = top;
}

}  // namespace velmo
