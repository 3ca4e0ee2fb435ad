// Enrollment and identification end to end on rendered tray scenes, with the
// real embedding model: calibration mode with footprints and size-first
// matching, the duplicate rules, size-variant disambiguation, and the
// appearance-only mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "context_fixture.h"
#include "core/vision/augment.h"
#include "scene/scene.h"

namespace fs = std::filesystem;
using namespace velmo;
using velmo::test::ContextFixture;

namespace {

struct Box {
  const char* sku;
  scene::Shape shape;
  double l, w, t;  // resting face l x w; standing face l x t
  cv::Scalar color;
  bool textured;
};

// Ten parts of different shapes, sizes and looks. No two faces of different
// parts are within the 5 % size tolerance of each other.
const Box PARTS[] = {
    {"P01", scene::Shape::rect, 40, 20, 12, {60, 60, 65}, false},
    {"P02", scene::Shape::rect, 62, 30, 16, {160, 80, 30}, false},
    {"P03", scene::Shape::l_shape, 72, 52, 14, {40, 40, 170}, false},
    {"P04", scene::Shape::disc, 46, 46, 9, {60, 150, 60}, false},
    {"P05", scene::Shape::rect_with_hole, 84, 42, 18, {40, 180, 200}, false},
    {"P06", scene::Shape::disc_with_hole, 54, 54, 7, {190, 190, 195}, false},
    {"P07", scene::Shape::rect, 104, 26, 22, {40, 70, 120}, true},
    {"P08", scene::Shape::l_shape, 66, 60, 11, {130, 50, 120}, false},
    {"P09", scene::Shape::rect, 32, 32, 24, {225, 225, 230}, true},
    {"P10", scene::Shape::disc, 27, 27, 6, {30, 120, 230}, false},
};

scene::SceneSpec base_spec(const CalibrationConfig& cal, std::uint64_t seed) {
  scene::SceneSpec s;
  s.calibration = cal;
  s.tilt_deg = 12;
  s.tilt_dir_deg = 30;
  s.noise_seed = seed;
  return s;
}

scene::Part resting(const Box& b, double x, double y, double angle) {
  scene::Part p;
  p.shape = b.shape;
  p.length_mm = b.l;
  p.width_mm = b.w;
  p.x_mm = x;
  p.y_mm = y;
  p.angle_deg = angle;
  p.color = b.color;
  p.textured = b.textured;
  p.arm_mm = std::min(b.l, b.w) * 0.35;
  p.hole_mm = std::min(b.l, b.w) * 0.3;
  return p;
}

// The part stood on its side: a plain l x t rectangle of the same look.
scene::Part standing(const Box& b, double x, double y, double angle) {
  scene::Part p = resting(b, x, y, angle);
  p.shape = scene::Shape::rect;
  p.width_mm = b.t;
  return p;
}

struct E2E : ContextFixture {
  std::uint64_t seed = 100;

  cv::Mat photo(std::vector<scene::Part> parts) {
    scene::SceneSpec s = base_spec(ctx->settings.calibration, ++seed);
    s.parts = std::move(parts);
    return scene::render_scene(s).frame;
  }

  void capture_reference() {
    auto [ok, message] = ctx->capture_empty_reference(photo({}));
    ASSERT_TRUE(ok) << message;
    EXPECT_EQ(message, "Empty-tray reference captured · 2.00 px/mm");
    EXPECT_TRUE(ctx->calibration_active());
  }

