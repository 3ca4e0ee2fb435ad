// A scan at the counter without a window: the pose-buffer rule shared by
// Scan & Find and `identify --poses` as captures come in, the size-variant
// tie settled by the next capture, and the scan history owed while another
// process holds the database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>
#include <vector>

#include "context_fixture.h"
#include "core/context/scan_session.h"
#include "scene/scene.h"
#include "support/foreign_writer.h"

using namespace velmo;
using namespace std::chrono_literals;
using Kind = CaptureOutcome::Kind;

namespace {

Vector view(std::vector<std::pair<int, float>> parts) {
  Vector v(EMBED_DIM, 0.f);
  float norm = 0.f;
  for (auto [i, w] : parts) norm += w * w;
  for (auto [i, w] : parts) v[i] = w / std::sqrt(norm);
  return v;
}

Shot shot_of(const Vector& v, std::optional<Dimensions> footprint = std::nullopt) {
  Shot s;
  s.vector = v;
  s.footprint = footprint;
  return s;
}

// Item A is trained on one view, B on another; the session finds out by
// itself whether the poses so far were sure of a part.
struct Session : test::ContextFixture {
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

// The routing rule by itself, given whether the poses held were sure of A.
TEST_F(Session, SamePoseNewPartAndPoseLimit) {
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
TEST_F(Session, UnmeasuredPoseIsRejectedAndKeepsThePoses) {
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

// The same rule as the session applies it, judging the poses held by itself.
TEST_F(Session, PosesFollowThePart) {
  const Vector a_face = view({{1, 1.f}});
  const Vector a_side = view({{1, 0.8f}, {3, 0.6f}});  // still A, another pose
  const Vector a_end = view({{1, 0.8f}, {4, 0.6f}});
  const Vector b_face = view({{2, 1.f}});
  const Vector unknown = view({{5, 1.f}});
  const Vector unknown_too = view({{6, 1.f}});
  enum Step { pose, new_scan, lifted };  // lifted: the matched part left the tray
  struct Capture {
    Step step;
    Vector v;
    PoseRoute route;
    int held;  // poses held afterwards
  };
  struct Case {
    const char* name;
    std::vector<Capture> captures;
    int limit = 3;  // max_scan_poses
  };
  const std::vector<Case> cases = {
      {"poses of one part pile up", {{pose, a_face, PoseRoute::added, 1}, {pose, a_side, PoseRoute::added, 2}}},
      {"the same pose again is not added", {{pose, a_face, PoseRoute::added, 1}, {pose, a_face, PoseRoute::duplicate, 1}}},
      {"another part after a confident match starts afresh",
       {{pose, a_face, PoseRoute::added, 1}, {pose, a_side, PoseRoute::added, 2}, {pose, b_face, PoseRoute::new_part, 1}}},
      {"unconfident poses take whatever comes",
       {{pose, unknown, PoseRoute::added, 1}, {pose, unknown_too, PoseRoute::added, 2}, {pose, b_face, PoseRoute::added, 3}}},
      {"the pose limit refuses a further pose",
       {{pose, a_face, PoseRoute::added, 1}, {pose, a_side, PoseRoute::added, 2}, {pose, a_end, PoseRoute::full, 2}},
       2},
      {"New forgets the part", {{pose, a_face, PoseRoute::added, 1}, {new_scan, {}, {}, 0}, {pose, a_face, PoseRoute::added, 1}}},
      {"the same item laid down again is a new scan, not the same pose",
       {{pose, a_face, PoseRoute::added, 1}, {lifted, {}, {}, 0}, {pose, a_face, PoseRoute::added, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctx->settings.max_scan_poses = c.limit;
    ScanSession s(*ctx);
    for (size_t i = 0; i < c.captures.size(); ++i) {
      const Capture& cap = c.captures[i];
      if (cap.step == new_scan) {
        s.reset();
        EXPECT_FALSE(s.last_result());
      } else if (cap.step == lifted) {
        s.end_placement();
        EXPECT_TRUE(s.last_result()) << "the result stays on show";
      } else {
        const CaptureOutcome out = s.add_pose(shot_of(cap.v));
        EXPECT_EQ(out.kind, Kind::pose) << "capture " << i;
        EXPECT_EQ(out.route, cap.route) << "capture " << i;
        ASSERT_TRUE(out.result);
        EXPECT_EQ(s.last_result()->candidates, out.result->candidates);
      }
      EXPECT_EQ(s.poses().size(), size_t(cap.held)) << "capture " << i;
    }
    if (c.captures.back().route == PoseRoute::new_part) {
      EXPECT_EQ(s.poses()[0].vector, b_face);
      ASSERT_TRUE(s.last_result()->confident);
      EXPECT_EQ(s.last_result()->confident->item_id, b);
    }
  }
}

// With calibration on, a pose nothing was measured on is refused: the poses
// held and the result they gave stand; with nothing held there is no result,
// only the reason.
TEST_F(Session, UnmeasuredPoseIsRejectedAndTheLastResultStands) {
  ctx->settings.calibration.enabled = true;
  std::ofstream(ctx->reference_path()) << "reference";
  ASSERT_TRUE(ctx->calibration_active());
  ScanSession s(*ctx);
  Shot unmeasured = shot_of(view({{2, 1.f}}));
  unmeasured.note = "no part detected";
  unmeasured.status = "empty";

  CaptureOutcome out = s.add_pose(unmeasured);
  EXPECT_EQ(out.kind, Kind::rejected);
  EXPECT_FALSE(out.result);
  EXPECT_EQ(out.reason, std::optional<std::string>("no part detected"));
  EXPECT_EQ(out.status, std::optional<std::string>("empty"));
  EXPECT_TRUE(s.poses().empty());

  const Shot measured = shot_of(view({{1, 1.f}}), Dimensions{60, 20});
  ASSERT_EQ(s.add_pose(measured).route, PoseRoute::added);
  const ScanResult before = *s.last_result();
  out = s.add_pose(unmeasured);
  EXPECT_EQ(out.kind, Kind::rejected);
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->candidates, before.candidates);
  ASSERT_EQ(s.poses().size(), 1u);
  EXPECT_EQ(s.poses()[0].vector, measured.vector);
}

// Two plates alike but for their height tie; the part stood on its side
// shows a face only the thin one has, and that capture settles it.
TEST_F(Session, TheNextCaptureSettlesASizeVariantTie) {
  ctx->use_embedder(std::make_unique<test::LevelEmbedder>());
  ctx->settings.calibration.enabled = true;
  std::uint64_t seed = 20;
  auto photo = [&](std::vector<scene::Part> parts) {
    scene::SceneSpec spec;
    spec.calibration = ctx->settings.calibration;
    spec.tilt_deg = 10;
    spec.noise_seed = ++seed;
    spec.parts = std::move(parts);
    return scene::render_scene(spec).frame;
  };
  ASSERT_TRUE(ctx->capture_empty_reference(photo({})).first);
  scene::Part plate;
  plate.length_mm = 70;
  plate.width_mm = 30;
  plate.color = {60, 60, 60};
  plate.textured = true;
  const cv::Mat flat = photo({plate});
  const Shot seen = ctx->prepare_scan_shot(flat);
  ASSERT_TRUE(seen.footprint);
  Database& db = ctx->db();
  const ItemId thin = db.upsert_item("Plate 20", "PL-20"), thick = db.upsert_item("Plate 50", "PL-50");
  for (ItemId id : {thin, thick})
    db.add_vectors(id, {seen.vector}, "color", false, std::nullopt, std::vector<std::optional<Dimensions>>{seen.footprint});
  db.set_item_dimensions(thin, 70, 30, 20, "complete");
  db.set_item_dimensions(thick, 70, 30, 50, "complete");

  ScanSession s(*ctx);
  CaptureOutcome out = s.capture(flat);
  ASSERT_EQ(out.kind, Kind::pose);
  ASSERT_TRUE(out.result && out.result->disambiguate);
  EXPECT_EQ(s.pending_tie(), (std::vector<ItemId>{thin, thick}));

  // An empty tray shows no face: the tie waits on.
  out = s.capture(photo({}));
  EXPECT_EQ(out.kind, Kind::still_ambiguous);
  EXPECT_EQ(s.pending_tie().size(), 2u);
  EXPECT_EQ(s.poses().size(), 1u);

  scene::Part side = plate;
  side.width_mm = 20;
  out = s.capture(photo({side}));
  ASSERT_EQ(out.kind, Kind::tie_resolved) << out.message;
  EXPECT_EQ(out.winner, std::optional<ItemId>(thin));
  EXPECT_EQ(out.message, "Resolved to PL-20 — Plate 20");
  EXPECT_TRUE(s.pending_tie().empty());
  EXPECT_TRUE(s.poses().empty());  // the tied poses are done with
  ASSERT_TRUE(s.last_result() && s.last_result()->confident);
  EXPECT_EQ(s.last_result()->confident->item_id, thin);
  EXPECT_FALSE(s.last_result()->disambiguate);
  // The next capture is a pose again, not a second try at the tie.
  EXPECT_EQ(s.capture(flat).kind, Kind::pose);
}

using velmo::test::ForeignWriter;

std::vector<ItemId> ids_of(const std::deque<RecentScan>& rows) {
  std::vector<ItemId> out;
  for (const auto& r : rows) out.push_back(r.item_id);
  return out;
}

TEST_F(Session, HistoryWaitsForALockedDatabaseAndLosesNothing) {
  using Clock = ScanSession::Clock;
  const ItemId c = ctx->db().upsert_item("Washer", "C-1");
  ctx->db().add_scan(c, 0.7);
  const auto item = [&](ItemId id) { return *ctx->item_by_id(id); };
  auto s = std::make_unique<ScanSession>(*ctx);
  s->load_recent();
  ForeignWriter other(ctx->db().path());
  s->record(item(a), 0.9);
  s->record(item(b), 0.8);
  EXPECT_EQ(ids_of(s->recent()), (std::vector<ItemId>{b, a, c}));  // listed at once

  // Refused at once, tried again after a wait that doubles while the lock lasts.
  Clock::time_point now = Clock::now();
  const std::vector<int> waits_ms = {2000, 4000, 8000, 16000, 30000, 30000};
  for (int wait : waits_ms) {
    ASSERT_TRUE(s->history_due(now));
    const auto t = Clock::now();
    const HistoryFlush f = s->flush_history(now);
    EXPECT_LT(Clock::now() - t, 1s) << "a locked database must not hold up the counter";
    EXPECT_FALSE(f.done);
    EXPECT_NE(f.error.value_or("").find("locked"), std::string::npos) << f.error.value_or("");
    EXPECT_EQ(f.retry_in, std::chrono::milliseconds(wait));
    EXPECT_FALSE(s->history_due(now + f.retry_in - 1ms));
    now += f.retry_in;
  }
  EXPECT_EQ(s->history_backlog(), 2u);
  // Read afresh meanwhile (the screen shown again), the owed scans stay on top.
  s->load_recent();
  EXPECT_EQ(ids_of(s->recent()), (std::vector<ItemId>{b, a, c}));

  other.release();
  EXPECT_TRUE(s->flush_history(now).done);
  EXPECT_EQ(s->history_backlog(), 0u);
  EXPECT_FALSE(s->history_due(now));
  auto rows = ctx->db().recent_scans(5);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].item_id, b);
  EXPECT_EQ(rows[0].score, 0.8);
  EXPECT_EQ(rows[1].item_id, a);

  // A new lock starts from the short wait again; what is still owed when
  // the session goes is written then.
  ForeignWriter again(ctx->db().path());
  s->record(item(c), 0.95);
  EXPECT_EQ(s->flush_history(Clock::now()).retry_in, std::chrono::milliseconds(HISTORY_RETRY_MS));
  again.release();
  s.reset();
  rows = ctx->db().recent_scans(5);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].item_id, c);
  EXPECT_EQ(rows[0].score, 0.95);
}

}  // namespace
