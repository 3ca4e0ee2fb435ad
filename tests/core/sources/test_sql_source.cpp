#include <gtest/gtest.h>

#include <filesystem>

#include "core/store/sources/sql_source.h"
#include "support/temp_dir.h"

using namespace velmo;
using velmo::test::TempDir;

TEST(SqlConnection, BuiltStringsPerKind) {
  const std::vector<std::string> none;
  const std::vector<std::string> ms = {"SQLite3", "ODBC Driver 17 for SQL Server", "ODBC Driver 18 for SQL Server"};
  struct Case {
    std::string kind, server, db, user, pw;
    std::vector<std::string> drivers;
    std::string want;
  };
  const Case cases[] = {
      {"MSSQL", "HOST\\SQLEXPRESS", "parts", "", "ignored", ms,
       "DRIVER={ODBC Driver 18 for SQL Server};SERVER=HOST\\SQLEXPRESS;DATABASE=parts;Trusted_Connection=yes;Encrypt=yes;"},
      {"mssql", "db", "parts", "sa", "", none, "DRIVER={SQL Server};SERVER=db;DATABASE=parts;UID=sa;PWD=;"},
      {"SQL Server", "db", "parts", "sa", "pw", {"ODBC Driver 17 for SQL Server"},
       "DRIVER={ODBC Driver 17 for SQL Server};SERVER=db;DATABASE=parts;UID=sa;PWD=pw;"},
      {"Access", "ignored", "C:\\data\\parts.accdb", "ignored", "", none,
       "DRIVER={Microsoft Access Driver (*.mdb, *.accdb)};DBQ=C:\\data\\parts.accdb;"},
      {"access 2016", "", "p.mdb", "", "pw", {"Microsoft Access Driver (*.mdb)"},
       "DRIVER={Microsoft Access Driver (*.mdb)};DBQ=p.mdb;PWD=pw;"},
      {"MySQL", "127.0.0.1:3307", "shop", "", "stored", {"MariaDB Unicode"},
       "DRIVER={MariaDB Unicode};SERVER=127.0.0.1;PORT=3307;DATABASE=shop;"},
      {"MySQL", "db.local", "shop", "reader", "p;w{x}", {"MariaDB Unicode"},
       "DRIVER={MariaDB Unicode};SERVER=db.local;DATABASE=shop;UID=reader;PWD={p;w{x}}};"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_connection_string(c.kind, c.server, c.db, c.user, c.pw, c.drivers), c.want) << c.kind;
  // Nothing for SQL Server is installed on this machine.
  EXPECT_EQ(build_connection_string("MSSQL", "s", "d", "u", "p").rfind("DRIVER={SQL Server};", 0), 0u);
  EXPECT_EQ(mssql_driver({"SQL Server Native Client 11.0", "SQL Server"}), "SQL Server Native Client 11.0");
}

TEST(SqlConnection, DetailQueryWrapsTheListQuery) {
  const std::string base = "  SELECT sku_number, item_name FROM items;  ;";
  EXPECT_EQ(build_detail_query(base, "sku_number"),
            "SELECT * FROM (SELECT sku_number, item_name FROM items) AS t WHERE \"sku_number\" = ?");
  EXPECT_EQ(build_detail_query(base, "sku_number", ":val"),
            "SELECT * FROM (SELECT sku_number, item_name FROM items) AS t WHERE \"sku_number\" = :val");
  EXPECT_EQ(build_detail_query(base, "sku_number", ":val", "`"),
            "SELECT * FROM (SELECT sku_number, item_name FROM items) AS t WHERE `sku_number` = :val");
  // Each kind quotes names its own way; a closing quote inside a name stays inside it.
  EXPECT_EQ(build_detail_query("SELECT 1", "a\"b"), "SELECT * FROM (SELECT 1) AS t WHERE \"a\"\"b\" = ?");
  EXPECT_EQ(build_detail_query(base, "Part [no]", "?", identifier_quote(DbKind::Access)),
            "SELECT * FROM (SELECT sku_number, item_name FROM items) AS t WHERE [Part [no]]] = ?");
  EXPECT_EQ(identifier_quote(DbKind::MSSQL), "[");
  EXPECT_EQ(quote_identifier("a`b", identifier_quote(DbKind::MySQL)), "`a``b`");
  EXPECT_EQ(db_kind_of("MySQL 8"), DbKind::MySQL);
  EXPECT_EQ(db_kind_of("ACCESS"), DbKind::Access);
  EXPECT_EQ(db_kind_of("postgres"), DbKind::MSSQL);
}

TEST(SqlConnection, DetailQueryDropsWhatCannotStandInADerivedTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT a FROM t ORDER BY a;", "SELECT a FROM t"},
      {"SELECT a FROM t /* by name */ order  by a DESC, b ; -- sorted\n", "SELECT a FROM t"},
      {"SELECT a FROM t -- all of them\nORDER BY a", "SELECT a FROM t"},
      {"SELECT a FROM t -- ORDER BY a", "SELECT a FROM t"},
      // An ORDER BY that chooses rows, or one that is not the query's own, stays.
      {"SELECT TOP 10 a FROM t ORDER BY a", "SELECT TOP 10 a FROM t ORDER BY a"},
      {"SELECT a FROM t ORDER BY a LIMIT 5", "SELECT a FROM t ORDER BY a LIMIT 5"},
      {"SELECT a FROM t ORDER BY a OFFSET 0 ROWS FETCH NEXT 5 ROWS ONLY",
       "SELECT a FROM t ORDER BY a OFFSET 0 ROWS FETCH NEXT 5 ROWS ONLY"},
      {"SELECT a, ROW_NUMBER() OVER (ORDER BY a) AS n FROM t", "SELECT a, ROW_NUMBER() OVER (ORDER BY a) AS n FROM t"},
      {"SELECT 'x ORDER BY y' AS a, [order by] FROM t WHERE b = 'it''s;'",
       "SELECT 'x ORDER BY y' AS a, [order by] FROM t WHERE b = 'it''s;'"},
      {"SELECT a FROM (SELECT TOP 5 a FROM t ORDER BY a) AS s ORDER BY a", "SELECT a FROM (SELECT TOP 5 a FROM t ORDER BY a) AS s"},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(detail_base_query(query), want) << query;
}

class SqliteOdbc : public ::testing::Test {
 protected:
  TempDir dir;
  std::string conn;
  void SetUp() override {
    conn = "DRIVER={SQLite3};Database=" + (dir / "catalog.db").string() + ";";
    odbc_query(conn,
               "CREATE TABLE items (sku_number TEXT, item_name TEXT, price NUMERIC(10,2), weight REAL, qty INTEGER,"
               " note TEXT)",
               {}, SqlAccess::ReadWrite);
    const std::vector<std::vector<std::string>> rows = {
        {"B-1", "Hex bolt", "12.5", "0.25", "100", "zinc"},
        {"N-1", "Nut ø8", "0.2", "12", "5", ""},
        {"Q'1\" OR 1=1 --", "Quoted", "1", "1", "1", "q"},
        {"", "", "0", "0", "0", "blank"},
        {"x'); DROP TABLE items; --", "Injection", "2", "2", "2", "i"},
    };
    for (const auto& r : rows) odbc_query(conn, "INSERT INTO items VALUES (?, ?, ?, ?, ?, ?)", r, SqlAccess::ReadWrite);
  }
  SqlSource source(const std::string& query = "SELECT sku_number, item_name, weight, qty, note FROM items ;") {
    SqlSource s;
    s.db_kind = "MSSQL";
    s.connection_string = "  " + conn + "  ";
    s.query = query;
    return s;
  }
};

TEST_F(SqliteOdbc, ListsItemsAndLooksUpByBoundParameter) {
  SqlSource s = source();
  EXPECT_EQ(s.test(), std::make_pair(true, std::string("OK — 5 rows, columns: sku_number, item_name, weight, qty, note")));
  auto items = s.list_items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[1].item_name, "Nut ø8");
  EXPECT_FALSE(items[1].details);

  auto d = s.get_details(Item{std::nullopt, "B-1", {}});
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>(d.begin(), d.end())),
            (std::vector<std::pair<std::string, std::string>>{
                {"sku_number", "B-1"}, {"item_name", "Hex bolt"}, {"weight", "0.25"}, {"qty", "100"}, {"note", "zinc"}}));
  // Quotes and SQL text in the value are data, never statement text.
  EXPECT_EQ(s.get_details(Item{std::nullopt, "Q'1\" OR 1=1 --", {}})["note"], "q");
  EXPECT_EQ(s.get_details(Item{std::nullopt, "x'); DROP TABLE items; --", {}})["note"], "i");
  EXPECT_TRUE(s.get_details(Item{std::nullopt, "' OR '1'='1", {}}).empty());
  EXPECT_EQ(s.list_items().size(), 4u);
  // No fallback to the name when the SKU is gone; name only when there is no SKU.
  EXPECT_TRUE(s.get_details(Item{"Hex bolt", "GONE", {}}).empty());
  EXPECT_EQ(s.get_details(Item{"Hex bolt", std::nullopt, {}})["qty"], "100");
}

