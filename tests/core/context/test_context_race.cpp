// Two threads in one context, as the window runs them: Scan & Find's
// hands-free scans go on on the interface thread while Item Training's
// captures are prepared (measured, augmented, embedded) on the job runner,
// or while a catalog sync runs as a job on a database connection of its own.
// Built with -DVELMO_TSAN=ON this runs under ThreadSanitizer, which fails the
// test on any data race between the two; in a normal build it still checks
// that each call's outcome is its own. A stand-in embedder, so no model.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "context_fixture.h"
#include "core/context/catalog_sync.h"
#include "core/context/job_runner.h"
#include "core/context/scan_poses.h"
#include "core/context/training_session.h"
#include "scene/scene.h"

using namespace velmo;
using velmo::test::ContextFixture;
using velmo::test::LevelEmbedder;

namespace {

// The interface thread's event loop: what the runner hands back waits here
// until the thread gets round to it between two scans.
struct Loop {
  std::mutex mu;
  std::deque<std::function<void()>> calls;
  JobRunner::Post post() {
    return [this](std::function<void()> call) {
      std::lock_guard lock(mu);
      calls.push_back(std::move(call));
    };
  }
  void run_posted() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(mu);
      now.swap(calls);
    }
    for (auto& call : now) call();
  }
};

scene::Part box(double length, double width, cv::Scalar color) {
  scene::Part p;
  p.length_mm = length;
  p.width_mm = width;
  p.color = color;
  p.textured = true;
  return p;
}

struct Race : ContextFixture {
  std::uint64_t seed = 10;
  // The threads under test are ours. OpenCV's own pool is not instrumented
  // for ThreadSanitizer, which then cannot see it hand its results back and
  // reports every image it works on: one thread per OpenCV call.
  void SetUp() override {
    ContextFixture::SetUp();
    cv::setNumThreads(1);
  }
  void TearDown() override { cv::setNumThreads(-1); }
  cv::Mat photo(std::vector<scene::Part> parts) {
    scene::SceneSpec s;
    s.calibration = ctx->settings.calibration;
    s.tilt_deg = 10;
    s.noise_seed = ++seed;
    s.parts = std::move(parts);
    return scene::render_scene(s).frame;
  }
  // A calibrated context with one trained item, the bracket on the tray.
  ItemId trained_bracket() {
    ctx->use_embedder(std::make_unique<LevelEmbedder>());
    ctx->settings.calibration.enabled = true;
    EXPECT_TRUE(ctx->capture_empty_reference(photo({})).first);
    const ItemId id = ctx->db().upsert_item("Bracket", "K-1");
    ctx->train_item(id, {photo({bracket()})});
    return id;
  }
  static scene::Part bracket() { return box(70, 45, {40, 40, 170}); }
};

}  // namespace

