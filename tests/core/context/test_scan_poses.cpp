// The pose-buffer rule shared by Scan & Find and `identify --poses`, on
// hand-made shots: item A is trained on one view, item B on another.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <vector>

#include "core/context/scan_poses.h"
#include "context_fixture.h"

using namespace velmo;

namespace {

Vector view(std::vector<std::pair<int, float>> parts) {
  Vector v(EMBED_DIM, 0.f);
  float norm = 0.f;
  for (auto [i, w] : parts) norm += w * w;
  for (auto [i, w] : parts) v[i] = w / std::sqrt(norm);
  return v;
}

Shot shot_of(const Vector& v) {
  Shot s;
  s.vector = v;
  return s;
}

struct PoseRouting : test::ContextFixture {
  ItemId a = 0, b = 0;
  void SetUp() override {
    ContextFixture::SetUp();
    ctx->settings.calibration.enabled = false;
    a = ctx->db().upsert_item("Bolt", "A-1");
    b = ctx->db().upsert_item("Nut", "B-1");
    ctx->db().add_vectors(a, {view({{1, 1.f}})}, "color", false);
    ctx->db().add_vectors(b, {view({{2, 1.f}})}, "color", false);
  }
};

TEST_F(PoseRouting, SamePoseNewPartAndPoseLimit) {
  const Vector a_face = view({{1, 1.f}});
  const Vector a_side = view({{1, 0.8f}, {3, 0.6f}});  // still A, another pose
  const Vector a_end = view({{1, 0.8f}, {4, 0.6f}});
  const Vector b_face = view({{2, 1.f}});
  struct Pose {
    Vector v;
    bool confident_a;  // the poses held so far were confidently A
    PoseRoute route;
    int held;  // poses held afterwards
  };
  struct Case {
    const char* name;
    std::vector<Pose> poses;
  };
  const std::vector<Case> cases = {
      {"poses of one part pile up",
       {{a_face, false, PoseRoute::added, 1}, {a_side, true, PoseRoute::added, 2}}},
      {"the same pose again is not added", {{a_face, false, PoseRoute::added, 1}, {a_face, true, PoseRoute::duplicate, 1}}},
      {"another part after a confident match starts afresh",
       {{a_face, false, PoseRoute::added, 1}, {a_side, true, PoseRoute::added, 2}, {b_face, true, PoseRoute::new_part, 1}}},
      {"unconfident poses take whatever comes", {{a_face, false, PoseRoute::added, 1}, {b_face, false, PoseRoute::added, 2}}},
      {"the pose limit refuses a further pose",
       {{a_face, false, PoseRoute::added, 1}, {a_side, true, PoseRoute::added, 2}, {a_end, true, PoseRoute::full, 2}}},
  };
  ctx->settings.max_scan_poses = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctx->clear_scan_buffer();
    for (size_t i = 0; i < c.poses.size(); ++i) {
      const Pose& p = c.poses[i];
      EXPECT_EQ(route_pose(*ctx, shot_of(p.v), p.confident_a ? std::optional<ItemId>(a) : std::nullopt), p.route)
          << "pose " << i;
      EXPECT_EQ(ctx->scan_buffer_count(), p.held) << "pose " << i;
      if (p.route == PoseRoute::new_part) {
        EXPECT_EQ(ctx->scan_buffer[0].vector, p.v);
      }
    }
  }
}

// With calibration on, a pose nothing was measured on is refused and the
// poses held (and so the result they gave) stay as they were.
TEST_F(PoseRouting, UnmeasuredPoseIsRejectedAndKeepsThePoses) {
  ctx->settings.calibration.enabled = true;
  std::ofstream(ctx->reference_path()) << "reference";
  ASSERT_TRUE(ctx->calibration_active());
  Shot measured = shot_of(view({{1, 1.f}}));
  measured.footprint = Dimensions{60, 20};
  ASSERT_EQ(route_pose(*ctx, measured, std::nullopt), PoseRoute::added);
  for (const bool confident : {false, true}) {
    EXPECT_EQ(route_pose(*ctx, shot_of(view({{2, 1.f}})), confident ? std::optional<ItemId>(a) : std::nullopt),
              PoseRoute::rejected);
    ASSERT_EQ(ctx->scan_buffer_count(), 1);
    EXPECT_EQ(ctx->scan_buffer[0].vector, measured.vector);
  }
}

}  // namespace
