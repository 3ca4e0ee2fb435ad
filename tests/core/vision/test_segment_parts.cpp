// Pale, white, grey and metal parts on a light tray, each throwing a cast
// shadow from a lamp to one side: the whole silhouette is measured, the
// shadow is not.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "core/vision/measure.h"
#include "core/vision/segment.h"
#include "scene_fixture.h"

using namespace velmo;
using velmo::test::canonical_of;
using velmo::test::part_at;

namespace {

const cv::Scalar LIGHT_TRAY{182, 188, 192};
const cv::Scalar WHITE{238, 238, 236};
const cv::Scalar PALE{214, 216, 218};
const cv::Scalar GREY{128, 130, 132};
const cv::Scalar SILVER{112, 114, 118};
const cv::Scalar RED_ROOF{40, 40, 180};

scene::SceneSpec light_tray() {
  scene::SceneSpec spec;
  spec.tilt_deg = 14;
  spec.tilt_dir_deg = 25;
  spec.floor_color = LIGHT_TRAY;
  spec.shadow_dir_deg = 40;  // lamp up and to the left
  spec.noise_seed = 300;
  return spec;
}

scene::Part kind(scene::Shape shape, double l, double w, double angle, cv::Scalar color,
                 scene::Finish finish = scene::Finish::matte) {
  scene::Part p = part_at(l, w, 150, 100, angle);
  p.shape = shape;
  p.color = color;
  p.finish = finish;
  p.shadow_mm = 6;
  return p;
}

struct Kind {
  const char* name;
  scene::Part part;
};

std::vector<Kind> kinds() {
  using scene::Finish;
  using scene::Shape;
  scene::Part car = kind(Shape::rect, 120, 50, 15, SILVER, Finish::metal);
  car.accent_frac = 0.45;  // red roof on a silver body
  car.accent_color = RED_ROOF;
  scene::Part two_tone = kind(Shape::rect, 70, 30, 60, WHITE);
  two_tone.accent_frac = 0.5;
  two_tone.accent_color = GREY;
  scene::Part washer = kind(Shape::disc_with_hole, 45, 45, 0, SILVER, Finish::metal);
  washer.hole_mm = 18;
  scene::Part bracket = kind(Shape::rect_with_hole, 80, 40, 110, GREY, Finish::metal);
  bracket.hole_mm = 16;
  scene::Part mug = kind(Shape::with_handle, 70, 50, 30, WHITE);
  mug.handle_mm = 16;
  scene::Part pale_mug = kind(Shape::with_handle, 60, 40, 160, PALE);
  return {
      {"grey block", kind(Shape::rect, 60, 30, 20, GREY)},
      {"pale plate", kind(Shape::rect, 90, 45, 75, PALE)},
      {"white block", kind(Shape::rect, 50, 30, 5, WHITE)},
      {"brushed bar", kind(Shape::rect, 110, 22, 35, SILVER, Finish::metal)},
      {"metal L bracket", kind(Shape::l_shape, 80, 50, 50, SILVER, Finish::metal)},
      {"grey disc", kind(Shape::disc, 55, 55, 0, GREY)},
      {"silver car body", car},
      {"two-tone part", two_tone},
      {"metal washer", washer},
      {"metal plate with hole", bracket},
      {"white mug", mug},
      {"pale mug", pale_mug},
  };
}

// Segments the scene against the empty tray and checks its one part's
// footprint against the truth it was drawn with.
void expect_footprint(const scene::SceneSpec& spec, const scene::PartTruth& truth, const cv::Mat& reference,
                      double tol, const std::string& what) {
  auto r = segment(canonical_of(spec), reference, spec.calibration);
  ASSERT_EQ(r.status, "ok") << what;
  const auto d = measure(*r.contour, spec.calibration);
  EXPECT_NEAR(d.length_mm, truth.length_mm, tol) << what;
  EXPECT_NEAR(d.width_mm, truth.width_mm, tol) << what;
}

// One of the kinds above beside its shadow, in the frame its noise seed draws.
struct KindFrame {
  const char* name;
  double exposure;
  unsigned seed;
  double tol;
  std::uint64_t floor_seed = 1;  // the tray's grain
};

void expect_kind_footprints(std::initializer_list<KindFrame> frames) {
  for (const auto& c : frames) {
    scene::SceneSpec base = light_tray();
    base.floor_seed = c.floor_seed;
    const cv::Mat reference = canonical_of(base);
    auto spec = base;
    spec.exposure = c.exposure;
    spec.noise_seed = c.seed;
    for (const auto& k : kinds())
      if (std::string(k.name) == c.name) spec.parts = {k.part};
    ASSERT_EQ(spec.parts.size(), 1u) << c.name;
    const auto truth = scene::render_scene(spec).parts.at(0);
    expect_footprint(spec, truth, reference, c.tol,
                     std::string(c.name) + " at exposure " + std::to_string(c.exposure) + ", seed " +
                         std::to_string(c.seed) + ", tray " + std::to_string(c.floor_seed));
  }
}

TEST(SegmentParts, WholeSilhouetteOfPaleGreyAndMetalPartsWithoutTheirShadow) {
  const scene::SceneSpec base = light_tray();
  const cv::Mat reference = canonical_of(base);
  int n = 0;
  for (double exposure : {1.0, 0.8, 1.2}) {
    for (const auto& k : kinds()) {
      auto spec = base;
      spec.exposure = exposure;
      spec.noise_seed = 400 + n++;
      spec.parts = {k.part};
      const auto truth = scene::render_scene(spec).parts.at(0);
      // Alone, and with the shadow the lamp casts beside it.
      for (double shadow_mm : {0.0, 6.0}) {
        spec.parts[0].shadow_mm = shadow_mm;
        const std::string what =
            std::string(k.name) + " at exposure " + std::to_string(exposure) + ", shadow " + std::to_string(shadow_mm);
        expect_footprint(spec, truth, reference, 1.5, what);
      }
    }
  }
}

// Sensor noise that happens to line up along the grain of brushed metal once
// led the split beside the shadow right across a narrow arm: the bar lost a
// fifth of its width and the bracket one arm. These frames did that.
TEST(SegmentParts, SensorNoiseAlongTheGrainDoesNotCutANarrowArm) {
  expect_kind_footprints({
      {"brushed bar", 1.0, 703, 1.5},
      {"brushed bar", 0.8, 715, 1.5},
      {"metal L bracket", 0.8, 716, 1.5},
  });
}

// A thin white or pale rod stands only a little above a light tray, less so
// once a brighter exposure clips it; these frames used to show only its ends
// above the difference floor, too small and too far apart to count.
TEST(SegmentParts, ThinPaleRodsAreFoundWhole) {
  const scene::SceneSpec base = light_tray();
  const cv::Mat reference = canonical_of(base);
  struct Case {
    const char* name;
    double width_mm, angle, exposure;
    cv::Scalar color;
    unsigned seed;
  } cases[] = {
      {"white rod 5 mm wide", 5, 110, 1.2, WHITE, 410},
      {"white rod 3 mm wide", 3, 110, 1.2, WHITE, 410},
      {"pale rod 3 mm wide", 3, 75, 1.0, PALE, 403},
      {"pale rod 6 mm wide", 6, 75, 1.2, PALE, 411},
  };
  for (const auto& c : cases) {
    auto spec = base;
    spec.exposure = c.exposure;
    spec.noise_seed = c.seed;
    spec.parts = {kind(scene::Shape::rect, 50, c.width_mm, c.angle, c.color)};
    spec.parts[0].shadow_mm = 0;
    const auto truth = scene::render_scene(spec).parts.at(0);
    expect_footprint(spec, truth, reference, 1.0, std::string(c.name) + " at exposure " + std::to_string(c.exposure));
  }
}

// Beside its own shadow a thin rod is no wider than the leftovers of the
// shadow trimmed there. A white or pale rod is brighter than the tray, which
// no shadow is, and stays whole. Of a grey rod as dark as its shadow, what
// the shadow's removal left is kept, not the shadow with it (6 mm wider), and
// neither clearing specks, nor the split beside the shadow, nor the trim
// eats its ends; the shadow's leftovers along its side may stay. The first
// four came out 4-6 mm too wide, the last five 4-11 mm too short.
TEST(SegmentParts, ThinRodsBesideTheirShadowAreNotTrimmedAway) {
  using scene::Finish;
  const scene::SceneSpec base = light_tray();
  const cv::Mat reference = canonical_of(base);
  struct Case {
    const char* name;
    double length_mm, width_mm, angle, exposure;
    cv::Scalar color;
    Finish finish;
    unsigned seed;
    double tol;
  } cases[] = {
      {"white rod 4 mm wide", 50, 4, 110, 1.0, WHITE, Finish::matte, 402, 1.0},
      {"white rod 3 mm wide", 50, 3, 110, 0.8, WHITE, Finish::matte, 406, 1.0},
      {"pale rod 4 mm wide", 45, 4, 160, 1.2, PALE, Finish::matte, 411, 1.0},
      {"grey rod 4 mm wide", 50, 4, 20, 1.0, GREY, Finish::matte, 400, 2.0},
      {"grey rod 5 mm wide", 50, 5, 20, 1.0, GREY, Finish::matte, 400, 2.0},
      {"metal rod 8 mm wide", 60, 8, 75, 1.0, SILVER, Finish::metal, 401, 2.0},
      {"metal rod 5 mm wide", 60, 5, 75, 1.0, SILVER, Finish::metal, 401, 2.0},
      {"metal rod 6 mm wide", 60, 6, 75, 0.8, SILVER, Finish::metal, 405, 2.0},
      {"metal rod 3 mm wide", 60, 3, 75, 1.0, SILVER, Finish::metal, 401, 2.5},
  };
  for (const auto& c : cases) {
    auto spec = base;
    spec.exposure = c.exposure;
    spec.noise_seed = c.seed;
    spec.parts = {kind(scene::Shape::rect, c.length_mm, c.width_mm, c.angle, c.color, c.finish)};
    const auto truth = scene::render_scene(spec).parts.at(0);
    expect_footprint(spec, truth, reference, c.tol, std::string(c.name) + " at exposure " + std::to_string(c.exposure));
  }
}

// Where the plate's shaded end, as bright as its shadow, meets the lit tray,
// a wedge of the shadow stayed on the corner and the plate came out 1.7-1.9 mm
// too long. The wedge goes; on a round part the same spot is its outline,
// and a disc keeps its width.
TEST(SegmentParts, ACornerKeepsNoWedgeOfItsShadowAndARoundPartKeepsItsOutline) {
  expect_kind_footprints({
      {"metal plate with hole", 1.2, 433, 1.5},
      {"metal plate with hole", 0.8, 521, 1.5},
      {"metal plate with hole", 0.8, 1121, 1.5},
      {"grey disc", 1.2, 429, 1.0},
      {"grey disc", 1.2, 1029, 1.0},
  });
}

// On this tray the shadow's test took most of the bracket's short arm for
// shadow; the split and the trim then cut off what was left of it, and the
// bracket came out 21 mm narrower.
TEST(SegmentParts, ATrayOfOtherGrainDoesNotCostABracketItsArm) {
  expect_kind_footprints({
      {"metal L bracket", 1.0, 404, 2.0, 4},
      {"metal L bracket", 1.2, 428, 2.0, 4},
  });
}

TEST(SegmentParts, CastShadowsAloneAreEmptyAndTwoPartsAreMultiple) {
  const scene::SceneSpec base = light_tray();
  const cv::Mat reference = canonical_of(base);
  const CalibrationConfig& cfg = base.calibration;
  struct Case {
    const char* name;
    double softness_mm, strength, exposure;
  } shadows[] = {
      {"soft", 14, 0.35, 1.0},
      {"soft, deeper, darker frame", 12, 0.45, 0.8},
      {"softer, brighter frame", 20, 0.3, 1.2},
  };
  int n = 0;
  for (const auto& c : shadows) {
    auto spec = base;
    spec.noise_seed = 500 + n++;
    spec.exposure = c.exposure;
    spec.shadows.push_back({160, 95, 90, 55, c.strength, c.softness_mm});
    EXPECT_EQ(segment(canonical_of(spec), reference, cfg).status, "empty") << c.name;
  }

  auto spec = base;
  spec.noise_seed = 510;
  spec.parts = {kind(scene::Shape::rect, 50, 30, 10, GREY), kind(scene::Shape::rect, 40, 30, 70, WHITE)};
  spec.parts[0].x_mm = 90;
  spec.parts[1].x_mm = 210;
  EXPECT_EQ(segment(canonical_of(spec), reference, cfg).status, "multiple");
}

}  // namespace
