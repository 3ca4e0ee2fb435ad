// The built-in catalog's rules and whole-catalog files, without a window.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/store/catalog_import.h"
#include "core/store/catalog_rules.h"
#include "core/store/db.h"
#include "support/temp_dir.h"

using namespace velmo;
using velmo::test::TempDir;
using velmo::test::write_file;

namespace {

// The folder is declared before the database because the database file lies inside it: it is
// created first and removed last.
class Catalog : public ::testing::Test {
 protected:
  TempDir dir_{"velmo-catalog"};
  Database db_{(dir_ / "velmo.sqlite3").string()};

  // Goes through a real file and the real reader, so the import tests cover parsing and column
  // matching as well.
  CatalogFile csv(const std::string& name, const std::string& text) {
    write_file(dir_ / name, text);
    return read_catalog_file((dir_ / name).string());
  }
  // Matches the stored spelling exactly, so a test can also tell which case of a SKU was kept.
  std::optional<ItemRow> by_sku(const std::string& sku) {
    for (const ItemRow& r : db_.list_items())
      if (r.sku_number == sku) return r;
    return std::nullopt;
  }
  // An item without details reads as an empty object, so tests can compare without checking for a
  // missing value first.
  static Json details(const ItemRow& r) { return Json::parse(r.details.value_or("{}")); }
};

}  // namespace

TEST(CatalogRules, NextSkuFollowsTheHighestTrailingNumber) {
  struct Case {
    std::vector<std::optional<std::string>> skus;
    const char* next;
  };
  // The item with the highest trailing number supplies prefix and width: B-7, A-12 and C-3 give
  // A-13. Leading zeros stay as long as they fit, so X-009 becomes X-010 while X-999 grows to
  // X-1000. SKUs without a trailing number do not count. The 30-digit case does not fit a 64-bit
  // integer, so the number has to be raised without converting it to one.
  const std::vector<Case> cases = {
      {{}, "SKU-001"},
      {{std::nullopt, "plain", " "}, "SKU-001"},
      {{"B-7", "A-12", "C-3"}, "A-13"},
      {{"X-009"}, "X-010"},
      {{"X-999"}, "X-1000"},
      {{"  P0099  "}, "P0100"},
      {{"A-0010", "B-9"}, "A-0011"},  // by value, not by width
      {{"123456789012345678901234567890"}, "123456789012345678901234567891"},
  };
  for (const auto& c : cases) EXPECT_EQ(next_sku(c.skus), c.next);
}

TEST_F(Catalog, ValidationFoldsCaseAndSpacesAndSkipsTheEditedAndDeletedItems) {
  const ItemId bolt = db_.upsert_item(std::string("Hex Bolt"), std::string("HB-1"));
  const ItemId gone = db_.upsert_item(std::string("Old Nut"), std::string("ON-1"));
  db_.delete_item(gone);
  // Spaces alone count as blank, so neither field holds anything here.
  EXPECT_EQ(validate_builtin_item(db_, std::nullopt, "  ", ""), "Enter at least an Item Name or a SKU.");
  // The message quotes the input trimmed but in the case it was typed, although the comparison
  // ignores case.
  EXPECT_EQ(validate_builtin_item(db_, std::nullopt, "Other", " hb-1 "),
            "SKU \u201chb-1\u201d is already used by another item.");
  EXPECT_EQ(validate_builtin_item(db_, std::nullopt, " HEX BOLT ", "X"),
            "Item name \u201cHEX BOLT\u201d is already used by another item.");
  // Passing the item's own id leaves it out of the search; otherwise saving an item unchanged
  // would clash with itself.
  EXPECT_FALSE(validate_builtin_item(db_, bolt, "hex bolt", "hb-1"));
  // Deleting an item frees its name and SKU for a new one.
  EXPECT_FALSE(validate_builtin_item(db_, std::nullopt, "Old Nut", "ON-1"));
}

