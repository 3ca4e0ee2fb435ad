// The training session without a window: pending captures judged as they
// are taken, one store per capture with progress and cancel, a refusal, a
// database held by another connection, an archive that cannot be written,
// and the command-line tool's all-or-nothing save. A stand-in embedder makes
// each solid grey frame its own unit vector, so the same level is a
// duplicate and different levels are unrelated.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <filesystem>
#include <future>
#include <thread>

#include "context_fixture.h"
#include "core/context/job_runner.h"
#include "core/context/training_session.h"
#include "support/foreign_writer.h"

namespace fs = std::filesystem;
using namespace velmo;
using velmo::test::ContextFixture;
using velmo::test::LevelEmbedder;
using Stop = TrainingOutcome::Stop;

namespace {

cv::Mat grey(int level) { return cv::Mat(120, 160, CV_8UC3, cv::Scalar(level, level, level)); }

struct Training : ContextFixture {
  std::unique_ptr<TrainingSession> owner;
  TrainingSession* s = nullptr;
  ItemId bolt = 0, nut = 0;

  void SetUp() override {
    ContextFixture::SetUp();
    ctx->use_embedder(std::make_unique<LevelEmbedder>());
    ctx->settings.calibration.enabled = false;
    bolt = ctx->db().upsert_item("Bolt", "A-1");
    nut = ctx->db().upsert_item("Nut", "B-2");
    ctx->train_item(bolt, {grey(40)});
    owner = std::make_unique<TrainingSession>(*ctx);
    s = owner.get();
    s->set_item(bolt);
  }
  
  void take(std::initializer_list<int> levels) {
    for (int level : levels) s->add(grey(level));
  }
  size_t saved(ItemId id) { return ctx->db().get_thumbnails(id).size(); }
  std::vector<bool> refused() const {
    std::vector<bool> out;
    for (const auto& p : s->pending()) out.push_back(p.refusal.has_value());
    return out;
  }
};

using velmo::test::ForeignWriter;

}  // namespace

// Each capture is judged as it is taken, after the earlier ones training
// would keep; removing one or changing the item judges again.
TEST_F(Training, PendingCapturesAreJudgedAsTakenAndAgain) {
  take({40, 80, 80, 120});
  EXPECT_EQ(refused(), (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(*s->pending()[0].refusal,
            "\"A-1 — Bolt\" already has a matching image (score 1.00). No need to add the same image again.");
  s->remove(1);  // the 80 the second one repeated
  EXPECT_EQ(refused(), (std::vector<bool>{true, false, false}));
  s->set_item(nut);  // the bolt's image is another item's now
  EXPECT_EQ(refused(), (std::vector<bool>{true, false, false}));
  EXPECT_NE(s->pending()[0].refusal->find("already trained on another item \"A-1 — Bolt\""), std::string::npos);
  s->set_item(std::nullopt);
  EXPECT_EQ(refused(), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(saved(nut), 0u);  // judging writes nothing
}

// One store per capture, progress after each; a refused capture stops the
// save and leaves the list, the ones after it stay for the next save.
TEST_F(Training, EachCaptureIsStoredOnItsOwnAndARefusalStopsAtIt) {
  take({48, 40, 56});
  std::vector<std::pair<int, int>> progress;
  TrainingSession::SaveOptions options;
  options.progress = [&](int done, int total) { progress.emplace_back(done, total); };
  TrainingOutcome out = s->save(options);
  EXPECT_EQ(out.stop, Stop::refused);
  EXPECT_EQ(out.capture_index, 1);
  EXPECT_NE(out.message.find("already has a matching image"), std::string::npos) << out.message;
  EXPECT_EQ(out.captures, 1);
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 3}}));
  EXPECT_EQ(saved(bolt), 2u);
  ASSERT_EQ(s->size(), 1u);
  EXPECT_FALSE(s->pending()[0].refusal);

  out = s->save(options);
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(out.vectors, 1);
  EXPECT_EQ(saved(bolt), 3u);
  EXPECT_EQ(ctx->archive_files(bolt).size(), 3u);
  EXPECT_TRUE(s->empty());

  // Nothing to save: no item, one gone, no captures.
  take({200});
  for (std::optional<ItemId> gone : {std::optional<ItemId>{}, std::optional<ItemId>{9999}}) {
    s->set_item(gone);
    EXPECT_EQ(s->save().message, "no item selected");
  }
  s->clear();
  s->set_item(bolt);
  out = s->save();
  EXPECT_EQ(out.stop, Stop::failed);
  EXPECT_EQ(out.message, "no captured images");
}

// The preparation runs where the caller puts it; cancel is looked at
// between captures and keeps what was stored.
TEST_F(Training, PreparedOffThreadAndCancelledBetweenCaptures) {
  take({48, 52, 56});
  std::atomic<bool> stop{false};
  const auto caller = std::this_thread::get_id();
  int offloaded = 0;
  TrainingSession::SaveOptions options;
  options.offload = [&](const std::function<PreparedCaptures()>& prepare) {
    ++offloaded;
    return std::async(std::launch::async, [&] {
             EXPECT_NE(std::this_thread::get_id(), caller);
             return prepare();
           })
        .get();
  };
  options.cancel = &stop;
  options.progress = [&](int done, int) { stop = done == 1; };
  TrainingOutcome out = s->save(options);
  EXPECT_EQ(out.stop, Stop::cancelled);
  EXPECT_EQ(out.captures, 1);
  EXPECT_EQ(offloaded, 1);
  EXPECT_EQ(saved(bolt), 2u);
  EXPECT_EQ(s->size(), 2u);
}

