// The context beside other processes on one data folder: enrolment killed at
// each step, two processes enrolling at once, and the caches following what
// another connection writes. A stand-in embedder makes each solid grey frame
// its own unit vector, so identical frames are duplicates and different
// levels are unrelated.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "context_fixture.h"

namespace fs = std::filesystem;
using namespace velmo;
using velmo::test::ContextFixture;
using velmo::test::LevelEmbedder;

namespace {

cv::Mat frame(int level) { return cv::Mat(120, 160, CV_8UC3, cv::Scalar(level, level, level)); }

// Levels are multiples of 4, so JPEG's rounding never confuses two of them.
int level_of(const cv::Mat& img) { return 4 * static_cast<int>(std::lround(cv::mean(img)[0] / 4)); }

// Exit codes of a child: 0 done, 3 refused as a duplicate, 1 any other failure.
constexpr int DUPLICATE = 3;

struct ProcessFixture : ContextFixture {
  void SetUp() override {
    ContextFixture::SetUp();
    prepare(*ctx);
  }

  static void prepare(AppContext& c) {
    c.use_embedder(std::make_unique<LevelEmbedder>());
    c.settings.calibration.enabled = false;
  }

  // A context of its own on the same data folder, as another process has.
  std::unique_ptr<AppContext> second_context() {
    auto c = std::make_unique<AppContext>(Settings::load((dir / "config.json").string()),
                                          std::make_unique<Database>((dir / "velmoidenta.sqlite3").string()));
    prepare(*c);
    return c;
  }

  // Runs body in a forked child with its own context; with a gate (a pipe)
  // the child starts only once the parent closes it. Returns the child's pid.
  pid_t spawn(const std::function<void(AppContext&)>& body, const int* gate = nullptr) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    int code = 0;
    try {
      auto c = second_context();
      if (gate) {
        close(gate[1]);
        char b;
        while (read(gate[0], &b, 1) > 0) {
        }
      }
      body(*c);
    } catch (const DuplicateImageError&) {
      code = DUPLICATE;
    } catch (...) {
      code = 1;
    }
    _exit(code);
  }

  static int wait_for(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
  }

  ItemId item(const std::string& name) { return ctx->db().upsert_item(name, std::nullopt); }

  // The grey level of each saved image by its thumbnail and of each archive
  // file, in their orders: the two agree exactly when row k and photo k are
  // the same photograph.
  std::vector<int> saved_levels(ItemId id) {
    std::vector<int> out;
    for (const Blob& t : ctx->db().get_thumbnails(id)) out.push_back(level_of(cv::imdecode(t, cv::IMREAD_COLOR)));
    return out;
  }
  std::vector<int> archived_levels(ItemId id) {
    std::vector<int> out;
    for (const auto& f : ctx->archive_files(id)) out.push_back(level_of(cv::imread(f, cv::IMREAD_COLOR)));
    return out;
  }
};

using Enrolment = ProcessFixture;

TEST_F(Enrolment, KillAtAnyStepLeavesRowsAndArchiveInAgreement) {
  struct Case {
    const char* step;
    bool deleting;           // the child deletes saved image 1 instead of enrolling two photos
    std::vector<int> after;  // the photos once the next enrolment has settled the archive
  };
  // Photos 0 and 1 enrolled first, 2 and 3 by the child, 4 afterwards.
  const Case cases[] = {
      {"checked", false, {0, 1, 4}}, {"rows", false, {0, 1, 4}}, {"staged", false, {0, 1, 4}},
      {"committed", false, {0, 1, 2, 3, 4}}, {"staged", true, {0, 1, 4}}, {"committed", true, {0, 4}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + (c.deleting ? " (delete)" : " (enrol)"));
    ItemId id = item("Part " + std::to_string(++n));
    auto photo = [&](int k) { return 8 + 4 * (5 * n + k); };  // levels of their own for each item
    ctx->train_item(id, {frame(photo(0)), frame(photo(1))});
    pid_t pid = spawn([&](AppContext& other) {
      other.step_hook = [&](const std::string& s) {
        if (s == c.step) kill(getpid(), SIGKILL);
      };
      if (c.deleting) other.delete_saved_image(id, 1);
      else other.train_item(id, {frame(photo(2)), frame(photo(3))});
    });
    ASSERT_EQ(wait_for(pid), -SIGKILL);
    ctx->train_item(id, {frame(photo(4))});
    std::vector<int> after;
    for (int k : c.after) after.push_back(photo(k));
    EXPECT_EQ(saved_levels(id), after);
    EXPECT_EQ(archived_levels(id), after);
    // Nothing half-done is left beside the photos.
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(ctx->item_image_dir(id))) ++entries;
    EXPECT_EQ(entries, c.after.size());
  }
}

