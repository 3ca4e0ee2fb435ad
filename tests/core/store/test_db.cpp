/*
 * Exercises the SQLite catalogue through Database and checks the outcome both through its own
 * getters and through separate raw connections. Such a connection sees only committed data, so its
 * counts also show that a write was really committed. Item ids returned by upsert_item tie
 * together the vectors, scans and footprints that the tests add afterwards. The fixture gives each
 * of its tests a fresh file, while the migration, locking and open tests prepare files of their
 * own, some with a forked process holding the write lock.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <numeric>
#include <regex>
#include <set>
#include <thread>

#include "core/store/db.h"
#include "store_test_util.h"
#include "support/foreign_writer.h"
#include "support/temp_dir.h"

using namespace velmo;
using velmo::test::RawDb;
using velmo::test::TempDir;

namespace {

// A vector with a single 1 tells by its position which call wrote it, so row order can be checked
// after reading back. The position wraps at dim: 577 gives position 1. It must not be negative.
Vector unit_vec(int hot, int dim = 576) {
  Vector v(dim, 0.0f);
  v[static_cast<size_t>(hot % dim)] = 1.0f;
  return v;
}

std::optional<std::string> S(const char* s) { return std::string(s); }
const std::optional<std::string> NONE;

// Members are built in this order and destroyed in reverse, so the database is closed before its
// directory object goes away.
class DbTest : public ::testing::Test {
 protected:
  TempDir dir_{"velmo-db"};
  std::string path_ = (dir_ / "velmoidenta.sqlite3").string();
  Database db_{path_};

  // Opens a new connection for each query, independent of any state db_ holds.
  std::int64_t count(const std::string& sql) { return RawDb(path_).count(sql); }
};

}  // namespace

TEST(VectorBlob, LittleEndianFloat32WithoutHeader) {
  Vector v(576, 0.0f);
  v[0] = 1.0f;
  v[575] = -2.5f;
  Blob b = vec_to_blob(v);
  // 576 floats of 4 bytes each make 2304 bytes, with no room for a header.
  ASSERT_EQ(b.size(), 2304u);
  // 1.0f is 0x3f800000 and is stored lowest byte first. The last element starts at byte 575 * 4 =
  // 2300.
  EXPECT_EQ((Blob{b[0], b[1], b[2], b[3]}), (Blob{0x00, 0x00, 0x80, 0x3f}));
  EXPECT_EQ((Blob{b[2300], b[2301], b[2302], b[2303]}), (Blob{0x00, 0x00, 0x20, 0xc0}));
  EXPECT_EQ(blob_to_vec(b), v);
  // Doubles are narrowed to float before storing, so both calls must give the same bytes.
  EXPECT_EQ(vec_to_blob(std::vector<double>{0.1}), vec_to_blob(Vector{0.1f}));
  // Three bytes cannot be split into whole 4-byte floats.
  EXPECT_THROW(blob_to_vec(Blob{1, 2, 3}), DatabaseError);
  EXPECT_TRUE(std::regex_match(_now(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)"))) << _now();
}

TEST_F(DbTest, SchemaHasTheTablesIndexesAndForeignKeys) {
  RawDb raw(path_);
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                      "('items', 'item_vectors', 'scan_history', 'app_pin')"),
            4);
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                      "('idx_items_sku', 'idx_items_name', 'uq_items_sku', 'uq_items_name_nosku', "
                      "'idx_item_vectors_item', 'idx_scan_history_item')"),
            6);
  // The count above would also accept a plain index of this name, so the stored SQL is checked for
  // uniqueness.
  EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE name = 'uq_items_name_nosku'").find("UNIQUE") !=
                std::string::npos,
            true);
}

TEST_F(DbTest, UpsertKeysOnSkuElseOnNameWithoutSku) {
  ItemId a = db_.upsert_item(S("Bolt"), S("B-1"));
  EXPECT_EQ(db_.upsert_item(S("Bolt M6"), S("B-1")), a);
  EXPECT_EQ(*db_.get_item(a)->item_name, "Bolt M6");

  ItemId n = db_.upsert_item(S("Washer"), NONE);
  EXPECT_EQ(db_.upsert_item(S("Washer"), NONE), n);
  // A name identifies an item only among those without a SKU, so these two calls create new items
  // although "Washer" exists.
  ItemId w2 = db_.upsert_item(S("Washer"), S("W-2"));
  ItemId w3 = db_.upsert_item(S("Washer"), S("W-3"));
  EXPECT_NE(w2, n);
  EXPECT_NE(w3, w2);
  // Empty text is the same as absent: keyed by name, stored as null.
  EXPECT_EQ(db_.upsert_item(S("Washer"), S("")), n);
  EXPECT_FALSE(db_.get_item(n)->sku_number);

  for (auto [name, sku] : {std::pair{NONE, NONE}, std::pair{S(""), S("")}}) {
    try {
      db_.upsert_item(name, sku);
      // Reached only when the call did not throw.
      ADD_FAILURE() << "no identifier accepted";
    } catch (const ValidationError& e) {
      EXPECT_STREQ(e.what(), "item requires at least one of item_name / sku_number");
    }
  }
  // B-1, the Washer without a SKU, W-2 and W-3; the refused calls added nothing.
  EXPECT_EQ(db_.list_items().size(), 4u);
}

TEST_F(DbTest, DetailsKeepKeyOrderEscapeNonAsciiAndNullKeepsStored) {
  Json d = Json::object();
  d["zeta"] = "Grüße";
  d["alpha"] = 1;
  ItemId id = db_.upsert_item(S("Nut"), S("N-1"), d);
  EXPECT_EQ(*db_.get_item(id)->details, R"({"zeta":"Gr\u00fc\u00dfe","alpha":1})");
  // Absent details mean different things in the two calls: upsert_item keeps what is stored,
  // update_item clears it.
  db_.upsert_item(S("Nut 2"), S("N-1"), std::nullopt);
  EXPECT_EQ(*db_.get_item(id)->details, R"({"zeta":"Gr\u00fc\u00dfe","alpha":1})");
  db_.update_item(id, S("Nut 2"), S("N-1"), std::nullopt);
  EXPECT_FALSE(db_.get_item(id)->details);
  EXPECT_THROW(db_.upsert_item(S("x"), NONE, Json::array({1})), std::invalid_argument);
}

TEST_F(DbTest, ListIsOrderedBySkuElseNameBytewise) {
  db_.upsert_item(S("zeta"), NONE);
  db_.upsert_item(S("x"), S("b"));
  db_.upsert_item(S("y"), S("B"));
  db_.upsert_item(S("Äpfel"), NONE);
  db_.upsert_item(S("apple"), NONE);
  std::vector<std::string> keys;
  for (const auto& r : db_.list_items()) keys.push_back(r.sku_number ? *r.sku_number : *r.item_name);
  // Comparison is by byte: B is 0x42, a is 0x61, b is 0x62, z is 0x7a, and Ä starts with 0xc3 in
  // UTF-8. The item named "x" sorts by its SKU "b".
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "apple", "b", "zeta", "Äpfel"}));
}

TEST_F(DbTest, SoftDeleteHidesItemsAndUpsertRevivesThemWithTheirVectors) {
  ItemId a = db_.upsert_item(S("A"), S("SKU-A"));
  ItemId b = db_.upsert_item(S("B"), S("SKU-B"));
  db_.add_vectors(a, {unit_vec(1)}, "color", false);
  db_.add_vectors(b, {unit_vec(2), unit_vec(3)}, "color", false);

  // The argument lists the items to keep, and the result counts only those newly marked as
  // deleted.
  EXPECT_EQ(db_.mark_deleted_except({a}), 1);
  EXPECT_EQ(db_.list_items().size(), 1u);
  EXPECT_EQ(db_.list_items(true).size(), 2u);
  // Vectors of a deleted item stay stored but are left out of the matching matrix. is_trained
  // still finds them.
  EXPECT_EQ(db_.all_vectors().item_ids, (std::vector<ItemId>{a}));
  EXPECT_TRUE(db_.is_trained(b));
  EXPECT_EQ(db_.trained_item_ids(), (std::set<ItemId>{a, b}));  // as is_trained, deleted or not
  EXPECT_EQ(db_.deleted_count(), 1);
  EXPECT_EQ(db_.mark_deleted_except({a}), 0) << "already deleted items are not counted again";

  EXPECT_EQ(db_.upsert_item(S("B"), S("SKU-B")), b);
  EXPECT_EQ(db_.deleted_count(), 0);
  // There is one id per vector, so b appears twice. Its vectors came back without training it
  // again.
  EXPECT_EQ(db_.all_vectors().item_ids, (std::vector<ItemId>{a, b, b}));

  // An empty keep list marks every item as deleted.
  EXPECT_EQ(db_.mark_deleted_except({}), 2);
  // Unlike trained_item_ids, this looks at active items only, so stored vectors of deleted items
  // do not count.
  EXPECT_FALSE(db_.has_trained_item());
  EXPECT_EQ(db_.all_vectors().matrix.rows, 0);
}

TEST_F(DbTest, MarkDeletedExceptTakesTensOfThousandsOfIds) {
  std::vector<ItemId> keep(40000);
  // Ids 1000 to 40999 belong to no item here. Together with b the list has 40001 entries, more
  // than SQLite accepts by default as bound parameters of one statement.
  std::iota(keep.begin(), keep.end(), 1000);
  ItemId a = db_.upsert_item(S("A"), NONE);
  ItemId b = db_.upsert_item(S("B"), NONE);
  keep.push_back(b);
  EXPECT_EQ(db_.mark_deleted_except(keep), 1);
  EXPECT_TRUE(db_.get_item(a)->is_deleted);
  EXPECT_FALSE(db_.get_item(b)->is_deleted);
}

TEST_F(DbTest, UpdateItemRefusesIdentifiersOfAnotherItemAndChangesNothing) {
  ItemId a = db_.upsert_item(S("A"), S("SKU-A"));
  ItemId b = db_.upsert_item(S("B"), S("SKU-B"));
  ItemId c = db_.upsert_item(S("C"), NONE);
  ItemId d = db_.upsert_item(S("D"), NONE);
  db_.mark_deleted_except({a, c, d});  // b soft-deleted still owns its SKU

  struct Case {
    ItemId id;
    std::optional<std::string> name, sku;
    const char* msg;
  };
  // The first case collides with the soft-deleted b. The second collides because neither c nor d
  // has a SKU, so their names must differ. The third would leave a without any identifier.
  const Case cases[] = {
      {a, S("A"), S("SKU-B"), "another item already uses SKU SKU-B"},
      {d, S("C"), NONE, "another item already uses name C"},
      {a, NONE, NONE, "item requires at least one of item_name / sku_number"},
  };
  for (const auto& k : cases) {
    try {
      // New details go along with each refused call, so the check that a still has none shows that
      // no part of the update was kept.
      db_.update_item(k.id, k.name, k.sku, Json{{"x", 1}});
      ADD_FAILURE() << k.msg;
    } catch (const ValidationError& e) {
      EXPECT_STREQ(e.what(), k.msg);
    }
  }
  EXPECT_EQ(*db_.get_item(a)->sku_number, "SKU-A");
  EXPECT_FALSE(db_.get_item(a)->details);
  EXPECT_EQ(*db_.get_item(d)->item_name, "D");

  // Its own key, a fresh SKU, or a name shared with an item that has a SKU are fine.
  db_.update_item(a, S("A2"), S("SKU-A"), Json{{"k", "v"}});
  db_.update_item(d, S("A2"), S("SKU-D"), std::nullopt);
  // a and d are also called A2 by now, but both have a SKU, so c is the only one keyed by that
  // name.
  db_.update_item(c, S("A2"), NONE, std::nullopt);
  EXPECT_EQ(*db_.get_item(a)->details, R"({"k":"v"})");
  EXPECT_FALSE(db_.get_item(c)->is_deleted);
  db_.update_item(b, S("B2"), S("SKU-B"), std::nullopt);
  EXPECT_TRUE(db_.get_item(b)->is_deleted) << "update does not revive";
}

TEST_F(DbTest, VectorsWithFootprintsThumbnailsAndSavedImageGroups) {
  ItemId a = db_.upsert_item(S("A"), NONE);
  ItemId b = db_.upsert_item(S("B"), NONE);
  // The values agree with each other: 40 * 20 = 800, 40 / 20 = 2 and 2 * (40 + 20) = 120.
  Dimensions fp{40, 20, 800, 2, 120};
  // An appearance-only row from before thumbnails (belongs to no group), then
  // two saved images: one with two variants, one with one.
  db_.add_vectors(a, {unit_vec(0)}, "gray", true);
  // A row labelled "orig" opens a saved image and the rot rows after it belong to the same one.
  // This gives image 0 three rows and image 1 two, with a thumbnail on each "orig" row.
  EXPECT_EQ(db_.add_vectors(a, {unit_vec(1), unit_vec(2), unit_vec(3), unit_vec(4), unit_vec(5)}, "color", false,
                            std::vector<std::optional<Blob>>{Blob{1, 2}, std::nullopt, std::nullopt, Blob{3}, std::nullopt},
                            std::vector<std::optional<Dimensions>>{fp, std::nullopt, std::nullopt, std::nullopt, fp},
                            std::vector<std::optional<std::string>>{"orig", "rot15", "rot30", "orig", "rot15"}),
            5);
  // Rows are written only as far as every given list reaches.
  EXPECT_EQ(db_.add_vectors(b, {unit_vec(6), unit_vec(7)}, "color", false, std::nullopt, std::nullopt,
                            std::vector<std::optional<std::string>>{"orig"}),
            1);

  EXPECT_EQ(count("SELECT COUNT(*) FROM item_vectors WHERE tray_mode = 1 AND color_mode = 'gray'"), 1);
  EXPECT_EQ(RawDb(path_).text("SELECT augmentation_info FROM item_vectors ORDER BY id DESC LIMIT 1"), "orig");
  // Id 1 is the earlier gray row. The five rows written by one call must share a single timestamp.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT created_at) FROM item_vectors WHERE item_id = " + std::to_string(a) +
                  " AND id > 1"),
            1);

  EXPECT_EQ(db_.get_thumbnails(a), (std::vector<Blob>{{1, 2}, {3}}));
  // A thumbnail gets the footprint of its own row. Image 1 has its footprint on the rot15 row
  // instead, so the second entry is empty, while item_footprints still finds both.
  auto tf = db_.thumbnail_footprints(a);
  ASSERT_EQ(tf.size(), 2u);
  EXPECT_EQ(tf[0], (Footprint2D{40, 20}));
  EXPECT_FALSE(tf[1]);
  EXPECT_EQ(db_.item_footprints(a), (std::vector<Footprint2D>{{40, 20}, {40, 20}}));
  EXPECT_EQ(db_.all_footprints().size(), 2u);

  auto all = db_.all_vectors_with_dims();
  // One gray row, five saved rows and one row for b. Matrix rows, ids and footprints run in
  // parallel, in the order of insertion.
  ASSERT_EQ(all.matrix.rows, 7);
  EXPECT_EQ(all.matrix.cols, 576);
  EXPECT_EQ(all.item_ids, (std::vector<ItemId>{a, a, a, a, a, a, b}));
  EXPECT_EQ(all.footprints[1], fp);
  EXPECT_FALSE(all.footprints[0]);
  EXPECT_FALSE(all.footprints[2]);
  // Row i was written with unit_vec(i), so a 1 at position i proves that the rows were not mixed
  // up.
  EXPECT_EQ(all.matrix.row(3)[3], 1.0f);
  EXPECT_EQ(all.matrix.row(6)[6], 1.0f);

  // With two saved images only 0 and 1 are valid indexes. Others return false and delete nothing.
  EXPECT_FALSE(db_.delete_saved_image(a, 2));
  EXPECT_FALSE(db_.delete_saved_image(a, -1));
  EXPECT_TRUE(db_.delete_saved_image(a, 0));
  EXPECT_EQ(db_.get_thumbnails(a), (std::vector<Blob>{{3}}));
  // Image 0 took its three rows with it: six minus three leaves the gray row and the two of image
  // 1.
  EXPECT_EQ(count("SELECT COUNT(*) FROM item_vectors WHERE item_id = " + std::to_string(a)), 3);

  // Removes the vectors but not the item. b is still trained, so the catalogue as a whole is too.
  db_.clear_item_training(a);
  EXPECT_FALSE(db_.is_trained(a));
  EXPECT_TRUE(db_.get_item(a));
  EXPECT_TRUE(db_.has_trained_item());
}

// Features built during a scan are stored when the file is free; while
// another connection writes, the call gives up at once and says so.
TEST_F(DbTest, CaptureFeaturesWithoutWaitingGiveWayToAnotherWriter) {
  ItemId a = db_.upsert_item(S("A"), NONE);
  db_.add_vectors(a, {unit_vec(1)}, "color", false, std::vector<std::optional<Blob>>{Blob{1}});
  // The table holds a single row, so the smallest id is the row just added.
  const std::int64_t row = RawDb(path_).count("SELECT MIN(id) FROM item_vectors");
  {
    // The other writer lives only inside this block. After it, the same call on the same row must
    // succeed.
    test::ForeignWriter other(path_);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(db_.put_capture_features(row, Blob{7, 7}, false));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
  EXPECT_TRUE(db_.put_capture_features(row, Blob{7, 7}, false));
  ASSERT_EQ(db_.capture_features(a).size(), 1u);
  EXPECT_EQ(db_.capture_features(a)[0].features, (Blob{7, 7}));
}

TEST_F(DbTest, FootprintWithAMissingValueStaysAbsentForMatching) {
  ItemId a = db_.upsert_item(S("A"), NONE);
  Dimensions fp{40, 20, 800, 2, 120};
  const std::vector<std::string> columns = {"length_mm", "width_mm", "area_mm2", "aspect_ratio", "perimeter_mm"};
  std::vector<Vector> vecs;
  // One vector more than there are columns, so the first row stays whole for comparison. Ids start
  // at 1 in a fresh file, which the i + 2 below relies on.
  for (size_t i = 0; i <= columns.size(); ++i) vecs.push_back(unit_vec(static_cast<int>(i)));
  db_.add_vectors(a, vecs, "color", false, std::nullopt, std::vector<std::optional<Dimensions>>(vecs.size(), fp));
  // Rows from other versions or tools may lack single values: row 2 lacks
  // the length, row 3 the width and so on; row 1 is whole.
  RawDb raw(path_);
  for (size_t i = 0; i < columns.size(); ++i)
    raw.exec("UPDATE item_vectors SET " + columns[i] + " = NULL WHERE id = " + std::to_string(i + 2));

  // SQLite's numeric getters return 0 for NULL, so a missing length could pass for a real 0 mm.
  // One missing value must make the whole footprint absent.
  auto all = db_.all_vectors_with_dims();
  ASSERT_EQ(all.footprints.size(), vecs.size());
  EXPECT_EQ(all.footprints[0], fp);
  for (size_t i = 0; i < columns.size(); ++i) EXPECT_FALSE(all.footprints[i + 1]) << columns[i] << " read as a value";
}

TEST_F(DbTest, AFileMissingPartOfTheSchemaIsSetUpAgainOnOpen) {
  db_.close();
  // The file now lacks one index and has one table too many; opening it must correct both.
  RawDb(path_).exec("DROP INDEX uq_items_sku; CREATE TABLE users (id INTEGER PRIMARY KEY)");
  Database again(path_);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'uq_items_sku'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'users'"), 0);
}

TEST_F(DbTest, EmptyCatalogGivesAnEmptyMatrix) {
  auto v = db_.all_vectors();
  EXPECT_EQ(v.matrix.rows, 0);
  // With no rows the width is 0 as well, not 576, so the vector size cannot be taken from an empty
  // matrix.
  EXPECT_EQ(v.matrix.cols, 0);
  EXPECT_TRUE(v.matrix.data.empty());
  EXPECT_TRUE(v.item_ids.empty());
  auto w = db_.all_vectors_with_dims();
  EXPECT_EQ(w.matrix.rows, 0);
  EXPECT_TRUE(w.footprints.empty());
  EXPECT_FALSE(db_.has_trained_item());
}

TEST_F(DbTest, FailedWriteLeavesTheDatabaseAsItWas) {
  // There is no item 999, so neither of the two vectors may remain.
  EXPECT_THROW(db_.add_vectors(999, {unit_vec(0), unit_vec(1)}, "color", false), DatabaseError);
  EXPECT_THROW(db_.add_scan(999, 0.9), DatabaseError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM item_vectors"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_history"), 0);
  // The connection is still usable afterwards (no transaction left open).
  EXPECT_GT(db_.upsert_item(S("A"), NONE), 0);
}

TEST_F(DbTest, ScanHistoryIsTrimmedAndRecentScansGiveOneRowPerActiveItem) {
  ItemId a = db_.upsert_item(S("A"), S("1"));
  ItemId b = db_.upsert_item(S("B"), S("2"));
  ItemId c = db_.upsert_item(S("C"), S("3"));
  {
    // 100 older scans in one go (one transaction each through add_scan would be slow), then the 101st.
    RawDb raw(path_);
    raw.exec("BEGIN");
    for (int i = 0; i < 100; ++i)
      raw.exec("INSERT INTO scan_history (item_id, score, created_at) VALUES (" + std::to_string(c) + ", " +
               std::to_string(i / 100.0) + ", 't')");
    raw.exec("COMMIT");
  }
  // The older scores run from 0.00 to 0.99. By default 100 scans are kept, so the 101st pushes out
  // 0.00 and the lowest becomes 0.01, which is 1 after multiplying by 100.
  db_.add_scan(c, 1.0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_history"), 100);
  EXPECT_EQ(count("SELECT MIN(score) * 100 FROM scan_history"), 1) << "the oldest scan goes";
  EXPECT_EQ(count("SELECT MAX(score) FROM scan_history"), 1);

  db_.add_scan(a, 0.5);
  db_.add_scan(b, 0.6);
  db_.add_scan(a, 0.9);
  // Newest first, with the latest scan of each item: a shows 0.9, not 0.5, and the many scans of c
  // shrink to one row.
  auto rows = db_.recent_scans();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].item_id, a);
  EXPECT_DOUBLE_EQ(rows[0].score, 0.9);
  EXPECT_EQ(rows[1].item_id, b);
  EXPECT_EQ(rows[2].item_id, c);
  EXPECT_GT(rows[0].scan_id, rows[1].scan_id);
  EXPECT_EQ(*rows[1].item_name, "B");
  EXPECT_EQ(db_.recent_scans(1).size(), 1u);

  // a is now soft-deleted. Its scans are no longer listed, so b moves to the front.
  db_.mark_deleted_except({b, c});
  rows = db_.recent_scans();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].item_id, b);

  // The third argument sets how many scans are kept over all items, not per item.
  db_.add_scan(b, 0.7, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_history"), 2);
}

TEST_F(DbTest, DeleteCascadesAndClearAllKeepsIdsUnique) {
  ItemId a = db_.upsert_item(S("A"), NONE);
  ItemId b = db_.upsert_item(S("B"), NONE);
  db_.add_vectors(a, {unit_vec(0)}, "color", false);
  db_.add_vectors(b, {unit_vec(1)}, "color", false);
  db_.add_scan(a, 0.9);
  db_.add_scan(b, 0.9);
  // Unlike a soft delete, this removes the item row itself and with it the vectors and scans that
  // refer to it.
  db_.delete_item(a);
  EXPECT_EQ(count("SELECT COUNT(*) FROM item_vectors"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_history"), 1);
  EXPECT_FALSE(db_.get_item(a));

  const auto version = db_.catalog_version();
  db_.clear_all();
  // The version has to rise so that data loaded earlier can be recognised as outdated.
  EXPECT_GT(db_.catalog_version(), version);
  EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM items) + (SELECT COUNT(*) FROM item_vectors) + "
                  "(SELECT COUNT(*) FROM scan_history)"),
            0);
  // The table is empty at this point, so the id counter must outlive clear_all. Otherwise a new
  // item could take the id of a removed one.
  EXPECT_GT(db_.upsert_item(S("A"), NONE), b) << "ids are never reused";
}

TEST(DbMigration, OldFileGainsColumnsAndLosesTheUsersTable) {
  TempDir dir("velmo-db-old");
  std::string path = (dir / "old.sqlite3").string();
  {
    RawDb raw(path);
    // Compared with what is checked below, this layout has no deletion mark, no item dimensions,
    // and no thumbnail, footprint or augmentation columns. The filled app_pin row must survive the
    // upgrade.
    raw.exec(R"(
      CREATE TABLE items (item_id INTEGER PRIMARY KEY AUTOINCREMENT, item_name TEXT, sku_number TEXT,
                          details TEXT, created_at TEXT NOT NULL);
      CREATE TABLE item_vectors (id INTEGER PRIMARY KEY AUTOINCREMENT,
                                 item_id INTEGER NOT NULL REFERENCES items(item_id) ON DELETE CASCADE,
                                 vector BLOB NOT NULL, color_mode TEXT NOT NULL, tray_mode INTEGER NOT NULL,
                                 created_at TEXT NOT NULL);
      CREATE TABLE scan_history (id INTEGER PRIMARY KEY AUTOINCREMENT, item_id INTEGER NOT NULL,
                                 score REAL NOT NULL, created_at TEXT NOT NULL);
      CREATE TABLE app_pin (id INTEGER PRIMARY KEY CHECK (id = 1), pin_hash TEXT NOT NULL, pin_salt TEXT NOT NULL,
                            q1 TEXT NOT NULL, a1_hash TEXT NOT NULL, a1_salt TEXT NOT NULL, q2 TEXT NOT NULL,
                            a2_hash TEXT NOT NULL, a2_salt TEXT NOT NULL, created_at TEXT NOT NULL,
                            updated_at TEXT NOT NULL);
      CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT);
      INSERT INTO items (item_name, sku_number, created_at) VALUES ('Old', 'O-1', '2024-01-01T00:00:00+00:00');
      INSERT INTO app_pin VALUES (1, 'h', 's', 'q1', 'h', 's', 'q2', 'h', 's', 't', 't');
    )");
    // The vector is binary, so it is bound as a parameter instead of being written into the SQL
    // text.
    Blob blob = vec_to_blob(unit_vec(7));
    sqlite3_stmt* st = nullptr;
    sqlite3* h = nullptr;
    sqlite3_open(path.c_str(), &h);
    sqlite3_prepare_v2(h, "INSERT INTO item_vectors (item_id, vector, color_mode, tray_mode, created_at) "
                          "VALUES (1, ?, 'color', 0, 't')", -1, &st, nullptr);
    sqlite3_bind_blob(st, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    // The statement must be finalized first, as sqlite3_close refuses while one is still open.
    sqlite3_finalize(st);
    sqlite3_close(h);
  }

  Database db(path);
  auto items = db.list_items();
  ASSERT_EQ(items.size(), 1u);
  // Added columns must read as harmless defaults for the old row: not deleted, and no dimensions
  // or footprint.
  EXPECT_FALSE(items[0].is_deleted);
  EXPECT_FALSE(items[0].dim_a_mm);
  EXPECT_FALSE(items[0].dims_status);
  auto v = db.all_vectors_with_dims();
  ASSERT_EQ(v.matrix.rows, 1);
  EXPECT_FALSE(v.footprints[0]);
  EXPECT_TRUE(db.pin_enabled());
  EXPECT_TRUE(db.get_thumbnails(1).empty());
  // Shows that the added columns can be written too, here with the third dimension unknown.
  db.set_item_dimensions(1, 30, 20, std::nullopt, "partial");
  EXPECT_EQ(*db.get_item(1)->dims_status, "partial");

  RawDb raw(path);
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'users'"), 0);
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM pragma_table_info('item_vectors') WHERE name IN ('thumbnail', "
                      "'length_mm', 'width_mm', 'area_mm2', 'aspect_ratio', 'perimeter_mm', 'augmentation_info')"),
            7);
  // The old vector gets no invented label; its new column stays NULL, which the raw reader gives
  // as "<null>".
  EXPECT_EQ(raw.text("SELECT augmentation_info FROM item_vectors"), "<null>");
}

TEST_F(DbTest, ConnectionBelongsToItsThreadAndRefusesUseAfterClose) {
  std::string msg;
  // The message is collected in the thread and checked after join, so the two threads never touch
  // msg at the same time.
  std::thread t([&] {
    try {
      db_.list_items();
    } catch (const DatabaseError& e) {
      msg = e.what();
    }
  });
  t.join();
  EXPECT_NE(msg.find("another thread"), std::string::npos) << msg;
  db_.close();
  EXPECT_THROW(db_.list_items(), DatabaseError);
  db_.close();  // closing twice is harmless
}

TEST(DbLocking, SecondProcessWaitsForTheWriterInsteadOfFailing) {
  TempDir dir("velmo-db-lock");
  // Creates the tables the child inserts into and closes before the fork, because a SQLite
  // connection must not be carried into a child process.
  std::string path = (dir / "shared.sqlite3").string();
  { Database init(path); }

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves only through _exit, which skips destructors. A normal exit path could run the
  // parent's cleanup as well, including that of the directory. Each exit code names the step that
  // failed.
  if (pid == 0) {
    // The other process: hold a write transaction for about a second.
    close(fds[0]);
    sqlite3* c = nullptr;
    if (sqlite3_open(path.c_str(), &c) != SQLITE_OK) _exit(2);
    if (sqlite3_exec(c, "BEGIN IMMEDIATE; INSERT INTO items (item_name, created_at) VALUES ('child', 't');", nullptr,
                     nullptr, nullptr) != SQLITE_OK)
      _exit(3);
    if (write(fds[1], "L", 1) != 1) _exit(4);
    usleep(1000 * 1000);
    int rc = sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(c);
    _exit(rc == SQLITE_OK ? 0 : 5);
  }
  // With this end closed, a child that dies early makes the read below return 0 and the test fail
  // instead of hanging.
  close(fds[1]);
  char ch = 0;
  // Returns once the child holds the write lock, so the open below is certain to meet it.
  ASSERT_EQ(read(fds[0], &ch, 1), 1);
  close(fds[0]);

  auto t0 = std::chrono::steady_clock::now();
  Database db(path);
  ItemId id = db.upsert_item(S("parent"), NONE);
  auto waited = std::chrono::steady_clock::now() - t0;
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child sleeps for 1000 ms after signalling. The lower limit leaves room for the parent
  // starting its clock late.
  EXPECT_GE(waited, std::chrono::milliseconds(600));
  EXPECT_GT(id, 0);
  // Both writes arrived: the child's row and the parent's.
  EXPECT_EQ(db.list_items().size(), 2u);
}

TEST(DbLocking, ReadersOpenAndReadWhileAnotherProcessWrites) {
  // A file in the write-ahead-log mode the program sets, and one still in
  // the older rollback mode that cannot be switched while the writer is busy.
  for (const char* mode : {"wal", "delete"}) {
    SCOPED_TRACE(mode);
    TempDir dir("velmo-db-read");
    std::string path = (dir / "velmoidenta.sqlite3").string();
    {
      Database init(path);
      init.upsert_item(S("kept"), NONE);
    }
    RawDb(path).exec(std::string("PRAGMA journal_mode = ") + mode);

    // One pipe reports that the lock is held, the other tells the child to commit. The writer thus
    // stays active for as long as the reader works, without relying on a sleep.
    int locked[2], release[2];
    ASSERT_EQ(pipe(locked), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The other process holds a write transaction until told to commit.
      sqlite3* c = nullptr;
      if (sqlite3_open(path.c_str(), &c) != SQLITE_OK) _exit(2);
      if (sqlite3_exec(c, "BEGIN IMMEDIATE; INSERT INTO items (item_name, created_at) VALUES ('pending', 't');",
                       nullptr, nullptr, nullptr) != SQLITE_OK)
        _exit(3);
      char ch = 0;
      if (write(locked[1], "L", 1) != 1 || read(release[0], &ch, 1) != 1) _exit(4);
      int rc = sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(c);
      _exit(rc == SQLITE_OK ? 0 : 5);
    }
    char ch = 0;
    ASSERT_EQ(read(locked[0], &ch, 1), 1);

    auto t0 = std::chrono::steady_clock::now();
    // Errors are stored, not checked at once, so that the child is released and waited for before
    // a failed assertion can end the test.
    std::string failure;
    std::vector<ItemRow> seen;
    try {
      Database reader(path);
      seen = reader.list_items();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(write(release[1], "C", 1), 1);
    int status = 0;
    waitpid(pid, &status, 0);
    for (int fd : {locked[0], locked[1], release[0], release[1]}) close(fd);

    EXPECT_EQ(failure, "");
    // The pending row is not committed yet and must stay invisible to the reader.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(*seen[0].item_name, "kept");
    EXPECT_LT(took, std::chrono::seconds(2)) << "the reader waited for the writer";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Once the file is free, opening it moves it to the write-ahead log.
    { Database again(path); }
    EXPECT_EQ(RawDb(path).text("PRAGMA journal_mode"), "wal");
    // After the commit both "kept" and "pending" are there.
    EXPECT_EQ(RawDb(path).count("SELECT COUNT(*) FROM items"), 2);
  }
}

TEST(DbOpen, AFileThatIsNotADatabaseIsRefusedAndLeftAlone) {
  TempDir dir("velmo-db-bad");
  auto path = dir / "velmoidenta.sqlite3";
  // SQLite takes an empty file for a new database, so the file needs real content to be refused.
  const std::string junk(5000, 'x');
  velmo::test::write_file(path, junk);
  try {
    Database db(path.string());
    ADD_FAILURE() << "opened a non-database file";
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("not a database"), std::string::npos) << e.what();
  }
  // The refusal must not set up or replace anything: the file keeps every byte.
  EXPECT_EQ(velmo::test::read_file(path), junk);
}
