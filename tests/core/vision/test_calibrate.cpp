/*
 * Renders tray scenes with known marker positions, runs marker detection and calibration on them,
 * and compares the result with the renderer's own truth. A full result carries a canonical picture
 * and a homography; with a marker missing, or with calibration switched off, the mode is
 * "appearance" and the error says why. Repeated frames are checked against a search of the whole
 * frame, since calibration carries an answer from one call to the next. The rest covers the
 * annotated check view and the printable marker sheet, down to exact pixels and exact error texts.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <opencv2/aruco.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/vision/calibrate.h"
#include "core/vision/marker_sheet.h"
#include "scene/scene.h"
#include "support/temp_dir.h"

using namespace velmo;
using velmo::test::what_of;

namespace {

// Multiplies in homogeneous coordinates and divides by the third component; without that division
// a tilted view's perspective would leave the point wrongly scaled. H must hold doubles, as both
// the product and the at<double> reads depend on it.
cv::Point2d apply_h(const cv::Mat& H, cv::Point2d p) {
  cv::Mat v = H * (cv::Mat_<double>(3, 1) << p.x, p.y, 1.0);
  return {v.at<double>(0) / v.at<double>(2), v.at<double>(1) / v.at<double>(2)};
}

// Camera pose in degrees, copied field by field into the scene's tilt, tilt direction and roll.
struct TiltCase {
  double tilt, dir, roll;
};

class CalibrateTilted : public ::testing::TestWithParam<TiltCase> {};

// The default tray is 300 x 200 mm at 2 px per mm, so the canvas is 600 x 400. Marker centres, not
// their outer edges, land on the canvas corners, in the order top left, top right, bottom right,
// bottom left for ids 0 to 3.
TEST_P(CalibrateTilted, FindsAllMarkersAndMapsTheirCentresToTheCanvasCorners) {
  scene::SceneSpec spec;
  spec.tilt_deg = GetParam().tilt;
  spec.tilt_dir_deg = GetParam().dir;
  spec.roll_deg = GetParam().roll;
  spec.parts.push_back({});
  auto sc = scene::render_scene(spec);

  CalibrationConfig cfg;
  auto r = calibrate(sc.frame, cfg);
  ASSERT_TRUE(r.is_full()) << r.error.value_or("");
  EXPECT_EQ(r.detected_ids, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(r.error);
  // Both optionals are dereferenced below, so the test has to stop here if either is empty.
  ASSERT_TRUE(r.canonical && r.homography);
  EXPECT_EQ(r.canonical->size(), cv::Size(600, 400));
  EXPECT_EQ(r.canonical->type(), CV_8UC3);
  const cv::Point2d corners[4] = {{0, 0}, {600, 0}, {600, 400}, {0, 400}};
  for (int i = 0; i < 4; ++i) {
    const cv::Point2d truth = sc.marker_centers.at(i);
    EXPECT_LT(cv::norm(r.marker_centers.at(i) - truth), 1.0) << "marker " << i;
    // The rendered centre goes through the homography, not the detected one, so a detection error
    // that bent the mapping shows up here as well.
    EXPECT_LT(cv::norm(apply_h(*r.homography, truth) - corners[i]), 1.0) << "marker " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Tilts, CalibrateTilted,
                         ::testing::Values(TiltCase{0, 0, 0}, TiltCase{12, 30, 3}, TiltCase{20, 0, 0},
                                           TiltCase{25, 90, -4}, TiltCase{25, 225, 8}));

// Three centres are still reported when one marker is hidden, but neither a canonical picture nor
// a homography is made from them.
TEST(Calibrate, CoveredMarkerFallsBackToAppearanceNamingIt) {
  scene::SceneSpec spec;
  spec.tilt_deg = 15;
  spec.covered_markers = {3};
  auto r = calibrate(scene::render_scene(spec).frame, CalibrationConfig{});
  EXPECT_EQ(r.mode, "appearance");
  EXPECT_FALSE(r.is_full());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, "Tray markers not visible — check for glare or obstruction (missing marker IDs [3])");
  EXPECT_EQ(r.marker_centers.size(), 3u);
  EXPECT_EQ(r.detected_ids, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(r.canonical);
  EXPECT_FALSE(r.homography);

  spec.covered_markers = {1, 3};
  r = calibrate(scene::render_scene(spec).frame, CalibrationConfig{});
  EXPECT_EQ(*r.error, "Tray markers not visible — check for glare or obstruction (missing marker IDs [1, 3])");
}

// Frame after frame from a fixed camera the markers are looked for where
// they were, and a frame whose marker windows differ from the last answer's
// by noise alone takes that answer; the answer must be the full search's,
// also when the camera moved (a little or a lot) or a hand covers a marker.
TEST(Calibrate, RepeatedFramesGiveTheFullSearchAnswer) {
  // The order of the calls below is part of the test: each one starts from what the calibrate call
  // before it left behind.
  CalibrationConfig cfg;
  auto frame_of = [](double tilt, std::uint64_t seed, std::vector<int> covered = {}) {
    scene::SceneSpec s;
    s.tilt_deg = tilt;
    s.tilt_dir_deg = 30;
    s.noise_seed = seed;
    s.covered_markers = std::move(covered);
    return scene::render_scene(s).frame;
  };
  // Centres are compared exactly, without a tolerance, so a remembered answer may not drift even
  // by a rounding step. The ASSERT leaves just this lambda; the frames after it are still run.
  auto same = [&](const cv::Mat& frame) {
    auto tracked = calibrate(frame, cfg);
    auto full = detect_markers(frame, cfg);  // always the whole frame
    ASSERT_EQ(tracked.marker_centers.size(), full.size());
    // Equal sizes do not prove equal ids; at() throws if the tracked answer lacks one that the
    // full search found.
    for (const auto& [id, c] : full) EXPECT_EQ(tracked.marker_centers.at(id), c) << id;
  };
  same(frame_of(12, 1));
  same(frame_of(12, 2));  // found in the windows of the first frame
  same(frame_of(12, 3));
  // The seed stays at 3, so the noise settings match the previous frame's and the tilt is what
  // differs.
  same(frame_of(12.15, 3));  // nudged: the markers move by a fraction of a pixel
  same(frame_of(12.3, 3));
  same(frame_of(25, 4));  // the camera moved
  same(frame_of(25, 5));
  // Marker 2 was found in the frame before, so a remembered centre must not stand in for it now
  // that it is covered.
  auto covered = calibrate(frame_of(25, 6, {2}), cfg);
  EXPECT_FALSE(covered.is_full());
  EXPECT_EQ(covered.detected_ids, (std::vector<int>{0, 1, 3}));
  // Uncovered again: the three-marker answer before it must not keep marker 2 from being found.
  same(frame_of(25, 7));
  // Another frame size: nothing of the last one applies.
  scene::SceneSpec small;
  small.frame_size = {800, 600};
  small.tilt_deg = 10;
  same(scene::render_scene(small).frame);
}

// The position in marker_ids decides the corner, not the id's value: 7 is third, so it belongs to
// the bottom right. That corner is (240 * 2.5, 180 * 2.5) = (600, 450), while detected_ids come
// back in ascending order.
TEST(Calibrate, UsesTheConfiguredDictionaryIdsAndGeometry) {
  scene::SceneSpec spec;
  spec.calibration.marker_dict = "DICT_5X5_100";
  spec.calibration.marker_ids = {13, 40, 7, 22};
  spec.calibration.tray_width_mm = 240;
  spec.calibration.tray_height_mm = 180;
  spec.calibration.px_per_mm = 2.5;
  spec.tilt_deg = 10;
  auto sc = scene::render_scene(spec);

  auto r = calibrate(sc.frame, spec.calibration);
  ASSERT_TRUE(r.is_full()) << r.error.value_or("");
  EXPECT_EQ(r.detected_ids, (std::vector<int>{7, 13, 22, 40}));
  EXPECT_EQ(r.canonical->size(), cv::Size(600, 450));
  EXPECT_LT(cv::norm(apply_h(*r.homography, sc.marker_centers.at(7)) - cv::Point2d(600, 450)), 1.0);

  // The default set is not on this sheet: everything is missing, in configuration order.
  auto d = calibrate(sc.frame, CalibrationConfig{});
  EXPECT_EQ(d.mode, "appearance");
  EXPECT_TRUE(d.marker_centers.empty());
  EXPECT_EQ(*d.error, "Tray markers not visible — check for glare or obstruction (missing marker IDs [0, 1, 2, 3])");
}

// Pastes a foreign marker (with its white quiet zone) into the frame.
void add_foreign_marker(cv::Mat& frame, int id, cv::Point at) {
  // A 60 px marker centred on a 90 px light square, leaving 15 px on each side. The square must
  // lie inside the frame, and the caller's pixels are changed. The marker is turned into BGR first
  // because copyTo writes into the frame's own pixels only when size and type match.
  cv::Mat m;
  cv::aruco::drawMarker(get_dictionary("DICT_4X4_50"), id, 60, m);
  cv::rectangle(frame, cv::Rect(at.x - 15, at.y - 15, 90, 90), cv::Scalar(240, 240, 240), cv::FILLED);
  cv::Mat bgr;
  cv::cvtColor(m, bgr, cv::COLOR_GRAY2BGR);
  bgr.copyTo(frame(cv::Rect(at, cv::Size(60, 60))));
}

TEST(Calibrate, ForeignMarkerIsIgnoredByCalibrateButListedByTheCheckView) {
  scene::SceneSpec spec;
  auto frame = scene::render_scene(spec).frame;
  // Id 7 comes from the same dictionary as the tray's markers, so the detector can decode it and
  // only the configured id list tells it apart.
  add_foreign_marker(frame, 7, {600, 300});
  CalibrationConfig cfg;

  auto r = calibrate(frame, cfg);
  EXPECT_TRUE(r.is_full());
  EXPECT_EQ(r.marker_centers.size(), 4u);
  EXPECT_EQ(detect_markers(frame, cfg).count(7), 0u);

  auto [img, rep] = annotate_calibration(frame, cfg);
  EXPECT_EQ(rep.mode, "full");
  EXPECT_EQ(rep.detected, (std::vector<int>{0, 1, 2, 3, 7}));
  EXPECT_TRUE(rep.missing.empty());
  EXPECT_DOUBLE_EQ(rep.px_per_mm, 2.0);
  // Compares the text itself, which pins the key order and that a whole number is written as 2.0,
  // not 2.
  EXPECT_EQ(report_to_json(rep).dump(),
            R"({"mode":"full","detected":[0,1,2,3,7],"missing":[],"px_per_mm":2.0})");
  EXPECT_EQ(img.size(), frame.size());
  EXPECT_FALSE(frame.empty());
}

// Counts exact BGR matches in an 8-bit, three-channel picture. Blended pixels at the edges of
// anti-aliased text do not count, so callers ask for a minimum, not an exact number.
int count_color(const cv::Mat& img, cv::Rect roi, cv::Vec3b color) {
  int n = 0;
  cv::Mat r = img(roi);
  for (int y = 0; y < r.rows; ++y)
    for (int x = 0; x < r.cols; ++x) n += r.at<cv::Vec3b>(y, x) == color;
  return n;
}

TEST(Calibrate, CheckViewDrawsTheStatusLineInTheModeColour) {
  scene::SceneSpec spec;
  auto frame = scene::render_scene(spec).frame;
  // putText takes the left end of the baseline, here (12, 30), so the box from y = 10 to 35 holds
  // the line. The comparison stays inside it because the check view may draw on the markers
  // elsewhere.
  const cv::Rect text_box(12, 10, 420, 26);
  CalibrationConfig cfg;

  auto [full_img, full_rep] = annotate_calibration(frame, cfg);
  // Expected rendering of "FULL  2.00 px/mm  markers:[0, 1, 2, 3]" drawn the same way.
  cv::Mat expected = frame.clone();
  cv::putText(expected, "FULL  2.00 px/mm  markers:[0, 1, 2, 3]", {12, 30}, cv::FONT_HERSHEY_SIMPLEX, 0.7,
              cv::Scalar(60, 170, 60), 2, cv::LINE_AA);
  EXPECT_EQ(cv::norm(full_img(text_box), expected(text_box), cv::NORM_INF), 0.0);
  EXPECT_GT(count_color(full_img, text_box, {60, 170, 60}), 100);

  // Switched off: appearance in the other colour, yet nothing is missing.
  cfg.enabled = false;
  auto [off_img, off_rep] = annotate_calibration(frame, cfg);
  EXPECT_EQ(off_rep.mode, "appearance");
  EXPECT_TRUE(off_rep.missing.empty());
  EXPECT_GT(count_color(off_img, text_box, {40, 40, 210}), 100);
  EXPECT_EQ(count_color(off_img, text_box, {60, 170, 60}), 0);
  auto r = calibrate(frame, cfg);
  EXPECT_EQ(r.mode, "appearance");
  EXPECT_EQ(r.error, std::optional<std::string>("Marker calibration disabled"));
  EXPECT_TRUE(r.marker_centers.empty());

  // Nothing in view.
  cv::Mat blank(480, 640, CV_8UC3, cv::Scalar(128, 128, 128));
  cfg.enabled = true;
  auto [none_img, none_rep] = annotate_calibration(blank, cfg);
  cv::Mat none_expected = blank.clone();
  cv::putText(none_expected, "APPEARANCE  2.00 px/mm  markers:none", {12, 30}, cv::FONT_HERSHEY_SIMPLEX, 0.7,
              cv::Scalar(40, 40, 210), 2, cv::LINE_AA);
  // With no marker found there is nothing but the status line to draw, so here the whole picture
  // can be compared.
  EXPECT_EQ(cv::norm(none_img, none_expected, cv::NORM_INF), 0.0);
  EXPECT_EQ(none_rep.missing, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Calibrate, RejectsBadDictionaryAndBadFrames) {
  CalibrationConfig cfg;
  cfg.marker_dict = "DICT_9X9_7";
  // The frame is a valid BGR picture, so the dictionary name is the one thing left to object to.
  EXPECT_EQ(what_of([&] { calibrate(cv::Mat(100, 100, CV_8UC3, cv::Scalar(0)), cfg); }),
            "Unknown ArUco dictionary: 'DICT_9X9_7'");
  CalibrationConfig ok;
  const std::string bad = "detect_markers expects a BGR image (H, W, 3)";
  EXPECT_EQ(what_of([&] { detect_markers(cv::Mat(), ok); }), bad);
  EXPECT_EQ(what_of([&] { detect_markers(cv::Mat(50, 50, CV_8UC1, cv::Scalar(0)), ok); }), bad);
  EXPECT_EQ(what_of([&] { calibrate(cv::Mat(), ok); }), bad);

  for (const char* name :
       {"DICT_4X4_50", "DICT_4X4_100", "DICT_4X4_250", "DICT_4X4_1000", "DICT_5X5_50", "DICT_5X5_100", "DICT_5X5_250",
        "DICT_5X5_1000", "DICT_6X6_50", "DICT_6X6_100", "DICT_6X6_250", "DICT_6X6_1000", "DICT_7X7_50",
        "DICT_7X7_100", "DICT_7X7_250", "DICT_7X7_1000", "DICT_ARUCO_ORIGINAL", "DICT_APRILTAG_16h5",
        "DICT_APRILTAG_25h9", "DICT_APRILTAG_36h10", "DICT_APRILTAG_36h11"})
    EXPECT_FALSE(get_dictionary(name).empty()) << name;
  // markerSize counts the data bits along one side, which shows that the name leads to the right
  // family and not merely to some dictionary.
  EXPECT_EQ(get_dictionary("DICT_6X6_250")->markerSize, 6);
}

// Neighbouring markers sit 3692 - 148 = 3544 px apart across and 2510 - 148 = 2362 px down. For
// 300 x 200 mm between centres that is about 11.81 px per mm, or 300 dpi. A change to these
// numbers changes the size of the printed tray.
TEST(MarkerSheet, KeepsThePrintScaleContract) {
  CalibrationConfig cfg;
  cv::Mat sheet = generate_marker_sheet(cfg);
  ASSERT_EQ(sheet.size(), cv::Size(4134, 2953));
  ASSERT_EQ(sheet.type(), CV_8UC1);
  const cv::Point tl[4] = {{148, 148}, {3692, 148}, {3692, 2510}, {148, 2510}};
  auto dict = get_dictionary(cfg.marker_dict);
  for (int i = 0; i < 4; ++i) {
    cv::Mat expected;
    cv::aruco::drawMarker(dict, i, 295, expected);
    EXPECT_EQ(cv::norm(sheet(cv::Rect(tl[i], cv::Size(295, 295))), expected, cv::NORM_INF), 0.0) << i;
    // White right around it.
    EXPECT_EQ(sheet.at<uchar>(tl[i].y - 1, tl[i].x - 1), 255);
    // The marker covers offsets 0 to 294, so 295 is the first pixel beyond it.
    EXPECT_EQ(sheet.at<uchar>(tl[i].y + 295, tl[i].x + 295), 255);
  }
  // Nothing else is printed.
  cv::Mat rest = sheet.clone();
  for (const auto& p : tl) rest(cv::Rect(p, cv::Size(295, 295))).setTo(255);
  EXPECT_EQ(cv::countNonZero(rest != 255), 0);

  // A sheet photographed straight on calibrates with centres where the contract puts them.
  cv::Mat small = generate_marker_sheet(cfg, 60.0);
  cv::Mat bgr;
  // detect_markers refuses a single-channel picture, and the sheet is grey.
  cv::cvtColor(small, bgr, cv::COLOR_GRAY2BGR);
  auto centers = detect_markers(bgr, cfg);
  ASSERT_EQ(centers.size(), 4u);
  // At 60 dpi a millimetre is 60 / 25.4 = 2.36 px. Markers 0 and 2 are diagonal neighbours,
  // hypot(300, 200) = 360.6 mm apart, so about 851.7 px; the 1.5 px tolerance leaves room for
  // placement on whole pixels.
  const double ppm = 60.0 / 25.4;
  EXPECT_NEAR(cv::norm(centers.at(2) - centers.at(0)), std::hypot(300.0, 200.0) * ppm, 1.5);
}

TEST(MarkerSheet, SavesAndReportsUnwritablePaths) {
  test::TempDir dir;
  CalibrationConfig cfg;
  auto path = (dir / "sheet.png").string();
  EXPECT_EQ(save_marker_sheet(path, cfg, 100.0), path);
  // IMREAD_UNCHANGED keeps the stored channel count; the default flag would turn a grey file into
  // three channels and defeat the check below.
  cv::Mat back = cv::imread(path, cv::IMREAD_UNCHANGED);
  EXPECT_EQ(back.size(), generate_marker_sheet(cfg, 100.0).size());
  EXPECT_EQ(back.channels(), 1);

  // Missing folders are not created; this and an unknown extension end in the same message, which
  // names the path.
  auto bad = (dir / "no" / "such" / "sheet.png").string();
  EXPECT_EQ(what_of([&] { save_marker_sheet(bad, cfg); }), "Failed to write marker sheet to '" + bad + "'");
  auto odd = (dir / "sheet.unknownext").string();
  EXPECT_EQ(what_of([&] { save_marker_sheet(odd, cfg); }), "Failed to write marker sheet to '" + odd + "'");
}

// A configuration that never went through the settings' checks: the printed
// sheet's writer names the file in plain words, not OpenCV's assertion.
TEST(MarkerSheet, MarkerOutsideItsDictionaryIsReportedInPlainWords) {
  test::TempDir dir;
  CalibrationConfig cfg;
  // The first three ids are valid, so the failure comes from the last marker alone.
  cfg.marker_ids = {0, 1, 2, 999};  // DICT_4X4_50 holds 50
  for (const char* name : {"sheet.png", "sheet.pdf"}) {
    const auto path = (dir / name).string();
    EXPECT_EQ(what_of([&] { write_marker_sheet(path, cfg, 100.0); }),
              "Failed to write marker sheet to '" + path +
                  "': the picture could not be processed: an image operation failed (the log has the details)");
    // A failed write must leave no file behind, in either format, that could be taken for a
    // finished sheet.
    EXPECT_FALSE(std::filesystem::exists(path)) << name;
  }
}

}  // namespace
