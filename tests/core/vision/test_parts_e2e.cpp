// Pale, white, grey and metal parts on a light tray under a lamp that casts
// their shadows: enrolled from two faces and found again at a new place and
// rotation, with the real embedding model; size variants still told apart.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/context/app_context.h"
#include "scene/scene.h"
#include "support/temp_dir.h"

using namespace velmo;

namespace {

// Sizes are in millimetres. One entry describes both faces of a part, so the resting and standing
// views stay consistent with each other.
struct Kind {
  const char* sku;
  scene::Shape shape;
  double l, w, t;  // resting face l x w; standing face l x t
  cv::Scalar color;
  scene::Finish finish;
  double accent_frac;
};

// Three metal kinds share one base colour, so colour alone cannot separate them.
const Kind KINDS[] = {
    {"GREY", scene::Shape::rect, 60, 30, 14, {128, 130, 132}, scene::Finish::matte, 0},
    {"PALE", scene::Shape::rect, 90, 46, 8, {214, 216, 218}, scene::Finish::matte, 0},
    {"MUG", scene::Shape::with_handle, 70, 50, 40, {238, 238, 236}, scene::Finish::matte, 0},
    {"BAR", scene::Shape::rect, 112, 22, 10, {112, 114, 118}, scene::Finish::metal, 0},
    {"CAR", scene::Shape::rect, 130, 56, 36, {112, 114, 118}, scene::Finish::metal, 0.45},
    {"WASHER", scene::Shape::disc_with_hole, 44, 44, 4, {112, 114, 118}, scene::Finish::metal, 0},
};

// Member order matters: the directory exists before the guard uses its path, and the context,
// declared later, is destroyed before both, while its database file still has its directory.
struct PartsE2E : ::testing::Test {
  test::TempDir dir;
  test::EnvGuard data_dir{"VELMOIDENTA_DATA_DIR", dir.str()};
  std::unique_ptr<AppContext> ctx;
  std::uint64_t seed = 700;
  double shadow_mm = 6;  // the lamp's cast shadows

  void SetUp() override {
    Settings s = Settings::load((dir / "config.json").string());
    ctx = std::make_unique<AppContext>(std::move(s), std::make_unique<Database>((dir / "db.sqlite3").string()));
    // The context must exist first, because the empty-tray picture is rendered with its
    // calibration. Later photos keep the same tilt, floor and light, so only the parts, their
    // shadows and the noise differ.
    auto [ok, message] = ctx->capture_empty_reference(photo({}));
    ASSERT_TRUE(ok) << message;
  }

  cv::Mat photo(std::vector<scene::Part> parts) {
    scene::SceneSpec s;
    s.calibration = ctx ? ctx->settings.calibration : CalibrationConfig{};
    s.tilt_deg = 12;
    s.tilt_dir_deg = 30;
    s.floor_color = {182, 188, 192};
    s.shadow_dir_deg = 40;
    // The seed advances with each photo, the first using 701, so no two frames of a test carry the
    // same noise.
    s.noise_seed = ++seed;
    s.parts = std::move(parts);
    return scene::render_scene(s).frame;
  }

  scene::Part resting(const Kind& k, double x, double y, double angle) {
    scene::Part p;
    p.shape = k.shape;
    p.length_mm = k.l;
    p.width_mm = k.w;
    p.x_mm = x;
    p.y_mm = y;
    p.angle_deg = angle;
    p.color = k.color;
    p.finish = k.finish;
    p.accent_frac = k.accent_frac;
    p.accent_color = {40, 40, 180};
    // The hole scales with the length, 44 * 0.4 = 17.6 mm for the washer.
    p.hole_mm = k.l * 0.4;
    p.handle_mm = 16;
    p.shadow_mm = shadow_mm;
    return p;
  }
  // Starts from the resting part and replaces what the other face changes: a plain rectangle,
  // thickness as width, no accent. The 112 x 22 bar thus stands as 112 x 10.
  scene::Part standing(const Kind& k, double x, double y, double angle) {
    scene::Part p = resting(k, x, y, angle);
    p.shape = scene::Shape::rect;
    p.width_mm = k.t;
    p.accent_frac = 0;
    return p;
  }

  // Trains on one photo of each face, at different places and angles. The returned id is what
  // later scans are compared with.
  ItemId enroll(const Kind& k) {
    ItemId id = ctx->db().upsert_item(std::string("Part ") + k.sku, std::string(k.sku));
    ctx->train_item(id, {photo({resting(k, 140, 95, 10)}), photo({standing(k, 160, 105, -20)})});
    return id;
  }
};

TEST_F(PartsE2E, EachKindIsFoundAgainAtANewPlaceAndRotation) {
  std::map<std::string, ItemId> ids;
  // All kinds are enrolled before the first scan, so each scan has to pick its item from among all
  // of them.
  for (const auto& k : KINDS) ids[k.sku] = enroll(k);
  for (const auto& k : KINDS) {
    // Shots accumulate in the buffer, so the previous kind's shot has to go before the next scan.
    ctx->clear_scan_buffer();
    Shot shot = ctx->prepare_scan_shot(photo({resting(k, 165, 105, 57)}));
    ASSERT_TRUE(shot.footprint) << k.sku << " " << shot.note.value_or("");
    ctx->append_scan_shot(shot);
    ScanResult r = ctx->scan_multi();
    ASSERT_FALSE(r.candidates.empty()) << k.sku;
    EXPECT_EQ(r.candidates[0].item_id, ids[k.sku]) << k.sku;
    EXPECT_TRUE(r.confident) << k.sku << " score " << r.candidates[0].score;
    EXPECT_FALSE(r.size_mismatch) << k.sku;
  }
}

TEST_F(PartsE2E, MetalSizeVariantsAreToldApartByStandingThePartUp) {
  // Has to be set before enrolling, as both items have the same 80 x 40 resting face.
  ctx->settings.allow_same_size_across_items = true;  // two sizes of one design
  const Kind low{"LOW", scene::Shape::rect, 80, 40, 20, {112, 114, 118}, scene::Finish::metal, 0};
  const Kind high{"HIGH", scene::Shape::rect, 80, 40, 35, {112, 114, 118}, scene::Finish::metal, 0};
  ItemId a = enroll(low);
  ItemId b = enroll(high);
  ctx->clear_scan_buffer();
  // Lying flat, the two look alike, so the scan must ask for another view instead of settling on
  // one.
  ctx->add_scan_shot(photo({resting(low, 130, 90, 45)}));
  ScanResult r = ctx->scan_multi();
  ASSERT_TRUE(r.disambiguate.has_value());
  std::vector<ItemId> pair{(*r.disambiguate)[0], (*r.disambiguate)[1]};
  // Compared as sets because the order of the pair does not matter.
  EXPECT_EQ(std::set<ItemId>(pair.begin(), pair.end()), (std::set<ItemId>{a, b}));
  // Standing up, the faces are 80 x 20 and 80 x 35, which is the difference that settles it.
  auto [winner, message] = ctx->resolve_disambiguation(photo({standing(high, 150, 100, 30)}), pair);
  ASSERT_TRUE(winner) << message;
  EXPECT_EQ(*winner, b);
}

}  // namespace