  ItemId enroll(const Box& b, std::vector<cv::Mat> frames) {
    ItemId id = ctx->db().upsert_item(std::string("Part ") + b.sku, std::string(b.sku));
    ctx->train_item(id, frames);
    return id;
  }
};

TEST_F(E2E, CalibratedEnrollmentIdentificationAndDuplicates) {
  ctx->settings.calibration.enabled = true;
  EXPECT_TRUE(ctx->calibration_pending());
  // Enrollment waits for the empty-tray reference.
  try {
    ctx->train_item(ctx->db().upsert_item("x", "X"), {photo({resting(PARTS[0], 150, 100, 0)})});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Capture the empty-tray background first (Settings → \"Capture empty-tray background\").");
  }
  ctx->db().clear_all();
  capture_reference();

  std::map<std::string, ItemId> ids;
  for (const auto& b : PARTS) {
    ids[b.sku] = enroll(b, {photo({resting(b, 140, 95, 10)}), photo({standing(b, 160, 105, -20)})});
    auto row = ctx->item_by_id(ids[b.sku]);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->dims_status, "complete") << b.sku;
  }
  // 2 photographs x 32 rows each, kept in memory exactly as stored.
  EXPECT_EQ(ctx->all_vectors().matrix.rows, 10 * 2 * 32);
  auto fresh = ctx->db().all_vectors_with_dims();
  EXPECT_EQ(ctx->all_vectors_with_dims().matrix.data, fresh.matrix.data);
  EXPECT_EQ(ctx->all_vectors_with_dims().item_ids, fresh.item_ids);
  EXPECT_EQ(ctx->all_vectors_with_dims().footprints, fresh.footprints);

  // Each part is recognised from a new photo at a new rotation and position.
  for (const auto& b : PARTS) {
    ctx->clear_scan_buffer();
    Shot shot = ctx->prepare_scan_shot(photo({resting(b, 120, 85, 57)}));
    ASSERT_TRUE(shot.footprint) << b.sku << " " << shot.note.value_or("");
    EXPECT_NEAR(shot.footprint->length_mm, b.l, 1.5) << b.sku;
    ctx->append_scan_shot(shot);
    ScanResult r = ctx->scan_multi();
    ASSERT_FALSE(r.candidates.empty());
    EXPECT_EQ(r.candidates[0].item_id, ids[b.sku]) << b.sku;
    EXPECT_TRUE(r.confident) << b.sku << " score " << r.candidates[0].score;
    EXPECT_TRUE(r.measured);
    EXPECT_FALSE(r.size_mismatch);
  }

  // The same face again on the same item is refused, naming the item.
  try {
    ctx->train_item(ids["P02"], {photo({resting(PARTS[1], 150, 100, 33)})});
    FAIL() << "same face enrolled twice";
  } catch (const DuplicateImageError& e) {
    EXPECT_EQ(e.capture_index, 0);
    EXPECT_NE(std::string(e.what()).find("\"P02 — Part P02\" already has this capture (62×30 mm, appearance"),
              std::string::npos)
        << e.what();
  }
  // The same part on another item is refused as well.
  ItemId other = ctx->db().upsert_item("Other", "OTHER");
  try {
    ctx->train_item(other, {photo({resting(PARTS[6], 150, 100, 80)})});
    FAIL() << "part enrolled on a second item";
  } catch (const DuplicateImageError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("A part this size and appearance (104×26 mm, ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("is already trained on another item \"P07 — Part P07\"."), std::string::npos);
  }
  EXPECT_FALSE(ctx->db().is_trained(other));
  EXPECT_TRUE(ctx->archive_files(other).empty());
  EXPECT_EQ(ctx->archive_files(ids["P02"]).size(), 2u);
}

