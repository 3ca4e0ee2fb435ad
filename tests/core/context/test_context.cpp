// The context's catalog sync, item presentation, vector cache, the
// duplicate rule of enrolment as a screen asks it at capture, and PIN
// operations, on a real database file and a real CSV source.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "context_fixture.h"
#include "core/util/log.h"

using namespace velmo;
using velmo::test::ContextFixture;
using velmo::test::read_file;
using velmo::test::write_file;

namespace {

ItemRow row_of(std::optional<std::string> name, std::optional<std::string> sku) {
  ItemRow r;
  r.item_name = std::move(name);
  r.sku_number = std::move(sku);
  return r;
}

Vector unit(int hot) {
  Vector v(576, 0.f);
  v[hot % 576] = 1.f;
  return v;
}

using Presentation = ContextFixture;

TEST_F(Presentation, LabelsDisplayAndClipboard) {
  EXPECT_EQ(AppContext::label_of(row_of("Bolt", "A-1")), "A-1");
  EXPECT_EQ(AppContext::label_of(row_of("Bolt", std::nullopt)), "Bolt");
  EXPECT_EQ(AppContext::label_of(row_of(std::nullopt, std::nullopt)), "(unnamed)");
  EXPECT_EQ(ctx->display_of(row_of("Bolt", "A-1")), "A-1 — Bolt");
  EXPECT_EQ(ctx->display_of(row_of("Bolt", std::nullopt)), "Bolt");
  EXPECT_EQ(ctx->display_of(std::nullopt), "");

  const std::pair<std::string, std::string> cases[] = {
      {"sku_name", "Bolt"}, {"sku", "Bolt"}, {"name", "Bolt"}, {"anything", "Bolt"}};
  for (const auto& [fmt, want] : cases) {
    ctx->settings.clipboard_format = fmt;
    EXPECT_EQ(ctx->clipboard_text(row_of(" Bolt ", std::nullopt)), want) << fmt;
  }
  ctx->settings.clipboard_format = "sku_name";
  EXPECT_EQ(ctx->clipboard_text(row_of("Bolt", "A-1")), "A-1 · Bolt");
  ctx->settings.clipboard_format = "sku";
  EXPECT_EQ(ctx->clipboard_text(row_of("Bolt", "A-1")), "A-1");

  ItemRow r = row_of("Bolt", "A-1");
  r.details = R"({"Colour": "red", "Note": "  ", "Price": "12.50"})";
  ctx->settings.clipboard_format = "details";
  EXPECT_EQ(ctx->clipboard_text(r), "Name: Bolt\nSKU: A-1\nColour: red\nPrice: 12.50");
}

TEST_F(Presentation, PanelHeaderAndSizeLabel) {
  ItemRow r = row_of("Bolt", "A-1");
  r.details = R"({"Description": "dup", "SKU": "x", "Colour": "red", "Price": "12.50"})";
  auto panel = ctx->panel_details(r);
  std::vector<std::string> keys;
  for (auto& [k, v] : panel) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Name", "SKU", "Colour", "Price"}));

  ctx->settings.scan_header_fields = {"price", "Missing", " "};
  EXPECT_EQ(ctx->header_line(r), "Price: 12.50");
  ctx->settings.scan_name_fields = {"colour", "PRICE"};
  EXPECT_EQ(ctx->name_line(r), "Colour: red  ·  Price: 12.50");
  ctx->settings.scan_name_fields = {};
  EXPECT_EQ(ctx->name_line(r), "");

  r.dims_status = "single_pose";
  r.dim_a_mm = 120.4;
  r.dim_b_mm = 39.6;
  EXPECT_EQ(AppContext::_dims_label(r), "120 × 40 × — mm");
  EXPECT_EQ(ctx->panel_details(r).back(), (std::pair<std::string, std::string>{"Size (L×W×H)", "120 × 40 × — mm"}));
  r.dim_c_mm = 20.5;  // halves go to the even neighbour
  r.dims_status = "complete";
  EXPECT_EQ(AppContext::_dims_label(r), "120 × 40 × 20 mm");
  r.dims_status = "unresolved";
  EXPECT_FALSE(AppContext::_dims_label(r).has_value());
}

// A scan shows each item with one live lookup; the cards, the clipboard and
// the typing reuse it until the next scan or catalog sync.
TEST_F(Presentation, ItemPanelsAreLookedUpOnceAndSkipDeletedItems) {
  auto csv = dir / "catalog.csv";
  write_file(csv, "SKU,Name,Bin\nA-1,Bolt,7\nB-2,Nut,9\n");
  ctx->settings.source.kind = "csv";
  ctx->settings.source.file_path = csv.string();
  ctx->settings.scan_header_fields = {"Bin"};
  ctx->settings.scan_name_fields = {"SKU"};
  ctx->settings.clipboard_format = "details";
  ctx->refresh_items();
  const ItemId a = ctx->db().upsert_item("Bolt", "A-1"), b = ctx->db().upsert_item("Nut", "B-2");

  auto panels = ctx->item_panels({b, 424242, a});
  ASSERT_EQ(panels.size(), 2u);  // no such item: left out
  EXPECT_EQ(panels[0].row.item_id, b);
  EXPECT_EQ(panels[1].header_line, "Bin: 7");
  EXPECT_EQ(panels[1].name_line, "SKU: A-1");
  EXPECT_EQ(panels[1].clipboard_text, "Name: Bolt\nSKU: A-1\nBin: 7");
  EXPECT_EQ(panels[1].header_line, ctx->header_line(panels[1].row));  // same texts as the one-off calls

  const auto before = std::filesystem::last_write_time(csv);
  write_file(csv, "SKU,Name,Bin\nA-1,Bolt,8\nB-2,Nut,9\n");
  std::filesystem::last_write_time(csv, before + std::chrono::seconds(2));  // a later edit, whatever the clock's grain
  EXPECT_EQ(ctx->cached_panel(a)->header_line, "Bin: 7");  // kept, not looked up again
  EXPECT_EQ(ctx->item_panels({a}, false)[0].header_line, "Bin: 7");
  EXPECT_EQ(ctx->item_panels({a})[0].header_line, "Bin: 8");  // a new scan looks up afresh
  ctx->refresh_items();
  EXPECT_EQ(ctx->cached_panel(a), nullptr);

  ctx->db().delete_item(b);  // e.g. by another process
  panels = ctx->item_panels({b, a});
  ASSERT_EQ(panels.size(), 1u);
  EXPECT_EQ(panels[0].row.item_id, a);
}

using Sync = ContextFixture;

TEST_F(Sync, SourceSyncSoftDeletesRevivesAndNeverWipesOnFailure) {
  auto csv = dir / "catalog.csv";
  write_file(csv, "SKU,Name,Description,Colour\nA-1,Bolt,long bolt,red\nB-2,Nut,hex nut,blue\n");
  ctx->settings.source.kind = "csv";
  ctx->settings.source.file_path = csv.string();
  RefreshResult r = ctx->refresh_items();
  auto rows = r.items;
  ASSERT_EQ(rows.size(), 2u) << r.source_error.value_or("");
  EXPECT_FALSE(r.source_error);
  ItemId nut = 0;
  for (const auto& r : rows)
    if (r.sku_number == "B-2") nut = r.item_id;
  ctx->db().add_vectors(nut, {unit(1), unit(2)}, "color", false);
  EXPECT_EQ(ctx->all_vectors().matrix.rows, 2);

  // Live lookup: the panel shows the source's columns, not its description twice.
  ItemRow nut_row = *ctx->item_by_id(nut);
  auto panel = ctx->panel_details(nut_row);
  ASSERT_EQ(panel.size(), 3u);
  EXPECT_EQ(panel[2], (std::pair<std::string, std::string>{"Colour", "blue"}));
  auto keys = ctx->known_header_keys();
  EXPECT_EQ(keys, (std::vector<std::string>{"Colour"}));

  write_file(csv, "SKU,Name,Colour\nA-1,Bolt,red\n");
  r = ctx->refresh_items();
  EXPECT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.marked_deleted, 1);
  EXPECT_FALSE(ctx->item_by_id(nut));
  EXPECT_EQ(ctx->all_vectors().matrix.rows, 0);  // soft-deleted vectors leave the search at once