TEST(CatalogRules, FieldListDropsBlanksIdentityColumnsAndRepeats) {
  // The first spelling wins and is trimmed, so "colour" is dropped as a repeat of "Colour"; "name"
  // and "SKU" go because they have fields of their own.
  EXPECT_EQ(builtin_field_list({" Colour ", "", "name", "SKU", "colour", "Bin"}),
            (std::vector<std::string>{"Colour", "Bin"}));
}

TEST_F(Catalog, ImportMatchesBySkuThenNameAndMergesOverTheStoredDetails) {
  db_.upsert_item(std::string("Bolt"), std::string("B-1"), Json{{"Bin", "A-1"}, {"Extra", 5}});
  db_.upsert_item(std::string("Nut"), std::string("N-1"));
  db_.upsert_item(std::string("Pin"), std::nullopt);
  const CatalogFile f = csv("in.csv",
                            "sku,name,BIN,Colour,colour\n"
                            "b-1,Bolt M8,Z-9,black,ignored\n"  // SKU in another case wins over the name
                            ",NUT,Z-8,,\n"                     // name in another case
                            "P-1,pin,Z-7,,\n"                  // name; the file gives it a SKU
                            ",,x,y,\n"                         // no identity: skipped
                            "W-1,Washer,Z-6,grey,\n"
                            "W-1,Washer big,Z-5,grey,\n");     // the row before made W-1 known
  // Counted against the catalog as it is before the import: Bolt, Nut and Pin. Neither W-1 row
  // counts, because no such item is stored yet.
  EXPECT_EQ(count_existing(db_, f), 3);
  const ImportResult r = import_catalog(db_, f, {"Bin"}, ExistingItems::overwrite);
  EXPECT_EQ(r.created, 1);
  // One more than counted above: the second W-1 row meets the item that the first one has just
  // created, so it is an update.
  EXPECT_EQ(r.updated, 4);
  EXPECT_EQ(r.skipped, 1);
  EXPECT_FALSE(r.cancelled);
  // BIN is recognised as the known field Bin, and the second colour column repeats the first,
  // which leaves one new field.
  EXPECT_EQ(r.new_fields, std::vector<std::string>{"Colour"});

  const auto bolt = by_sku("b-1");
  ASSERT_TRUE(bolt);
  EXPECT_EQ(bolt->item_name, "Bolt M8");
  // Values from the file go over the stored ones under the known spelling "Bin", while Extra,
  // which the file lacks, keeps its number. Of the two colour columns the first counts.
  EXPECT_EQ(details(*bolt), (Json{{"Bin", "Z-9"}, {"Extra", 5}, {"Colour", "black"}}));
  EXPECT_EQ(by_sku("N-1")->item_name, std::nullopt) << "a blank name cell clears the name";
  EXPECT_EQ(by_sku("P-1")->item_name, "pin");
  EXPECT_EQ(by_sku("W-1")->item_name, "Washer big");
  EXPECT_EQ(db_.list_items().size(), 4u);
}

TEST_F(Catalog, ImportWithSkipKeepsMatchedItemsAndAFileWithoutSkusKeepsTheStoredOnes) {
  db_.upsert_item(std::string("Bolt"), std::string("B-1"), Json{{"Bin", "A-1"}});
  const CatalogFile f = csv("names.csv", "Name,Bin\nbolt,Z\nRivet,R\n");
  // The file has no SKU column, so bolt is matched by name alone; only Rivet is new.
  ImportResult r = import_catalog(db_, f, {"Bin"}, ExistingItems::skip);
  EXPECT_EQ(r.created, 1);
  EXPECT_EQ(r.updated, 0);
  EXPECT_EQ(r.skipped, 1);
  EXPECT_EQ(details(*by_sku("B-1")), (Json{{"Bin", "A-1"}}));

  r = import_catalog(db_, f, {"Bin"}, ExistingItems::overwrite);
  // Both rows match now, because the first import created Rivet.
  EXPECT_EQ(r.updated, 2);
  const auto bolt = by_sku("B-1");
  ASSERT_TRUE(bolt) << "a file without a SKU column leaves the stored SKU";
  EXPECT_EQ(bolt->item_name, "bolt");
  EXPECT_EQ(details(*bolt), (Json{{"Bin", "Z"}}));
}

