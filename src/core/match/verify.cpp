#include "core/match/verify.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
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

struct Nearest {
  int index = -1;
  int best = 1 << 20;
  int second = 1 << 20;

  void offer(int d, int j) {
    if (d < best) {
      second = best;
      best = d;
      index = j;
    } else if (d < second) {
      second = d;
    }
  }
};

// Nearest neighbours both ways from one pass over all pairs of descriptors.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void nearest_loop(const cv::Mat &a, const cv::Mat &b, std::vector<Nearest> &fwd, std::vector<Nearest> &back) {
  static_assert(DESCRIPTOR_BYTES == 32);
  fwd.assign(static_cast<std::size_t>(a.rows), Nearest{});
  back.assign(static_cast<std::size_t>(b.rows), Nearest{});
  for (int i = 0; i < a.rows; ++i) {
    std::uint64_t x[4];
    std::memcpy(x, a.ptr<std::uint8_t>(i), sizeof x);
    Nearest &n = fwd[static_cast<std::size_t>(i)];
    for (int j = 0; j < b.rows; ++j) {
      std::uint64_t y[4];
      std::memcpy(y, b.ptr<std::uint8_t>(j), sizeof y);
      const int d = std::popcount(x[0] ^ y[0]) + std::popcount(x[1] ^ y[1]) + std::popcount(x[2] ^ y[2]) +
                    std::popcount(x[3] ^ y[3]);
      n.offer(d, j);
      back[static_cast<std::size_t>(j)].offer(d, i);
    }
  }
}

// The population count is one instruction on every x86-64 processor of the
// last fifteen years but not in the baseline instruction set, where it is a
// library call per word: the loop is built a second time for processors that
// have it, and chosen at run time.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define VELMO_HAVE_POPCNT_PATH 1
__attribute__((target("popcnt"))) void nearest_popcnt(const cv::Mat &a, const cv::Mat &b, std::vector<Nearest> &fwd,
                                                      std::vector<Nearest> &back) {
  nearest_loop(a, b, fwd, back);
}
#endif