TEST_F(Race, HandsFreeScansWhileTrainingCapturesArePrepared) {
  // Something to match against, and what the hands-free watcher sees: a part
  // placed, and the tray cleared again (nothing measured: a diagnostic).
  const ItemId known = trained_bracket();
  const cv::Mat placed = photo({bracket()});
  const cv::Mat cleared = photo({});

  const ItemId item = ctx->db().upsert_item("Spacer", "S-1");
  TrainingSession session(*ctx);
  session.set_item(item);
  // Sizes far apart, so no capture repeats another.
  session.add(photo({box(40, 20, {60, 60, 65})}), std::nullopt, std::nullopt, false);
  session.add(photo({box(62, 30, {160, 80, 30})}), std::nullopt, std::nullopt, false);
  session.add(photo({box(100, 44, {40, 180, 200})}), std::nullopt, std::nullopt, false);
  // And one on which no part can be measured: its preparation fails, as the
  // hands-free scans of the cleared tray do meanwhile.
  session.add(cleared, std::nullopt, std::nullopt, false);

  Loop loop;
  JobRunner jobs(loop.post());
  int scans = 0;
  TrainingSaveOptions options;
  options.offload = [&](const std::function<PreparedCaptures()>& prepare) {
    std::optional<JobResult<PreparedCaptures>> result;
    const bool started = jobs.start<PreparedCaptures>(
        "Saving training captures", [prepare](JobRunner::Job&) { return prepare(); },
        [&](JobResult<PreparedCaptures> r) { result = std::move(r); });
    if (!started) throw std::runtime_error("another job is still running");
    // The hands-free timer keeps firing while the capture is prepared.
    while (!result) {
      const auto zone = ctx->zone_overlay(placed);  // the live preview's
      EXPECT_TRUE(zone && zone->second == "ok");
      const Shot shot = ctx->prepare_scan_shot(placed);
      EXPECT_EQ(shot.status.value_or(""), "ok");
      route_pose(*ctx, shot, std::nullopt);
      const ScanResult hit = ctx->scan_multi();
      EXPECT_TRUE(!hit.candidates.empty() && hit.candidates.front().item_id == known);
      ctx->clear_scan_buffer();  // lifted: the next placement starts anew
      // The diagnostic comes with the call that made it, whatever the other
      // thread measures meanwhile.
      const MeasuredCrop none = ctx->measure_preview(cleared);
      EXPECT_FALSE(none.crop);
      EXPECT_TRUE(none.reject_diag && !none.reject_diag->empty());
      const MeasuredCrop some = ctx->measure_preview(placed);
      EXPECT_TRUE(some.crop);
      EXPECT_FALSE(some.reject_diag);
      ++scans;
      loop.run_posted();
    }
    return result->get();
  };
  const TrainingOutcome out = session.save(options);
  EXPECT_EQ(out.stop, TrainingOutcome::Stop::not_measured) << out.message;
  EXPECT_EQ(out.capture_index, 3);
  EXPECT_EQ(out.captures, 3);
  EXPECT_GE(scans, 3);
  EXPECT_EQ(ctx->db().get_thumbnails(item).size(), 3u);
}

// The Data Source screen's load: the sync writes the catalog through its own
// connection on the worker while the interface thread scans through the
// context's; the scans see the catalog before or after, never a torn one.
TEST_F(Race, HandsFreeScansWhileACatalogSyncRuns) {
  const ItemId known = trained_bracket();
  const cv::Mat placed = photo({bracket()});
  ctx->db().upsert_item("Retired", "R-1");

  std::string csv = "name,sku\nBracket,K-1\n";
  for (int i = 0; i < 3000; ++i) csv += "Part " + std::to_string(i) + ",P-" + std::to_string(i) + "\n";
  velmo::test::write_file(dir / "parts.csv", csv);
  SourceConfig source;
  source.kind = "csv";
  source.file_path = (dir / "parts.csv").string();
  const std::string db_path = ctx->db().path();

  Loop loop;
  JobRunner jobs(loop.post());
  std::optional<JobResult<RefreshResult>> synced;
  ASSERT_TRUE(jobs.start<RefreshResult>(
      "Saving & loading items",
      [source, db_path](JobRunner::Job&) {
        Database db(db_path);
        return sync_catalog(source, db, false);
      },
      [&](JobResult<RefreshResult> r) { synced = std::move(r); }));
  int scans = 0;
  while (!synced) {
    const Shot shot = ctx->prepare_scan_shot(placed);
    EXPECT_EQ(shot.status.value_or(""), "ok");
    route_pose(*ctx, shot, std::nullopt);
    const ScanResult hit = ctx->scan_multi();
    EXPECT_TRUE(!hit.candidates.empty() && hit.candidates.front().item_id == known);
    ctx->clear_scan_buffer();
    ++scans;
    loop.run_posted();
  }
  const RefreshResult r = synced->get();
  EXPECT_FALSE(r.source_error);
  EXPECT_EQ(r.items.size(), 3001u);
  EXPECT_EQ(r.marked_deleted, 1);
  EXPECT_GE(scans, 1);
  EXPECT_EQ(ctx->db().list_items().size(), 3001u);
}
