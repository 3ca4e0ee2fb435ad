// Parts that look alike to the embedding: printed faces that differ in one
// small detail, a hole, or only the size, scanned at a new place and
// rotation with the real model. Each scan is judged twice: by the ranking
// and threshold alone (the candidates' scores before the local-feature
// check) and by the checked ranking with the open-set rule.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include "context_fixture.h"
#include "core/util/rounding.h"
#include "scene/scene.h"

using namespace velmo;
using velmo::test::ContextFixture;

namespace {

struct Look {
  const char *sku;  // nullptr: never enrolled
  scene::Shape shape;
  double l, w;
  std::uint64_t seed;  // printed face; 0: plain
  int detail;
  cv::Scalar color;
};

// Pairs share a seed. The plain parts have no print at all.
const Look LOOKS[] = {
    {"A0", scene::Shape::rect, 80, 40, 11, 0, {}},
    {"A1", scene::Shape::rect, 80, 40, 11, 1, {}},  // last digit of the number
    {"B0", scene::Shape::rect, 76, 38, 12, 0, {}},
    {"B2", scene::Shape::rect, 76, 38, 12, 2, {}},  // a small red mark
    {"C0", scene::Shape::rect, 84, 42, 13, 0, {}},
    {"C3", scene::Shape::rect, 84, 42, 13, 3, {}},  // one bar of the bar row
    {"H0", scene::Shape::rect, 90, 45, 14, 0, {}},
    {"H1", scene::Shape::rect_with_hole, 90, 45, 14, 0, {}},  // the same with a
                                                              // hole
    {"S0", scene::Shape::rect, 70, 35, 15, 0, {}},
    {"S1", scene::Shape::rect, 80, 40, 15, 0, {}},  // the same print, larger
    {"P0", scene::Shape::rect, 60, 30, 0, 0, {60, 60, 65}},
    {"P1", scene::Shape::l_shape, 72, 52, 0, 0, {60, 150, 60}},
};

// Never enrolled: a third variant of an enrolled pair, and a print of its own.
const Look UNKNOWN[] = {
    {nullptr, scene::Shape::rect, 80, 40, 11, 2, {}},
    {nullptr, scene::Shape::rect, 84, 42, 16, 0, {}},
};

scene::Part part_of(const Look &k, double x, double y, double angle) {
  scene::Part p;
  p.shape = k.shape;
  p.length_mm = k.l;
  p.width_mm = k.w;
  p.x_mm = x;
  p.y_mm = y;
  p.angle_deg = angle;
  p.hole_mm = 7;
  p.arm_mm = 18;
  if (k.seed)
    p.print = scene::printed_face(k.seed, k.detail);
  else
    p.color = k.color;
  return p;
}

struct Tally {
  int scans = 0, top1 = 0, confident = 0, confident_wrong = 0;
  void add(bool known, bool right, bool confident_now) {
    ++scans;
    top1 += known && right;
    confident += confident_now;
    confident_wrong += confident_now && (!known || !right);
  }
  std::string line(const char *name) const {
    return std::string(name) + ": " + std::to_string(scans) + " scans, top-1 " + std::to_string(top1) + ", confident " +
           std::to_string(confident) + ", confident and wrong " + std::to_string(confident_wrong);
  }
};

struct Lookalikes : ContextFixture {
  std::uint64_t seed = 500;

