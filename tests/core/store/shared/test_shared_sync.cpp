// Three data folders stand for three counters sharing one catalog through a
// real MariaDB server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <sqlite3.h>

#include "core/context/app_context.h"
#include "core/context/context_fixture.h"
#include "core/context/shared_flow.h"
#include "core/sources/mariadb_server.h"
#include "core/store/db_shared.h"
#include "core/store/secret_store.h"
#include "core/util/paths.h"
#include "core/store/shared/shared_sync.h"
#include "core/util/log.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velmo::test {
namespace {

using shared::ServerAddress;
using shared::ServerError;
using shared::sync_now;
using shared::SyncOptions;
using shared::SyncReport;

// The image is uniform, so its grey level is all that tells one test photo from another, both when
// scanning and when reading archived photos back.
cv::Mat grey(int level) { return cv::Mat(120, 160, CV_8UC3, cv::Scalar(level, level, level)); }

// One counter: its own data folder, catalog and context.
struct Counter {
  // Declared before ctx so that it is destroyed after it: the context and its database go first,
  // then the folder they live in.
  TempDir dir{"velmo-counter"};
  std::unique_ptr<AppContext> ctx;
  // The guard lasts only for the constructor, so later work that depends on the data folder has to
  // go through in(). Augmentation and calibration are off, and the tests count on one capture and
  // one vector for each trained photo.
  Counter() {
    EnvGuard here{"VELMOIDENTA_DATA_DIR", dir.str()};
    Settings s = Settings::load((dir / "config.json").string());
    s.calibration.enabled = false;
    s.augmentation.enabled = false;
    ctx = std::make_unique<AppContext>(std::move(s),
                                       std::make_unique<Database>((dir / "velmoidenta.sqlite3").string()));
    ctx->use_embedder(std::make_unique<LevelEmbedder>());
  }
  Database& db() { return ctx->db(); }
  // Anything that touches the training archive runs with this folder as the data folder.
  template <typename F>
  auto in(F&& f) {
    // All counters live in one process and share its environment, so the folder is set for each
    // call and stays set until f has returned. The auto return type drops references, so the
    // caller gets a value of its own.
    EnvGuard here{"VELMOIDENTA_DATA_DIR", dir.str()};
    return f(*ctx);
  }
  // Compares the stored SKU exactly, without folding case or spaces, and returns 0 when there is
  // no match; tests use that 0 to show that an item is gone.
  ItemId item(const std::string& sku) {
    for (const auto& r : db().list_items(true))
      if (r.sku_number == sku) return r.item_id;
    return 0;
  }
  int items() { return static_cast<int>(db().list_items().size()); }
  int captures(ItemId id) { return static_cast<int>(db().saved_image_ids(id).size()); }
  // Changes waiting to be pushed; absent while the catalog has no such table.
  std::optional<int> outbox() {
    sqlite3* h = db().shared_handle();
    // The table is looked up first because counting rows of a missing table would fail. The two
    // outcomes differ in meaning: no value says the catalog has no outbox, 0 says everything in it
    // has been pushed.
    if (shared::Sql t(h, "SELECT 1 FROM sqlite_master WHERE name = 'shared_outbox'"); !t.step()) return std::nullopt;
    shared::Sql n(h, "SELECT count(*) FROM shared_outbox");
    n.step();
    return static_cast<int>(n.i64(0));
  }
  // The grey level of each of the item's archived photos, in archive order.
  std::vector<int> photos(ItemId id) {
    std::vector<int> out;
    // The lookup runs through in() because the archive is found by way of the data folder. Taking
    // the mean of the first channel and rounding it turns a stored photo back into the level given
    // to grey().
    for (const auto& f : in([&](AppContext& ctx) { return ctx.archive_files(id); }))
      out.push_back(static_cast<int>(std::lround(cv::mean(cv::imread(f))[0])));
    return out;
  }
};

// Starting a MariaDB server is slow, so the suite shares one, while each test gets a numbered
// database and user of its own and sees no rows from the others. A test that stops the server must
// start it again, or the SetUp of the next one fails.
class SharedCatalog : public ::testing::Test {
 protected:
  static inline std::unique_ptr<MariaDbServer> server_;
  static inline int next_db_ = 0;
  ServerAddress address;