TEST_F(E2E, PreparedCaptureHoldsEveryVariantInPlanOrder) {
  // The variants are made and embedded on several threads at once; what is
  // stored must be what one thread embedding augment_crop's list would give.
  capture_reference();
  const cv::Mat frame = photo({resting(PARTS[4], 150, 100, 20)});
  const PreparedCaptures p = ctx->_prepare_captures({frame}, true);
  const MeasuredCrop m = ctx->_measure_and_crop(frame);
  ASSERT_TRUE(m.crop);
  const auto variants = augment_crop(*m.crop, ctx->settings.augmentation);
  ASSERT_EQ(p.vectors.size(), variants.size());
  for (size_t k = 0; k < variants.size(); ++k) {
    EXPECT_EQ(p.tags[k].value_or("-"), variants[k].tag);
    const Vector one = ctx->embedder().embed(variants[k].image);
    ASSERT_EQ(p.vectors[k].size(), one.size());
    float worst = 0.f;
    for (size_t i = 0; i < one.size(); ++i) worst = std::max(worst, std::fabs(one[i] - p.vectors[k][i]));
    EXPECT_LE(worst, 1e-6f) << variants[k].tag;
    EXPECT_EQ(p.thumbnails[k].has_value(), k == 0);
  }
  // The archive photo is encoded meanwhile when asked for, and only then.
  ASSERT_EQ(p.photos.size(), 1u);
  EXPECT_EQ(cv::imdecode(p.photos[0], cv::IMREAD_COLOR).size(), frame.size());
  EXPECT_TRUE(ctx->_prepare_captures({frame}).photos.empty());
}

TEST_F(E2E, SizeVariantsAreToldApartByStandingThePartUp) {
  capture_reference();
  ctx->settings.allow_same_size_across_items = true;  // two sizes of one design
  const Box low{"LOW", scene::Shape::rect, 80, 40, 20, {70, 110, 150}, true};
  const Box high{"HIGH", scene::Shape::rect, 80, 40, 35, {70, 110, 150}, true};
  ItemId a = enroll(low, {photo({resting(low, 140, 95, 0)}), photo({standing(low, 150, 100, 15)})});
  ItemId b = enroll(high, {photo({resting(high, 150, 105, 5)}), photo({standing(high, 150, 100, -15)})});
  ASSERT_EQ(ctx->item_by_id(b)->dims_status, "complete");

  ctx->clear_scan_buffer();
  ctx->add_scan_shot(photo({resting(low, 130, 90, 45)}));
  ScanResult r = ctx->scan_multi();
  ASSERT_GE(r.candidates.size(), 2u);
  ASSERT_TRUE(r.disambiguate.has_value()) << r.candidates[0].score << " vs " << r.candidates[1].score;
  std::vector<ItemId> pair{(*r.disambiguate)[0], (*r.disambiguate)[1]};
  EXPECT_EQ(std::set<ItemId>(pair.begin(), pair.end()), (std::set<ItemId>{a, b}));

  auto [still, msg1] = ctx->resolve_disambiguation(photo({resting(high, 150, 100, 70)}), pair);
  EXPECT_FALSE(still);
  EXPECT_EQ(msg1, "Still ambiguous — try standing the part a different way");
  auto [winner, msg2] = ctx->resolve_disambiguation(photo({standing(high, 150, 100, 30)}), pair);
  ASSERT_TRUE(winner) << msg2;
  EXPECT_EQ(*winner, b);
  EXPECT_EQ(msg2, "Resolved to HIGH — Part HIGH");
}