  cv::Mat photo(std::optional<scene::Part> p) {
    scene::SceneSpec s;
    s.calibration = ctx->settings.calibration;
    s.tilt_deg = 12;
    s.tilt_dir_deg = 30;
    s.noise_seed = ++seed;
    if (p) s.parts = {std::move(*p)};
    return scene::render_scene(s).frame;
  }
};

TEST_F(Lookalikes, ToldApartOrLeftUnconfidentAndUnknownPartsNeverConfident) {
  ASSERT_TRUE(ctx->capture_empty_reference(photo(std::nullopt)).first);
  ctx->settings.allow_same_size_across_items = true;  // the pairs are meant to look alike
  std::map<std::string, ItemId> ids;
  for (const auto &k : LOOKS) {
    ItemId id = ctx->db().upsert_item(std::string("Part ") + k.sku, std::string(k.sku));
    ctx->train_item(id, {photo(part_of(k, 140, 95, 8))});
    ids[k.sku] = id;
  }

  Tally before, after;
  auto scan = [&](const Look &k, double angle, ItemId expected) {
    ctx->clear_scan_buffer();
    ctx->add_scan_shot(photo(part_of(k, 125, 88, angle)));
    ScanResult r = ctx->scan_multi();
    const std::string what = std::string(k.sku ? k.sku : "unknown") + " at " + std::to_string(angle);
    EXPECT_FALSE(r.checks.empty()) << what;
    // The ranking as it was before the check: the candidates by their own
    // score.
    std::vector<CandidateCheck> by_score = r.checks;
    std::stable_sort(by_score.begin(), by_score.end(),
                     [](const CandidateCheck &a, const CandidateCheck &b) { return a.score > b.score; });
    const bool old_confident = !by_score.empty() && round_decimal(by_score[0].score, 2) >= 0.85;
    before.add(expected != 0, !by_score.empty() && by_score[0].item_id == expected, old_confident);
    const bool right = !r.candidates.empty() && r.candidates[0].item_id == expected;
    after.add(expected != 0, right, r.is_confident());
    if (r.confident) {
      EXPECT_EQ(r.confident->item_id, expected) << what << " confident on the wrong item";
    }
    std::cout << what << ":";
    for (const auto &c : r.checks)
      std::cout << " [" << c.item_id << " s" << c.score << " i" << c.inliers << " d" << c.difference.value_or(-1)
                << " c" << c.combined << "]";
    std::cout << " -> " << (r.confident ? "confident" : r.withheld.value_or("below"));
    if (r.measured) std::cout << " measured " << r.measured->length_mm << "x" << r.measured->width_mm;
    std::cout << "\n";
    return r;
  };
  for (const auto &k : LOOKS)
    for (double angle : {37.0, 215.0}) {
      ScanResult r = scan(k, angle, ids[k.sku]);
      // Told apart: each part first, the size pair by its measured size. The
      // one changed digit is below what 2 px/mm resolves: that pair is only
      // ever left unconfident.
      if (k.sku[0] == 'A') {
        EXPECT_FALSE(r.confident) << k.sku;
      } else {
        ASSERT_FALSE(r.candidates.empty());
        EXPECT_EQ(r.candidates[0].item_id, ids[k.sku]) << k.sku << " at " << angle;
      }
    }
  for (const auto &k : UNKNOWN)
    for (double angle : {37.0, 215.0}) {
      ScanResult r = scan(k, angle, 0);
      EXPECT_FALSE(r.confident) << "a part never enrolled was confident";
    }
  std::cout << before.line("before") << "\n" << after.line("after") << "\n";
  RecordProperty("before", before.line("before"));
  RecordProperty("after", after.line("after"));
  EXPECT_EQ(after.confident_wrong, 0);
  EXPECT_GT(after.top1, before.top1);
}

}  // namespace

namespace {

// Captures stored before their features were kept get them from their
// archived photos when first a candidate; a photo that is gone or unreadable
// is named in the log and skipped, and the part is still identified by its
// appearance. A saturated white part enrols and identifies beside them.
TEST_F(Lookalikes, OlderCapturesGetTheirFeaturesFromTheArchive) {
  ASSERT_TRUE(ctx->capture_empty_reference(photo(std::nullopt)).first);
  const Look printed{"X", scene::Shape::rect, 80, 40, 21, 0, {}};
  const Look other{"Y", scene::Shape::rect, 66, 33, 22, 0, {}};
  const Look white{"W", scene::Shape::rect, 50, 28, 0, 0, {255, 255, 255}};
  std::map<std::string, ItemId> ids;
  for (const auto &k : {printed, other, white}) {
    ids[k.sku] = ctx->db().upsert_item(std::string("Part ") + k.sku, std::string(k.sku));
    // The face and the part stood on its side (a plain strip).
    scene::Part side = part_of(k, 160, 105, 100);
    side.print = cv::Mat();
    side.width_mm = 15;
    ctx->train_item(ids[k.sku], {photo(part_of(k, 140, 95, 8)), photo(side)});
  }
  for (const auto &[sku, id] : ids) {
    const auto rows = ctx->db().capture_features(id);
    ASSERT_EQ(rows.size(), 2u) << sku;
    for (const auto &r : rows) {
      ASSERT_TRUE(r.features) << sku;
    }
  }

  // As a catalog from before features were kept: no feature rows, one photo
  // of X gone, one of Y unreadable.
  {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "velmoidenta.sqlite3").string().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DELETE FROM capture_features", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  const auto x_files = ctx->archive_files(ids["X"]);
  const auto y_files = ctx->archive_files(ids["Y"]);
  ASSERT_EQ(x_files.size(), 2u);
  ASSERT_EQ(y_files.size(), 2u);
  std::filesystem::remove(x_files[1]);
  std::ofstream(y_files[0], std::ios::binary | std::ios::trunc) << "not a photo";
  reopen();

  testing::internal::CaptureStdout();
  for (const auto &k : {printed, other, white}) {
    ctx->clear_scan_buffer();
    ctx->add_scan_shot(photo(part_of(k, 125, 88, 37)));
    ScanResult r = ctx->scan_multi();
    ASSERT_FALSE(r.candidates.empty()) << k.sku;
    EXPECT_EQ(r.candidates[0].item_id, ids[k.sku]) << k.sku;
  }
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("1 archived photos for 2 saved images"), std::string::npos) << log;
  EXPECT_NE(log.find("cannot read " + y_files[0]), std::string::npos) << log;
  // Y's readable photo was built and kept; nothing of X could be placed.
  const auto y_rows = ctx->db().capture_features(ids["Y"]);
  ASSERT_EQ(y_rows.size(), 2u);
  EXPECT_FALSE(y_rows[0].features);
  ASSERT_TRUE(y_rows[1].features);
  EXPECT_FALSE(features_from_blob(*y_rows[1].features).empty());
  for (const auto &r : ctx->db().capture_features(ids["X"])) EXPECT_FALSE(r.features);
}

}  // namespace
