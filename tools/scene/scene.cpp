/*
 * Builds a synthetic photo of a marker tray and the ground truth that goes with it. render_scene
 * draws a flat image of the tray plane in millimetre coordinates, in a fixed order: floor and
 * markers, light and shadows, parts, then hands, each painted over what is already there. One
 * homography then warps that plane into the camera frame, where gain and noise are applied, and
 * the same homography yields the marker centres. part_outline is the single source of part
 * geometry for drawing, shadows and measured truth, so these agree. Finished floors and a table of
 * normal deviates are shared between calls.
 */
#include "scene/scene.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>

#include <opencv2/aruco.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "core/vision/calibrate.h"

namespace velmo::scene {

namespace {

constexpr double PLANE_PX_PER_MM = 4.0;  // resolution the tray plane is drawn at
constexpr int SUPERSAMPLE = 4;           // edge anti-aliasing of drawn shapes
// Fractional bits of the fixed-point coordinates given to fillPoly. With 4 bits a vertex snaps to
// 1/16 of a supersampled pixel, which at 4 px/mm and 4x supersampling is 1/256 mm.
constexpr int SUBPIXEL_BITS = 4;
constexpr double FLOOR_BEYOND_SHEET_MM = 30.0;
const cv::Scalar TABLE_COLOR(62, 58, 55);
const cv::Scalar PAPER_COLOR(238, 238, 236);
const cv::Scalar INK_COLOR(28, 28, 30);
const cv::Scalar SKIN_COLOR(122, 152, 206);

using Poly = std::vector<cv::Point2d>;

// The tray plane as an image: plane pixel = (mm - origin) * r - 0.5, so pixel
// centres sit at integer coordinates as OpenCV's warps expect.
struct Plane {
  // Copying a Plane copies only the cv::Mat header, so both copies share pixels until one of them
  // is given a new image.
  cv::Mat img;
  double r = PLANE_PX_PER_MM;
  // Tray millimetres at the outer corner of pixel (0, 0). render_scene sets them negative so that
  // floor beyond the first marker fits on the plane.
  double ox = 0.0, oy = 0.0;
  // With ox = -40 and r = 4, tray x = 0 lands at 40 * 4 - 0.5 = 159.5, midway between the centres
  // of pixels 159 and 160.
  cv::Point2d to_px(cv::Point2d mm) const { return {(mm.x - ox) * r - 0.5, (mm.y - oy) * r - 0.5}; }
  // The mapping of to_px as a matrix. The two must stay in step, because shapes are drawn with
  // to_px while the warp to the frame uses the inverse of this.
  cv::Matx33d mm_to_px() const { return {r, 0, -ox * r - 0.5, 0, r, -oy * r - 0.5, 0, 0, 1}; }
};

// Half the side of the white square under a marker. A 20 mm marker gets a 32 mm square, which
// leaves 6 mm of white on each side.
double quiet_half_mm(const CalibrationConfig& cal) { return cal.marker_mm * 0.8; }

// The polygon is inscribed, so its area is slightly below that of the true circle; render_scene
// therefore computes the truth of discs by formula.
Poly circle(cv::Point2d c, double radius, int n = 180) {
  Poly p;
  p.reserve(n);
  for (int i = 0; i < n; ++i) {
    double a = 2.0 * CV_PI * i / n;
    p.emplace_back(c.x + radius * std::cos(a), c.y + radius * std::sin(a));
  }
  return p;
}

// Positive angles turn x towards y, which is clockwise on screen and opposite to Part::angle_deg.
// draw_hand gets its angle from atan2 in tray axes, which follows the same sense.
Poly ellipse_poly(cv::Point2d c, double rx, double ry, double angle_deg, int n = 90) {
  Poly p;
  double ca = std::cos(angle_deg * CV_PI / 180.0), sa = std::sin(angle_deg * CV_PI / 180.0);
  for (int i = 0; i < n; ++i) {
    double a = 2.0 * CV_PI * i / n;
    double x = rx * std::cos(a), y = ry * std::sin(a);
    p.emplace_back(c.x + x * ca - y * sa, c.y + x * sa + y * ca);
  }
  return p;
}

Poly rect_poly(double x0, double y0, double x1, double y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

// Anti-aliased coverage (0..255) of polygons in plane pixels over a ROI,
// filled even-odd so that a second polygon inside the first cuts a hole.
cv::Mat coverage(const std::vector<Poly>& polys_px, const cv::Rect& roi) {
  cv::Mat big(roi.height * SUPERSAMPLE, roi.width * SUPERSAMPLE, CV_8UC1, cv::Scalar(0));
  const double one = static_cast<double>(1 << SUBPIXEL_BITS);
  std::vector<std::vector<cv::Point>> pts;
  for (const auto& poly : polys_px) {
    std::vector<cv::Point> q;
    q.reserve(poly.size());
    for (const auto& p : poly) {
      // The half-pixel shifts keep pixel centres aligned between the two resolutions. A point at
      // the centre of the ROI's first pixel becomes 0.5 * 4 - 0.5 = 1.5, the middle of its 4x4
      // block, and is stored as 24 in sixteenths.
      double X = ((p.x - roi.x + 0.5) * SUPERSAMPLE - 0.5) * one;
      double Y = ((p.y - roi.y + 0.5) * SUPERSAMPLE - 0.5) * one;
      q.emplace_back(static_cast<int>(std::lround(X)), static_cast<int>(std::lround(Y)));
    }
    pts.push_back(std::move(q));
  }
  // All polygons go into one call, since the even-odd rule only works among contours filled
  // together. Filling them one at a time would paint over holes.
  cv::fillPoly(big, pts, cv::Scalar(255), cv::LINE_8, SUBPIXEL_BITS);
  cv::Mat small;
  cv::resize(big, small, roi.size(), 0, 0, cv::INTER_AREA);
  return small;
}

// The box gets a margin of at least two pixels for partly covered edges and is clipped to the
// plane. For x from 10.3 to 20.6 it starts at 8 and is 16 wide, ending at pixel 23. A shape wholly
// outside gives an empty rectangle, which makes paint return early.
cv::Rect bounds_px(const std::vector<Poly>& polys_px, const cv::Size& size) {
  double x0 = 1e18, y0 = 1e18, x1 = -1e18, y1 = -1e18;
  for (const auto& poly : polys_px)
    for (const auto& p : poly) {
      x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
    }
  cv::Rect r(static_cast<int>(std::floor(x0)) - 2, static_cast<int>(std::floor(y0)) - 2,
             static_cast<int>(std::ceil(x1 - x0)) + 5, static_cast<int>(std::ceil(y1 - y0)) + 5);
  return r & cv::Rect(0, 0, size.width, size.height);
}

// Blends `layer` (ROI-sized BGR, or a constant colour when empty) into the
// plane through the coverage of the polygons.
void paint(Plane& plane, const std::vector<Poly>& polys_mm, const cv::Scalar& color,
           const std::function<void(cv::Mat&, const cv::Rect&)>& texture = nullptr) {
  std::vector<Poly> px;
  for (const auto& poly : polys_mm) {
    Poly q;
    for (const auto& p : poly) q.push_back(plane.to_px(p));
    px.push_back(std::move(q));
  }
  cv::Rect roi = bounds_px(px, plane.img.size());
  if (roi.empty()) return;
  cv::Mat alpha = coverage(px, roi);
  cv::Mat layer(roi.size(), CV_8UC3, color);
  // The layer already holds the flat colour here, so a texture may either modulate it, as
  // metal_texture does, or overwrite it, as print_texture does. The ROI tells it where the layer
  // lies on the plane.
  if (texture) texture(layer, roi);
  cv::Mat dst = plane.img(roi);
  for (int y = 0; y < roi.height; ++y) {
    const uchar* a = alpha.ptr<uchar>(y);
    const uchar* l = layer.ptr<uchar>(y);
    uchar* d = dst.ptr<uchar>(y);
    for (int x = 0; x < roi.width; ++x) {
      const int w = a[x];
      if (!w) continue;
      // Adding 127 rounds the integer division, and full coverage (255) reproduces the layer's
      // value exactly. Background 100 under 200 at weight 128 gives 38427 / 255 = 150.
      for (int c = 0; c < 3; ++c) d[3 * x + c] = static_cast<uchar>((d[3 * x + c] * (255 - w) + l[3 * x + c] * w + 127) / 255);
    }
  }
}

cv::Point2d local_to_tray(const Part& part, cv::Point2d p) {
  // Counter-clockwise on screen, where y points down.
  double a = part.angle_deg * CV_PI / 180.0;
  // At 90 degrees the local point (10, 0) lands 10 mm above the centre on screen, at y_mm - 10.
  // The textures undo this with u = mx * ca - my * sa and v = mx * sa + my * ca, so a sign changed
  // here must change there too.
  double c = std::cos(a), s = std::sin(a);
  return {part.x_mm + p.x * c + p.y * s, part.y_mm - p.x * s + p.y * c};
}

// Floor of the tray with the printed markers; identical for every scene of
// the same floor and sheet, so it is drawn once and kept.
cv::Mat draw_floor(const SceneSpec& spec, const Plane& geometry) {
  const auto& cal = spec.calibration;
  // Only the size and mapping of `geometry` are used. The copy still shares its pixels at this
  // point, so the new floor image must be assigned before anything is painted.
  Plane plane = geometry;
  const cv::Size size = plane.img.size();
  // The blotches and the grain take their values from this one generator in sequence, so swapping
  // the two fills changes the floor that a given seed produces.
  cv::RNG rng(spec.floor_seed * 2654435761ULL + 17);

  // Broad blotches plus fine grain, mostly in brightness with a little tint.
  cv::Mat coarse(std::max(2, size.height / 28), std::max(2, size.width / 28), CV_32FC3);
  rng.fill(coarse, cv::RNG::UNIFORM, cv::Scalar::all(-1.0), cv::Scalar::all(1.0));
  cv::Mat blotch;
  cv::resize(coarse, blotch, size, 0, 0, cv::INTER_CUBIC);
  cv::Mat grain_small(size.height / 2, size.width / 2, CV_32FC1);
  rng.fill(grain_small, cv::RNG::UNIFORM, cv::Scalar(-1.0), cv::Scalar(1.0));
  cv::Mat grain;
  cv::resize(grain_small, grain, size, 0, 0, cv::INTER_LINEAR);
  cv::Mat floor(size, CV_8UC3);
  const double amp = spec.floor_texture;
  for (int y = 0; y < size.height; ++y) {
    const float* b = blotch.ptr<float>(y);
    const float* g = grain.ptr<float>(y);
    uchar* d = floor.ptr<uchar>(y);
    for (int x = 0; x < size.width; ++x) {
      // Grain and the mean of the three blotch channels move all colours together, and the last
      // term below adds a small tint per channel. The weights 0.55, 0.35 and 0.15 bound the
      // deviation to about 1.05 times the amplitude, or some 15 grey levels at the default 14.
      double common = amp * (0.55 * g[x] + 0.35 * (b[3 * x] + b[3 * x + 1] + b[3 * x + 2]) / 3.0);
      for (int c = 0; c < 3; ++c)
        d[3 * x + c] = cv::saturate_cast<uchar>(spec.floor_color[c] + common + 0.15 * amp * b[3 * x + c]);
    }
  }
  plane.img = floor;

  // Markers on white quiet zones, cell by cell so their edges are exact in mm.
  auto dictionary = get_dictionary(cal.marker_dict);
  // The bits are surrounded by a black border one cell wide. A 4x4 dictionary thus has 6 cells per
  // side, and a 30 mm marker has 5 mm cells.
  const int cells = dictionary->markerSize + 2;
  const double cell = cal.marker_mm / cells;
  const double q = quiet_half_mm(cal);
  // Clockwise from the top left. marker_ids, draw_hand and the marker centres in render_scene rely
  // on this same order.
  const cv::Point2d centers[4] = {
      {0.0, 0.0}, {cal.tray_width_mm, 0.0}, {cal.tray_width_mm, cal.tray_height_mm}, {0.0, cal.tray_height_mm}};
  for (int i = 0; i < 4; ++i) {
    const cv::Point2d c = centers[i];
    paint(plane, {rect_poly(c.x - q, c.y - q, c.x + q, c.y + q)}, PAPER_COLOR);
    cv::Mat bits;
    // Asking for an image of `cells` pixels per side gives exactly one pixel per cell, so each
    // pixel can be read as one black or white square.
    dictionary->drawMarker(cal.marker_ids[i], cells, bits);
    std::vector<Poly> black;
    const double x0 = c.x - cal.marker_mm / 2, y0 = c.y - cal.marker_mm / 2;
    for (int row = 0; row < cells; ++row)
      for (int col = 0; col < cells; ++col)
        if (bits.at<uchar>(row, col) < 128)
          black.push_back(rect_poly(x0 + col * cell, y0 + row * cell, x0 + (col + 1) * cell, y0 + (row + 1) * cell));
    // The black cells share one coverage mask. Painted one by one, a pixel split between two
    // neighbours would be blended twice by half and leave a light seam between them.
    paint(plane, black, INK_COLOR);
  }
  return plane.img;
}

// The key has to hold each input that shapes the floor, or a scene would get another scene's
// floor. The plane's origin is covered by marker_mm, from which it is derived, and 17 digits are
// enough to tell any two doubles apart. A new parameter in draw_floor needs an entry here.
std::string floor_key(const SceneSpec& spec, const cv::Size& size) {
  const auto& cal = spec.calibration;
  std::ostringstream k;
  k.precision(17);
  k << size.width << 'x' << size.height << '|' << spec.floor_seed << '|' << spec.floor_texture << '|'
    << spec.floor_color[0] << ',' << spec.floor_color[1] << ',' << spec.floor_color[2] << '|' << cal.tray_width_mm
    << ',' << cal.tray_height_mm << ',' << cal.marker_mm << '|' << cal.marker_dict;
  for (int id : cal.marker_ids) k << ',' << id;
  return k.str();
}

// Hands out a clone, since the caller goes on to paint shadows and parts over the image. The lock
// is not held while drawing, so two threads that miss the same key may both draw it; the results
// are equal and the later one simply replaces the first.
cv::Mat cached_floor(const SceneSpec& spec, const Plane& geometry) {
  static std::mutex mu;
  static std::map<std::string, cv::Mat> cache;
  const std::string key = floor_key(spec, geometry.img.size());
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second.clone();
  }
  cv::Mat floor = draw_floor(spec, geometry);
  std::lock_guard<std::mutex> lock(mu);
  // Full eviction bounds the memory to eight floors without tracking their use. Floors already
  // handed out are clones and are unaffected.
  if (cache.size() >= 8) cache.clear();
  cache[key] = floor;
  return floor.clone();
}

// Multiplies the plane by a light map: 1 in the open, 1 - strength under a
// shadow, with blurred penumbras. Drawn at 1 px/mm, where blurs are cheap.
void apply_light(Plane& plane, const SceneSpec& spec) {
  struct Cast {
    std::vector<Poly> polys;
    double strength, softness;
    // A part's own shadow under a lamp to one side: polys are the silhouette
    // moved ever further away from the lamp, each blurred by its distance,
    // so the shadow is crisp where the part touches the tray and soft far off.
    bool growing = false;
    // For a part's own shadow: the tray in front of the part on the lamp's
    // side (the silhouette moved towards the lamp), which the part cannot
    // shade; the blurred copies must not darken it.
    std::vector<Poly> lit;
    Poly own;  // the part's outline: the tray seen through its holes stays shaded
  };
  // Each entry becomes one mask of removed light. Floor shadows and shadows without a lamp
  // direction hold a single polygon, while a lamp's shadow holds a series of shifted silhouettes.
  std::vector<Cast> casts;
  for (const auto& s : spec.shadows)
    casts.push_back(
        {{ellipse_poly({s.x_mm, s.y_mm}, s.w_mm / 2, s.h_mm / 2, 0.0)}, s.strength, s.softness_mm, false, {}, {}});
  for (const auto& part : spec.parts) {
    if (part.shadow_mm <= 0) continue;
    auto outline = part_outline(part);
    if (!spec.shadow_dir_deg) {
      Poly moved;
      for (const auto& p : outline.front()) moved.emplace_back(p.x + part.shadow_mm, p.y + part.shadow_mm);
      casts.push_back({{moved}, 0.35, std::max(2.0, part.shadow_mm), false, {}, {}});
      continue;
    }
    const double a = *spec.shadow_dir_deg * CV_PI / 180.0;
    // Copies are at most half a millimetre apart, so their union has no visible steps. A 6 mm
    // shadow takes 12 copies, and even a tiny offset gets one.
    const int steps = std::max(1, static_cast<int>(std::ceil(part.shadow_mm * 2)));
    Cast c{{}, spec.shadow_strength, std::max(2.0, part.shadow_mm), true, {}, {}};
    c.own = outline.front();
    for (int k = 1; k <= steps; ++k) {
      const double dx = part.shadow_mm * k / steps * std::cos(a), dy = part.shadow_mm * k / steps * std::sin(a);
      Poly away, towards;
      for (const auto& p : outline.front()) {
        away.emplace_back(p.x + dx, p.y + dy);
        towards.emplace_back(p.x - dx, p.y - dy);
      }
      c.polys.push_back(std::move(away));
      c.lit.push_back(std::move(towards));
    }
    casts.push_back(std::move(c));
  }
  if (casts.empty() && spec.light_gradient == 0.0) return;

  // px per mm of the light map; finer for the crisp edge of a lamp's shadows
  const double lr = spec.shadow_dir_deg ? 3.0 : 1.0;
  const cv::Size lsize(static_cast<int>(std::ceil(plane.img.cols / plane.r * lr)),
                       static_cast<int>(std::ceil(plane.img.rows / plane.r * lr)));
  cv::Mat light(lsize, CV_32FC1, cv::Scalar(1.0));
  if (spec.light_gradient != 0.0) {
    const auto& cal = spec.calibration;
    const double a = spec.light_dir_deg * CV_PI / 180.0;
    // Scales the gradient so that t runs from -1 to 1 across the tray width when the light grows
    // to the right. A gradient of 0.2 then gives 0.8 at the left edge, 1 in the middle and 1.2 at
    // the right edge.
    const double half = std::max(1.0, cal.tray_width_mm / 2);
    for (int y = 0; y < lsize.height; ++y)
      for (int x = 0; x < lsize.width; ++x) {
        const double mx = (x + 0.5) / lr + plane.ox - cal.tray_width_mm / 2;
        const double my = (y + 0.5) / lr + plane.oy - cal.tray_height_mm / 2;
        const double t = (mx * std::cos(a) + my * std::sin(a)) / half;
        light.at<float>(y, x) = static_cast<float>(std::max(0.0, 1.0 + spec.light_gradient * t));
      }
  }
  // Rasterises a polygon given in tray millimetres to a 0..1 mask at light-map size. The factor 16
  // and the shift of 4 in fillPoly belong together and must change as a pair.
  auto filled = [&](const Poly& poly) {
    cv::Mat m(lsize, CV_8UC1, cv::Scalar(0));
    std::vector<std::vector<cv::Point>> pts(1);
    for (const auto& p : poly)
      pts[0].emplace_back(static_cast<int>(std::lround(((p.x - plane.ox) * lr - 0.5) * 16)),
                          static_cast<int>(std::lround(((p.y - plane.oy) * lr - 0.5) * 16)));
    cv::fillPoly(m, pts, cv::Scalar(255), cv::LINE_AA, 4);
    cv::Mat mf;
    m.convertTo(mf, CV_32F, 1.0 / 255.0);
    return mf;
  };
  for (const auto& c : casts) {
    cv::Mat mf;
    if (!c.growing) {
      mf = filled(c.polys.front());
      // Softness is taken as two standard deviations: 12 mm at 1 px/mm gives a sigma of 6 pixels.
      // The lower limit matters because a zero sigma with an empty kernel size is rejected by
      // GaussianBlur.
      cv::GaussianBlur(mf, mf, cv::Size(0, 0), std::max(0.5, c.softness * lr / 2.0));
    } else {
      mf = cv::Mat(lsize, CV_32FC1, cv::Scalar(0));
      for (size_t k = 0; k < c.polys.size(); ++k) {
        cv::Mat one = filled(c.polys[k]);
        // The blur grows linearly with the copy's distance. With a 6 mm shadow, 6 mm softness and
        // 3 px/mm, the first of 12 copies gets 0.75 px and the last 9 px, which is 3 mm.
        const double sigma = c.softness * lr / 2.0 * (k + 1.0) / static_cast<double>(c.polys.size());
        if (sigma >= 0.3) cv::GaussianBlur(one, one, cv::Size(0, 0), sigma);
        // Taking the maximum merges the overlapping copies into one shadow. Adding or multiplying
        // them would make it darker wherever more copies overlap.
        mf = cv::max(mf, one);
      }
      if (!c.lit.empty()) {
        cv::Mat front(lsize, CV_32FC1, cv::Scalar(0));
        for (const auto& poly : c.lit) front = cv::max(front, filled(poly));
        // Leaves only the swept area outside the part's own outline. Clearing the mask there
        // removes blur that spilled to the lamp's side, while the footprint itself remains shaded.
        front = front.mul(1.0 - filled(c.own));
        mf = mf.mul(1.0 - front);
      }
    }
    // Separate shadows multiply, so where strengths 0.3 and 0.35 fully overlap, 0.7 * 0.65 = 0.455
    // of the light remains.
    light = light.mul(1.0 - mf * c.strength);
  }
  // A strength above 1 would turn the product negative, so the map is held at darkness.
  cv::max(light, 0.0, light);
  cv::Mat full;
  cv::resize(light, full, plane.img.size(), 0, 0, cv::INTER_LINEAR);
  for (int y = 0; y < plane.img.rows; ++y) {
    const float* l = full.ptr<float>(y);
    uchar* d = plane.img.ptr<uchar>(y);
    for (int x = 0; x < plane.img.cols; ++x) {
      if (l[x] == 1.0f) continue;
      for (int c = 0; c < 3; ++c) d[3 * x + c] = cv::saturate_cast<uchar>(d[3 * x + c] * l[x]);
    }
  }
}

// Brushed metal: fine streaks along the part's length, a bright specular
// band across its width and a little shading from end to end.
void metal_texture(const Plane& plane, const Part& part, size_t index, cv::Mat& layer, const cv::Rect& roi) {
  // Seeded by the part's position in the list, so a part has the same streaks on each render, and
  // two metal parts in one scene get different seeds.
  cv::RNG rng(0xC0FFEEULL ^ (index * 104729 + 11));
  std::vector<double> streak(512);
  for (auto& v : streak) v = rng.uniform(-9.0, 9.0);
  const double a = part.angle_deg * CV_PI / 180.0;
  const double ca = std::cos(a), sa = std::sin(a);
  const double L = std::max(1.0, part.length_mm), W = std::max(1.0, part.width_mm);
  for (int y = 0; y < layer.rows; ++y) {
    uchar* d = layer.ptr<uchar>(y);
    for (int x = 0; x < layer.cols; ++x) {
      const double mx = (roi.x + x + 0.5) / plane.r + plane.ox - part.x_mm;
      const double my = (roi.y + y + 0.5) / plane.r + plane.oy - part.y_mm;
      const double u = mx * ca - my * sa;  // along the length
      const double v = mx * sa + my * ca;  // across
      // Lanes are a third of a millimetre wide. The mask wraps them into the 512 entries and also
      // handles negative values: v = -0.5 gives lane -2, which becomes 510.
      const int lane = static_cast<int>(std::floor(v * 3.0)) & 511;
      const double band = (v - 0.15 * W) / (0.18 * W);
      // The highlight peaks 0.15 W off the centre line and drops to 1/e of its height 0.18 W away
      // from there. The second term runs from +7.5 at one end to -7.5 at the other.
      const double shine = 35.0 * std::exp(-band * band) - 15.0 * (u / L);
      const double val = streak[static_cast<size_t>(lane)] + shine;
      for (int c = 0; c < 3; ++c) d[3 * x + c] = cv::saturate_cast<uchar>(d[3 * x + c] + val);
    }
  }
}

// The print stretched over the part's box in part-local millimetres,
// sampled bilinearly so it turns smoothly with the part.
void print_texture(const Plane& plane, const Part& part, cv::Mat& layer, const cv::Rect& roi) {
  const double a = part.angle_deg * CV_PI / 180.0;
  const double ca = std::cos(a), sa = std::sin(a);
  const double L = std::max(1.0, part.length_mm), W = std::max(1.0, part.width_mm);
  cv::Mat mapx(layer.size(), CV_32F), mapy(layer.size(), CV_32F);
  for (int y = 0; y < layer.rows; ++y)
    for (int x = 0; x < layer.cols; ++x) {
      const double mx = (roi.x + x + 0.5) / plane.r + plane.ox - part.x_mm;
      const double my = (roi.y + y + 0.5) / plane.r + plane.oy - part.y_mm;
      const double u = mx * ca - my * sa;
      const double v = mx * sa + my * ca;
      // The box edges map to the outer edges of the print: for 480 columns, u = -L/2 gives -0.5,
      // the centre 239.5 and u = L/2 479.5. Samples beyond the print repeat its border, so
      // anti-aliased edges show no foreign colour.
      mapx.at<float>(y, x) = static_cast<float>((u / L + 0.5) * part.print.cols - 0.5);
      mapy.at<float>(y, x) = static_cast<float>((v / W + 0.5) * part.print.rows - 0.5);
    }
  // The output must stay 8-bit with three channels, because paint reads the layer as BGR bytes.
  // That is why Part::print has to be 8-bit BGR.
  cv::remap(part.print, layer, mapx, mapy, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
}

void draw_part(Plane& plane, const Part& part, size_t index) {
  auto outline = part_outline(part);
  std::function<void(cv::Mat&, const cv::Rect&)> texture;
  if (part.finish == Finish::metal) {
    texture = [&plane, &part, index](cv::Mat& layer, const cv::Rect& roi) {
      metal_texture(plane, part, index, layer, roi);
    };
  } else if (part.textured) {
    texture = [&plane, &part, index](cv::Mat& layer, const cv::Rect& roi) {
      cv::RNG rng(0x9E3779B97F4A7C15ULL ^ (index * 7919 + 3));
      const double a = part.angle_deg * CV_PI / 180.0;
      const double ca = std::cos(a), sa = std::sin(a);
      for (int y = 0; y < layer.rows; ++y) {
        uchar* d = layer.ptr<uchar>(y);
        for (int x = 0; x < layer.cols; ++x) {
          // Plane pixel -> tray mm -> part-local mm, so the pattern turns with the part.
          double mx = (roi.x + x + 0.5) / plane.r + plane.ox - part.x_mm;
          double my = (roi.y + y + 0.5) / plane.r + plane.oy - part.y_mm;
          double u = mx * ca - my * sa;
          double v = mx * sa + my * ca;
          double stripes = std::sin(2 * CV_PI * u / 5.0) * 28.0 + (std::fmod(std::abs(v), 8.0) < 1.2 ? 30.0 : 0.0);
          double speckle = rng.uniform(-12.0, 12.0);
          for (int c = 0; c < 3; ++c) d[3 * x + c] = cv::saturate_cast<uchar>(part.color[c] + stripes + speckle);
        }
      }
    };
  }
  // A print takes precedence: it replaces the metal or striped texture chosen above.
  if (!part.print.empty()) {
    texture = [&plane, &part](cv::Mat& layer, const cv::Rect& roi) { print_texture(plane, part, layer, roi); };
  }
  paint(plane, outline, part.color, texture);
  if (part.accent_frac > 0) {
    // A second colour over the middle, painted on top like a roof on a body.
    const double h = part.length_mm * std::min(1.0, part.accent_frac) / 2;
    // The strip covers 70 % of the width. With a length of 40 mm and accent_frac 0.5 it runs from
    // -10 to 10 mm along the part. It has no texture and hides any print or streaks beneath it.
    const double w = part.width_mm * 0.35;
    Poly accent;
    for (const auto& p : rect_poly(-h, -w, h, w)) accent.push_back(local_to_tray(part, p));
    paint(plane, {accent}, part.accent_color);
  }
}

// `corner` indexes the array of centres directly and must be 0 to 3; render_scene filters the
// values before calling.
void draw_hand(Plane& plane, const SceneSpec& spec, int corner) {
  const auto& cal = spec.calibration;
  const cv::Point2d centers[4] = {
      {0.0, 0.0}, {cal.tray_width_mm, 0.0}, {cal.tray_width_mm, cal.tray_height_mm}, {0.0, cal.tray_height_mm}};
  const cv::Point2d c = centers[corner];
  // The arm reaches in from outside the tray: palm over the marker, fingers
  // towards the tray's middle.
  cv::Point2d mid(cal.tray_width_mm / 2, cal.tray_height_mm / 2);
  cv::Point2d dir = mid - c;
  dir *= 1.0 / std::max(1e-9, std::hypot(dir.x, dir.y));
  const double ang = std::atan2(dir.y, dir.x) * 180.0 / CV_PI;
  const double m = cal.marker_mm;
  std::vector<Poly> hand = {ellipse_poly(c, 1.3 * m, 1.05 * m, ang)};
  paint(plane, hand, SKIN_COLOR);
  cv::Point2d side(-dir.y, dir.x);
  for (int f = -1; f <= 2; ++f) {
    // The four fingers sit at -0.63, -0.21, 0.21 and 0.63 marker sizes to the side, symmetric
    // about the arm's direction.
    cv::Point2d base = c + dir * (0.9 * m) + side * ((f - 0.5) * 0.42 * m);
    cv::Point2d tip_center = base + dir * (0.8 * m);
    paint(plane, {ellipse_poly((base + tip_center) * 0.5, 0.55 * m, 0.19 * m, ang)}, SKIN_COLOR - cv::Scalar(8, 10, 12));
  }
  paint(plane, {ellipse_poly(c - dir * (1.4 * m), 1.2 * m, 0.8 * m, ang)}, SKIN_COLOR - cv::Scalar(5, 5, 5));
}

// The axis must have unit length, because Rodrigues reads the angle from the length of the vector
// it is given.
cv::Matx33d rotation(cv::Vec3d axis, double angle) {
  cv::Matx33d R;
  cv::Mat rv = cv::Mat(axis * angle);
  cv::Rodrigues(rv, R);
  return R;
}

// Tray mm -> frame pixels through a pinhole camera tilted away from straight
// down, rolled in the image and scaled so the sheet fills `fill` of the frame.
cv::Matx33d camera_homography(const SceneSpec& spec, double sheet_half_mm) {
  const auto& cal = spec.calibration;
  const double W = cal.tray_width_mm, H = cal.tray_height_mm;
  const double diag = std::hypot(W + 2 * sheet_half_mm, H + 2 * sheet_half_mm);
  // The distance sets only how strong the perspective is, as the image is rescaled below. Sheet
  // corners lie at most diag / 2 from the centre, so at 1.3 diag their depth stays positive for
  // any tilt and the divisions below are valid.
  const double D = 1.3 * diag;
  const double phi = spec.tilt_dir_deg * CV_PI / 180.0;
  cv::Matx33d R = rotation(cv::Vec3d(std::cos(phi), std::sin(phi), 0.0), spec.tilt_deg * CV_PI / 180.0).t();
  // The tray lies at z = 0, so the rotation's third column drops out and the translation (0, 0, D)
  // takes its place. Centring the tray first makes tilt and roll turn about its middle.
  cv::Matx33d H0(R(0, 0), R(0, 1), 0.0, R(1, 0), R(1, 1), 0.0, R(2, 0), R(2, 1), D);
  cv::Matx33d center(1, 0, -W / 2, 0, 1, -H / 2, 0, 0, 1);
  const double rr = spec.roll_deg * CV_PI / 180.0;
  cv::Matx33d roll(std::cos(rr), -std::sin(rr), 0, std::sin(rr), std::cos(rr), 0, 0, 0, 1);
  cv::Matx33d Hn = roll * H0 * center;

  double x0 = 1e18, y0 = 1e18, x1 = -1e18, y1 = -1e18;
  const double q = sheet_half_mm;
  for (cv::Point2d p : {cv::Point2d(-q, -q), cv::Point2d(W + q, -q), cv::Point2d(W + q, H + q), cv::Point2d(-q, H + q)}) {
    cv::Vec3d v = Hn * cv::Vec3d(p.x, p.y, 1.0);
    double u = v[0] / v[2], w = v[1] / v[2];
    x0 = std::min(x0, u), y0 = std::min(y0, w), x1 = std::max(x1, u), y1 = std::max(y1, w);
  }
  // The tighter direction decides. If the projected sheet measures 1.0 by 0.8 in a 1280x720 frame,
  // the ratios are 1280 and 900; a fill of 0.85 gives s = 765 and a height of 612 px, 85 % of the
  // frame.
  const double s = spec.fill * std::min(spec.frame_size.width / (x1 - x0), spec.frame_size.height / (y1 - y0));
  // The bounding box of the projected sheet is centred, not the tray's middle, which perspective
  // shifts off the centre of that box.
  const double tx = spec.frame_size.width / 2.0 - s * (x0 + x1) / 2.0;
  const double ty = spec.frame_size.height / 2.0 - s * (y0 + y1) / 2.0;
  cv::Matx33d S(s, 0, tx, 0, s, ty, 0, 0, 1);
  return S * Hn;
}

// Sets both the table size and the shift in render_scene that picks an entry, so the index stays
// within the table.
constexpr int NORMAL_TABLE_BITS = 16;

// Filled once, on first use, from a fixed seed; C++ guarantees that concurrent first calls wait
// for it. What varies between scenes is only the order in which entries are picked.
const std::vector<float>& normal_table() {
  static const std::vector<float> table = [] {
    cv::Mat t(1, 1 << NORMAL_TABLE_BITS, CV_32FC1);
    cv::RNG rng(0x5EED);
    rng.fill(t, cv::RNG::NORMAL, cv::Scalar(0.0), cv::Scalar(1.0));
    return std::vector<float>(t.begin<float>(), t.end<float>());
  }();
  return table;
}

cv::Point2d apply(const cv::Matx33d& H, cv::Point2d p) {
  cv::Vec3d v = H * cv::Vec3d(p.x, p.y, 1.0);
  return {v[0] / v[2], v[1] / v[2]};
}

}  // namespace

// Callers take front() as the outer boundary for shadows and measurements, so holes must be pushed
// after it. Dimensions that would not fit, such as an arm thicker than the part, are reduced here.
std::vector<std::vector<cv::Point2d>> part_outline(const Part& part) {
  const double L = part.length_mm, W = part.width_mm;
  std::vector<Poly> local;
  switch (part.shape) {
    case Shape::rect:
      local.push_back(rect_poly(-L / 2, -W / 2, L / 2, W / 2));
      break;
    case Shape::l_shape: {
      const double t = std::min({part.arm_mm, L, W});
      local.push_back(
          {{-L / 2, -W / 2}, {L / 2, -W / 2}, {L / 2, -W / 2 + t}, {-L / 2 + t, -W / 2 + t}, {-L / 2 + t, W / 2}, {-L / 2, W / 2}});
      break;
    }
    case Shape::disc:
      local.push_back(circle({0, 0}, L / 2));
      break;
    case Shape::rect_with_hole:
      local.push_back(rect_poly(-L / 2, -W / 2, L / 2, W / 2));
      // The factor keeps the hole strictly inside the outline even when hole_mm reaches or exceeds
      // the part's smaller side.
      local.push_back(circle({0, 0}, std::min({part.hole_mm, L, W}) / 2 * 0.999));
      break;
    case Shape::disc_with_hole:
      local.push_back(circle({0, 0}, L / 2));
      local.push_back(circle({0, 0}, std::min(part.hole_mm, L) / 2 * 0.999));
      break;
    case Shape::with_handle: {
      // The loop's opening is closed by the body's side.
      const double a = std::min(L / 2, 3.0 * part.handle_mm) / 2, d = part.handle_mm;
      // Limits the bar so that an opening always remains. For L = 40, handle_mm = 14 and arm_mm =
      // 10, a is 10 and t is min(10, 5, 7) = 5, which leaves an opening 10 mm wide and 9 mm deep.
      const double t = std::min({part.arm_mm, a / 2, d / 2});
      local.push_back({{-L / 2, -W / 2},
                       {L / 2, -W / 2},
                       {L / 2, W / 2},
                       {a, W / 2},
                       {a, W / 2 + d},
                       {-a, W / 2 + d},
                       {-a, W / 2},
                       {-L / 2, W / 2}});
      local.push_back(rect_poly(-a + t, W / 2, a - t, W / 2 + d - t));
      break;
    }
  }
  std::vector<Poly> out;
  for (const auto& poly : local) {
    Poly p;
    for (const auto& v : poly) p.push_back(local_to_tray(part, v));
    out.push_back(std::move(p));
  }
  return out;
}

cv::Point2d project(const Scene& scene, cv::Point2d tray_mm) { return apply(scene.tray_to_frame, tray_mm); }

cv::Mat printed_face(std::uint64_t seed, int detail) {
  const int w = 480, h = 240;
  cv::RNG rng(seed * 0x9E3779B97F4A7C15ULL + 17);
  // The surface: soft colour blotches over a base colour, like a photo of
  // painted or anodised stock, with fine grain.
  const cv::Scalar base(rng.uniform(40, 200), rng.uniform(40, 200), rng.uniform(40, 200));
  cv::Mat face(h, w, CV_8UC3, base);
  for (int k = 0; k < 24; ++k) {
    const cv::Scalar c(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255));
    cv::ellipse(face, {rng.uniform(0, w), rng.uniform(0, h)}, {rng.uniform(10, 70), rng.uniform(8, 50)},
                rng.uniform(0, 180), 0, 360, c, cv::FILLED, cv::LINE_AA);
  }
  // Blurred before the label goes on, so the blotches are soft while the text and bars stay sharp.
  cv::GaussianBlur(face, face, {0, 0}, 6);
  cv::Mat grain(face.size(), CV_8UC3);
  cv::randu(grain, 0, 24);
  face += grain;
  // The label with its number, bars and logo.
  const cv::Rect label(w / 8, h / 6, w * 3 / 4, h * 2 / 3);
  cv::rectangle(face, label, {240, 240, 236}, cv::FILLED);
  cv::rectangle(face, label, {30, 30, 30}, 3);
  std::string number = "VX-";
  for (int k = 0; k < 4; ++k) number += static_cast<char>('0' + rng.uniform(0, 10));
  // Changes the digit after all four are drawn, so the generator's later values are the same for
  // each `detail`. An 8 becomes a 3 and anything else an 8, so the number is guaranteed to differ.
  if (detail == 1) number.back() = number.back() == '8' ? '3' : '8';
  cv::putText(face, number, {label.x + 18, label.y + 62}, cv::FONT_HERSHEY_DUPLEX, 1.9, {25, 25, 25}, 6,
              cv::LINE_AA);
  std::vector<int> bars;
  for (int k = 0; k < 22; ++k) bars.push_back(rng.uniform(1, 4));
  // Entry 10 is even and therefore a dark bar, not a gap. At 21 px instead of 3 to 9, it also
  // pushes the bars after it 12 to 18 px to the right.
  if (detail == 3) bars[10] = 7;  // one thick bar
  int x = label.x + 18;
  for (std::size_t k = 0; k < bars.size(); ++k) {
    // Even entries are drawn and odd ones are left as gaps; x advances for both.
    if (k % 2 == 0) cv::rectangle(face, cv::Rect(x, label.y + 90, 3 * bars[k], 44), {20, 20, 20}, cv::FILLED);
    x += 3 * bars[k] + 3;
  }
  const cv::Point logo(label.x + label.width - 50, label.y + 110);
  const cv::Scalar ink(rng.uniform(0, 160), rng.uniform(0, 160), rng.uniform(0, 160));
  cv::circle(face, logo, 26, ink, cv::FILLED, cv::LINE_AA);
  cv::fillConvexPoly(face, std::vector<cv::Point>{logo + cv::Point(-18, 12), logo + cv::Point(0, -20), logo + cv::Point(18, 12)},
                     cv::Scalar(240, 240, 236), cv::LINE_AA);
  if (detail == 2) cv::circle(face, {label.x + label.width - 26, label.y + 24}, 14, {20, 20, 200}, cv::FILLED, cv::LINE_AA);
  return face;
}

Scene render_scene(const SceneSpec& spec) {
  const auto& cal = spec.calibration;
  // Checked first because the ids are later indexed 0 to 3 without further tests.
  if (cal.marker_ids.size() != 4) throw std::invalid_argument("render_scene needs four marker ids");
  if (spec.frame_size.width <= 0 || spec.frame_size.height <= 0) throw std::invalid_argument("render_scene: empty frame");

  const double q = quiet_half_mm(cal);
  const double beyond = q + FLOOR_BEYOND_SHEET_MM;
  Plane plane;
  plane.ox = -beyond;
  plane.oy = -beyond;
  const cv::Size psize(static_cast<int>(std::ceil((cal.tray_width_mm + 2 * beyond) * plane.r)),
                       static_cast<int>(std::ceil((cal.tray_height_mm + 2 * beyond) * plane.r)));
  // Allocated only to carry the size: cached_floor reads it and returns the image that replaces
  // this one.
  plane.img = cv::Mat(psize, CV_8UC3);
  plane.img = cached_floor(spec, plane);

  // Must come before the parts, so that shadows fall on the floor and markers but do not darken
  // the parts themselves.
  apply_light(plane, spec);
  // Later parts cover earlier ones, and the index also seeds their textures, so reordering the
  // list changes both.
  for (size_t i = 0; i < spec.parts.size(); ++i) draw_part(plane, spec.parts[i], i);
  for (int corner : spec.covered_markers)
    if (corner >= 0 && corner < 4) draw_hand(plane, spec, corner);

  Scene scene;
  // The view is framed 8 mm beyond the white squares. The plane extends 30 mm beyond them, so a
  // band of real floor surrounds the sheet before the table colour begins.
  scene.tray_to_frame = camera_homography(spec, q + 8.0);
  // Goes from plane pixels back to millimetres and on to the frame, so the drawing resolution
  // cancels out and tray_to_frame holds for the finished image.
  const cv::Matx33d plane_to_frame = scene.tray_to_frame * plane.mm_to_px().inv();
  cv::Mat frame;
  cv::warpPerspective(plane.img, frame, cv::Mat(plane_to_frame), spec.frame_size, cv::INTER_LINEAR,
                      cv::BORDER_CONSTANT, TABLE_COLOR);

  // Exposure and white balance act on the light; sensor noise comes after.
  // Noise values come from a fixed table of normal deviates picked by a
  // seeded xorshift: deterministic and far cheaper than drawing 2.7 million.
  const float gain[3] = {static_cast<float>(spec.exposure * spec.wb_gain[0]),
                         static_cast<float>(spec.exposure * spec.wb_gain[1]),
                         static_cast<float>(spec.exposure * spec.wb_gain[2])};
  const float sigma = static_cast<float>(std::max(0.0, spec.noise_sigma));
  const std::vector<float>& table = normal_table();
  std::uint64_t state = spec.noise_seed * 0x9E3779B97F4A7C15ULL + 0xD1B54A32D192ED03ULL;
  // Xorshift never leaves the zero state, which would give each pixel the same table entry.
  if (state == 0) state = 1;
  scene.frame.create(frame.size(), CV_8UC3);
  for (int y = 0; y < frame.rows; ++y) {
    const uchar* src = frame.ptr<uchar>(y);
    uchar* dst = scene.frame.ptr<uchar>(y);
    for (int x = 0; x < frame.cols * 3; ++x) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      // The top 16 bits of the state select one of the 65536 deviates. The state advances once per
      // channel value, so the three channels of a pixel get separate noise.
      const float n = sigma * table[state >> (64 - NORMAL_TABLE_BITS)];
      dst[x] = cv::saturate_cast<uchar>(src[x] * gain[x % 3] + n);
    }
  }