TEST_F(Catalog, ARowTheDatabaseRefusesIsSkippedAndTheRestIsWritten) {
  // Two SKUs that differ only in case (older catalogs hold such pairs): the
  // row matches the later one, and giving it the earlier one's exact SKU is
  // refused by the database.
  const ItemId upper = db_.upsert_item(std::string("Bolt"), std::string("B-1"));
  db_.upsert_item(std::string("Bolt small"), std::string("b-1"));
  const CatalogFile f = csv("clash.csv", "Name,SKU\nBolt new,B-1\nWasher,W-1\n");
  const ImportResult r = import_catalog(db_, f, {}, ExistingItems::overwrite);
  EXPECT_EQ(r.skipped, 1);
  // A refused row costs only itself: Washer, which comes after it, is still created.
  EXPECT_EQ(r.created, 1);
  EXPECT_EQ(db_.get_item(upper)->item_name, "Bolt");
  EXPECT_TRUE(by_sku("W-1"));
}

TEST_F(Catalog, ImportReportsProgressAndACancelKeepsTheRowsBeforeIt) {
  std::string text = "Name,SKU\n";
  for (int i = 0; i < 600; ++i) text += "Part " + std::to_string(i) + ",P-" + std::to_string(i) + "\n";
  const CatalogFile f = csv("many.csv", text);
  std::vector<std::pair<std::size_t, std::size_t>> seen;
  ImportResult r = import_catalog(db_, f, {}, ExistingItems::overwrite, [&](std::size_t done, std::size_t total) {
    seen.emplace_back(done, total);
    // Returning false asks the import to stop; that happens at the report for row 300, and the
    // rows written up to then remain.
    return done < 300;
  });
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.created, 300);
  EXPECT_EQ(db_.list_items().size(), 300u) << "what was written before the cancel is committed";
  EXPECT_EQ(seen.back(), (std::pair<std::size_t, std::size_t>{300, 600}));

  seen.clear();
  // Running the same file again with skip completes a cancelled import: the first 300 rows match
  // stored items and the other 300 are created.
  r = import_catalog(db_, f, {}, ExistingItems::skip, [&](std::size_t done, std::size_t total) {
    seen.emplace_back(done, total);
    return true;
  });
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(r.created, 300);
  EXPECT_EQ(r.skipped, 300);
  EXPECT_EQ(seen.back(), (std::pair<std::size_t, std::size_t>{600, 600}));
}

