#include "core/vision/segment.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "core/util/log.h"
#include "core/util/rounding.h"
#include "core/util/stage_times.h"
#include "core/vision/mask_ops.h"

namespace velmo {

namespace {

// Brightness-ratio band in which a whole blob may still be a lighting change.
constexpr double BLOB_V_LO = 0.25;
constexpr double BLOB_V_HI = 1.75;
constexpr int EDGE_MARGIN = 2;
// Share of the difference floor above which a brightening still belongs to a
// change that rises above the floor somewhere.
constexpr double DIFF_WEAK_BRIGHTER = 0.7;
// Cast-shadow test. Below this saturation a pixel's hue is noise and is not
// compared.
constexpr int SHADOW_GREY_SAT = 32;
// Fine detail is what remains after removing a Gaussian local mean of this
// sigma (px); frame and reference detail are correlated over square windows
// of this side (px), of which this share must have darkened; windows at or
// above the correlation show tray through a shadow, in spots of at least
// this many pixels. Below the variance the reference shows no structure.
constexpr double SHADOW_HP_SIGMA = 2.0;
constexpr int SHADOW_WINDOW = 11;
constexpr float SHADOW_MIN_FILL = 0.4f;
constexpr float SHADOW_MIN_NCC = 0.4f;
constexpr int SHADOW_MIN_SPOT = 40;
constexpr float SHADOW_FLAT_VAR = 0.25f;
// An edge in the frame stronger than this (Sobel magnitude, plus this many
// times the reference's own edge there) is new: a part's silhouette. The
// shadow spreads at most this many pixels beyond its correlating windows.
constexpr float SHADOW_EDGE_MIN = 60.0f;
constexpr float SHADOW_EDGE_REF = 1.5f;
constexpr int SHADOW_SPREAD = 5;
// A pixel whose fine detail correlates with the reference's below this, over
// a Gaussian neighbourhood of this sigma (px), shows no tray: a part's own
// surface.
constexpr double SHADOW_NEAR_SIGMA = 2.0;
constexpr double SHADOW_NEAR_NCC = 0.2;
// The strip beside a removed shadow that is split by brightness: its width
// (px), the sigma (px) of the local levels of shadow and part, the least
// difference between those levels that tells them apart, and how many times
// the split may follow the strip on from what it removed.
constexpr int SHADOW_STRIP = 7;
constexpr double SHADOW_LEVEL_SIGMA = 4.0;
constexpr float SHADOW_LEVEL_GAP = 15.0f;
constexpr int SHADOW_STRIP_ROUNDS = 4;
// A round that takes fewer pixels than this has stopped following the strip:
// what another would take is a few pixels of the edge's grain, not worth the
// time.
constexpr int SHADOW_STRIP_SETTLED = 20;
// However many rounds it takes, the split never reaches deeper into the part
// than this (px) from the edge the removed shadow left: across a narrow arm
// its dark grain would otherwise lead it right through.
constexpr float SHADOW_STRIP_DEPTH = 5.0f;
constexpr int SHADOW_RIM = 9;  // widest sliver trimmed beside a shadow (px)
// Clearing specks from what the shadow's removal left, splitting the strip
// and trimming slivers beside a shadow take from a part's side; the split
// also takes the wedge a shadow leaves at a corner, a few pixels of length.
// Where the clearing or the trim would shorten a part by more than the first
// (px), or split and trim together by more than the second, they are eating
// the ends of a thin part as dark as its shadow, and that part keeps the
// shape it had before. So does a part the trim would narrow by more than the
// first: it is cutting off an arm.
constexpr float SHADOW_MAX_SHORTENING = 6.0f;
constexpr float SHADOW_SPLIT_MAX_SHORTENING = 8.0f;
// Where a part's edge against the lit tray meets its shadow, the edge's blur
// keeps the shadow from spreading, and a wedge of it stays on the part's
// corner. It is taken by an opening this wide (px), within the reach (px) of
// the lit tray, beside the shadow and near a sharp corner of the part's
// convex hull: one that turns by the angle or more over the arc (px) on
// either side, the wedge being within the radius (px) of it. A round part has
// no such corner; there the same spot is its outline. The wedge may shorten
// or narrow a part by the last figure (px) at most.
constexpr int SHADOW_CORNER = 15;
constexpr int SHADOW_CORNER_REACH = 7;
constexpr double SHADOW_CORNER_TURN_DEG = 50.0;
constexpr double SHADOW_CORNER_ARC = 8.0;
constexpr int SHADOW_CORNER_RADIUS = 8;
constexpr float SHADOW_CORNER_MAX_CHANGE = 3.0f;
// The trim reads no farther from the part's box than this (px): the corner
// wedges' reach beside a corner, the strip's levels around its pixels.
constexpr int TRIM_PAD = SHADOW_CORNER + SHADOW_CORNER_REACH + 2;

const cv::Mat& ellipse5() {
  static const cv::Mat k = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5));
  return k;
}

