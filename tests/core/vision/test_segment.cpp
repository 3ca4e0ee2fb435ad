#include <gtest/gtest.h>

#include <filesystem>

#include <opencv2/imgproc.hpp>

#include "core/util/log.h"
#include "core/vision/segment.h"
#include "scene_fixture.h"
#include "support/temp_dir.h"

using namespace velmo;
using velmo::test::what_of;
using velmo::test::canonical_of;
using velmo::test::part_at;

namespace {

// One camera pose, floor and lighting; scenes differ only in what lies on the tray.
struct Tray {
  scene::SceneSpec spec;
  cv::Mat reference;
  explicit Tray(double tilt = 12.0) {
    spec.tilt_deg = tilt;
    spec.tilt_dir_deg = 20;
    spec.noise_seed = 100;
    reference = canonical_of(spec);
  }
  cv::Mat with(std::vector<scene::Part> parts, std::uint64_t seed = 101) const {
    auto s = spec;
    s.parts = std::move(parts);
    s.noise_seed = seed;
    return canonical_of(s);
  }
  SegmentResult seg(const cv::Mat& canonical) const { return segment(canonical, reference, spec.calibration); }
};

TEST(Segment, EmptyTrayIsEmptyEvenUnderExposureChangeAndSoftShadow) {
  Tray tray;
  auto same = tray.seg(tray.reference);
  EXPECT_EQ(same.status, "empty");
  EXPECT_EQ(same.message, std::optional<std::string>("No part detected."));
  EXPECT_FALSE(same.mask);
  EXPECT_FALSE(same.contour);
  EXPECT_TRUE(same.debug_mask);

  struct Case {
    const char* name;
    double exposure;
    cv::Vec3d wb;
    bool shadow;
  } cases[] = {
      {"fresh noise", 1.0, {1, 1, 1}, false},   {"30% brighter", 1.3, {1, 1, 1}, false},
      {"30% darker", 0.7, {1, 1, 1}, false},    {"white balance", 1.0, {1.15, 1.0, 0.88}, false},
      {"soft shadow", 1.0, {1, 1, 1}, true},    {"darker and shadow", 0.7, {1, 1, 1}, true},
      {"brighter and shadow", 1.3, {1, 1, 1}, true},
  };
  for (const auto& c : cases) {
    auto s = tray.spec;
    s.noise_seed = 555;
    s.exposure = c.exposure;
    s.wb_gain = c.wb;
    if (c.shadow) s.shadows.push_back({140, 90, 90, 70, 0.35, 18});
    auto r = tray.seg(canonical_of(s));
    EXPECT_EQ(r.status, "empty") << c.name;
  }
}

TEST(Segment, FindsOnePartWithItsAreaAndOutline) {
  Tray tray;
  for (bool textured : {false, true}) {
    auto p = part_at(40, 20, 150, 100, 25);
    p.textured = textured;
    if (textured) p.color = cv::Scalar(40, 80, 150);  // a brass-like part with stripes
    auto r = tray.seg(tray.with({p}));
    ASSERT_EQ(r.status, "ok") << textured;
    EXPECT_FALSE(r.message);
    EXPECT_NEAR(r.area_mm2, 800, 60) << textured;
    ASSERT_TRUE(r.mask && r.contour && r.debug_mask);
    EXPECT_EQ(r.mask->size(), cv::Size(600, 400));
    EXPECT_TRUE(_zone_edge_sides(*r.contour, tray.spec.calibration, {600, 400}).empty());
    // The part's middle is in the mask, the floor beside it is not.
    EXPECT_EQ(r.mask->at<uchar>(200, 300), 255);
    EXPECT_EQ(r.mask->at<uchar>(200, 400), 0);
  }
  // A washer: the hole does not become a second part.
  scene::Part washer = part_at(50, 50, 150, 100);
  washer.shape = scene::Shape::disc_with_hole;
  washer.hole_mm = 20;
  auto w = tray.seg(tray.with({washer}));
  EXPECT_EQ(w.status, "ok");
  EXPECT_NEAR(w.area_mm2, CV_PI * 25 * 25, 150);  // the outer outline only
}

TEST(Segment, CastShadowOfThePartIsNotMeasuredWithIt) {
  Tray tray;
  auto p = part_at(60, 30, 150, 100, 10);
  p.shadow_mm = 6;
  auto r = tray.seg(tray.with({p}));
  ASSERT_EQ(r.status, "ok");
  auto box = cv::minAreaRect(*r.contour);
  EXPECT_NEAR(std::max(box.size.width, box.size.height) / 2.0, 60, 2.5);
  EXPECT_NEAR(std::min(box.size.width, box.size.height) / 2.0, 30, 2.5);
}

TEST(Segment, TwoPartsAreMultipleUnlessTheSecondIsSmall) {
  Tray tray;
  auto multi = tray.seg(tray.with({part_at(40, 20, 100, 100), part_at(20, 20, 200, 100)}));
  EXPECT_EQ(multi.status, "multiple");
  EXPECT_EQ(multi.message, std::optional<std::string>("Multiple parts detected — place one part at a time."));
  EXPECT_FALSE(multi.contour);

  auto one = tray.seg(tray.with({part_at(40, 20, 100, 100), part_at(20, 10, 200, 100)}));
  ASSERT_EQ(one.status, "ok");
  EXPECT_NEAR(one.area_mm2, 800, 60);
  EXPECT_LT(cv::boundingRect(*one.contour).br().x, 300);  // the larger one, on the left
}

TEST(Segment, CloseFragmentsMergeIntoOnePart) {
  Tray tray;
  // Two 12 x 8 mm pieces 4 mm apart: neither reaches 100 mm² alone, together they do.
  auto r = tray.seg(tray.with({part_at(12, 8, 144, 100), part_at(12, 8, 160, 100)}));
  ASSERT_EQ(r.status, "ok");
  // The fragments' sum (192 mm² drawn; the blur takes a little off such small pieces).
  EXPECT_GT(r.area_mm2, 140);
  EXPECT_LT(r.area_mm2, 200);
  auto box = cv::boundingRect(*r.contour);
  EXPECT_NEAR(box.width / 2.0, 28, 2.0);  // the hull spans both
  // The gap between them stays out of the mask.
  EXPECT_EQ(r.mask->at<uchar>(200, 2 * (20 + 152)), 0);
  EXPECT_GT(cv::contourArea(*r.contour) / 4.0, r.area_mm2 + 20);  // the hull covers the gap
}

TEST(Segment, PartOnTheZoneBorderIsEdge) {
  Tray tray;
  // The zone starts 20 mm right of the marker centres.
  auto r = tray.seg(tray.with({part_at(40, 20, 30, 100)}));
  ASSERT_EQ(r.status, "edge");
  EXPECT_EQ(r.message, std::optional<std::string>("Part partially outside detection zone."));
  ASSERT_TRUE(r.contour && r.mask);
  EXPECT_EQ(_zone_edge_sides(*r.contour, tray.spec.calibration, {600, 400}), (std::vector<std::string>{"left"}));
  EXPECT_GT(r.area_mm2, 0);

  auto corner = tray.seg(tray.with({part_at(30, 30, 270, 170)}));
  ASSERT_EQ(corner.status, "edge");
  EXPECT_EQ(_zone_edge_sides(*corner.contour, tray.spec.calibration, {600, 400}),
            (std::vector<std::string>{"right", "bottom"}));
}

TEST(Segment, ReferenceUnderOtherLightingIsStale) {
  Tray tray;
  auto s = tray.spec;
  s.light_gradient = 0.55;
  s.noise_seed = 9;
  auto r = tray.seg(canonical_of(s));
  EXPECT_EQ(r.status, "stale");
  EXPECT_EQ(r.message,
            std::optional<std::string>(
                "Empty-tray reference looks out of date — recapture it (lighting or tray moved)."));
  EXPECT_FALSE(r.contour);
  EXPECT_TRUE(r.debug_mask);

  // Light off: the gain clamp stops a match, so the reference looks stale.
  cv::Mat dark(tray.reference.size(), CV_8UC3, cv::Scalar(12, 12, 12));
  EXPECT_EQ(tray.seg(dark).status, "stale");
}

TEST(Segment, OtsuRulesWithoutTheFloor) {
  // A faint uniform step: below the floor of 18 it is invisible; without the
  // floor Otsu's threshold finds it.
  cv::Mat ref(400, 600, CV_8UC3, cv::Scalar(120, 120, 120));
  cv::Mat can = ref.clone();
  cv::rectangle(can, cv::Rect(250, 150, 80, 50), cv::Scalar(108, 108, 108), cv::FILLED);
  CalibrationConfig cfg;
  cfg.gain_match = false;
  cfg.shadow_suppression = false;
  EXPECT_EQ(segment(can, ref, cfg).status, "empty");
  cfg.diff_floor = 0;
  auto r = segment(can, ref, cfg);
  ASSERT_EQ(r.status, "ok");
  EXPECT_NEAR(r.area_mm2, 80 * 50 / 4.0, 40);
}

TEST(Segment, ShadowLikeDarkPatchIsVetoedButASharpOneIsAPart) {
  // Same darkening (brightness x0.6, colour kept) once with a soft ramp, once
  // with a hard edge; suppression off so only the per-blob veto decides.
  cv::Mat ref(400, 600, CV_8UC3, cv::Scalar(150, 160, 170));
  cv::Mat soft_mask(400, 600, CV_32FC1, cv::Scalar(0));
  cv::ellipse(soft_mask, {300, 200}, {60, 45}, 0, 0, 360, cv::Scalar(1.0), cv::FILLED);
  cv::GaussianBlur(soft_mask, soft_mask, cv::Size(0, 0), 14);
  cv::Mat hard_mask(400, 600, CV_32FC1, cv::Scalar(0));
  cv::ellipse(hard_mask, {300, 200}, {60, 45}, 0, 0, 360, cv::Scalar(1.0), cv::FILLED);
  auto darken = [&](const cv::Mat& m) {
    cv::Mat f, out;
    ref.convertTo(f, CV_32FC3);
    std::vector<cv::Mat> ch;
    cv::split(f, ch);
    for (auto& c : ch) c = c.mul(1.0 - 0.4 * m);
    cv::merge(ch, f);
    f.convertTo(out, CV_8UC3);
    return out;
  };
  CalibrationConfig cfg;
  cfg.gain_match = false;
  cfg.shadow_v_low = 0.9;  // keep per-pixel suppression from taking the core
  cfg.shadow_v_high = 0.95;
  EXPECT_EQ(segment(darken(soft_mask), ref, cfg).status, "empty");
  EXPECT_EQ(segment(darken(hard_mask), ref, cfg).status, "ok");
  cfg.blob_shadow_filter = false;
  EXPECT_EQ(segment(darken(soft_mask), ref, cfg).status, "ok");
}

TEST(Segment, DarkPartThatLooksLikeItsShadowIsRescued) {
  // Same hue and saturation as the floor at 70 % brightness: every pixel
  // passes as shadow, yet the hard outline shows it is a part.
  cv::Mat ref(400, 600, CV_8UC3, cv::Scalar(150, 160, 170));
  cv::Mat can = ref.clone();
  cv::rectangle(can, cv::Rect(250, 160, 80, 40), cv::Scalar(105, 112, 119), cv::FILLED);
  CalibrationConfig cfg;
  test::TempDir dir;
  debuglog::init_with_paths({(dir / "velmo.log").string()});
  debuglog::set_debug_file_logging(true);
  auto r = segment(can, ref, cfg);
  debuglog::set_debug_file_logging(false);
  debuglog::shutdown();
  ASSERT_EQ(r.status, "ok");
  EXPECT_NEAR(r.area_mm2, 800, 60);
  EXPECT_NE(test::read_file(dir / "velmo.log")
                .find("segment: suppression emptied the mask — rescued 1 blob(s) from unsuppressed evidence"),
            std::string::npos);
}

TEST(Segment, FaintChangeOverTheWholeZoneIsStale) {
  // Below the stale threshold pixel by pixel, but one blob touching every side
  // of the zone and filling it.
  CalibrationConfig cfg;
  cfg.gain_match = false;
  cv::Mat ref(400, 600, CV_8UC3, cv::Scalar(120, 120, 120));
  cv::Mat can = ref.clone();
  can(cv::Rect(30, 30, 540, 340)).setTo(cv::Scalar(144, 144, 144));
  auto r = segment(can, ref, cfg);
  EXPECT_EQ(r.status, "stale");
  EXPECT_FALSE(r.contour);
  EXPECT_FALSE(r.mask);
}

TEST(Segment, RejectsMissingAndMismatchedImages) {
  cv::Mat a(400, 600, CV_8UC3, cv::Scalar(1, 2, 3)), b(300, 600, CV_8UC3, cv::Scalar(1, 2, 3));
  CalibrationConfig cfg;
  EXPECT_EQ(what_of([&] { segment(cv::Mat(), a, cfg); }), "segment requires canonical and reference images");
  EXPECT_EQ(what_of([&] { segment(a, cv::Mat(), cfg); }), "segment requires canonical and reference images");
  EXPECT_EQ(what_of([&] { segment(a, b, cfg); }),
            "canonical and reference must share shape ((400, 600, 3) vs (300, 600, 3))");
}

TEST(Segment, GainMatchingFollowsZoneMediansWithinTheClamp) {
  CalibrationConfig cfg;
  cv::Mat ref(400, 600, CV_8UC3, cv::Scalar(100, 150, 200));
  cv::Mat zone = zone_mask(ref.size(), cfg);
  cv::Mat can(400, 600, CV_8UC3, cv::Scalar(80, 150, 40));
  can(cv::Rect(0, 0, 600, 30)).setTo(cv::Scalar(255, 255, 255));  // outside the zone: ignored
  cv::Mat out = _match_reference_gain(can, ref, zone, cfg);
  // B: 100/80 = 1.25 -> 80*1.25 = 100; G unchanged; R: 200/40 = 5 clamped to 2 -> 80.
  EXPECT_EQ(out.at<cv::Vec3b>(200, 300), cv::Vec3b(100, 150, 80));
  EXPECT_EQ(out.at<cv::Vec3b>(10, 10), cv::Vec3b(255, 255, 255));  // 255*1.25 clipped; 255*2 clipped

  // Within 2 % of 1 on every channel: the very same image comes back.
  cv::Mat near = ref.clone();
  near.setTo(cv::Scalar(101, 151, 199));
  EXPECT_EQ(_match_reference_gain(near, ref, zone, cfg).data, near.data);

  // Even pixel count: the median is the mean of the two middle values.
  cv::Mat tiny_ref(2, 2, CV_8UC3, cv::Scalar(100, 100, 100));
  cv::Mat tiny(2, 2, CV_8UC3, cv::Scalar(40, 40, 40));
  tiny.at<cv::Vec3b>(0, 0) = {60, 60, 60};
  tiny.at<cv::Vec3b>(0, 1) = {60, 60, 60};  // values 40, 40, 60, 60 -> median 50 -> gain 2
  cv::Mat all(2, 2, CV_8UC1, cv::Scalar(255));
  EXPECT_EQ(_match_reference_gain(tiny, tiny_ref, all, cfg).at<cv::Vec3b>(1, 1), cv::Vec3b(80, 80, 80));
}

TEST(Segment, MergeNearbyGroupsByGap) {
  CalibrationConfig cfg;  // gap 10 px
  auto box = [](int x, int w) { return Contour{{x, 100}, {x + w, 100}, {x + w, 120}, {x, 120}}; };
  std::vector<Contour> cs = {box(100, 20), box(128, 20), box(300, 20), box(159, 20)};
  auto groups = _merge_nearby(cs, cfg, {600, 400});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].size(), 3u);  // 100, 128 (gap 8) and 159 (gap 11, but dilation radius 5 each side + 1)
  EXPECT_EQ(groups[1].size(), 1u);
  EXPECT_EQ(groups[0][2], box(159, 20));
  cfg.merge_gap_mm = 0;
  EXPECT_EQ(_merge_nearby(cs, cfg, {600, 400}).size(), 4u);
}