TEST_F(SqliteOdbc, SortedQueryAndQuotedNamesLookUpDetails) {
  // A padded header, a name that needs quoting and a sorted list query with a
  // trailing comment: the lookup still wraps it and finds the row.
  SqlSource s = source(
      "SELECT sku_number AS \"SKU\u00A0\", item_name AS \"Item (name\", note FROM items ORDER BY item_name DESC"
      " -- newest names first");
  auto items = s.list_items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].sku_number, "Q'1\" OR 1=1 --");
  EXPECT_EQ(s.get_details(Item{std::nullopt, "B-1", {}})["note"], "zinc");
  s.map_name = "Item (name";
  EXPECT_EQ(s.get_details(Item{"Nut ø8", std::nullopt, {}})["SKU\u00A0"], "N-1");
}

TEST_F(SqliteOdbc, MappingNoRowsAndFailures) {
  SqlSource s = source("SELECT item_name AS Part, sku_number AS Ref FROM items");
  EXPECT_THROW(s.list_items(), MappingRequired);
  s.map_sku = "Ref";
  EXPECT_EQ(s.list_items().size(), 4u);
  EXPECT_EQ(s.get_details(Item{std::nullopt, "N-1", {}})["Part"], "Nut ø8");

  SqlSource empty = source("SELECT * FROM items WHERE 1 = 0");
  EXPECT_EQ(empty.test(), std::make_pair(true, std::string("OK — 0 rows, columns: (no rows)")));
  EXPECT_TRUE(empty.columns().empty());
  try {
    empty.list_items();
    ADD_FAILURE();
  } catch (const MappingRequired& e) {
    EXPECT_TRUE(e.columns.empty());
  }

  SqlSource bad = source("SELECT nope FROM missing_table");
  auto [ok, msg] = bad.test();
  EXPECT_FALSE(ok);
  EXPECT_EQ(msg.rfind("connection/query failed: ", 0), 0u);
  EXPECT_NE(msg.find("missing_table"), std::string::npos) << msg;
  EXPECT_THROW(bad.columns(), std::runtime_error);
}