// Shortest text that reads back as the same double, always with a decimal
// point ("5.0", "0.35"), as the debug log has always shown settings values.
std::string num_text(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string shape_text(const cv::Mat& m) {
  return "(" + std::to_string(m.rows) + ", " + std::to_string(m.cols) + ", " + std::to_string(m.channels()) + ")";
}

cv::Rect zone_rect(const CalibrationConfig& cfg) {
  auto z = cfg.zone_px();
  return {z[0], z[1], z[2], z[3]};
}

// Per-channel medians of the masked pixels of a BGR image; the mean of the
// two middle values for an even count. Absent for an empty mask.
std::optional<std::array<double, 3>> masked_medians(const cv::Mat& bgr, const cv::Mat& mask) {
  std::array<std::array<int, 256>, 3> hist{};
  long long n = 0;
  for (int y = 0; y < bgr.rows; ++y) {
    const uchar* c = bgr.ptr<uchar>(y);
    const uchar* m = mask.ptr<uchar>(y);
    for (int x = 0; x < bgr.cols; ++x)
      if (m[x]) {
        ++hist[0][c[3 * x]];
        ++hist[1][c[3 * x + 1]];
        ++hist[2][c[3 * x + 2]];
        ++n;
      }
  }
  if (n == 0) return std::nullopt;
  std::array<double, 3> out{};
  for (int ch = 0; ch < 3; ++ch) {
    auto nth = [&](long long k) {  // 0-based k-th smallest
      long long acc = 0;
      for (int v = 0; v < 256; ++v) {
        acc += hist[ch][v];
        if (acc > k) return v;
      }
      return 255;
    };
    out[ch] = n % 2 ? nth(n / 2) : (nth(n / 2 - 1) + nth(n / 2)) / 2.0;
  }
  return out;
}

// Where the frame, smoothed as the difference is, is no brighter than the
// empty tray; worked out within `roi` only, empty elsewhere.
cv::Mat no_brighter(const cv::Mat& img, const cv::Mat& reference, const cv::Rect& roi) {
  const cv::Rect padded =
      cv::Rect(roi.x - 2, roi.y - 2, roi.width + 4, roi.height + 4) & cv::Rect(0, 0, img.cols, img.rows);
  cv::Mat lit, tray;
  cv::cvtColor(img(padded), lit, cv::COLOR_BGR2GRAY);
  cv::cvtColor(reference(padded), tray, cv::COLOR_BGR2GRAY);
  cv::GaussianBlur(lit, lit, cv::Size(5, 5), 0);
  cv::GaussianBlur(tray, tray, cv::Size(5, 5), 0);
  cv::Mat out(img.size(), CV_8UC1, cv::Scalar(0));
  cv::Mat(lit <= tray).copyTo(out(padded));
  return out;
}

// The components of `weak` (8-connected) that hold a pixel of `strong`,
// labelled within the box of `weak` only.
cv::Mat grow_into(const cv::Mat& strong, const cv::Mat& weak) {
  cv::Mat out(strong.size(), CV_8UC1, cv::Scalar(0));
  const cv::Rect roi = cv::boundingRect(weak);
  if (roi.empty()) return out;
  const mask_ops::Components parts(weak(roi));
  const std::vector<bool> keep = parts.holding(strong, roi.tl());
  parts.paint(out, [&keep](int k) { return keep[static_cast<size_t>(k)]; }, 255, roi.tl());
  return out;
}

// The box of the pixels of `mask`, widened by `pad` within the image; empty
// for an empty mask.
cv::Rect padded_box(const cv::Mat& mask, int pad) {
  const cv::Rect b = cv::boundingRect(mask);
  if (b.empty()) return {};
  return cv::Rect(b.x - pad, b.y - pad, b.width + 2 * pad, b.height + 2 * pad) & cv::Rect({}, mask.size());
}

// An opening or closing of `mask` into `out` (the whole image), worked out
// only around the mask's pixels: twice the kernel's reach beyond them, the
// result is the background either way.
void morph_near(const cv::Mat& mask, cv::Mat& out, int op, const cv::Mat& kernel) {
  const cv::Rect roi = padded_box(mask, kernel.cols + 1);
  cv::Mat done;
  if (!roi.empty()) mask_ops::morphology(mask(roi), done, op, kernel);
  if (out.data != mask.data || out.size() != mask.size()) out = cv::Mat(mask.size(), CV_8UC1, cv::Scalar(0));
  if (!roi.empty()) done.copyTo(out(roi));
}

// Runs two independent pieces of work on both cores.
template <class A, class B>
void both(const A& a, const B& b) {
  cv::parallel_for_(cv::Range(0, 2), [&](const cv::Range& r) {
    for (int i = r.start; i < r.end; ++i) i ? b() : a();
  }, 2);
}

// Runs `f(first, end)` on the upper and the lower half of `rows` rows, on
// both cores.
template <class F>
void halves(int rows, const F& f) {
  cv::parallel_for_(cv::Range(0, 2), [&](const cv::Range& r) {
    for (int i = r.start; i < r.end; ++i) i ? f(rows / 2, rows) : f(0, rows / 2);
  }, 2);
}

// Adds the time since the last lap to one stage of the open tally; what
// follows the last lap counts as outlines and result.
class Laps {
 public:
  Laps() : tally_(_segment_stage_times) {
    if (tally_) last_ = std::chrono::steady_clock::now();
  }
  ~Laps() { lap(&SegmentStageTimes::groups_ms); }
  Laps(const Laps&) = delete;
  Laps& operator=(const Laps&) = delete;
  void lap(double SegmentStageTimes::*stage) {
    if (!tally_) return;
    const auto now = std::chrono::steady_clock::now();
    tally_->*stage += std::chrono::duration<double, std::milli>(now - last_).count();
    last_ = now;
  }

 private:
  SegmentStageTimes* tally_;
  std::chrono::steady_clock::time_point last_;
};

double contours_area(const ContourGroup& g) {
  double a = 0;
  for (const auto& c : g) a += cv::contourArea(c);
  return a;
}

}  // namespace

namespace seg {
std::optional<std::string> message_for(const std::string& status) {
  if (status == EMPTY) return EMPTY_MESSAGE;
  if (status == MULTIPLE) return MULTIPLE_MESSAGE;
  if (status == EDGE) return EDGE_MESSAGE;
  if (status == STALE) return STALE_MESSAGE;
  return std::nullopt;
}
}  // namespace seg

cv::Mat zone_mask(cv::Size shape, const CalibrationConfig& cfg) {
  return log_errors("zone_mask", [&] {
    cv::Mat m(shape, CV_8UC1, cv::Scalar(0));
    cv::Rect r = zone_rect(cfg) & cv::Rect(0, 0, shape.width, shape.height);
    if (!r.empty()) m(r).setTo(255);
    return m;
  });
}

cv::Mat apply_zone(const cv::Mat& canonical, const CalibrationConfig& cfg) {
  return log_errors("apply_zone", [&] {
    cv::Mat out = canonical.clone();
    out.setTo(cv::Scalar::all(0), zone_mask(canonical.size(), cfg) == 0);
    return out;
  });
}

cv::Mat _match_reference_gain(const cv::Mat& canonical, const cv::Mat& reference, const cv::Mat& zone,
                              const CalibrationConfig& cfg) {
  std::optional<std::array<double, 3>> cm, rm;
  cv::parallel_for_(cv::Range(0, 2), [&](const cv::Range& r) {
    for (int i = r.start; i < r.end; ++i) (i ? rm : cm) = masked_medians(i ? reference : canonical, zone);
  }, 2);
  double gains[3] = {1.0, 1.0, 1.0};
  for (int c = 0; c < 3; ++c)
    if (cm && rm && (*cm)[c] > 1.0) gains[c] = std::clamp((*rm)[c] / (*cm)[c], cfg.gain_match_lo, cfg.gain_match_hi);
  double worst = 0;
  for (double g : gains) worst = std::max(worst, std::abs(g - 1.0));
  if (worst < 0.02) return canonical;
  debuglog::debug("segment: gain-match BGR x[" + num_text(round_decimal(gains[0], 3)) + ", " +
                  num_text(round_decimal(gains[1], 3)) + ", " + num_text(round_decimal(gains[2], 3)) + "]");
  // Single-precision product, clipped, fraction dropped: one table per channel.
  cv::Mat lut(1, 256, CV_8UC3);
  for (int v = 0; v < 256; ++v)
    for (int c = 0; c < 3; ++c) {
      float p = static_cast<float>(v) * static_cast<float>(gains[c]);
      p = std::min(255.0f, std::max(0.0f, p));
      lut.at<cv::Vec3b>(0, v)[c] = static_cast<uchar>(p);
    }
  cv::Mat out;
  cv::LUT(canonical, lut, out);
  return out;
}