TEST(Segment, ZoneEdgeSidesInOrder) {
  CalibrationConfig cfg;  // zone 40, 40, 520 x 320
  auto box = [](int x, int y, int w, int h) { return Contour{{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}; };
  struct Case {
    Contour c;
    std::vector<std::string> sides;
  } cases[] = {
      {box(100, 100, 50, 50), {}},
      {box(42, 100, 50, 50), {"left"}},
      {box(43, 43, 50, 50), {}},
      {box(100, 42, 50, 50), {"top"}},
      {box(500, 300, 57, 57), {"right", "bottom"}},
      {box(40, 40, 520, 320), {"left", "top", "right", "bottom"}},
  };
  for (const auto& c : cases) EXPECT_EQ(_zone_edge_sides(c.c, cfg, {600, 400}), c.sides);
}

TEST(Segment, DiagnosticCropsAroundTheEvidence) {
  CalibrationConfig cfg;
  cv::Mat canonical(400, 600, CV_8UC3, cv::Scalar(90, 90, 90));
  SegmentResult none;
  EXPECT_EQ(diagnostic_bgr(canonical, none, cfg).size(), cv::Size(540, 340));  // zone + 10 px

  SegmentResult small;
  small.status = seg::EDGE;
  small.debug_mask = cv::Mat(400, 600, CV_8UC1, cv::Scalar(0));
  cv::rectangle(*small.debug_mask, cv::Rect(300, 200, 10, 10), cv::Scalar(255), cv::FILLED);
  small.contour = Contour{{300, 200}, {309, 200}, {309, 209}, {300, 209}};
  cv::Mat d = diagnostic_bgr(canonical, small, cfg);
  EXPECT_EQ(d.size(), cv::Size(130, 80));  // a quarter of the zone keeps context
  // Painted evidence and the red outline are in the crop.
  bool red = false, orange = false;
  for (int y = 0; y < d.rows; ++y)
    for (int x = 0; x < d.cols; ++x) {
      red |= d.at<cv::Vec3b>(y, x) == cv::Vec3b(0, 0, 255);
      orange |= d.at<cv::Vec3b>(y, x)[2] > 150 && d.at<cv::Vec3b>(y, x)[0] < 60;
    }
  EXPECT_TRUE(red);
  EXPECT_TRUE(orange);

  SegmentResult stale;
  stale.status = seg::STALE;
  stale.debug_mask = zone_mask({600, 400}, cfg);
  EXPECT_EQ(diagnostic_bgr(canonical, stale, cfg).size(), cv::Size(540, 340));
}

TEST(Segment, WritesItsDecisionsToTheDebugLog) {
  test::TempDir dir;
  auto path = dir / "velmo.log";
  debuglog::init_with_paths({path.string()});
  debuglog::set_debug_file_logging(true);
  Tray tray;
  tray.seg(tray.with({part_at(40, 20, 30, 100)}));
  tray.seg(tray.with({part_at(12, 8, 144, 100), part_at(12, 8, 160, 100)}));
  auto s = tray.spec;
  s.exposure = 1.3;
  tray.seg(canonical_of(s));
  debuglog::set_debug_file_logging(false);
  debuglog::shutdown();
  std::string log = test::read_file(path);
  EXPECT_NE(log.find("segment: EDGE — blob bbox (0,"), std::string::npos) << log;
  EXPECT_NE(log.find("mm inside zone 260x160mm, touching left; area "), std::string::npos) << log;
  EXPECT_NE(log.find("segment: merged 2 fragments (gaps < 5.0mm) into one part"), std::string::npos) << log;
  EXPECT_NE(log.find("segment: gain-match BGR x["), std::string::npos) << log;
}

}  // namespace