TEST_F(SqliteOdbc, AWritingQueryChangesNothing) {
  // The table as it was, every row and value.
  auto table = [&] {
    std::vector<std::string> out;
    for (const Row& r : odbc_query(conn, "SELECT * FROM items ORDER BY sku_number").rows)
      for (const auto& v : r.values) out.push_back(cell_text(v));
    return out;
  };
  const auto before = table();
  ASSERT_EQ(before.size(), 30u);
  for (const std::string query : {"DELETE FROM items", "UPDATE items SET note = 'gone'", "DROP TABLE items",
                                  "INSERT INTO items (sku_number) VALUES ('NEW')",
                                  "CREATE TABLE stolen AS SELECT * FROM items"}) {
    SCOPED_TRACE(query);
    SqlSource s = source(query);
    auto [ok, message] = s.test();
    EXPECT_FALSE(ok) << message;
    EXPECT_NE(message.find("readonly"), std::string::npos) << message;
    EXPECT_ANY_THROW(s.columns());
    EXPECT_ANY_THROW(s.list_items());
    EXPECT_EQ(table(), before);
  }
  EXPECT_TRUE(odbc_query(conn, "SELECT name FROM sqlite_master WHERE name = 'stolen'").rows.empty());
}

TEST(SqlSource, MissingDriversFailWithTheDriverManagersMessage) {
  for (const std::string kind : {"Access", "MSSQL"}) {
    SqlSource s;
    s.db_kind = kind;
    s.server = "127.0.0.1";
    s.database = "parts";
    s.query = "SELECT 1";
    auto [ok, msg] = s.test();
    EXPECT_FALSE(ok);
    EXPECT_EQ(msg.rfind("connection/query failed: ", 0), 0u) << msg;
    // The driver manager names the driver it could not load.
    EXPECT_NE(msg.find(kind == "Access" ? "Microsoft Access Driver" : "SQL Server"), std::string::npos) << msg;
    EXPECT_THROW(s.list_items(), std::runtime_error);
  }
}