cv::Mat _shadow_mask(const cv::Mat& canonical, const cv::Mat& reference, const CalibrationConfig& cfg,
                     const cv::Mat& where) {
  // Only the pixels that can matter are looked at: those in `where`, with
  // room around them for the structure windows.
  cv::Rect roi(0, 0, canonical.cols, canonical.rows);
  if (!where.empty()) {
    const cv::Rect b = cv::boundingRect(where);
    const int pad = 8 + static_cast<int>(4 * SHADOW_HP_SIGMA);
    roi = cv::Rect(b.x - pad, b.y - pad, b.width + 2 * pad, b.height + 2 * pad) & roi;
  }
  cv::Mat out(canonical.size(), CV_8UC1, cv::Scalar(0));
  if (roi.empty() || (!where.empty() && cv::countNonZero(where) == 0)) return out;

  // 1. Colour: darkened within the band, hue and saturation kept.
  cv::Mat colour(roi.size(), CV_8UC1, cv::Scalar(0));
  halves(roi.height, [&](int first, int end) {
    const cv::Rect rows(roi.x, roi.y + first, roi.width, end - first);
    cv::Mat a, b;
    cv::cvtColor(canonical(rows), a, cv::COLOR_BGR2HSV);
    cv::cvtColor(reference(rows), b, cv::COLOR_BGR2HSV);
    for (int y = 0; y < a.rows; ++y) {
      const uchar* p = a.ptr<uchar>(y);
      const uchar* q = b.ptr<uchar>(y);
      uchar* o = colour.ptr<uchar>(first + y);
      for (int x = 0; x < a.cols; ++x) {
        const int h = p[3 * x], s = p[3 * x + 1], v = p[3 * x + 2];
        const int hr = q[3 * x], sr = q[3 * x + 1], vr = q[3 * x + 2];
        const double ratio = vr == 0 ? 1.0 : static_cast<double>(v) / vr;
        if (ratio < cfg.shadow_v_low || ratio > cfg.shadow_v_high) continue;
        // A nearly grey pixel has no hue to keep: its hue is noise.
        const int dh = std::abs(h - hr);
        if (std::max(s, sr) >= SHADOW_GREY_SAT && std::min(dh, 180 - dh) > cfg.shadow_hue_tol) continue;
        if (std::abs(s - sr) > cfg.shadow_sat_tol) continue;
        o[x] = 255;
      }
    }
  });
  if (cv::countNonZero(colour) == 0) return out;

  // 2. Structure: a shadow only dims the tray, so the tray's own grain shows
  // through it unchanged in shape; a grey or metal part has its own surface.
  // Compare the fine detail of frame and reference (each minus its local
  // mean) by normalised cross-correlation over small windows. Only darkened
  // pixels take part, so the step of a pale part beside its shadow, or of the
  // open tray beside a grey part, does not count. A window half on a flat
  // part and half in its shadow still correlates (about the square root of
  // its shadow share), hence the high bar.
  cv::Mat m;
  colour.convertTo(m, CV_32F, 1.0 / 255.0);
  // Each image's darkened grey levels and their local mean, beside the
  // local share of darkened pixels that normalises that mean.
  auto levels = [&](const cv::Mat& bgr, cv::Mat& f, cv::Mat& low) {
    cv::Mat g;
    cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
    g.convertTo(f, CV_32F);
    f = f.mul(m);
    cv::GaussianBlur(f, low, cv::Size(0, 0), SHADOW_HP_SIGMA);
  };
  cv::Mat m_low, fa, low_a, fb, low_b;
  both(
      [&] {
        cv::GaussianBlur(m, m_low, cv::Size(0, 0), SHADOW_HP_SIGMA);
        m_low = cv::max(m_low, 1e-3);
        levels(canonical(roi), fa, low_a);
      },
      [&] { levels(reference(roi), fb, low_b); });
  cv::Mat da, db;
  both([&] { da = (fa - low_a / m_low).mul(m); }, [&] { db = (fb - low_b / m_low).mul(m); });
  const cv::Size win(SHADOW_WINDOW, SHADOW_WINDOW);
  auto sum = [&](const cv::Mat& x) {
    cv::Mat r;
    cv::boxFilter(x, r, CV_32F, win, cv::Point(-1, -1), false);
    return r;
  };
  cv::Mat n, sa, sb, sab, saa, sbb;
  both([&] { n = sum(m), sa = sum(da), sb = sum(db), sab = sum(da.mul(db)); },
       [&] { saa = sum(da.mul(da)), sbb = sum(db.mul(db)); });
  const float min_n = SHADOW_MIN_FILL * SHADOW_WINDOW * SHADOW_WINDOW;
  cv::Mat shadow(roi.size(), CV_8UC1, cv::Scalar(0));
  halves(roi.height, [&](int first, int end) {
    for (int y = first; y < end; ++y) {
      const float *pn = n.ptr<float>(y), *pa = sa.ptr<float>(y), *pb = sb.ptr<float>(y);
      const float *pab = sab.ptr<float>(y), *paa = saa.ptr<float>(y), *pbb = sbb.ptr<float>(y);
      const uchar* col = colour.ptr<uchar>(y);
      uchar* o = shadow.ptr<uchar>(y);
      for (int x = 0; x < roi.width; ++x) {
        if (!col[x] || pn[x] < min_n) continue;
        const float ma = pa[x] / pn[x], mb = pb[x] / pn[x];
        const float vb = pbb[x] / pn[x] - mb * mb;
        // A tray without any grain (a synthetic or perfectly smooth floor)
        // cannot show its structure through a shadow; the colour test decides.
        if (vb < SHADOW_FLAT_VAR) {
          o[x] = 255;
          continue;
        }
        const float va = std::max(0.0f, paa[x] / pn[x] - ma * ma);
        const float cov = pab[x] / pn[x] - ma * mb;
        if (cov >= SHADOW_MIN_NCC * std::sqrt(va * vb)) o[x] = 255;
      }
    }
  });
  // Specks of chance correlation on a part are dropped; the shadow's pixels
  // then reach out by one step to the darkened pixels at the part's edge.
  {
    const mask_ops::Components spots(shadow);
    shadow.setTo(0);
    spots.paint(shadow, [&spots](int k) { return spots.area(k) >= SHADOW_MIN_SPOT; });
  }
  // From there the shadow spreads over the darkened pixels up to an edge the
  // tray does not have: the silhouette of the part casting it. A penumbra
  // ramps too gently to stop it.
  auto edges = [](const cv::Mat& bgr) {
    cv::Mat g, gx, gy, mag;
    cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
    cv::GaussianBlur(g, g, cv::Size(3, 3), 0);
    cv::Sobel(g, gx, CV_32F, 1, 0, 3);
    cv::Sobel(g, gy, CV_32F, 0, 1, 3);
    cv::magnitude(gx, gy, mag);
    return mag;
  };
  // The windows are wide: beside a flat part as bright as its shadow they
  // reach a few pixels onto the part, and no edge stops the spread there.
  // Over a much smaller neighbourhood, where the tray has grain and the
  // frame no new edge, a pixel whose detail does not follow the tray's is
  // the part's own surface: it is neither shadow nor ground to spread over.
  auto near = [](const cv::Mat& x) {
    cv::Mat r;
    cv::GaussianBlur(x, r, cv::Size(0, 0), SHADOW_NEAR_SIGMA);
    return r;
  };
  cv::Mat near_ab, near_bb, near_aa, near_m;
  both([&] { near_ab = near(da.mul(db)), near_bb = near(db.mul(db)); },
       [&] { near_aa = near(da.mul(da)), near_m = near(m); });
  cv::Mat near_norm;
  cv::sqrt(near_aa.mul(near_bb), near_norm);
  const cv::Mat grained = near_bb > SHADOW_FLAT_VAR * near_m;
  cv::Mat edges_a, edges_b;
  both([&] { edges_a = edges(canonical(roi)); }, [&] { edges_b = edges(reference(roi)); });
  const cv::Mat no_new_edge = edges_a <= SHADOW_EDGE_MIN + SHADOW_EDGE_REF * edges_b;
  const cv::Mat step = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
  cv::Mat own_surface = colour & grained & no_new_edge & (near_ab < SHADOW_NEAR_NCC * near_norm);
  cv::morphologyEx(own_surface, own_surface, cv::MORPH_OPEN, step);
  shadow &= ~own_surface;
  const cv::Mat open_ground = colour & ~own_surface & no_new_edge;
  for (int i = 0; i < SHADOW_SPREAD; ++i) {
    cv::Mat grown;
    cv::dilate(shadow, grown, step);
    grown &= open_ground;
    grown |= shadow;
    if (cv::countNonZero(grown != shadow) == 0) break;
    shadow = grown;
  }
  shadow.copyTo(out(roi));
  return out;
}