  static void SetUpTestSuite() { server_ = std::make_unique<MariaDbServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  // A database of its own per test, and a user with rights on it only.
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a server that did not start
    // shows up with its own error text rather than as failed syncs.
    ASSERT_TRUE(server_->running()) << server_->error();
    const std::string n = std::to_string(++next_db_);
    address = {"127.0.0.1", server_->port(), "shop" + n, "counter" + n, "pw-" + n + "-x", 10};
    server_->root_sql("CREATE DATABASE shop" + n + " CHARACTER SET utf8mb4; CREATE USER 'counter" + n +
                      "'@'127.0.0.1' IDENTIFIED BY 'pw-" + n + "-x'; GRANT ALL ON shop" + n + ".* TO 'counter" + n +
                      "'@'127.0.0.1';");
  }

  // Leaves the data folder variable alone and uses the options as given, by default those of a new
  // SyncOptions; tests that look at archived photos use sync_archive() instead.
  SyncReport sync(Counter& c, SyncOptions opt = {}) { return sync_now(c.db(), address, opt); }
  // As the program syncs: photos pushed and pulled with their captures.
  SyncReport sync_archive(Counter& c) {
    return c.in([&](AppContext& ctx) { return sync_now(ctx.db(), address, shared_sync_options(ctx)); });
  }
  std::string sync_error(Counter& c, SyncOptions opt = {}) {
    return what_of([&] { sync(c, opt); });
  }
};

TEST_F(SharedCatalog, ItemTrainedAtOneCounterIsIdentifiedAtTheOthers) {
  Counter a, b, c;
  const ItemId bolt = a.db().upsert_item("Bolt", "A-1", Json{{"colour", "zinc"}});
  a.in([&](AppContext& ctx) { return ctx.train_item(bolt, {grey(40), grey(90)}); });

  const SyncReport pushed = sync(a);
  EXPECT_EQ(pushed.pushed.items, 1);
  EXPECT_EQ(pushed.pushed.captures, 2);
  for (Counter* other : {&b, &c}) {
    const SyncReport r = sync(*other);
    EXPECT_EQ(r.pulled.items, 1);
    EXPECT_EQ(r.pulled.captures, 2);
    // Pulling adds nothing to the server, so the sequence number is still the one that A's push
    // left behind.
    EXPECT_EQ(r.server_seq, pushed.server_seq);
    const ItemId there = other->item("A-1");
    ASSERT_NE(there, 0);
    // Compared as text, so the details must arrive in the same compact JSON form.
    EXPECT_EQ(other->db().get_item(there)->details, R"({"colour":"zinc"})");
    EXPECT_EQ(other->captures(there), 2);
    // Scanning at the other counter shows that the pulled vectors are in use there, not merely
    // stored.
    const ScanResult scan = other->ctx->scan(grey(90));
    ASSERT_TRUE(scan.confident);
    EXPECT_EQ(scan.confident->item_id, there);
  }
  // By now A, B and C have all synced, so the server knows three counters.
  EXPECT_EQ(sync(c).counters, 3);
  // Nothing pulled is pushed back, and a second sync moves nothing.
  const SyncReport again = sync(b);
  // One sum covers four counts; since none can be negative, 0 means that each is 0.
  EXPECT_EQ(again.pushed.items + again.pushed.captures + again.pulled.items + again.pulled.captures, 0);
  EXPECT_EQ(again.server_seq, pushed.server_seq);
}

TEST_F(SharedCatalog, RemovalsReachEveryCounterAndWinOverTheCapture) {
  Counter a, b, c;
  const ItemId bolt = a.db().upsert_item("Bolt", "A-1"), nut = a.db().upsert_item("Nut", "B-2");
  a.in([&](AppContext& ctx) { return ctx.train_item(bolt, {grey(40), grey(90)}); });
  a.in([&](AppContext& ctx) { return ctx.train_item(nut, {grey(140)}); });
  sync(a), sync(b), sync(c);

  // Index 0 is the first photo trained, grey 40, so afterwards 90 should still be recognised and
  // 40 should not.
  c.in([&](AppContext& ctx) { return ctx.delete_saved_image(c.item("A-1"), 0); });
  c.in([&](AppContext& ctx) {
    ctx.delete_item(c.item("B-2"));
    return 0;
  });
  // One removed capture and one removed item; the capture that goes with the item "B-2" is not
  // counted on its own.
  EXPECT_EQ(sync(c).pushed.deletions, 2);
  for (Counter* other : {&a, &b}) {
    sync(*other);
    EXPECT_EQ(other->captures(other->item("A-1")), 1);
    EXPECT_EQ(other->item("B-2"), 0);
    EXPECT_FALSE(other->ctx->scan(grey(40)).confident);
    EXPECT_TRUE(other->ctx->scan(grey(90)).confident);
  }
  // A counter that never saw the capture pulls it and its removal in one go.
  Counter late;
  sync(late);
  EXPECT_EQ(late.captures(late.item("A-1")), 1);
  EXPECT_EQ(late.item("B-2"), 0);
}

// Old captures' features are rebuilt from "the k-th photo", so a pulled
// removal must take the same photo from the archive as a local one.
TEST_F(SharedCatalog, PulledRemovalsKeepEveryArchiveInStepWithItsCaptures) {
  Counter a, b, c;
  const ItemId bolt = a.db().upsert_item("Bolt", "A-1");
  a.in([&](AppContext& ctx) { return ctx.train_item(bolt, {grey(40), grey(90)}); });
  // Fixes the starting order, because the removals below name a photo by its position.
  ASSERT_EQ(a.photos(bolt), (std::vector<int>{40, 90}));
  sync_archive(a), sync_archive(b), sync_archive(c);
  EXPECT_EQ(b.photos(b.item("A-1")), (std::vector<int>{40, 90}));

  // B pulls a new capture and, after it, the removal of an older one.
  a.in([&](AppContext& ctx) { return ctx.train_item(bolt, {grey(140)}); });
  sync_archive(a);
  // C removes its first photo, grey 40, before it has heard of grey 140, so the removal has to
  // mean that photo at the other counters too, whatever they have added since.
  c.in([&](AppContext& ctx) { return ctx.delete_saved_image(c.item("A-1"), 0); });
  // The order matters: C pushes its removal, A then pulls it, and B comes last, so B gets the new
  // capture and the removal in a single pull. From 40, 90, 140 each archive must end as 90, 140.
  sync_archive(c), sync_archive(a), sync_archive(b);
  for (Counter* each : {&a, &b, &c}) {
    EXPECT_EQ(each->captures(each->item("A-1")), 2);
    EXPECT_EQ(each->photos(each->item("A-1")), (std::vector<int>{90, 140}));
  }

  // A capture trained afterwards arrives with its photo, after those kept.
  a.in([&](AppContext& ctx) { return ctx.train_item(bolt, {grey(200)}); });
  sync_archive(a), sync_archive(b);
  EXPECT_EQ(b.photos(b.item("A-1")), (std::vector<int>{90, 140, 200}));

  // A counter that never saw any of it pulls the captures and the removal in
  // one sync and ends with the same archive.
  Counter late;
  // The server's history still holds the removed capture and its removal, so a new counter plays
  // back both, and the deletion counts as pulled.
  EXPECT_EQ(sync_archive(late).pulled.deletions, 1);
  EXPECT_EQ(late.photos(late.item("A-1")), (std::vector<int>{90, 140, 200}));
}

// The codes recorded on a capture at training travel with it, whatever bytes
// they hold, and go with it.
TEST_F(SharedCatalog, CodesRecordedOnACaptureTravelWithIt) {
  Counter a, b;
  const ItemId bolt = a.db().upsert_item("Bolt", "A-1");
  a.in([&](AppContext& ctx) { return ctx.train_item(bolt, {grey(40), grey(90)}); });
  const std::vector<ItemCode> codes{{"DataMatrix", std::string("LOT\x01\xE9-7", 7)}, {"QRCode", "https://x.example/1"}};
  a.db().add_item_codes(bolt, a.db().saved_image_ids(bolt)[1], codes);
  sync(a), sync(b);
  const ItemId here = b.item("A-1");
  EXPECT_EQ(b.db().saved_image_codes(here), (std::vector<std::vector<ItemCode>>{{}, codes}));
  EXPECT_EQ(b.db().item_with_code("LOT\x01\xE9-7"), here);

  a.in([&](AppContext& ctx) { return ctx.delete_saved_image(bolt, 1); });
  sync(a), sync(b);
  EXPECT_TRUE(b.db().item_codes(here).empty());
}

// A pull cut off between its commit and putting its photos in place (a
// kill) leaves them staged; the next writer puts them where they belong, and
// the next sync adds none twice.
TEST_F(SharedCatalog, APullCutOffAfterItsCommitKeepsItsPhotos) {
  Counter a, b;
  const ItemId bolt = a.db().upsert_item("Bolt", "A-1");
  a.in([&](AppContext& ctx) { return ctx.train_item(bolt, {grey(40), grey(90)}); });
  sync_archive(a);
  b.in([&](AppContext& ctx) {
    SyncOptions cut = shared_sync_options(ctx);
    cut.step_hook = [](const std::string& step) {
      if (step == "pull committed") throw std::runtime_error("killed");
    };
    EXPECT_THROW(sync_now(ctx.db(), address, cut), std::runtime_error);
    return 0;
  });
  const ItemId here = b.item("A-1");
  EXPECT_EQ(b.captures(here), 2);
  EXPECT_TRUE(b.photos(here).empty());
  b.in([](AppContext& ctx) {
    ctx.settle_archives();
    return 0;
  });
  EXPECT_EQ(b.photos(here), (std::vector<int>{40, 90}));
  sync_archive(b);
  EXPECT_EQ(b.photos(here), (std::vector<int>{40, 90}));
}

// Makes items, captures, a rename and a deletion before any sync. The first sync must send the
// present state of the catalog rather than its history.
TEST_F(SharedCatalog, CounterThatNeverSharesRecordsNothingAndItsFirstSyncPushesAll) {
  Counter a, b;
  const ItemId bolt = a.db().upsert_item("Bolt", "A-1"), nut = a.db().upsert_item("Nut", "B-2");
  const ItemId gone = a.db().upsert_item("Washer", "C-3");
  a.in([&](AppContext& ctx) { return ctx.train_item(bolt, {grey(40), grey(90)}); });
  a.in([&](AppContext& ctx) { return ctx.train_item(gone, {grey(140)}); });
  a.db().update_item(nut, "Nut M6", "B-2", std::nullopt);
  a.in([&](AppContext& ctx) {
    ctx.delete_item(gone);
    return 0;
  });
  // None of the changes above may create the outbox table; it comes with the first sync.
  EXPECT_EQ(a.outbox(), std::nullopt);

  const SyncReport first = sync(a);
  // Bolt and the renamed Nut are pushed. Washer came and went before the server knew it, so
  // neither the item nor a deletion is sent.
  EXPECT_EQ(first.pushed.items, 2);
  EXPECT_EQ(first.pushed.captures, 2);
  EXPECT_EQ(first.pushed.deletions, 0);
  // The table exists now and is empty, which is not the same as the missing table checked above.
  EXPECT_EQ(a.outbox(), 0);
  sync(b);
  EXPECT_EQ(b.db().get_item(b.item("B-2"))->item_name, "Nut M6");
  EXPECT_EQ(b.captures(b.item("A-1")), 2);
  EXPECT_EQ(b.item("C-3"), 0);

  // From then on every change is recorded and pushed.
  a.db().update_item(bolt, "Bolt M8", "A-1", std::nullopt);
  // One rename makes one entry, so recording has started with the first sync.
  EXPECT_EQ(a.outbox(), 1);
  sync(a), sync(b);
  EXPECT_EQ(b.db().get_item(b.item("A-1"))->item_name, "Bolt M8");
}

// Catalogs from earlier versions have the tables from their first open on.
TEST_F(SharedCatalog, TablesOfACatalogThatNeverSharedGoAtOpenAndThoseThatSharedStay) {
  // Gives a catalog the sharing tables but takes away the mark that sharing has started, the state
  // that catalogs from earlier versions are in.
  const auto as_made_before = [](Counter& c) {
    shared::setup_tables(c.db().shared_handle());
    shared::sql_exec(c.db().shared_handle(), "DELETE FROM shared_state WHERE key = 'started'");
  };
  // Opens the same file a second time and closes it at once, for the sake of what happens at open;
  // the counter's own connection stays open meanwhile and sees the result.
  const auto reopen = [](Counter& c) { Database again((c.dir / "velmoidenta.sqlite3").string()); };

  Counter never, sharing, b;
  const ItemId bolt = never.db().upsert_item("Bolt", "A-1");
  never.in([&](AppContext& ctx) { return ctx.train_item(bolt, {grey(40)}); });
  as_made_before(never);
  never.db().upsert_item("Nut", "B-2");
  // Bolt and its capture were there when the tables were made, and Nut was added afterwards: three
  // waiting changes in a catalog that has not synced.
  ASSERT_EQ(never.outbox(), 3);
  reopen(never);
  EXPECT_EQ(never.outbox(), std::nullopt);
  const SyncReport r = sync(never);
  // Dropping the outbox loses nothing, because the first sync pushes the catalog as it stands: two
  // items and one capture.
  EXPECT_EQ(r.pushed.items, 2);
  EXPECT_EQ(r.pushed.captures, 1);

  const ItemId washer = sharing.db().upsert_item("Washer", "C-3");
  sync(sharing);
  as_made_before(sharing);
  sharing.db().update_item(washer, "Washer M6", "C-3", std::nullopt);
  reopen(sharing);
  // This catalog has synced, so its tables must survive the open even without the mark. The rename
  // made after that sync exists as a waiting change only here, and dropping the table would lose
  // it for the others.
  EXPECT_EQ(sharing.outbox(), 1);
  EXPECT_EQ(sync(sharing).pushed.items, 1);
  sync(b);
  EXPECT_EQ(b.db().get_item(b.item("C-3"))->item_name, "Washer M6");
  EXPECT_EQ(b.items(), 3);
}

TEST_F(SharedCatalog, SameSkuAddedAtTwoCountersBecomesOneItem) {
  Counter a, b, c;
  const ItemId at_a = a.db().upsert_item("Bolt", "A-1");
  // The SKU differs from A's in case and by a trailing space, and must still count as the same
  // item.
  const ItemId at_b = b.db().upsert_item("bolt M6", "a-1 ");
  a.in([&](AppContext& ctx) { return ctx.train_item(at_a, {grey(40)}); });
  b.in([&](AppContext& ctx) { return ctx.train_item(at_b, {grey(90)}); });
  // A syncs twice because B's item and capture reach the server only after A's first sync; C comes
  // last and gets both counters' work at once.
  sync(a), sync(b), sync(a), sync(c);
  for (Counter* each : {&a, &b, &c}) {
    EXPECT_EQ(each->items(), 1);
    const auto rows = each->db().list_items();
    ASSERT_EQ(rows.size(), 1u);
    // Merging the items must keep the photos of both sides: grey 40 from A and grey 90 from B.
    EXPECT_EQ(each->captures(rows[0].item_id), 2);
    // Item fields: the later server write (B's) wins everywhere.
    EXPECT_EQ(rows[0].item_name, "bolt M6");
  }

  // A later rename at A is the later write, and it wins at B and C.
  a.db().update_item(at_a, "Bolt M6 zinc", "A-1", std::nullopt);
  sync(a), sync(b), sync(c);
  EXPECT_EQ(b.db().list_items()[0].item_name, "Bolt M6 zinc");
  EXPECT_EQ(c.db().list_items()[0].item_name, "Bolt M6 zinc");
}

TEST_F(SharedCatalog, CounterOfflineForAHundredChangesCatchesUp) {
  Counter a, b;
  sync(b);
  SyncOptions small;
  small.batch = 17;
  std::vector<ItemId> ids;
  for (int i = 0; i < 40; ++i) {
    ids.push_back(a.db().upsert_item("Part " + std::to_string(i), "P-" + std::to_string(i)));
    a.in([&](AppContext& ctx) { return ctx.train_item(ids.back(), {grey(10 + i * 5)}); });
  }
  sync(a, small);
  for (size_t i = 0; i < 10; ++i)
    a.db().update_item(ids[i], "Renamed " + std::to_string(i), "P-" + std::to_string(i), std::nullopt);
  a.db().set_item_dimensions(ids[11], 10, 20, 30, "measured");
  for (size_t i = 20; i < 30; ++i) a.db().delete_item(ids[i]);
  sync(a, small);

  // A scan under way is given way to between every two pulled changes.
  int yields = 0;
  small.yield = [&] { ++yields; };
  const SyncReport r = sync(b, small);
  EXPECT_GE(yields, r.pulled.items + r.pulled.captures + r.pulled.deletions);
  EXPECT_EQ(r.pulled.deletions, 10);
  EXPECT_EQ(b.items(), 30);
  EXPECT_EQ(b.db().get_item(b.item("P-3"))->item_name, "Renamed 3");
  EXPECT_EQ(b.db().get_item(b.item("P-11"))->dim_b_mm, 20);
  EXPECT_EQ(b.item("P-25"), 0);
  EXPECT_EQ(b.db().all_vectors().matrix.rows, 30);
}

TEST_F(SharedCatalog, ServerStoppedMidSyncGivesAClearErrorAndTheNextSyncCompletes) {
  Counter a, b;
  std::vector<ItemId> ids;
  for (int i = 0; i < 12; ++i) {
    ids.push_back(a.db().upsert_item("Part " + std::to_string(i), "P-" + std::to_string(i)));
    a.in([&](AppContext& ctx) { return ctx.train_item(ids.back(), {grey(20 + i * 7)}); });
  }
  SyncOptions small;
  // Twelve items and twelve captures do not fit into one batch of five, so there is still work
  // left when the server stops.
  small.batch = 5;
  sync(a, small);

  SyncOptions stopping = small;
  // The hook is called with the name of each step; stopping at "pulled" cuts the sync after B has
  // received something, so the failure falls in the middle of the work and not at the first
  // connection.
  stopping.step_hook = [&](const std::string& step) {
    if (step == "pulled") server_->stop();
  };
  const std::string error = sync_error(b, stopping);
  // Searching backwards from position 0 can only match at the start, so this checks the prefix and
  // leaves the client library's own wording open.
  EXPECT_EQ(error.rfind("Shared catalog unreachable: ", 0), 0u) << error;
  EXPECT_EQ(error.find(address.password), std::string::npos);
  // Items and vectors are added up because a batch of five changes may mix them in any proportion;
  // the sum must be five in each case.
  EXPECT_EQ(b.db().all_vectors().matrix.rows + b.items(), 5);  // the first batch is kept

  // The address was fixed in SetUp, so the retry depends on the server coming back on the same
  // port.
  server_->start();
  ASSERT_TRUE(server_->running()) << server_->error();
  // The retry picks up after the batch already kept; twelve items and twelve vectors show that
  // nothing was lost or applied twice.
  sync(b, small);
  EXPECT_EQ(b.items(), 12);
  EXPECT_EQ(b.db().all_vectors().matrix.rows, 12);
}

TEST_F(SharedCatalog, ServersAndRowsItCannotUseAreRefusedClearly) {
  Counter a;
  // Works on a copy, since the rest of the test still needs the valid address.
  ServerAddress wrong = address;
  wrong.password = "not-it";
  EXPECT_NE(what_of([&] { sync_now(a.db(), wrong); }).find("Shared catalog unreachable: Access denied"),
            std::string::npos);
  EXPECT_EQ(what_of([&] { sync_now(a.db(), wrong); }).find("not-it"), std::string::npos);
  ServerAddress nobody = address;
  // Nothing listens on that port, so the connection itself fails, unlike the refused login above.
  nobody.port = free_loopback_port();
  EXPECT_EQ(what_of([&] { sync_now(a.db(), nobody); }).rfind("Shared catalog unreachable: ", 0), 0u);

  const std::string db = address.database;
  // The sync must refuse a database that holds someone else's tables and name them. The table is
  // dropped again afterwards because the remaining checks use the same database.
  server_->root_sql("CREATE TABLE " + db + ".orders (id INT)");
  EXPECT_EQ(sync_error(a), "The database holds tables that are not the shared catalog's (orders); give the shared "
                           "catalog a database of its own.");
  server_->root_sql("DROP TABLE " + db + ".orders");

  // Rows written by a broken or hostile writer: each is refused and logged,
  // the rest of the pull goes on.
  Counter b;
  const ItemId bolt = a.db().upsert_item("Bolt", "A-1");
  a.in([&](AppContext& ctx) { return ctx.train_item(bolt, {grey(40)}); });
  sync(a);
  // The result begins with the column name and a line break, "uuid\n", which is five characters;
  // the 36 characters after it are the UUID.
  const std::string item_uuid = server_->root_sql("SELECT uuid FROM " + db + ".velmo_changes WHERE kind = 'item'")
                                    .substr(5, 36);
  const std::string insert = "INSERT INTO " + db +
                             ".velmo_changes (change_id, counter_id, kind, uuid, item_uuid, body, vectors, "
                             "thumbnail, photo) VALUES ";
  // Each bad row fails for one reason only. The first has 16 bytes of vectors, four floats, where
  // the catalog needs EMBED_DIM; the second has vectors of the right size, so the check gets as
  // far as the photo; the third has a body that is not JSON. The fourth is a valid item placed
  // last, to show that the pull goes on after the refusals.
  server_->root_sql(insert + "('c1', 'x', 'capture', 'u1', '" + item_uuid +
                    "', '{\"dim\": 4, \"rows\": [{}]}', REPEAT('a', 16), 'thumb', NULL);" + insert + "('c2', 'x', 'capture', 'u2', '" +
                    item_uuid + "', '{\"dim\": " + std::to_string(EMBED_DIM) + ", \"rows\": [{}]}', REPEAT('a', " +
                    std::to_string(EMBED_DIM * 4) + "), 'thumb', 'not a jpeg');" + insert +
                    "('c3', 'x', 'item', 'u3', NULL, 'not json', NULL, NULL, NULL);" + insert +
                    "('c4', 'x', 'item', 'u4', NULL, '{\"name\": \"Nut\", \"sku\": \"B-2\"}', NULL, NULL, NULL);");
  const SyncReport r = sync(b);
  ASSERT_EQ(r.refused.size(), 3u);
  EXPECT_NE(r.refused[0].find("its vectors have length 4, this catalog's have " + std::to_string(EMBED_DIM)),
            std::string::npos);
  EXPECT_NE(r.refused[1].find("its photo does not decode"), std::string::npos);
  EXPECT_NE(r.refused[2].find("not JSON"), std::string::npos);
  // Only A's own capture is stored; the two refused ones name the same item and must leave no
  // trace on it.
  EXPECT_EQ(b.captures(b.item("A-1")), 1);
  EXPECT_NE(b.item("B-2"), 0);

  // Simulates a server already moved to a newer schema; the sync must stop with a message that
  // tells the user what to do.
  server_->root_sql("UPDATE " + db + ".velmo_schema SET version = 2");
  EXPECT_EQ(sync_error(a),
            "The shared catalog on the server has schema version 2; this program knows version 1. Update Velmo "
            "Identa on this counter.");
}

// Starts the command-line tool on a data folder and kills it (SIGKILL) after
// `after`, or lets it finish; the exit status, -9 when killed.
int cli_killed_after(const std::string& data, const std::vector<std::string>& args, std::chrono::milliseconds after) {
  // The result is the tool's exit status, -9 when the time ran out, or -1 when another signal
  // ended it. The child sets its own data folder, so the variable in the test process stays as it
  // was.
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("VELMOIDENTA_DATA_DIR", data.c_str(), 1);
    const int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, 1), dup2(devnull, 2);
    std::vector<std::string> all = {bin_path("velmoidenta-cli")};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer to the strings in all, which must not change from here on; execv needs
    // the closing null pointer.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit ends the forked copy at once, without flushing the test
    // program's buffers or running its exit handlers a second time.
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + after;
  int status = 0;
  // Polls every 2 ms without blocking, so a tool that finishes early is reported with its real
  // status and does not use up the full time.
  while (std::chrono::steady_clock::now() < deadline)
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    else std::this_thread::sleep_for(std::chrono::milliseconds(2));
  kill(pid, SIGKILL);
  // Reaps the killed process, so it is truly gone, along with its file locks and connection,
  // before the next run opens the same catalog.
  waitpid(pid, &status, 0);
  return -9;
}

