/*
 * Verifies the renderer that other vision tests rely on for truth: equal specs give identical
 * frames, a new noise seed changes them, and the reported sizes, areas and marker positions agree
 * with the geometry asked for.
 */
#include <gtest/gtest.h>

#include "scene/scene.h"

using namespace velmo;

namespace {

TEST(Scene, IsDeterministicAndReportsItsTruth) {
  scene::SceneSpec spec;
  spec.tilt_deg = 18;
  // Values are shape, length, width, x, y and angle, in millimetres and degrees.
  spec.parts.push_back({scene::Shape::rect, 40, 20, 150, 100, 30});
  spec.parts.push_back({scene::Shape::l_shape, 60, 30, 80, 60, 0});
  spec.parts.push_back({scene::Shape::disc_with_hole, 30, 30, 230, 140, 0});
  auto a = scene::render_scene(spec);
  auto b = scene::render_scene(spec);
  EXPECT_EQ(cv::norm(a.frame, b.frame, cv::NORM_INF), 0.0);
  EXPECT_EQ(a.frame.size(), cv::Size(1280, 720));
  spec.noise_seed = 99;
  EXPECT_GT(cv::norm(a.frame, scene::render_scene(spec).frame, cv::NORM_INF), 0.0);

  ASSERT_EQ(a.parts.size(), 3u);
  EXPECT_NEAR(a.parts[0].length_mm, 40, 1e-3);
  EXPECT_NEAR(a.parts[0].width_mm, 20, 1e-3);
  EXPECT_NEAR(a.parts[0].area_mm2, 800, 1e-2);
  EXPECT_NEAR(a.parts[1].length_mm, 60, 1e-3);
  // Two 10 mm wide legs: the full 60 mm one, plus the 30 - 10 = 20 mm left of the other.
  EXPECT_NEAR(a.parts[1].area_mm2, 60 * 10 + 20 * 10, 1e-2);
  EXPECT_NEAR(a.parts[2].width_mm, 30, 1e-9);
  // Marker centres are the projections of the tray corners.
  EXPECT_LT(cv::norm(scene::project(a, {300, 200}) - a.marker_centers.at(2)), 1e-9);
  // A dark part darkens its own spot of the frame.
  auto c = scene::project(a, {150, 100});
  EXPECT_LT(a.frame.at<cv::Vec3b>(cv::Point(c))[1], 90);
}

}  // namespace