std::vector<ContourGroup> _merge_nearby(const std::vector<Contour>& contours, const CalibrationConfig& cfg,
                                        cv::Size shape) {
  const long long gap = round_half_even(cfg.merge_gap_mm * cfg.px_per_mm);
  std::vector<ContourGroup> groups;
  if (gap <= 0 || contours.size() < 2) {
    for (const auto& c : contours) groups.push_back({c});
    return groups;
  }
  // Worked out around the outlines only: the widened fragments reach no
  // further than the kernel.
  const int r = static_cast<int>((gap + 1) / 2);
  cv::Rect box;
  for (const auto& c : contours) box |= cv::boundingRect(c);
  const cv::Rect roi = cv::Rect(box.x - r - 1, box.y - r - 1, box.width + 2 * r + 2, box.height + 2 * r + 2) &
                       cv::Rect({}, shape);
  cv::Mat filled(roi.size(), CV_8UC1, cv::Scalar(0));
  cv::drawContours(filled, contours, -1, cv::Scalar(255), cv::FILLED, cv::LINE_8, cv::noArray(), INT_MAX, -roi.tl());
  mask_ops::dilate(filled, filled, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * r + 1, 2 * r + 1)));
  const mask_ops::Components near(filled);
  std::vector<int> order;  // labels in order of first appearance
  for (const auto& c : contours) {
    const int label = near.label_at(c.front() - roi.tl());
    auto it = std::find(order.begin(), order.end(), label);
    if (it == order.end()) {
      order.push_back(label);
      groups.push_back({c});
    } else {
      groups[static_cast<size_t>(it - order.begin())].push_back(c);
    }
  }
  return groups;
}

bool _group_is_shadow(const ContourGroup& group, const VetoContext& ctx, const CalibrationConfig& cfg) {
  const cv::Size size = ctx.blurred_diff.size();
  // Everything below only looks at the group's surroundings; OpenCV filters
  // read across a region's edge into the full image, so the numbers are those
  // of whole-image passes.
  cv::Rect box;
  for (const auto& c : group) box |= cv::boundingRect(c);
  const cv::Rect roi =
      cv::Rect(box.x - 4, box.y - 4, box.width + 8, box.height + 8) & cv::Rect(0, 0, size.width, size.height);
  if (roi.empty()) return false;
  cv::Mat m(roi.size(), CV_8UC1, cv::Scalar(0));
  cv::drawContours(m, group, -1, cv::Scalar(255), cv::FILLED, cv::LINE_8, cv::noArray(), INT_MAX, -roi.tl());
  const int n = cv::countNonZero(m);
  if (n == 0) return false;

  // 1. Pixel evidence: brightness scaled, colour kept.
  cv::Mat a, b;
  cv::cvtColor(ctx.canonical(roi), a, cv::COLOR_BGR2HSV);
  cv::cvtColor(ctx.reference(roi), b, cv::COLOR_BGR2HSV);
  int illum = 0;
  for (int y = 0; y < roi.height; ++y) {
    const uchar* p = a.ptr<uchar>(y);
    const uchar* q = b.ptr<uchar>(y);
    const uchar* mm = m.ptr<uchar>(y);
    for (int x = 0; x < roi.width; ++x) {
      if (!mm[x]) continue;
      const int vr = q[3 * x + 2];
      const double ratio = vr == 0 ? 1.0 : static_cast<double>(p[3 * x + 2]) / vr;
      if (ratio >= BLOB_V_LO && ratio <= BLOB_V_HI && std::abs(p[3 * x + 1] - q[3 * x + 1]) <= cfg.shadow_sat_tol)
        ++illum;
    }
  }
  const double frac = static_cast<double>(illum) / n;
  if (frac < cfg.blob_shadow_frac) return false;

  // 2. Boundary band, minus the false step the zone cut makes at its border.
  cv::Mat band(roi.size(), CV_8UC1, cv::Scalar(0));  // within roi, as the mask is
  cv::drawContours(band, group, -1, cv::Scalar(255), 3, cv::LINE_8, cv::noArray(), INT_MAX, -roi.tl());
  {
    // The band lies within roi; the zone eroded around it, with room for
    // both passes, is the whole zone eroded there.
    const cv::Rect wide = cv::Rect(roi.x - 6, roi.y - 6, roi.width + 12, roi.height + 12) & cv::Rect({}, size);
    cv::Mat inner_zone;
    cv::erode(ctx.zone(wide), inner_zone, ellipse5(), cv::Point(-1, -1), 2);
    band &= inner_zone(roi - wide.tl());
  }
  if (cv::countNonZero(band) == 0) return false;

  // 3. A part's silhouette is a sharp step in the difference; a penumbra ramps.
  cv::Mat gx, gy, mag;
  cv::Sobel(ctx.blurred_diff(roi), gx, CV_32F, 1, 0, 3);
  cv::Sobel(ctx.blurred_diff(roi), gy, CV_32F, 0, 1, 3);
  cv::magnitude(gx, gy, mag);
  const double boundary = cv::mean(mag, band)[0];
  cv::Mat core;  // within roi, as the mask is
  cv::erode(m, core, ellipse5(), cv::Point(-1, -1), 2);
  const double interior = cv::countNonZero(core) ? cv::mean(ctx.blurred_diff(roi), core)[0]
                                                  : cv::mean(ctx.blurred_diff(roi), m)[0];
  const double sharpness = boundary / (interior + 1e-6);
  if (sharpness >= cfg.blob_shadow_sharpness) return false;
  const double area_mm2 = contours_area(group) / (cfg.px_per_mm * cfg.px_per_mm);
  debuglog::debug("segment: blob veto — illumination-like (frac=" + fixed(frac, 2) + ", sharpness=" +
                  fixed(sharpness, 2) + ", area=" + fixed(area_mm2, 0) + "mm²)");
  return true;
}