  // A broken source changes nothing, with or without replace.
  std::filesystem::remove(csv);
  for (bool replace : {false, true}) {
    r = ctx->refresh_items(replace);
    EXPECT_EQ(r.items.size(), 1u);
    ASSERT_TRUE(r.source_error.has_value());
    EXPECT_EQ(r.marked_deleted, 0);
    EXPECT_TRUE(ctx->db().is_trained(nut));
  }

  write_file(csv, "SKU,Name,Colour\nA-1,Bolt,red\nB-2,Nut,blue\n");
  r = ctx->refresh_items();
  EXPECT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.marked_deleted, 0);
  EXPECT_TRUE(ctx->item_by_id(nut));
  EXPECT_EQ(ctx->all_vectors().matrix.rows, 2);  // revived with its vectors
}

TEST_F(Sync, MissingMappingReachesTheCaller) {
  auto csv = dir / "catalog.csv";
  write_file(csv, "Foo,Bar\n1,2\n");
  ctx->settings.source.kind = "csv";
  ctx->settings.source.file_path = csv.string();
  EXPECT_THROW(ctx->refresh_items(), MappingRequired);
}

TEST_F(Sync, VectorCacheFollowsEveryCatalogChange) {
  Database& db = ctx->db();
  ItemId a = db.upsert_item("A", "A-1");
  ItemId b = db.upsert_item("B", "B-1");
  Dimensions d{50, 20, 1000, 2.5, 140};
  db.add_vectors(a, {unit(1), unit(2)}, "color", false, std::nullopt, std::vector<std::optional<Dimensions>>{d, {}});
  db.add_vectors(b, {unit(3)}, "color", false);
  auto same_as_db = [&] {
    const auto& cached = ctx->all_vectors_with_dims();
    auto fresh = db.all_vectors_with_dims();
    return cached.matrix.data == fresh.matrix.data && cached.item_ids == fresh.item_ids &&
           cached.footprints == fresh.footprints && ctx->all_vectors().item_ids == fresh.item_ids &&
           cached.matrix.rows == fresh.matrix.rows;
  };
  EXPECT_TRUE(same_as_db());
  db.mark_deleted_except({a});
  EXPECT_TRUE(same_as_db());
  db.upsert_item("B", "B-1");  // revival
  EXPECT_TRUE(same_as_db());
  db.delete_item(a);
  EXPECT_TRUE(same_as_db());
  db.add_scan(b, 0.9);  // scan history alone keeps the cache
  auto v = db.catalog_version();
  db.add_scan(b, 0.91);
  EXPECT_EQ(db.catalog_version(), v);
  db.clear_all();
  EXPECT_TRUE(same_as_db());
  EXPECT_EQ(ctx->all_vectors().matrix.rows, 0);
}