  const cv::Point2d corners[4] = {
      {0.0, 0.0}, {cal.tray_width_mm, 0.0}, {cal.tray_width_mm, cal.tray_height_mm}, {0.0, cal.tray_height_mm}};
  // Centres are reported for covered markers as well, and come straight from the homography, not
  // from the rendered pixels.
  for (int i = 0; i < 4; ++i) scene.marker_centers[cal.marker_ids[i]] = apply(scene.tray_to_frame, corners[i]);

  for (const auto& part : spec.parts) {
    auto outline = part_outline(part);
    std::vector<cv::Point2f> pts;
    for (const auto& p : outline.front()) pts.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
    // Measured from the outer outline, so a handle counts: a 40 x 20 mm body with a 14 mm handle
    // is reported as 40 x 34. The longer side becomes the length, whichever way the part was
    // specified.
    cv::RotatedRect rr = cv::minAreaRect(pts);
    PartTruth t;
    t.length_mm = std::max(rr.size.width, rr.size.height);
    t.width_mm = std::min(rr.size.width, rr.size.height);
    if (part.shape == Shape::disc || part.shape == Shape::disc_with_hole) t.length_mm = t.width_mm = part.length_mm;
    // Holes are not subtracted, and the opening of a handle loop counts as area too.
    t.area_mm2 = std::abs(cv::contourArea(pts));
    if (part.shape == Shape::disc || part.shape == Shape::disc_with_hole)
      t.area_mm2 = CV_PI * part.length_mm * part.length_mm / 4.0;
    scene.parts.push_back(t);
  }
  return scene;
}

}  // namespace velmo::scene