std::vector<ContourGroup> _significant_groups(const cv::Mat& mask, const CalibrationConfig& cfg,
                                              const VetoContext* veto) {
  std::vector<Contour> contours;
  // Outlines of the mask's box with a ring of background are the whole mask's.
  if (const cv::Rect b = padded_box(mask, 1); !b.empty())
    cv::findContours(mask(b).clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE, b.tl());
  const double ppm2 = cfg.px_per_mm * cfg.px_per_mm;
  const double min_area = cfg.min_contour_mm2 * ppm2;
  const double fragment_floor = std::min(min_area, cfg.min_fragment_mm2 * ppm2);
  std::vector<Contour> kept;
  for (auto& c : contours)
    if (cv::contourArea(c) >= fragment_floor) kept.push_back(std::move(c));
  if (kept.empty()) return {};
  // The minimum applies to the merged group: a patchy part whose middle the
  // shadow suppression ate is still one part.
  std::vector<ContourGroup> groups;
  for (auto& g : _merge_nearby(kept, cfg, mask.size()))
    if (contours_area(g) >= min_area) groups.push_back(std::move(g));
  if (veto) {
    std::vector<ContourGroup> parts;
    for (auto& g : groups)
      if (!_group_is_shadow(g, *veto, cfg)) parts.push_back(std::move(g));
    groups = std::move(parts);
  }
  return groups;
}

namespace {

// The length and width (px) of the longest part found in `m` as it would be
// measured: fragments too small to count dropped, the rest merged across the
// gap. Zero where there is none.
cv::Size2f longest_part(const cv::Mat& m, const CalibrationConfig& cfg) {
  cv::Size2f best(0.0f, 0.0f);
  for (const auto& g : _significant_groups(m, cfg, nullptr)) {
    Contour all;
    for (const auto& c : g) all.insert(all.end(), c.begin(), c.end());
    const cv::RotatedRect r = cv::minAreaRect(all);
    const float length = std::max(r.size.width, r.size.height);
    if (length > best.width) best = cv::Size2f(length, std::min(r.size.width, r.size.height));
  }
  return best;
}

// Each part of `before` (fragments within the merge gap of each other
// together) that `after` would measure more than `max_shortening` px shorter,
// or with `narrowing` set also that much narrower, gets its shape in `before`
// back.
void keep_size(const cv::Mat& before, cv::Mat& after, float max_shortening, const CalibrationConfig& cfg,
                 bool narrowing = false) {
  const int r = std::max(0, static_cast<int>((round_half_even(cfg.merge_gap_mm * cfg.px_per_mm) + 1) / 2));
  const cv::Rect b = cv::boundingRect(before);
  const cv::Rect roi = cv::Rect(b.x - r, b.y - r, b.width + 2 * r, b.height + 2 * r) & cv::Rect({}, before.size());
  if (roi.empty()) return;
  // Nothing of `before` lost, nothing to give back.
  if (cv::countNonZero(before(roi) & ~after(roi)) == 0) return;
  cv::Mat near;
  mask_ops::dilate(before(roi), near, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * r + 1, 2 * r + 1)));
  const mask_ops::Components parts(near);
  for (int k = 1; k <= parts.count(); ++k) {
    const cv::Rect box = parts.box(k);
    const cv::Rect at = box + roi.tl();
    const cv::Mat part = parts.mask_of(k) & before(at);
    const cv::Mat kept = after(at) & part;
    if (cv::countNonZero(part != kept) == 0) continue;  // this part lost nothing
    const cv::Size2f was = longest_part(part, cfg), is = longest_part(kept, cfg);
    if (is.width < was.width - max_shortening || (narrowing && is.height < was.height - max_shortening))
      after(at).setTo(255, part);
  }
}

// Pixels of `mask` within SHADOW_CORNER_RADIUS of a sharp corner of the
// convex hull of one of its outlines.
cv::Mat near_sharp_corners(const cv::Mat& mask) {
  cv::Mat out(mask.size(), CV_8UC1, cv::Scalar(0));
  const double min_turn = SHADOW_CORNER_TURN_DEG * CV_PI / 180.0;
  std::vector<Contour> outlines;
  cv::findContours(mask.clone(), outlines, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  for (const auto& outline : outlines) {
    Contour hull;
    cv::convexHull(outline, hull);
    const int n = static_cast<int>(hull.size());
    if (n < 3) continue;
    std::vector<double> at(static_cast<size_t>(n) + 1, 0.0);  // arc length up to each vertex
    for (int i = 0; i < n; ++i) at[i + 1] = at[i] + cv::norm(hull[(i + 1) % n] - hull[i]);
    const double total = at[n];
    if (total < 4 * SHADOW_CORNER_ARC) continue;
    auto arc = [&](int from, int to) { return to >= from ? at[to] - at[from] : total - (at[from] - at[to]); };
    for (int i = 0; i < n; ++i) {
      int before = i, after = i;
      while (arc(before, i) < SHADOW_CORNER_ARC) before = (before + n - 1) % n;
      while (arc(i, after) < SHADOW_CORNER_ARC) after = (after + 1) % n;
      const cv::Point2d in = hull[i] - hull[before], out_dir = hull[after] - hull[i];
      const double cos_turn = in.dot(out_dir) / (cv::norm(in) * cv::norm(out_dir));
      if (std::acos(std::clamp(cos_turn, -1.0, 1.0)) >= min_turn)
        cv::circle(out, hull[i], SHADOW_CORNER_RADIUS, cv::Scalar(255), cv::FILLED);
    }
  }
  return out & mask;
}

// The wedge of shadow left on a part's corner beside `near_shadow`, where
// the part meets the lit tray (outside `raw`). Only the sharp corners beside
// the shadow are looked at, each with the room its opening needs.
cv::Mat corner_wedges(const cv::Mat& mask, const cv::Mat& raw, const cv::Mat& near_shadow) {
  cv::Mat out(mask.size(), CV_8UC1, cv::Scalar(0));
  const cv::Rect whole({}, mask.size());
  const cv::Rect b = cv::boundingRect(mask);
  if (b.empty()) return out;
  const cv::Rect part = cv::Rect(b.x - 1, b.y - 1, b.width + 2, b.height + 2) & whole;
  const cv::Mat corners = near_sharp_corners(mask(part)) & near_shadow(part);
  const mask_ops::Components spots(corners);
  const cv::Mat disc = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(SHADOW_CORNER, SHADOW_CORNER));
  const int side = 2 * SHADOW_CORNER_REACH + 1;
  const cv::Mat reach = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(side, side));
  const int pad = SHADOW_CORNER + SHADOW_CORNER_REACH;
  for (int k = 1; k <= spots.count(); ++k) {
    const cv::Rect box = spots.box(k);
    const cv::Rect at = box + part.tl();
    const cv::Rect roi = cv::Rect(at.x - pad, at.y - pad, at.width + 2 * pad, at.height + 2 * pad) & whole;
    cv::Mat opened, lit;
    mask_ops::morphology(mask(roi), opened, cv::MORPH_OPEN, disc);
    mask_ops::dilate(cv::Mat(~raw(roi)), lit, reach);
    const cv::Rect in_roi = at - roi.tl();
    out(at) |= spots.mask_of(k) & ~opened(in_roi) & lit(in_roi);
  }
  return out;
}