TEST_F(Enrolment, DeletingASavedImageRemovesItsOwnPhoto) {
  ItemId id = item("Bracket");
  ctx->train_item(id, {frame(40), frame(52), frame(60)});
  ASSERT_TRUE(ctx->delete_saved_image(id, 1));
  EXPECT_EQ(archived_levels(id), (std::vector<int>{40, 60}));
  EXPECT_FALSE(ctx->delete_saved_image(id, 2));
  // A photo the rows do not account for (left by an older version): which
  // file belongs to position 0 cannot be told, so the photos stay.
  cv::imwrite((fs::path(ctx->item_image_dir(id)) / "angle_07.jpg").string(), frame(100));
  ASSERT_TRUE(ctx->delete_saved_image(id, 0));
  EXPECT_EQ(saved_levels(id), (std::vector<int>{60}));
  EXPECT_EQ(archived_levels(id), (std::vector<int>{40, 60, 100}));
}

TEST_F(Enrolment, TwoProcessesEnrollingOneItemKeepEveryPhoto) {
  ItemId id = item("Shared");
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k)
    kids.push_back(spawn(
        [&, k](AppContext& other) {
          for (int i = 0; i < 12; ++i) other.train_item(id, {frame(40 + 8 * i + 4 * k)});
        },
        gate));
  close(gate[0]);
  close(gate[1]);
  for (pid_t pid : kids) EXPECT_EQ(wait_for(pid), 0);
  auto saved = saved_levels(id);
  EXPECT_EQ(saved.size(), 24u);
  EXPECT_EQ(archived_levels(id), saved);
  const auto files = ctx->archive_files(id);
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(fs::path(files.back()).filename(), "angle_24.jpg");
}

TEST_F(Enrolment, SamePhotoIntoTwoItemsAtOnceIsTakenOnce) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ItemId a = item("A" + std::to_string(round)), b = item("B" + std::to_string(round));
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> kids;
    for (ItemId target : {a, b})
      kids.push_back(spawn(
          [&, target](AppContext& other) {
            // Both would pass a test made before the other's rows exist.
            other.step_hook = [](const std::string& s) {
              if (s == "checked") std::this_thread::sleep_for(std::chrono::milliseconds(150));
            };
            other.train_item(target, {frame(100 + round)});
          },
          gate));
    close(gate[0]);
    close(gate[1]);
    std::vector<int> codes;
    for (pid_t pid : kids) codes.push_back(wait_for(pid));
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<int>{0, DUPLICATE}));
    EXPECT_EQ(ctx->db().is_trained(a) + ctx->db().is_trained(b), 1);
    EXPECT_EQ(ctx->archive_files(a).size() + ctx->archive_files(b).size(), 1u);
  }
}

TEST_F(Enrolment, ArchiveTroubleDoesNotStopIt) {
  // A 300-character name: the folder's label is shortened.
  ItemId long_name = item(std::string(150, 'x') + std::string(150, 'y'));
  EXPECT_EQ(ctx->train_item(long_name, {frame(40)}), 1);
  const std::string folder = fs::path(ctx->item_image_dir(long_name)).filename().string();
  EXPECT_LE(folder.size(), 120u);
  EXPECT_EQ(folder.rfind(std::to_string(long_name) + "_xxx", 0), 0u);
  EXPECT_EQ(archived_levels(long_name), (std::vector<int>{40}));
  // No archive folder can be made at all: the rows are stored all the same.
  fs::remove_all(dir / "training");
  velmo::test::write_file(dir / "training", "not a folder");
  ItemId other = item("Other");
  EXPECT_EQ(ctx->train_item(other, {frame(48), frame(56)}), 2);
  EXPECT_EQ(saved_levels(other), (std::vector<int>{48, 56}));
  EXPECT_TRUE(ctx->delete_saved_image(other, 0));
  EXPECT_EQ(saved_levels(other), (std::vector<int>{56}));
}

using Removal = ProcessFixture;

