#include <gtest/gtest.h>

#include "core/sources/mariadb_server.h"
#include "core/store/sources/sql_source.h"

using namespace velmo;

namespace {

test::MariaDbServer* server = nullptr;

class MariaDbEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    server = new test::MariaDbServer();
    if (!server->running()) return;
    server->root_sql(R"(
      CREATE DATABASE catalog CHARACTER SET utf8mb4;
      CREATE USER 'reader'@'%' IDENTIFIED BY 'pa;ss{w}rd';
      GRANT SELECT ON catalog.* TO 'reader'@'%';
      CREATE USER 'owner'@'%' IDENTIFIED BY 'owner';
      GRANT ALL ON catalog.* TO 'owner'@'%';
      USE catalog;
      CREATE TABLE items (sku_number VARCHAR(64), item_name VARCHAR(200), price DECIMAL(10,2), weight DOUBLE,
                          qty INT, active BOOLEAN, added DATETIME, note TEXT) CHARACTER SET utf8mb4;
      INSERT INTO items VALUES
        ('B-1', 'Hex bolt', 12.50, 0.25, 100, TRUE, '2024-03-07 09:05:00', NULL),
        ('N-1', 'Nut ø8', 0.20, 12, 5, FALSE, '2023-12-31 23:59:59', 'brass'),
        ('Q''1" OR 1=1 --', 'Quoted', 1.00, 1e-05, 1, TRUE, NULL, 'q'),
        ('x''); DROP TABLE items; --', 'Injection', 2.00, 1e16, 2, TRUE, NULL, 'i'),
        ('', '', 0, 0, 0, FALSE, NULL, 'blank');
    )");
  }
  void TearDown() override {
    delete server;
    server = nullptr;
  }
};

const auto* env = ::testing::AddGlobalTestEnvironment(new MariaDbEnv);

SqlSource mysql_source(const std::string& password = "pa;ss{w}rd") {
  SqlSource s;
  s.db_kind = "MySQL";
  s.server = "127.0.0.1:" + std::to_string(server->port());
  s.database = "catalog";
  s.username = "reader";
  s.password = password;
  s.query = "SELECT * FROM items;";
  return s;
}

}  // namespace

class MariaDb : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server && server->running()) << (server ? server->error() : "no server");
  }
};

TEST_F(MariaDb, ListsItemsAndReadsTypedDetails) {
  SqlSource s = mysql_source();
  EXPECT_EQ(s.test(), std::make_pair(true, std::string("OK — 5 rows, columns: sku_number, item_name, price, weight, "
                                                       "qty, active, added, note")));
  auto items = s.list_items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[1].item_name, "Nut ø8");
  EXPECT_EQ(items[1].sku_number, "N-1");

  auto d = s.get_details(Item{std::nullopt, "B-1", {}});
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>(d.begin(), d.end())),
            (std::vector<std::pair<std::string, std::string>>{{"sku_number", "B-1"},
                                                              {"item_name", "Hex bolt"},
                                                              {"price", "12.50"},
                                                              {"weight", "0.25"},
                                                              {"qty", "100"},
                                                              {"active", "1"},
                                                              {"added", "2024-03-07 09:05:00"},
                                                              {"note", ""}}));
  EXPECT_EQ(s.get_details(Item{std::nullopt, "N-1", {}})["weight"], "12.0");
}

TEST_F(MariaDb, ValuesAreBoundNeverInterpreted) {
  SqlSource s = mysql_source();
  auto q = s.get_details(Item{std::nullopt, "Q'1\" OR 1=1 --", {}});
  EXPECT_EQ(q["note"], "q");
  EXPECT_EQ(q["weight"], "1e-05");
  auto inj = s.get_details(Item{std::nullopt, "x'); DROP TABLE items; --", {}});
  EXPECT_EQ(inj["weight"], "1e+16");
  EXPECT_TRUE(s.get_details(Item{std::nullopt, "' OR '1'='1", {}}).empty());
  EXPECT_EQ(s.list_items().size(), 4u);
  EXPECT_EQ(s.get_details(Item{"Nut ø8", std::nullopt, {}})["note"], "brass");
}

TEST_F(MariaDb, SortedQueryWithQuotedNames) {
  SqlSource s = mysql_source();
  s.query = "SELECT sku_number AS `Part ``No`, item_name, note FROM items ORDER BY item_name DESC -- by name";
  s.map_sku = "Part `No";
  EXPECT_EQ(s.list_items().size(), 4u);
  EXPECT_EQ(s.get_details(Item{std::nullopt, "N-1", {}})["note"], "brass");
}

TEST_F(MariaDb, WrongPasswordIsReported) {
  SqlSource s = mysql_source("wrong");
  auto [ok, msg] = s.test();
  EXPECT_FALSE(ok);
  EXPECT_EQ(msg.rfind("connection/query failed: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("Access denied"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("wrong"), std::string::npos) << msg;
  EXPECT_THROW(s.list_items(), std::runtime_error);
}

TEST_F(MariaDb, AWritingQueryChangesNothingEvenForAnAccountThatMayWrite) {
  const auto table = [] { return server->root_sql("SELECT * FROM catalog.items ORDER BY sku_number"); };
  const std::string before = table();
  for (const std::string query : {"DELETE FROM items", "UPDATE items SET note = 'gone'", "DROP TABLE items",
                                  "INSERT INTO items (sku_number) VALUES ('NEW')",
                                  "CREATE TABLE stolen AS SELECT * FROM items"}) {
    SCOPED_TRACE(query);
    SqlSource s = mysql_source("owner");
    s.username = "owner";
    s.query = query;
    auto [ok, message] = s.test();
    EXPECT_FALSE(ok) << message;
    EXPECT_NE(message.find("READ ONLY"), std::string::npos) << message;
    EXPECT_ANY_THROW(s.columns());
    EXPECT_ANY_THROW(s.list_items());
    EXPECT_EQ(table(), before);
  }
  EXPECT_EQ(server->root_sql("SHOW TABLES FROM catalog"), "Tables_in_catalog\nitems\n");
}