// Blur and interpolation leave a strip of pixels between a removed shadow
// and a part that differs from it in brightness. Each pixel of the mask near
// the shadow goes to whichever side's local level it is nearer, which puts
// the outline where the edge's step is half done. Where part and shadow are
// about as bright, their levels tell nothing and the pixel stays.
//
// The split runs for several rounds on a mask that only shrinks, so the
// frame's grey levels are read once, for the first round's surroundings, and
// each round blurs only around the pixels it decides.
class ShadowStrip {
 public:
  ShadowStrip(const cv::Mat& img, const cv::Mat& mask) : whole_(0, 0, mask.cols, mask.rows) {
    outer_ = surroundings(cv::boundingRect(mask));
    if (outer_.empty()) return;
    cv::Mat gray;
    cv::cvtColor(img(outer_), gray, cv::COLOR_BGR2GRAY);
    gray.convertTo(g_, CV_32F);
    for (auto& b : in_) b = cv::Mat(outer_.size(), CV_32F, cv::Scalar(0));
  }

  // Takes this round's strip beside `gone`, within `where`, out of `mask`
  // and adds it to `gone`; the number of pixels it took.
  int split(cv::Mat& mask, cv::Mat& gone, const cv::Mat& where) {
    const cv::Rect box = cv::boundingRect(mask);
    if (box.empty() || outer_.empty()) return 0;
    // The band only matters on the mask: dilating there reads `gone` around it.
    cv::Mat band;
    mask_ops::dilate(gone(box), band, kernel_);
    band &= mask(box);
    const cv::Mat decide = band & where(box);
    cv::Rect at = cv::boundingRect(decide);
    if (at.empty()) return 0;
    at += box.tl();
    // Each decided pixel's levels reach this far around it, all within the
    // mask's surroundings (the image's edge aside).
    const cv::Rect reach =
        cv::Rect(at.x - RADIUS, at.y - RADIUS, at.width + 2 * RADIUS, at.height + 2 * RADIUS) & surroundings(box);
    // The shadow's side and the part's (the mask off the band; outside the
    // box the mask is empty), and the grey levels on each.
    const cv::Rect in_buf = reach - outer_.tl();
    cv::Mat part = mask(reach).clone();
    const cv::Rect banded = reach & box;
    cv::Mat part_banded = part(banded - reach.tl());
    part_banded &= ~band(banded - box.tl());
    gone(reach).convertTo(in_[1](in_buf), CV_32F, 1.0 / 255.0);
    part.convertTo(in_[3](in_buf), CV_32F, 1.0 / 255.0);
    cv::multiply(g_(in_buf), in_[1](in_buf), in_[0](in_buf));
    cv::multiply(g_(in_buf), in_[3](in_buf), in_[2](in_buf));
    // The levels are smooth: they are worked out at half the resolution,
    // the four on both cores, and read back between the samples.
    cv::parallel_for_(cv::Range(0, 4), [&](const cv::Range& r) {
      for (int i = r.start; i < r.end; ++i) {
        cv::pyrDown(in_[i](in_buf), out_[i]);
        cv::GaussianBlur(out_[i], out_[i], cv::Size(0, 0), HALF_SIGMA);
      }
    }, 4);
    const cv::Size half = out_[0].size();
    std::vector<cv::Point> taken;
    for (int y = 0; y < at.height; ++y) {
      const uchar* d = decide.ptr<uchar>(at.y - box.y + y) + (at.x - box.x);
      const float* pg = g_.ptr<float>(at.y - outer_.y + y) + (at.x - outer_.x);
      // Sample (i, j) of the half-resolution levels lies on pixel (2i, 2j) of `reach`.
      const int ry = at.y + y - reach.y;
      const int j0 = std::min(ry / 2, half.height - 1), j1 = std::min(j0 + 1, half.height - 1);
      const float fy = ry % 2 && j1 != j0 ? 0.5f : 0.0f;
      const float* row0[4] = {out_[0].ptr<float>(j0), out_[1].ptr<float>(j0), out_[2].ptr<float>(j0),
                              out_[3].ptr<float>(j0)};
      const float* row1[4] = {out_[0].ptr<float>(j1), out_[1].ptr<float>(j1), out_[2].ptr<float>(j1),
                              out_[3].ptr<float>(j1)};
      for (int x = 0; x < at.width; ++x) {
        if (!d[x]) continue;
        const int rx = at.x + x - reach.x;
        const int i0 = std::min(rx / 2, half.width - 1), i1 = std::min(i0 + 1, half.width - 1);
        const float fx = rx % 2 && i1 != i0 ? 0.5f : 0.0f;
        float v[4];
        for (int k = 0; k < 4; ++k) {
          const float top = row0[k][i0] + fx * (row0[k][i1] - row0[k][i0]);
          const float bottom = row1[k][i0] + fx * (row1[k][i1] - row1[k][i0]);
          v[k] = top + fy * (bottom - top);
        }
        if (v[1] < 1e-3f || v[3] < 1e-3f) continue;
        const float ls = v[0] / v[1], lp = v[2] / v[3];
        if (std::abs(lp - ls) < SHADOW_LEVEL_GAP) continue;
        if (std::abs(pg[x] - ls) < std::abs(pg[x] - lp)) taken.emplace_back(at.x + x, at.y + y);
      }
    }
    for (const auto& p : taken) {
      mask.at<uchar>(p) = 0;
      gone.at<uchar>(p) = 255;
    }
    return static_cast<int>(taken.size());
  }

 private:
  static constexpr int PAD = SHADOW_STRIP + 3 * static_cast<int>(SHADOW_LEVEL_SIGMA + 0.999);
  static_assert(PAD <= TRIM_PAD, "the strip's surroundings lie within the trim's");
  // Half the kernel OpenCV picks for a single-precision Gaussian of this sigma.
  static constexpr int RADIUS = static_cast<int>(SHADOW_LEVEL_SIGMA * 4 + 0.5);
  // At half resolution, after the halving's own smoothing (a variance of one
  // pixel squared), the sigma that gives the levels' sigma in all.
  static inline const double HALF_SIGMA = std::sqrt(SHADOW_LEVEL_SIGMA * SHADOW_LEVEL_SIGMA - 1.0) / 2.0;

  // The mask's box `b` with room for the levels around it; the box is at
  // hand in each round, and finding it again means reading the whole image.
  cv::Rect surroundings(const cv::Rect& b) const {
    if (b.empty()) return {};
    return cv::Rect(b.x - PAD, b.y - PAD, b.width + 2 * PAD, b.height + 2 * PAD) & whole_;
  }

  const cv::Mat kernel_ =
      cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * SHADOW_STRIP + 1, 2 * SHADOW_STRIP + 1));
  cv::Rect whole_, outer_;
  cv::Mat g_;  // grey levels of outer_
  std::array<cv::Mat, 4> in_, out_;  // shadow-weighted, shadow, part-weighted, part; and their levels
};

}  // namespace

std::vector<std::string> _zone_edge_sides(const Contour& outline, const CalibrationConfig& cfg, cv::Size shape,
                                          int margin) {
  const cv::Rect b = cv::boundingRect(outline);
  const cv::Rect z = zone_rect(cfg);
  const int zx1 = std::min(shape.width, z.x + z.width);
  const int zy1 = std::min(shape.height, z.y + z.height);
  std::vector<std::string> sides;
  if (b.x <= z.x + margin) sides.push_back("left");
  if (b.y <= z.y + margin) sides.push_back("top");
  if (b.x + b.width >= zx1 - margin) sides.push_back("right");
  if (b.y + b.height >= zy1 - margin) sides.push_back("bottom");
  return sides;
}