// A plain photograph of one of three very different objects, turned by
// `angle` degrees and moved by `shift` pixels, with sensor noise.
cv::Mat plain_photo(int kind, double angle, int shift, int seed) {
  cv::Mat img(360, 480, CV_8UC3, cv::Scalar(205, 200, 195));
  const cv::Point c(240, 180);
  switch (kind) {
    case 0: {  // a spanner
      cv::line(img, {110, 250}, {370, 110}, {60, 140, 60}, 34);
      cv::circle(img, {110, 250}, 42, {60, 140, 60}, cv::FILLED);
      cv::circle(img, {370, 110}, 42, {60, 140, 60}, cv::FILLED);
      cv::circle(img, {110, 250}, 18, {205, 200, 195}, cv::FILLED);
      cv::rectangle(img, {360, 60}, {420, 100}, {205, 200, 195}, cv::FILLED);
      break;
    }
    case 1:  // a ring gear
      for (int r = 120; r > 20; r -= 20) cv::circle(img, c, r, r % 40 ? cv::Scalar(30, 90, 200) : cv::Scalar(20, 160, 230), cv::FILLED);
      for (int k = 0; k < 24; ++k) {
        double a = k * CV_PI / 12;
        cv::line(img, c, c + cv::Point(int(130 * std::cos(a)), int(130 * std::sin(a))), {10, 40, 90}, 5);
      }
      break;
    case 3:  // a bag of coloured beads
      for (int k = 0; k < 40; ++k) {
        cv::RNG rng(k);
        cv::circle(img, {rng.uniform(80, 400), rng.uniform(60, 300)}, rng.uniform(10, 30),
                   {double(rng.uniform(0, 255)), double(rng.uniform(0, 255)), double(rng.uniform(0, 255))}, cv::FILLED);
      }
      break;
    default:  // a labelled box
      cv::rectangle(img, {90, 90}, {390, 270}, {150, 120, 40}, cv::FILLED);
      cv::putText(img, "M8x40", {110, 200}, cv::FONT_HERSHEY_SIMPLEX, 2.4, {250, 250, 250}, 7);
      break;
  }
  cv::Mat rot = cv::getRotationMatrix2D(cv::Point2f(240, 180), angle, 1.0);
  rot.at<double>(0, 2) += shift;
  rot.at<double>(1, 2) += shift / 2;
  cv::Mat out;
  cv::warpAffine(img, out, rot, img.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  cv::Mat noise(out.size(), CV_16SC3);
  cv::theRNG().state = static_cast<std::uint64_t>(seed);
  cv::randn(noise, 0, 4);
  out.convertTo(out, CV_16SC3);
  out += noise;
  out.convertTo(out, CV_8UC3);
  return out;
}

TEST_F(E2E, AppearanceOnlyModeStoresNoFootprints) {
  ctx->settings.calibration.enabled = false;
  std::vector<ItemId> ids;
  for (int kind = 0; kind < 3; ++kind) {
    ItemId id = ctx->db().upsert_item("Plain " + std::to_string(kind), std::nullopt);
    ctx->train_item(id, {plain_photo(kind, 0, 0, kind)});
    ids.push_back(id);
  }
  EXPECT_TRUE(ctx->db().item_footprints(ids[0]).empty());
  EXPECT_EQ(ctx->all_vectors().matrix.rows, 3);
  for (int kind = 0; kind < 3; ++kind) {
    ctx->clear_scan_buffer();
    ctx->add_scan_shot(plain_photo(kind, 3, 6, 10 + kind));
    ScanResult r = ctx->scan_multi();
    ASSERT_FALSE(r.candidates.empty());
    EXPECT_EQ(r.candidates[0].item_id, ids[kind]) << kind;
    EXPECT_TRUE(r.confident) << kind << " " << r.candidates[0].score;
    EXPECT_FALSE(r.measured);
    EXPECT_FALSE(r.note);
  }
  // The very same photo again is a duplicate of that item, and nothing is archived.
  auto archived = ctx->archive_files(ids[1]).size();
  try {
    ctx->train_item(ids[1], {plain_photo(1, 0, 0, 1)});
    FAIL();
  } catch (const DuplicateImageError& e) {
    EXPECT_EQ(e.capture_index, 0);
    EXPECT_EQ(std::string(e.what()).rfind("\"Plain 1\" already has a matching image (score ", 0), 0u) << e.what();
  }
  EXPECT_EQ(ctx->archive_files(ids[1]).size(), archived);
  // Two identical frames in one call: the second is refused, nothing is stored.
  ItemId fresh = ctx->db().upsert_item("Fresh", std::nullopt);
  cv::Mat twice = plain_photo(3, 0, 0, 99);
  try {
    ctx->train_item(fresh, {twice, twice});
    FAIL();
  } catch (const DuplicateImageError& e) {
    EXPECT_EQ(e.capture_index, 1) << e.what();
  }
  EXPECT_FALSE(ctx->db().is_trained(fresh));
  EXPECT_TRUE(ctx->archive_files(fresh).empty());
}

}  // namespace