// A stand-in for the network: each solid grey frame is its own unit vector,
// so the same level is a duplicate and different levels are unrelated.
struct LevelEmbedder : Embedder {
  Vector embed(const cv::Mat& rgb) const override { return unit(static_cast<int>(cv::mean(rgb)[0])); }
  std::string backend_name() const override { return "LevelEmbedder"; }
};

cv::Mat grey(int level) { return cv::Mat(120, 160, CV_8UC3, cv::Scalar(level, level, level)); }

struct Enrolment : ContextFixture {
  std::filesystem::path log = dir / "velmo.log";
  void SetUp() override {
    ContextFixture::SetUp();
    ctx->use_embedder(std::make_unique<LevelEmbedder>());
    ctx->settings.calibration.enabled = false;
    debuglog::init_with_paths({log.string()});
  }
  void TearDown() override { debuglog::shutdown(); }
  AppContext::CaptureKey key(int level) { return {*ctx->capture_vector(grey(level)), std::nullopt}; }
  std::string refused_by_training(ItemId id, const std::vector<cv::Mat>& frames) {
    try {
      ctx->train_item(id, frames);
    } catch (const DuplicateImageError& e) {
      return e.what();
    }
    return "";
  }
};

// What a screen says at capture is what training then refuses, word for
// word, and asking stores nothing.
TEST_F(Enrolment, CaptureRefusalIsTheRefusalOfTraining) {
  const ItemId bolt = ctx->db().upsert_item("Bolt", "A-1"), nut = ctx->db().upsert_item("Nut", "B-2");
  ctx->train_item(bolt, {grey(40)});
  const int rows = ctx->all_vectors().matrix.rows;

  const struct {
    ItemId item;
    std::vector<int> levels;  // the last one is judged, the others pending before it
    bool refused;
  } cases[] = {
      {bolt, {40}, true},       // the same image on its own item
      {nut, {40}, true},        // the same image on another item
      {nut, {80}, false},       // a new image
      {nut, {80, 80}, true},    // the same as a capture pending before it
      {nut, {80, 120}, false},  // a second new one
  };
  for (const auto& c : cases) {
    std::vector<AppContext::CaptureKey> keys;
    std::vector<cv::Mat> frames;
    for (int level : c.levels) {
      keys.push_back(key(level));
      frames.push_back(grey(level));
    }
    const auto said = ctx->capture_refusal(c.item, keys);
    EXPECT_EQ(said.has_value(), c.refused) << c.levels.back();
    if (c.refused) {
      EXPECT_EQ(*said, refused_by_training(c.item, frames));
    }
  }
  EXPECT_EQ(*ctx->capture_refusal(bolt, {key(40)}),
            "\"A-1 — Bolt\" already has a matching image (score 1.00). No need to add the same image again.");
  EXPECT_EQ(ctx->all_vectors().matrix.rows, rows);
  EXPECT_FALSE(ctx->db().is_trained(nut));
}