SegmentResult segment(const cv::Mat& canonical, const cv::Mat& reference, const CalibrationConfig& cfg) {
  const stage_times::Stage timed(&stage_times::Tally::segment_ms);
  return log_errors("segment", [&] {
    if (canonical.empty() || reference.empty())
      throw std::invalid_argument("segment requires canonical and reference images");
    if (canonical.size() != reference.size() || canonical.channels() != reference.channels())
      throw std::invalid_argument("canonical and reference must share shape (" + shape_text(canonical) + " vs " +
                                  shape_text(reference) + ")");
    if (canonical.type() != CV_8UC3 || reference.type() != CV_8UC3)
      throw std::invalid_argument("segment expects 8-bit BGR images");

    SegmentResult res;
    auto finish = [&res](const char* status, const cv::Mat& debug) {
      res.status = status;
      res.message = seg::message_for(status);
      res.debug_mask = debug;
      return res;
    };

    Laps laps;
    const cv::Size size = canonical.size();
    const cv::Mat zone = zone_mask(size, cfg);
    const cv::Mat img = cfg.gain_match ? _match_reference_gain(canonical, reference, zone, cfg) : canonical;
    laps.lap(&SegmentStageTimes::gain_ms);

    cv::Mat diff, blurred;
    cv::absdiff(img, reference, diff);
    cv::cvtColor(diff, blurred, cv::COLOR_BGR2GRAY);
    blurred.setTo(0, zone == 0);
    cv::GaussianBlur(blurred, blurred, cv::Size(5, 5), 0);

    cv::Mat mask;
    const double otsu = cv::threshold(blurred, mask, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    if (cfg.diff_floor != 0 && otsu < cfg.diff_floor) {
      cv::threshold(blurred, mask, cfg.diff_floor, 255, cv::THRESH_BINARY);
      // A thin white part on a light tray, its highlights clipped, may rise
      // above the floor only in places; the rest of it, still brighter than
      // the tray, joins those. A weak darkening is a shadow's fringe and
      // does not.
      const cv::Mat brighter = ~no_brighter(img, reference, cv::Rect(0, 0, size.width, size.height));
      const cv::Mat weak = (blurred > cfg.diff_floor * DIFF_WEAK_BRIGHTER) & brighter & zone;
      mask = grow_into(mask, mask | weak);
    } else if (cfg.diff_floor != 0) {
      // Otsu splits the strongest change from the rest: on a two-tone part (a
      // red roof on a silver body) that leaves the body out. Whatever rises
      // above the floor and touches the strong change belongs to it; what is
      // a shadow is taken out below.
      // The blur's ramp just outside a strong edge stays out, so a plain
      // part keeps the outline Otsu gives it.
      cv::Mat ramp(size, CV_8UC1, cv::Scalar(0));
      if (const cv::Rect around = padded_box(mask, 4); !around.empty())
        cv::dilate(mask(around), ramp(around), cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(7, 7)));
      mask |= grow_into(mask, blurred > cfg.diff_floor) & ~ramp;
    }
    morph_near(mask, mask, cv::MORPH_OPEN, ellipse5());
    morph_near(mask, mask, cv::MORPH_CLOSE, ellipse5());

    // A reference taken under other light (or of a moved tray) differs almost everywhere.
    const int zone_area = cv::countNonZero(zone);
    const int changed = cv::countNonZero((blurred > cfg.stale_diff_thresh) & zone);
    if (zone_area > 0 && static_cast<double>(changed) / zone_area > cfg.stale_ref_fill) return finish(seg::STALE, mask);

    const cv::Mat raw = mask.clone();
    laps.lap(&SegmentStageTimes::change_ms);
    if (cfg.shadow_suppression) {
      const cv::Mat shadow = _shadow_mask(img, reference, cfg, mask);
      laps.lap(&SegmentStageTimes::shadow_ms);
      mask.setTo(0, shadow);
      const cv::Mat unopened = mask.clone();
      morph_near(mask, mask, cv::MORPH_OPEN, ellipse5());
      // All of the trim works on and around the part: its box, with room
      // for the farthest any step below reads (mask is a view into it).
      const cv::Rect work = padded_box(unopened, TRIM_PAD);
      if (!work.empty() && cv::countNonZero(shadow)) {
        cv::Mat part = mask(work);
        const cv::Mat lit = img(work), tray = reference(work);
        // The shadow's windows may leave a thin part narrower than the
        // opening: specks go, the part's ends stay.
        keep_size(unopened(work), part, SHADOW_MAX_SHORTENING, cfg);
        // The strip between shadow and part is split by brightness. Where the
        // detected shadow stops short of a corner, the strip it leaves
        // reaches on along the part's edge: each round's removal is shadow
        // for the next, within a few pixels of that edge.
        const cv::Mat unsplit = part.clone();
        cv::Mat gone = shadow(work).clone();
        cv::Mat near_edge(work.size(), CV_8UC1, cv::Scalar(0));
        {
          // Distances inside the mask's box, with a ring of background, are
          // those of the whole image.
          const cv::Rect b = cv::boundingRect(part);
          const cv::Rect r = cv::Rect(b.x - 1, b.y - 1, b.width + 2, b.height + 2) & cv::Rect({}, work.size());
          cv::Mat depth;
          cv::distanceTransform(part(r), depth, cv::DIST_L2, 3);
          cv::Mat(depth <= SHADOW_STRIP_DEPTH).copyTo(near_edge(r));
        }
        ShadowStrip strip(lit, part);
        for (int round = 0; round < SHADOW_STRIP_ROUNDS; ++round)
          if (strip.split(part, gone, near_edge) < SHADOW_STRIP_SETTLED) break;
        // What is left at the part's edge may be a rim or a lip too narrow
        // for the shadow's windows; trim such slivers, but only beside what
        // was removed, so thin parts elsewhere keep their shape. A shadow
        // never brightens the tray: a white or pale rod beside its shadow is
        // no sliver of it and stays whole.
        const cv::Mat wide = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(SHADOW_RIM, SHADOW_RIM));
        // Both are needed only on and next to the mask.
        cv::Mat near_shadow(work.size(), CV_8UC1, cv::Scalar(0)), opened;
        if (const cv::Rect around = padded_box(part, 1); !around.empty()) {
          cv::Mat near_around = near_shadow(around);
          mask_ops::dilate(gone(around), near_around, wide);
        }
        morph_near(part, opened, cv::MORPH_OPEN, wide);
        cv::Mat sliver = near_shadow & part & ~opened;
        if (cv::countNonZero(sliver)) sliver &= no_brighter(lit, tray, cv::boundingRect(sliver));
        const cv::Mat untrimmed = part.clone();
        part.setTo(0, sliver);
        morph_near(part, part, cv::MORPH_OPEN, ellipse5());
        // So does a wedge of the shadow left on a sharp corner of the part.
        cv::Mat wedge = corner_wedges(part, raw(work), near_shadow);
        if (cv::countNonZero(wedge)) wedge &= no_brighter(lit, tray, cv::boundingRect(wedge));
        if (cv::countNonZero(wedge)) {
          const cv::Mat unwedged = part.clone();
          part.setTo(0, wedge);
          morph_near(part, part, cv::MORPH_OPEN, ellipse5());
          keep_size(unwedged, part, SHADOW_CORNER_MAX_CHANGE, cfg, true);
        }
        // Neither takes a part's length, beyond the few pixels of a wedge,
        // nor the trim an arm: on some trays brushed metal follows the tray's
        // grain well enough that little of an arm beside the shadow is left.
        keep_size(untrimmed, part, SHADOW_MAX_SHORTENING, cfg, true);
        keep_size(unsplit, part, SHADOW_SPLIT_MAX_SHORTENING, cfg);
      }
    }

    laps.lap(&SegmentStageTimes::trim_ms);
    const bool veto_applies = cfg.shadow_suppression && cfg.blob_shadow_filter;
    const VetoContext ctx{img, reference, blurred, zone};
    const VetoContext* veto = veto_applies ? &ctx : nullptr;
    auto groups = _significant_groups(mask, cfg, veto);

    // A dark part on a similar-hued floor can look like its own shadow
    // everywhere: fall back to the unsuppressed evidence, still vetoed.
    if (groups.empty() && veto_applies && cv::countNonZero(raw) > cv::countNonZero(mask)) {
      auto rescued = _significant_groups(raw, cfg, veto);
      if (!rescued.empty()) {
        groups = std::move(rescued);
        mask = raw;
        debuglog::debug("segment: suppression emptied the mask — rescued " + std::to_string(groups.size()) +
                        " blob(s) from unsuppressed evidence");
      }
    }
    if (groups.empty()) return finish(seg::EMPTY, cv::countNonZero(mask) ? mask : raw);

    std::vector<std::pair<double, ContourGroup>> ranked;
    for (auto& g : groups) ranked.emplace_back(contours_area(g), std::move(g));
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

    if (ranked.size() >= 2 && ranked[0].first > 0 && ranked[1].first / ranked[0].first >= cfg.multi_part_min_ratio)
      return finish(seg::MULTIPLE, mask);

    const ContourGroup& part = ranked[0].second;
    Contour outline;
    if (part.size() == 1) {
      outline = part.front();
    } else {
      Contour all;
      for (const auto& c : part) all.insert(all.end(), c.begin(), c.end());
      cv::convexHull(all, outline);
      debuglog::debug("segment: merged " + std::to_string(part.size()) + " fragments (gaps < " +
                      num_text(cfg.merge_gap_mm) + "mm) into one part");
    }
    const double ppm2 = cfg.px_per_mm * cfg.px_per_mm;
    // Gaps between merged fragments stay empty: only fragments are filled.
    cv::Mat part_mask(size, CV_8UC1, cv::Scalar(0));
    cv::drawContours(part_mask, part, -1, cv::Scalar(255), cv::FILLED);
    res.mask = part_mask;
    res.contour = outline;
    res.area_mm2 = ranked[0].first / ppm2;

    auto sides = _zone_edge_sides(outline, cfg, size, EDGE_MARGIN);
    if (sides.empty()) {
      res.status = seg::OK;
      res.debug_mask = mask;
      return res;
    }
    if (sides.size() == 4 && zone_area > 0 && cv::contourArea(outline) / zone_area > cfg.stale_ref_fill) {
      debuglog::debug(
          "segment: blob fills the zone (touching all sides) — low-amplitude stale reference, reporting STALE");
      res.mask.reset();
      res.contour.reset();
      res.area_mm2 = 0.0;
      return finish(seg::STALE, mask);
    }
    const cv::Rect b = cv::boundingRect(outline);
    const cv::Rect z = zone_rect(cfg);
    const double ppm = cfg.px_per_mm;
    std::string joined;
    for (const auto& s : sides) joined += (joined.empty() ? "" : "+") + s;
    debuglog::debug("segment: EDGE — blob bbox (" + fixed((b.x - z.x) / ppm, 0) + "," + fixed((b.y - z.y) / ppm, 0) +
                    ")+" + fixed(b.width / ppm, 0) + "x" + fixed(b.height / ppm, 0) + "mm inside zone " +
                    fixed(z.width / ppm, 0) + "x" + fixed(z.height / ppm, 0) + "mm, touching " + joined + "; area " +
                    fixed(res.area_mm2, 0) + "mm²");
    return finish(seg::EDGE, mask);
  });
}