void nearest_both(const cv::Mat &a, const cv::Mat &b, std::vector<Nearest> &fwd, std::vector<Nearest> &back) {
#ifdef VELMO_HAVE_POPCNT_PATH
  static const bool popcnt = __builtin_cpu_supports("popcnt");
  if (popcnt) return nearest_popcnt(a, b, fwd, back);
#endif
  nearest_loop(a, b, fwd, back);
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
  // A scan checks several pairs: the working images are kept per thread, so
  // no pair pays for fresh pages.
  thread_local cv::Mat sw, valid, part, diff, worn, inside;
  cv::warpAffine(s, sw, t, q.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar(128));
  // Where the stored crop exists under the transform (query -> stored
  // pixels), the part (either crop away from the letterbox grey) within it,
  // the part's bounds and both crops' grey-level moments over it, in one pass.
  const double t00 = t.at<double>(0, 0), t01 = t.at<double>(0, 1), t02 = t.at<double>(0, 2);
  const double t10 = t.at<double>(1, 0), t11 = t.at<double>(1, 1), t12 = t.at<double>(1, 2);
  const double umax = s.cols - 0.5, vmax = s.rows - 0.5;
  valid.create(q.size(), CV_8U);
  part.create(q.size(), CV_8U);
  std::int64_t n = 0, sq = 0, sqq = 0, ss = 0, sss = 0;
  int x0 = q.cols, y0 = q.rows, x1 = -1, y1 = -1;
  for (int y = 0; y < q.rows; ++y) {
    const std::uint8_t *pq = q.ptr<std::uint8_t>(y), *ps = sw.ptr<std::uint8_t>(y);
    std::uint8_t *pv = valid.ptr<std::uint8_t>(y), *pp = part.ptr<std::uint8_t>(y);
    int first = -1, last = -1;
    for (int x = 0; x < q.cols; ++x) {
      const double u = t00 * x + t01 * y + t02, v = t10 * x + t11 * y + t12;
      const bool inside_stored = u >= -0.5 && u < umax && v >= -0.5 && v < vmax;
      const int a = pq[x], b = ps[x];
      const bool in = inside_stored && (std::abs(a - 128) > 3 || std::abs(b - 128) > 3);
      pv[x] = inside_stored ? 255 : 0;
      pp[x] = in ? 255 : 0;
      if (in) {
        ++n;
        sq += a;
        sqq += a * a;
        ss += b;
        sss += b * b;
        if (first < 0) first = x;
        last = x;
      }
    }
    if (first >= 0) {
      x0 = std::min(x0, first);
      x1 = std::max(x1, last);
      y0 = std::min(y0, y);
      y1 = y;
    }
  }
  if (n < 64) return 0.0;
  const double mq = static_cast<double>(sq) / n, ms = static_cast<double>(ss) / n;
  const double dq = std::sqrt(std::max(0.0, static_cast<double>(sqq) / n - mq * mq));
  const double ds = std::sqrt(std::max(0.0, static_cast<double>(sss) / n - ms * ms));
  const float gain = static_cast<float>(ds > 1.0 ? dq / ds : 1.0);
  const float shift = static_cast<float>(mq) - static_cast<float>(ms) * gain;
  // Only the inside of the part counts (below), and nothing there looks
  // further than five pixels out: the rest is worked on the part's bounds
  // and a margin.
  constexpr int MARGIN = 6;
  const cv::Rect roi = cv::Rect(cv::Point(x0 - MARGIN, y0 - MARGIN), cv::Point(x1 + 1 + MARGIN, y1 + 1 + MARGIN)) &
                       cv::Rect(0, 0, q.cols, q.rows);
  diff.create(roi.size(), CV_32F);
  for (int y = 0; y < roi.height; ++y) {
    const std::uint8_t *pq = q.ptr<std::uint8_t>(roi.y + y) + roi.x, *ps = sw.ptr<std::uint8_t>(roi.y + y) + roi.x;
    const std::uint8_t *pv = valid.ptr<std::uint8_t>(roi.y + y) + roi.x;
    float *pd = diff.ptr<float>(y);
    for (int x = 0; x < roi.width; ++x)
      pd[x] = pv[x] ? std::abs(static_cast<float>(pq[x]) - (static_cast<float>(ps[x]) * gain + shift)) : 0.0f;
  }
  // Thin lines of difference, where an edge is a pixel off, are worn away
  // first; what is left is a patch that differs.
  cv::erode(diff, worn, cv::getStructuringElement(cv::MORPH_RECT, {3, 3}));
  cv::blur(worn, diff, {9, 9});
  // The outline of a part moves by a pixel or two between two segmentations:
  // only the inside of either part counts (a hole in one of them is inside).
  cv::erode(part(roi), inside, cv::getStructuringElement(cv::MORPH_ELLIPSE, {9, 9}));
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
  std::vector<Nearest> fwd, back;
  nearest_both(query.descriptors, stored.descriptors, fwd, back);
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
  // Every pair to check (a checked candidate's capture with points, one
  // query), checked side by side on the processor's cores; their results are
  // then taken in this order, as one after the other would.
  struct Pair {
    std::size_t candidate;
    const LocalFeatures *stored;
    const LocalFeatures *query;
    PairCheck result;
  };
  std::vector<Pair> pairs;
  if (query_has)
    for (std::size_t i = 0; i < checked; ++i)
      for (const LocalFeatures *f : candidates[i].captures)
        if (f && f->size() >= cfg.min_features)
          for (const LocalFeatures *q : usable) pairs.push_back({i, f, q, {}});
  // Two ways are all a counter's machine is counted on for; a thread of our
  // own (rather than a library's pool) keeps the hand-over plain to see.
  auto check_every_other = [&pairs](std::size_t first) {
    for (std::size_t k = first; k < pairs.size(); k += 2) pairs[k].result = check_pair(*pairs[k].query, *pairs[k].stored);
  };
  if (pairs.size() >= 2 && std::thread::hardware_concurrency() >= 2) {
    std::thread helper(check_every_other, 1);
    check_every_other(0);
    helper.join();
  } else {
    for (auto &p : pairs) p.result = check_pair(*p.query, *p.stored);
  }
  v.checks.reserve(candidates.size());
  auto next = pairs.begin();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const CandidateFeatures &c = candidates[i];
    CandidateCheck k;
    k.item_id = c.candidate.item_id;
    k.score = c.candidate.confidence;
    for (const LocalFeatures *f : c.captures)
      if (f && f->size() >= cfg.min_features) k.has_features = true;
    for (; next != pairs.end() && next->candidate == i; ++next) {
      const PairCheck &p = next->result;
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