// A refused capture is the program saying no, not a fault: one INFO record
// in the words the user saw, without the code's names or a trace.
TEST_F(Enrolment, RefusalIsLoggedAsInformation) {
  const ItemId bolt = ctx->db().upsert_item("Bolt", "A-1");
  ctx->train_item(bolt, {grey(40)});
  const std::string said = refused_by_training(bolt, {grey(40)});
  ASSERT_FALSE(said.empty());
  const std::string text = read_file(log);
  EXPECT_NE(text.find(" - INFO - Refused: " + said + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
  EXPECT_EQ(text.find("AppContext"), std::string::npos) << text;
  EXPECT_EQ(text.find("DuplicateImageError"), std::string::npos) << text;
}

// The box size a new capture gives an item reaches its kept panel.
TEST_F(Enrolment, KeptPanelFollowsTheBoxSize) {
  const ItemId bolt = ctx->db().upsert_item("Bolt", "A-1");
  ctx->settings.scan_header_fields = {"Size (L×W×H)"};
  EXPECT_EQ(ctx->item_panels({bolt}, false)[0].header_line, "");
  ctx->db().add_vectors(bolt, {unit(1)}, "color", false, std::vector<std::optional<Blob>>{Blob{1}},
                        std::vector<std::optional<Dimensions>>{Dimensions{50, 20, 1000, 2.5, 140}});
  ctx->recompute_item_dimensions(bolt);
  EXPECT_EQ(ctx->item_panels({bolt}, false)[0].header_line, "Size (L×W×H): 50 × 20 × — mm");
}

using Pin = ContextFixture;

TEST_F(Pin, OperationsReturnTheirMessagesAndUnlock) {
  EXPECT_FALSE(ctx->has_pin());
  auto bad = ctx->set_pin("12", "Q1?", "a", "Q2?", "b");
  EXPECT_FALSE(bad.first);
  EXPECT_FALSE(ctx->unlocked);
  EXPECT_EQ(ctx->set_pin("1234", "Q1?", "a", "Q2?", "b"), (OkMessage{true, "PIN created."}));
  EXPECT_TRUE(ctx->unlocked);
  ctx->lock();
  EXPECT_FALSE(ctx->unlock("9999"));
  EXPECT_FALSE(ctx->unlocked);
  EXPECT_TRUE(ctx->unlock("1234"));
  ctx->lock();
  EXPECT_EQ(ctx->set_pin_enabled("0000", false), (OkMessage{false, "Current PIN is incorrect."}));
  EXPECT_EQ(ctx->set_pin_enabled("1234", false), (OkMessage{true, "PIN protection is off."}));
  EXPECT_TRUE(ctx->unlocked);
  EXPECT_FALSE(ctx->pin_enabled());
  EXPECT_EQ(ctx->change_pin("1234"), (OkMessage{false, "Nothing to change."}));
  EXPECT_EQ(ctx->change_pin("1234", "5678"), (OkMessage{true, "PIN changed."}));
  EXPECT_EQ(ctx->change_pin("5678", "", PinQuestions{"Q3?", "c", "Q4?", "d"}),
            (OkMessage{true, "Security questions changed."}));
  EXPECT_EQ(ctx->change_pin("5678", "1111", PinQuestions{"Q3?", "c", "Q4?", "d"}),
            (OkMessage{true, "PIN and security questions changed."}));
  ctx->lock();
  EXPECT_EQ(ctx->reset_pin_with_answers("c", "x", "2222"), (OkMessage{false, "Those answers don't match."}));
  EXPECT_EQ(ctx->reset_pin_with_answers(" C ", "d", "2222"), (OkMessage{true, "PIN reset."}));
  EXPECT_TRUE(ctx->unlocked);
  EXPECT_EQ(ctx->security_questions(), (std::pair<std::string, std::string>{"Q3?", "Q4?"}));
}

TEST_F(Pin, BackupNeedsAFolder) {
  ctx->settings.backup_path = "   ";
  EXPECT_EQ(ctx->backup_data(), (OkMessage{false, "No backup folder set."}));
  velmo::test::TempDir elsewhere;
  ctx->settings.backup_path = elsewhere.str();
  auto [ok, message] = ctx->backup_data();
  EXPECT_TRUE(ok) << message;
}

}  // namespace