// Pushes and pulls cut off by kill -9 at random points and then retried
// leave each change once on the server and every counter complete.
TEST_F(SharedCatalog, KilledSyncsRetriedLeaveNoDuplicateAndNoLoss) {
  EnvGuard secret{"VELMOIDENTA_APP_SECRET", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="};
  EnvGuard salt{"VELMOIDENTA_APP_SALT", "counter-test"};
  secret_store::_reset_key_cache_for_testing();
  Counter a, b;
  for (Counter* c : {&a, &b}) {
    Settings::update(
        [&](Settings& s) {
          s.shared.enabled = true;
          s.shared.host = address.host;
          s.shared.port = address.port;
          s.shared.database = address.database;
          s.shared.user = address.user;
          s.shared.set_password(address.password);
        },
        (c->dir / "config.json").string());
  }
  std::mt19937 rng(28);
  int killed = 0, level = 10;
  auto add_three = [&] {
    for (int i = 0; i < 3; ++i, level += 3) {
      const ItemId id = a.db().upsert_item("Part " + std::to_string(level), "P-" + std::to_string(level));
      a.in([&](AppContext& ctx) { return ctx.train_item(id, {grey(level)}); });
    }
  };
  // Most of a run is the tool starting; the kills aim at the rest, where
  // the sync talks to the server and writes the catalog.
  add_three();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(cli_killed_after(a.dir.str(), {"sync"}, std::chrono::seconds(60)), 0);
  const int full_ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  const int rounds = 16, parts = rounds * 3;
  for (int round = 1; round < rounds; ++round) {
    add_three();
    const auto after = std::chrono::milliseconds(std::uniform_int_distribution<int>(full_ms / 2, full_ms * 9 / 10)(rng));
    if (cli_killed_after(a.dir.str(), {"sync"}, after) == -9) ++killed;
    if (cli_killed_after(b.dir.str(), {"sync"}, after) == -9) ++killed;
  }
  EXPECT_GE(killed, 10) << "a full run takes " << full_ms << " ms";
  ASSERT_EQ(cli_killed_after(a.dir.str(), {"sync"}, std::chrono::seconds(60)), 0);
  const auto done = run_process(bin_path("velmoidenta-cli"), {"sync", "--json"}, {{"VELMOIDENTA_DATA_DIR", b.dir.str()}});
  ASSERT_EQ(done.exit_code, 0) << done.err;
  const Json report = Json::parse(done.out);
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(std::vector<std::string>({"items", "captures", "deletions"}),
            (std::vector<std::string>{report["pulled"].begin().key(), std::next(report["pulled"].begin()).key(),
                                      std::next(report["pulled"].begin(), 2).key()}));
  EXPECT_EQ(report["pushed"]["items"], 0);
  EXPECT_GT(report["server_seq"].get<int>(), parts);

  // The server gone: exit 1, {"error": ...} and one line on standard error.
  Settings::update([&](Settings& s) { s.shared.port = free_loopback_port(); }, (b.dir / "config.json").string());
  const auto down = run_process(bin_path("velmoidenta-cli"), {"sync", "--json"}, {{"VELMOIDENTA_DATA_DIR", b.dir.str()}});
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_EQ(Json::parse(down.out)["error"].get<std::string>().rfind("Shared catalog unreachable: ", 0), 0u);
  EXPECT_EQ(std::count(down.err.begin(), down.err.end(), '\n'), 1) << down.err;
  EXPECT_EQ(down.err.find(address.password), std::string::npos);

  const std::string db = address.database;
  EXPECT_EQ(server_->root_sql("SELECT COUNT(*) - COUNT(DISTINCT uuid) FROM " + db +
                              ".velmo_changes WHERE kind = 'capture'"),
            "COUNT(*) - COUNT(DISTINCT uuid)\n0\n");
  EXPECT_EQ(server_->root_sql("SELECT COUNT(*) FROM " + db + ".velmo_changes WHERE kind = 'capture'"),
            "COUNT(*)\n" + std::to_string(parts) + "\n");
  Counter fresh;
  sync(fresh);
  for (Counter* c : {&a, &b, &fresh}) {
    EXPECT_EQ(c->items(), parts);
    EXPECT_EQ(c->db().all_vectors().matrix.rows, parts);
  }
  // The photos came along into B's archive, none twice. (One whose pull was
  // killed after its rows were committed is missing: the archive serves
  // rebuilding only and tolerates that.)
  EnvGuard here{"VELMOIDENTA_DATA_DIR", b.dir.str()};
  int photos = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(paths::training_dir()))
    photos += e.path().extension() == ".jpg";
  EXPECT_GT(photos, 0);
  EXPECT_LE(photos, parts);
}

}  // namespace
}  // namespace velmo::test