TEST_F(Catalog, ExportWritesTheFieldsAndImportsBackUnchanged) {
  const std::vector<std::string> fields{"=Rate", "Note", "Qty"};
  // Texts that a file format could change on the way: a formula, a number with a sign, a leading
  // apostrophe, a comma with quotes and a line break, letters beyond ASCII, and nothing at all.
  // The field "=Rate" puts the same strain on the heading.
  const std::vector<std::string> texts{"=1+1", "-5", "'quoted", "a, \"b\"\nc", "Größe 日本", ""};
  for (std::size_t i = 0; i < texts.size(); ++i)
    db_.upsert_item(texts[i].empty() ? std::nullopt : std::optional<std::string>(texts[i]),
                    "S-" + std::to_string(i), Json{{"=Rate", texts[i]}, {"Qty", 3}, {"Other", "kept"}});
  for (const std::string name : {"out.csv", "out.xlsx"}) {
    const std::string path = (dir_ / name).string();
    EXPECT_EQ(export_catalog(db_, path, fields), texts.size());
    const CatalogFile back = read_catalog_file(path);
    // Name and SKU come first, then the requested fields in their given order. The stored key
    // "Other" was not asked for and must not appear.
    EXPECT_EQ(back.table.columns, (std::vector<std::string>{"Name", "SKU", "=Rate", "Note", "Qty"}));
    ASSERT_EQ(back.size(), texts.size());
    for (std::size_t r = 0; r < back.size(); ++r) {
      EXPECT_EQ(back.name(r), texts[r]) << name;
      EXPECT_EQ(back.text(r, 2), texts[r]) << name;
      // No item has a Note, yet the requested column is there, with blank cells.
      EXPECT_EQ(back.text(r, 3), "") << name;
      EXPECT_EQ(back.text(r, 4), "3") << name;
    }
    // Each format imports into an empty database of its own, so every row must be created and
    // nothing can match what the other format left.
    Database copy((dir_ / (name + ".sqlite3")).string());
    const ImportResult r = import_catalog(copy, back, {}, ExistingItems::overwrite);
    EXPECT_EQ(r.created, static_cast<int>(texts.size()));
    // No known fields were passed, so each detail column comes back as new, in file order.
    EXPECT_EQ(r.new_fields, fields);
    const std::vector<ItemRow> items = copy.list_items();
    ASSERT_EQ(items.size(), texts.size());
    for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(Json::parse(*items[i].details)["=Rate"], texts[i]);
  }
  // The callback refuses at its first report, so the export is cancelled and must not leave a
  // partial file behind.
  const auto cancelled = [&] { export_catalog(db_, (dir_ / "stop.csv").string(), fields, [](auto, auto) { return false; }); };
  EXPECT_THROW(cancelled(), ExportCancelled);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "stop.csv"));
}

TEST_F(Catalog, TheItemFormShowsDetailsAsTextAndSavesOverWhatItDoesNotShow) {
  // The form edits plain text: null shows as blank, while numbers and nested values show as their
  // JSON text.
  EXPECT_EQ(parse_details(std::string(R"({"a": null, "b": 2.5, "c": "x", "d": [1]})")),
            (std::map<std::string, std::string>{{"a", ""}, {"b", "2.5"}, {"c", "x"}, {"d", "[1]"}}));
  // Details that are not an object, or not JSON at all, give an empty form instead of an error.
  EXPECT_TRUE(parse_details(std::string("[1, 2]")).empty());
  EXPECT_TRUE(parse_details(std::string("not json")).empty());

  const Json stored = {{"Price", "1.50"}, {"Qty", 4}, {"Weight", 3.5}};
  const ItemId id = db_.upsert_item(std::string("Hex blot"), std::string("HB-1"), stored);
  db_.upsert_item(std::string("Nut"), std::string("N-1"));
  // Unchanged values keep their stored type; the keys the form lacks stay.
  EXPECT_FALSE(save_builtin_item(db_, id, "Hex bolt", "HB-1", {{"Price", "1.50"}, {"Qty", "4"}}));
  EXPECT_EQ(details(*db_.get_item(id)), stored);
  EXPECT_FALSE(save_builtin_item(db_, id, "Hex bolt", "HB-1", {{"Price", "2.00"}, {"Qty", ""}}));
  // A changed value is stored as text, and a field that was cleared stays as an empty string
  // instead of being removed. Weight was not on the form and keeps its number.
  EXPECT_EQ(details(*db_.get_item(id)), (Json{{"Price", "2.00"}, {"Qty", ""}, {"Weight", 3.5}}));
  // A clash is refused before anything is written.
  EXPECT_EQ(save_builtin_item(db_, std::nullopt, "nut", "", {{"Price", "9"}}),
            "Item name \u201cnut\u201d is already used by another item.");
  // Still only the bolt and the nut, so the refused save created no item.
  EXPECT_EQ(db_.list_items().size(), 2u);
  EXPECT_FALSE(save_builtin_item(db_, std::nullopt, " Washer ", "", {{"Price", "0.05"}}));
  EXPECT_EQ(details(db_.list_items().back()), (Json{{"Price", "0.05"}}));
}