cv::Mat diagnostic_bgr(const cv::Mat& canonical, const SegmentResult& result, const CalibrationConfig& cfg,
                       int margin) {
  return log_errors("diagnostic_bgr", [&] {
    cv::Mat out = canonical.clone();
    const bool has_debug = result.debug_mask && !result.debug_mask->empty();
    if (has_debug) {
      cv::Mat painted = out.clone();
      painted.setTo(cv::Scalar(0, 140, 255), *result.debug_mask);
      cv::addWeighted(painted, 0.45, out, 0.55, 0.0, out);
    }
    const bool has_outline = result.contour && !result.contour->empty();
    if (has_outline) {
      const cv::Scalar color = result.status == seg::OK ? cv::Scalar(0, 200, 0) : cv::Scalar(0, 0, 255);
      cv::drawContours(out, std::vector<Contour>{*result.contour}, -1, color, 2);
    }
    const cv::Rect z = zone_rect(cfg);
    cv::rectangle(out, cv::Point(z.x, z.y), cv::Point(z.x + z.width, z.y + z.height), cv::Scalar(255, 160, 60), 1);

    const int W = out.cols, H = out.rows;
    const int x0 = std::clamp(z.x - margin, 0, W), y0 = std::clamp(z.y - margin, 0, H);
    const int x1 = std::clamp(z.x + z.width + margin, 0, W), y1 = std::clamp(z.y + z.height + margin, 0, H);
    const cv::Rect zone_crop(x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0));

    cv::Rect ev;
    if (has_debug && cv::countNonZero(*result.debug_mask)) ev = cv::boundingRect(*result.debug_mask);
    if (has_outline) ev = ev.empty() ? cv::boundingRect(*result.contour) : (ev | cv::boundingRect(*result.contour));
    if (ev.empty()) return out(zone_crop).clone();

    const int pad = std::max(2 * margin, static_cast<int>(std::floor(0.25 * std::max(ev.width, ev.height))));
    const int cw = std::min(std::max(ev.width + 2 * pad, z.width / 4), zone_crop.width);
    const int ch = std::min(std::max(ev.height + 2 * pad, z.height / 4), zone_crop.height);
    auto floor_div2 = [](int v) { return static_cast<int>(std::floor(v / 2.0)); };
    const int left = std::max(x0, std::min(floor_div2(ev.x + ev.br().x - cw), x1 - cw));
    const int top = std::max(y0, std::min(floor_div2(ev.y + ev.br().y - ch), y1 - ch));
    return out(cv::Rect(left, top, cw, ch) & cv::Rect(0, 0, W, H)).clone();
  });
}

}  // namespace velmo
