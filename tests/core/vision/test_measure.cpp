/*
 * Checks the steps that follow calibration: outline to millimetre footprint, part to fixed-size
 * crop, and crop to a set of rotated and jittered copies. Hand-drawn contours and flat-coloured
 * images give results that can be worked out exactly, while rendered tilted scenes go through
 * calibrate, segment and measure in that order and are compared with the renderer's own truth.
 * Messages of rejected input are matched word for word. Augmentation is tested both as one call
 * and as separately made steps, which must agree.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "core/vision/augment.h"
#include "core/vision/measure.h"
#include "core/vision/normalize.h"
#include "core/vision/segment.h"
#include "scene_fixture.h"
#include "support/temp_dir.h"

using namespace velmo;
using velmo::test::what_of;
using velmo::test::canonical_of;
using velmo::test::part_at;

namespace {

// Takes pixels and degrees. Corners are rounded to whole pixels as a traced outline would be, so a
// turned rectangle is slightly off its nominal size and needs a tolerance when measured.
Contour rect_contour(double cx, double cy, double w, double h, double angle) {
  cv::Point2f pts[4];
  cv::RotatedRect(cv::Point2f(static_cast<float>(cx), static_cast<float>(cy)),
                  cv::Size2f(static_cast<float>(w), static_cast<float>(h)), static_cast<float>(angle))
      .points(pts);
  Contour c;
  for (const auto& p : pts) c.emplace_back(cvRound(p.x), cvRound(p.y));
  return c;
}

TEST(Measure, FootprintOfOutlines) {
  CalibrationConfig cfg;  // 2 px/mm
  // At 2 px/mm the 40 x 20 px box is 20 x 10 mm. Area divides by the scale squared (800 px² / 4 =
  // 200 mm²), the perimeter by the scale once (120 px / 2 = 60 mm).
  auto d = measure(Contour{{100, 100}, {140, 100}, {140, 120}, {100, 120}}, cfg);
  EXPECT_DOUBLE_EQ(d.length_mm, 20.0);
  EXPECT_DOUBLE_EQ(d.width_mm, 10.0);
  EXPECT_DOUBLE_EQ(d.aspect_ratio, 2.0);
  EXPECT_DOUBLE_EQ(d.area_mm2, 200.0);
  EXPECT_DOUBLE_EQ(d.perimeter_mm, 60.0);

  auto r = measure(rect_contour(300, 200, 40, 20, 30), cfg);
  EXPECT_NEAR(r.length_mm, 20.0, 0.4);
  EXPECT_NEAR(r.width_mm, 10.0, 0.4);

  auto sq = measure(Contour{{0, 0}, {30, 0}, {30, 30}, {0, 30}}, cfg);
  EXPECT_DOUBLE_EQ(sq.aspect_ratio, 1.0);
  // Collinear points pass the three-point check but enclose nothing. The ratio is then reported as
  // 0 rather than 60 divided by 0.
  auto flat = measure(Contour{{0, 0}, {30, 0}, {60, 0}}, cfg);
  EXPECT_DOUBLE_EQ(flat.width_mm, 0.0);
  EXPECT_DOUBLE_EQ(flat.aspect_ratio, 0.0);

  // Comparing the dumped string pins the key order and the number format as well as the values.
  EXPECT_EQ(as_dict(d).dump(),
            R"({"length_mm":20.0,"width_mm":10.0,"area_mm2":200.0,"aspect_ratio":2.0,"perimeter_mm":60.0})");
  EXPECT_EQ(what_of([&] { measure(Contour{{0, 0}, {1, 1}}, cfg); }), "measure requires a contour with >= 3 points");
}

// The whole calibrated path on rendered frames: tilted camera, textured floor,
// noise; the footprint must come out within a millimetre of the truth.
TEST(Measure, WithinAMillimetreUnderTiltAtAnyAngle) {
  scene::SceneSpec spec;
  spec.tilt_deg = 20;
  spec.tilt_dir_deg = 35;
  spec.noise_seed = 1;
  // The spec has no parts yet, so this is the empty tray seen by the same tilted camera.
  // Segmentation compares each case against it.
  const cv::Mat reference = canonical_of(spec);

  struct Case {
    scene::Shape shape;
    double length, width, angle;
    bool textured;
  } cases[] = {
      {scene::Shape::rect, 15, 15, 0, false},         {scene::Shape::rect, 15, 10, 37, false},
      {scene::Shape::rect, 40, 20, 30, false},        {scene::Shape::rect, 60, 25, 72, true},
      {scene::Shape::rect, 100, 40, 13, false},       {scene::Shape::rect, 150, 20, 45, false},
      {scene::Shape::rect, 150, 60, 90, true},        {scene::Shape::rect, 150, 100, 5, false},
      {scene::Shape::rect, 120, 15, 160, false},      {scene::Shape::l_shape, 70, 40, 20, false},
      {scene::Shape::rect_with_hole, 80, 50, 118, false}, {scene::Shape::disc, 50, 50, 0, false},
      {scene::Shape::disc_with_hole, 35, 35, 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto s = spec;
    // Cases use seeds 50 to 62 while the reference uses 1, so no frame shares its noise with the
    // reference and a match cannot come from identical pixels.
    s.noise_seed = 50 + n++;
    scene::Part p = part_at(c.length, c.width, 150, 100, c.angle);
    p.shape = c.shape;
    p.textured = c.textured;
    if (c.textured) p.color = cv::Scalar(40, 80, 150);
    s.parts = {p};
    auto sc = scene::render_scene(s);
    auto cal = calibrate(sc.frame, s.calibration);
    // The canonical image is dereferenced next, so the test must stop here if calibration is not
    // full.
    ASSERT_TRUE(cal.is_full());
    auto seg = segment(*cal.canonical, reference, s.calibration);
    ASSERT_EQ(seg.status, "ok") << c.length << "x" << c.width << " @" << c.angle;
    auto d = measure(*seg.contour, s.calibration);
    // A digitised circle's minimum-area rectangle rests on its facets and
    // comes out a little smaller than the diameter.
    const bool round = c.shape == scene::Shape::disc || c.shape == scene::Shape::disc_with_hole;
    const double tol = round ? 1.25 : 1.0;
    // The truth comes from the rendered scene rather than from the table, so it is the size the
    // renderer reports for the shape it drew.
    EXPECT_NEAR(d.length_mm, sc.parts[0].length_mm, tol) << c.length << "x" << c.width << " @" << c.angle;
    EXPECT_NEAR(d.width_mm, sc.parts[0].width_mm, tol) << c.length << "x" << c.width << " @" << c.angle;
    // The allowance is relative plus fixed: a 15 x 15 mm part of 225 mm² may be off by 22.5 + 10 =
    // 32.5 mm². The fixed part keeps small outlines from failing on their edge pixels.
    EXPECT_NEAR(d.area_mm2, sc.parts[0].area_mm2, 0.1 * sc.parts[0].area_mm2 + 10);  // outlines run through edge-pixel centres
  }
}

TEST(Normalize, LetterboxesOnNeutralGrey) {
  cv::Mat wide(100, 400, CV_8UC3, cv::Scalar(10, 20, 30));
  // The scale is 224 / 400 = 0.56, so 100 rows become 56 and (224 - 56) / 2 = 84 rows of grey
  // remain on each side. The probes sit on both sides of each border, rows 83/84 and 139/140.
  cv::Mat out = _letterbox(wide, {224, 224});
  ASSERT_EQ(out.size(), cv::Size(224, 224));
  // 224 x 56 picture at row offset 84.
  EXPECT_EQ(out.at<cv::Vec3b>(83, 100), cv::Vec3b(128, 128, 128));
  EXPECT_EQ(out.at<cv::Vec3b>(84, 0), cv::Vec3b(10, 20, 30));
  EXPECT_EQ(out.at<cv::Vec3b>(139, 223), cv::Vec3b(10, 20, 30));
  EXPECT_EQ(out.at<cv::Vec3b>(140, 100), cv::Vec3b(128, 128, 128));
  // Small parts are enlarged to fill the square.
  cv::Mat tiny(10, 5, CV_8UC3, cv::Scalar(0, 0, 0));
  // Height limits this one: 224 / 10 = 22.4 makes the picture 112 px wide, starting at column 56.
  // Column 55 is the last grey one.
  cv::Mat t = _letterbox(tiny, {224, 224});
  EXPECT_EQ(t.at<cv::Vec3b>(112, 56), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(t.at<cv::Vec3b>(112, 55), cv::Vec3b(128, 128, 128));
  // An empty image gives a plain grey square instead of an error. The reshape to one channel is
  // needed because countNonZero accepts only single-channel input.
  EXPECT_EQ(cv::countNonZero(_letterbox(cv::Mat(), {224, 224}).reshape(1) != 128), 0);
}

TEST(Normalize, CropShowsThePartAloneOnGrey) {
  CalibrationConfig cfg;
  cv::Mat canonical(400, 600, CV_8UC3, cv::Scalar(200, 190, 180));
  cv::Mat mask(400, 600, CV_8UC1, cv::Scalar(0));
  // Two fragments with a gap; the outline is their hull.
  cv::rectangle(canonical, cv::Rect(200, 150, 40, 40), cv::Scalar(20, 60, 120), cv::FILLED);
  cv::rectangle(canonical, cv::Rect(250, 150, 40, 40), cv::Scalar(20, 60, 120), cv::FILLED);
  cv::rectangle(mask, cv::Rect(200, 150, 40, 40), cv::Scalar(255), cv::FILLED);
  cv::rectangle(mask, cv::Rect(250, 150, 40, 40), cv::Scalar(255), cv::FILLED);
  // Corners are the last pixels inside the fragments, 250 + 40 - 1 = 289, so the bounding box is
  // 90 x 40 and the 8 px margin makes it 106 x 56.
  Contour hull{{200, 150}, {289, 150}, {289, 189}, {200, 189}};

  cv::Mat rgb = normalize_crop(canonical, mask, hull);
  ASSERT_EQ(rgb.size(), cv::Size(224, 224));
  ASSERT_EQ(rgb.type(), CV_8UC3);
  // Without padding between rows, the pixels can be read as one block of 224 x 224 x 3 bytes.
  EXPECT_TRUE(rgb.isContinuous());
  // Box 106 x 56 (8 px margin) -> 224 x 118 at row 53: part in RGB order, the gap and margin grey.
  EXPECT_EQ(rgb.at<cv::Vec3b>(112, 60), cv::Vec3b(120, 60, 20));
  EXPECT_EQ(rgb.at<cv::Vec3b>(112, 112), cv::Vec3b(128, 128, 128));  // between the fragments
  EXPECT_EQ(rgb.at<cv::Vec3b>(60, 5), cv::Vec3b(128, 128, 128));     // margin
  EXPECT_EQ(rgb.at<cv::Vec3b>(20, 112), cv::Vec3b(128, 128, 128));   // letterbox

  cv::Mat grey = normalize_crop(canonical, mask, hull, false);
  // Points are (x, y) whereas at(row, col) is the reverse, so these are the same part, gap and
  // margin spots as probed above.
  for (auto p : {cv::Point(60, 112), cv::Point(112, 112), cv::Point(5, 60)}) {
    auto v = grey.at<cv::Vec3b>(p);
    EXPECT_TRUE(v[0] == v[1] && v[1] == v[2]);
  }
  EXPECT_EQ(grey.at<cv::Vec3b>(112, 112), cv::Vec3b(128, 128, 128));

  // A part at the image corner: the margin is clipped, nothing fails.
  cv::Mat corner = normalize_crop(canonical, mask, Contour{{0, 0}, {10, 0}, {10, 10}}, true, 8, {100, 50});
  EXPECT_EQ(corner.size(), cv::Size(100, 50));

  const std::string bad = "normalize_crop requires canonical, mask, and contour";
  EXPECT_EQ(what_of([&] { normalize_crop(cv::Mat(), mask, hull); }), bad);
  EXPECT_EQ(what_of([&] { normalize_crop(canonical, cv::Mat(), hull); }), bad);
  EXPECT_EQ(what_of([&] { normalize_crop(canonical, mask, {}); }), bad);
}

std::vector<std::string> tags(const std::vector<AugmentedCrop>& v) {
  std::vector<std::string> t;
  for (const auto& a : v) t.push_back(a.tag);
  return t;
}

TEST(Augment, TagsInOrder) {
  cv::Mat crop(224, 224, CV_8UC3, cv::Scalar(90, 100, 110));
  AugmentationConfig cfg;
  auto all = augment_crop(crop, cfg);
  std::vector<std::string> expected;
  expected.push_back("orig");
  const char* signs = "+-+-+-+-";
  int jitter = 0;
  // Steps of 15 degrees stop at 345, since 360 would repeat the original. Every third rotation,
  // starting with the first, also gets a jittered copy with alternating sign: 1 + 23 + 8 = 32
  // entries.
  for (int i = 0; i < 23; ++i) {
    expected.push_back("rot" + std::to_string(15 * (i + 1)));
    if (i % 3 == 0) expected.push_back(expected.back() + "_bc" + signs[jitter++] + "0.15");
  }
  ASSERT_EQ(all.size(), 32u);
  EXPECT_EQ(tags(all), expected);
  EXPECT_EQ(all[2].tag, "rot15_bc+0.15");
  EXPECT_EQ(all[6].tag, "rot60_bc-0.15");
  // The first entry shares the crop's pixel buffer, so writing into one changes the other.
  EXPECT_EQ(all[0].image.data, crop.data);
  for (const auto& a : all) EXPECT_EQ(a.image.size(), crop.size()) << a.tag;

  cfg.rotation_step_deg = 90;
  // With a stride of 1 each rotation gets a jittered copy, and the sign alternates over the
  // jittered copies rather than over the angle.
  cfg.photometric_stride = 1;
  EXPECT_EQ(tags(augment_crop(crop, cfg)), (std::vector<std::string>{"orig", "rot90", "rot90_bc+0.15", "rot180",
                                                                      "rot180_bc-0.15", "rot270", "rot270_bc+0.15"}));
  cfg.photometric = false;
  EXPECT_EQ(tags(augment_crop(crop, cfg)), (std::vector<std::string>{"orig", "rot90", "rot180", "rot270"}));

  // A zero or negative step, or one of a full turn or more, yields no rotations, and the original
  // is still returned.
  for (int step : {0, -15, 360, 400}) {
    AugmentationConfig c;
    c.rotation_step_deg = step;
    EXPECT_EQ(tags(augment_crop(crop, c)), std::vector<std::string>{"orig"}) << step;
  }
  AugmentationConfig off;
  off.enabled = false;
  EXPECT_EQ(augment_crop(crop, off).size(), 1u);
  EXPECT_TRUE(augment_steps(off).empty());
  EXPECT_EQ(augment_crop(cv::Mat(), AugmentationConfig{}).size(), 1u);
}

TEST(Augment, StepsMadeApartGiveTheSameCopiesInTheSameOrder) {
  cv::Mat crop(224, 224, CV_8UC3, cv::Scalar(128, 128, 128));
  cv::rectangle(crop, cv::Rect(70, 30, 40, 120), cv::Scalar(20, 90, 200), cv::FILLED);
  cv::circle(crop, {150, 160}, 30, cv::Scalar(230, 230, 60), cv::FILLED);
  const auto whole = augment_crop(crop, AugmentationConfig{});
  // Steps cover only the derived copies, so the original has to be put in front by hand to match
  // the full list.
  std::vector<AugmentedCrop> apart{{crop, "orig"}};
  // Made last to first, as threads may finish them, then put in plan order.
  const auto steps = augment_steps(AugmentationConfig{});
  std::vector<std::vector<AugmentedCrop>> made(steps.size());
  // The index is tested before it is decremented, so the unsigned counter still reaches 0 and the
  // loop ends. Each result goes into its own slot, which keeps plan order whatever order they are
  // made in.
  for (size_t k = steps.size(); k-- > 0;) made[k] = augment_step(crop, steps[k]);
  for (size_t k = 0; k < steps.size(); ++k) {
    ASSERT_EQ(made[k].size(), steps[k].copies()) << steps[k].tag;
    for (auto& c : made[k]) apart.push_back(c);
  }
  ASSERT_EQ(apart.size(), whole.size());
  for (size_t k = 0; k < whole.size(); ++k) {
    EXPECT_EQ(apart[k].tag, whole[k].tag);
    // A maximum difference of 0 means that every pixel is identical, so a step may not depend on
    // which steps ran before it.
    EXPECT_EQ(cv::norm(apart[k].image, whole[k].image, cv::NORM_INF), 0.0) << whole[k].tag;
  }
}

TEST(Augment, RotationFillsCornersGreyAndJitterFollowsTheFormula) {
  cv::Mat crop(224, 224, CV_8UC3, cv::Scalar(128, 128, 128));
  cv::rectangle(crop, cv::Rect(100, 20, 24, 60), cv::Scalar(0, 0, 255), cv::FILLED);  // a bar above the centre
  // The bar covers rows 20 to 79 near column 112. A point 72 px above the centre, at row 40, lands
  // 72 px to its left, at column 40.
  cv::Mat r = _rotate(crop, 90);
  // Counter-clockwise as displayed: the bar above the centre moves to the left.
  EXPECT_EQ(r.at<cv::Vec3b>(112, 40), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(r.at<cv::Vec3b>(40, 112), cv::Vec3b(128, 128, 128));
  cv::Mat black(224, 224, CV_8UC3, cv::Scalar(0, 0, 0));
  EXPECT_EQ(_rotate(black, 45).at<cv::Vec3b>(0, 0), cv::Vec3b(128, 128, 128));  // exposed corner

  cv::Mat px(1, 3, CV_8UC3);
  px.at<cv::Vec3b>(0, 0) = {128, 0, 255};
  px.at<cv::Vec3b>(0, 1) = {200, 100, 10};
  px.at<cv::Vec3b>(0, 2) = {127, 129, 250};
  // The expected values follow ((v - 128) * 1.15 + 128) * 1.15, clipped to 0..255 and truncated.
  // For 200: 72 * 1.15 + 128 = 210.8, times 1.15 is 242.42, stored as 242.
  cv::Mat up = _photometric(px, 0.15, 0.15);
  EXPECT_EQ(up.at<cv::Vec3b>(0, 0), cv::Vec3b(147, 0, 255));  // 147.2 truncated, 0 stays 0
  EXPECT_EQ(up.at<cv::Vec3b>(0, 1), cv::Vec3b(242, 110, 0));  // 242.42, 110.17, -8.9 -> 0
  cv::Mat down = _photometric(px, -0.15, -0.15);
  EXPECT_EQ(down.at<cv::Vec3b>(0, 0), cv::Vec3b(108, 16, 200));  // 108.8, 16.32, 200.6..
}

}  // namespace