TEST_F(Removal, KillAtAnyStepLeavesEveryFolderWithItsItemAndEveryItemWithItsPhotos) {
  // items delete --yes, and source load --replace --yes, stopped before the
  // commit, after it, and with the photos half removed.
  struct Case {
    bool replacing;
    std::string step;
  };
  const Case cases[] = {{false, "staged"}, {false, "committed"}, {false, "removing"},
                        {true, "staged"},  {true, "committed"},  {true, "removing"}};
  velmo::test::write_file(dir / "catalog.csv", "sku,name\nN-1,Washer\nN-2,Spring\n");
  // Every archive folder belongs to an item of the catalog, and every item
  // has exactly the photos of its saved images.
  auto expect_archive_matches_catalog = [&] {
    const auto ids = ctx->db().item_ids();
    for (const auto& e : fs::directory_iterator(dir / "training")) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(ids.count(std::stoll(name))) << name << " has no item";
    }
    for (ItemId id : ids) EXPECT_EQ(archived_levels(id), saved_levels(id)) << "item " << id;
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step + (c.replacing ? " (replace)" : " (delete)"));
    auto photo = [&](int k) { return 8 + 4 * (5 * n + k); };
    ++n;
    ItemId gone = item("Gone " + std::to_string(n)), kept = item("Kept " + std::to_string(n));
    ctx->train_item(gone, {frame(photo(0)), frame(photo(1))});
    ctx->train_item(kept, {frame(photo(2))});
    pid_t pid = spawn([&](AppContext& other) {
      other.step_hook = [&](const std::string& s) {
        if (s == c.step) kill(getpid(), SIGKILL);
      };
      if (c.replacing) {
        other.settings.source.kind = "csv";
        other.settings.source.file_path = (dir / "catalog.csv").string();
        other.refresh_items(true);
      } else {
        other.delete_item(gone);
      }
    });
    ASSERT_EQ(wait_for(pid), -SIGKILL);
    const bool committed = c.step != "staged";
    EXPECT_EQ(ctx->db().get_item(gone).has_value(), !committed);
    EXPECT_EQ(ctx->db().get_item(kept).has_value(), !(committed && c.replacing));
    if (!committed) {
      EXPECT_EQ(archived_levels(gone).size(), 2u);
    }
    // The next write settles what the kill left.
    ctx->train_item(item("Next " + std::to_string(n)), {frame(photo(3))});
    expect_archive_matches_catalog();
  }
}

using OtherWriter = ProcessFixture;

TEST_F(OtherWriter, VectorsAndScansFollowAnotherConnection) {
  ItemId a = item("Alpha"), b = item("Beta");
  ctx->train_item(a, {frame(30)});
  ctx->train_item(b, {frame(31)});
  ASSERT_EQ(ctx->all_vectors().matrix.rows, 2);
  auto other = second_context();
  ItemId c = other->db().upsert_item("Gamma", std::nullopt);
  other->train_item(c, {frame(32)});
  EXPECT_EQ(ctx->all_vectors().matrix.rows, 3);
  ctx->clear_scan_buffer();
  ctx->add_scan_shot(frame(32));
  ScanResult r = ctx->scan_multi();
  ASSERT_TRUE(r.confident);
  EXPECT_EQ(r.confident->item_id, c);
  // Deleted there: gone from the cache and from every result here.
  other->db().delete_item(c);
  other->db().mark_deleted_except({a});
  auto fresh = ctx->db().all_vectors_with_dims();
  EXPECT_EQ(ctx->all_vectors().item_ids, fresh.item_ids);
  EXPECT_EQ(ctx->all_vectors().matrix.data, fresh.matrix.data);
  for (ScanResult res : {ctx->scan(frame(32)), ctx->scan(frame(31)), ctx->scan_multi()})
    for (const Match& m : res.candidates) EXPECT_EQ(m.item_id, a);
  // Enrolment here tests against what the other connection stored.
  ItemId d = other->db().upsert_item("Delta", std::nullopt);
  other->train_item(d, {frame(33)});
  EXPECT_THROW(ctx->train_item(item("Echo"), {frame(33)}), DuplicateImageError);
}

// In a large catalog (here: any, the threshold set to nothing) another
// connection's change is read on a connection of its own while the scans go
// on with the set in hand; the duplicate check and this connection's own
// writes do not wait for that.
TEST_F(OtherWriter, ALargeCatalogIsReadAgainBesideTheScans) {
  ItemId a = item("Alpha");
  ctx->train_item(a, {frame(30)});
  ctx->vectors_read_beside_ms = 0.0;
  const int before = ctx->all_vectors().matrix.rows;
  auto other = second_context();
  ItemId c = other->db().upsert_item("Gamma", std::nullopt);
  other->train_item(c, {frame(32)});
  EXPECT_EQ(ctx->all_vectors().matrix.rows, before);  // the read has only begun
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ctx->all_vectors().matrix.rows == before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ctx->all_vectors().item_ids, ctx->db().all_vectors_with_dims().item_ids);
  ItemId d = other->db().upsert_item("Delta", std::nullopt);
  other->train_item(d, {frame(33)});
  EXPECT_THROW(ctx->train_item(item("Echo"), {frame(33)}), DuplicateImageError);
  ItemId f = item("Foxtrot");
  ctx->train_item(f, {frame(34)});
  EXPECT_EQ(ctx->all_vectors().item_ids.back(), f);
}

TEST_F(OtherWriter, EmptyTrayReferenceIsReadAgainWhenTheFileChanges) {
  const std::string path = ctx->reference_path();
  auto put = [&](int level) {  // as a capture does: written beside, moved into place
    cv::imwrite(path + ".tmp.png", frame(level));
    fs::rename(path + ".tmp.png", path);
  };
  put(68);
  ASSERT_TRUE(ctx->_empty_reference());
  EXPECT_EQ(level_of(*ctx->_empty_reference()), 68);
  put(72);
  EXPECT_EQ(level_of(*ctx->_empty_reference()), 72);
  fs::remove(path);
  EXPECT_FALSE(ctx->_empty_reference());
}

}  // namespace