// The window's way: each capture prepared as a job on the runner, stored
// when its result is back on the caller's thread. A preparation that fails
// stops the save there with its own message and keeps that capture.
TEST_F(Training, SavedInStepsWithEachPreparationAJob) {
  take({48, 52, 56});
  std::mutex mu;
  std::deque<std::function<void()>> posted;
  JobRunner jobs([&](std::function<void()> call) {
    std::lock_guard<std::mutex> lock(mu);
    posted.push_back(std::move(call));
  });
  auto deliver = [&] {  // the caller's event loop, one call
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (!posted.empty()) {
          auto call = std::move(posted.front());
          posted.pop_front();
          call();
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  ASSERT_FALSE(s->begin_save());
  EXPECT_TRUE(s->begin_save().has_value());  // one save at a time
  std::vector<std::pair<int, int>> progress;
  int round = 0;
  while (const auto prepare = s->save_preparation()) {
    const bool fail = ++round == 3;
    ASSERT_TRUE(jobs.start<PreparedCaptures>(
        "save", [prepare, fail](JobRunner::Job&) -> PreparedCaptures {
          if (fail) throw std::runtime_error("the embedder stopped");
          return prepare();
        },
        [&](JobResult<PreparedCaptures> r) {
          if (s->store_prepared([&] { return r.get(); })) progress.push_back(s->save_progress());
        }));
    deliver();
  }
  const TrainingOutcome out = s->end_save();
  EXPECT_EQ(out.stop, Stop::failed);
  EXPECT_EQ(out.message, "the embedder stopped");
  EXPECT_EQ(out.captures, 2);
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}}));
  EXPECT_EQ(saved(bolt), 3u);
  EXPECT_EQ(s->size(), 1u);
  EXPECT_FALSE(s->saving());
}

// Another connection holds the write lock past the wait: told apart by
// SQLite's result code, nothing stored, every capture kept.
TEST_F(Training, LockedDatabaseIsBusyAndKeepsTheCaptures) {
  take({48, 52});
  {
    ForeignWriter other(ctx->db().path());
    const TrainingOutcome out = s->save();
    EXPECT_EQ(out.stop, Stop::busy) << out.message;
    EXPECT_EQ(out.captures, 0);
  }
  EXPECT_EQ(s->size(), 2u);
  EXPECT_EQ(saved(bolt), 1u);
  EXPECT_EQ(ctx->archive_files(bolt).size(), 1u);
  EXPECT_TRUE(s->save().ok());
  EXPECT_EQ(saved(bolt), 3u);
}

// A photo the archive cannot take would be lost for rebuilding: nothing is
// stored, on either kind of save.
TEST_F(Training, UnwritableArchiveStoresNothing) {
  const std::string folder = ctx->item_image_dir(nut);
  fs::remove_all(folder);
  velmo::test::write_file(folder, "in the way");
  s->set_item(nut);
  take({48});
  for (bool whole : {false, true}) {
    TrainingSession::SaveOptions options;
    options.all_or_nothing = whole;
    const TrainingOutcome out = s->save(options);
    EXPECT_EQ(out.stop, Stop::archive);
    EXPECT_EQ(out.folder, folder);
    EXPECT_EQ(s->size(), 1u);
    EXPECT_EQ(saved(nut), 0u);
  }
  fs::remove(folder);
  EXPECT_TRUE(s->save().ok());
  EXPECT_EQ(saved(nut), 1u);
}

// The command-line tool's save: one refused photo stores nothing and is
// named by its position; otherwise all are stored in one go.
TEST_F(Training, AllOrNothingStoresNothingWhenOnePhotoIsRefused) {
  s->set_item(nut);
  for (int level : {48, 40, 56}) s->add(grey(level), std::nullopt, std::nullopt, false);
  EXPECT_FALSE(s->pending()[1].refusal);  // not judged when added
  TrainingSession::SaveOptions options;
  options.all_or_nothing = true;
  int reported = 0;
  options.progress = [&](int done, int total) { reported = done == total ? done : -1; };
  TrainingOutcome out = s->save(options);
  EXPECT_EQ(out.stop, Stop::refused);
  EXPECT_EQ(out.capture_index, 1);
  EXPECT_EQ(saved(nut), 0u);
  EXPECT_EQ(s->size(), 3u);
  EXPECT_EQ(reported, 0);

  s->remove(1);
  out = s->save(options);
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(out.captures, 2);
  EXPECT_EQ(reported, 2);
  EXPECT_EQ(saved(nut), 2u);
}

// The gallery's saved images, and the full-size picture of one: the
// archived photo of an item trained without measuring, none for a measured
// item (its saved image is the embedded crop) or a photo that is gone.
TEST_F(Training, SavedImagesAndTheirFullSizePhotos) {
  s->set_item(nut);
  take({48, 56});
  ASSERT_TRUE(s->save().ok());
  const auto saved = s->saved_images(nut);
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_FALSE(saved[0].thumbnail.empty());
  EXPECT_FALSE(saved[1].footprint);
  const auto photo = s->saved_photo(nut, 1);
  ASSERT_TRUE(photo);
  EXPECT_EQ(photo->size(), grey(56).size());
  EXPECT_NEAR(cv::mean(*photo)[0], 56, 2);
  for (int index : {-1, 2}) EXPECT_FALSE(s->saved_photo(nut, index)) << index;
  fs::remove(ctx->archive_files(nut)[0]);
  EXPECT_FALSE(s->saved_photo(nut, 1));  // one photo left on file

  ctx->db().add_vectors(bolt, {LevelEmbedder().embed(grey(60))}, "color", false,
                        std::vector<std::optional<Blob>>{Blob{1}},
                        std::vector<std::optional<Dimensions>>{Dimensions{50, 20, 1000, 2.5, 140}});
  EXPECT_EQ(s->saved_images(bolt).back().footprint->length_mm, 50);
  EXPECT_FALSE(s->saved_photo(bolt, 0));
}
