#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/store/sources/base.h"
#include "core/store/sources/csv_source.h"
#include "core/store/sources/factory.h"
#include "core/store/sources/sql_source.h"
#include "core/store/sources/tallio_source.h"
#include "support/temp_dir.h"

using namespace velmo;
using Cols = std::vector<std::string>;
using Opt = std::optional<std::string>;

TEST(AutoDetect, PicksAliasesInPreferenceOrder) {
  struct Case {
    Cols columns;
    Opt name, sku;
  };
  const Case cases[] = {
      {{"ID", "Description", "Stock Code"}, "Description", "ID"},  // "stock code" is no alias
      {{"product", "title"}, "title", std::nullopt},
      {{"code", "sku"}, std::nullopt, "sku"},
      {{"Name", "name "}, "name ", std::nullopt},  // both normalise to name: the later wins
      {{"Item Name", "Item-Code"}, std::nullopt, std::nullopt},
      {{"  SKU_NUMBER ", "ITEMNAME"}, "ITEMNAME", "  SKU_NUMBER "},
      {{"ÍTEMNAME", "İD"}, std::nullopt, std::nullopt},  // full lower-casing: "ítemname", "i̇d" are no aliases
      {{"NAME", "ΣΚΥ", "Barcode"}, "NAME", "Barcode"},
      {{"STOC\u212A_CODE"}, std::nullopt, "STOC\u212A_CODE"},  // the Kelvin sign lower-cases to "k"
      // Padding with no-break and other Unicode spaces counts as white space; inner spaces still count.
      {{"\u00A0Name\u00A0", "SKU\u3000\u202F"}, "\u00A0Name\u00A0", "SKU\u3000\u202F"},
      {{"item\u00A0name"}, std::nullopt, std::nullopt},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto [n, s] = auto_detect(c.columns);
    EXPECT_EQ(n, c.name) << ::testing::PrintToString(c.columns);
    EXPECT_EQ(s, c.sku) << ::testing::PrintToString(c.columns);
  }
}

TEST(AutoDetect, AliasListsAreDisjoint) {
  for (const auto& a : NAME_ALIASES)
    for (const auto& b : SKU_ALIASES) EXPECT_NE(a, b);
}

TEST(ResolveMapping, ExplicitChoicesSwitchOffDetectionAndMustExist) {
  const Cols cols = {"Title", "SKU", "Price"};
  EXPECT_EQ(resolve_mapping(cols), ColumnMapping("Title", "SKU"));
  // One explicit column leaves the other unmapped.
  EXPECT_EQ(resolve_mapping(cols, "Title", ""), ColumnMapping("Title", std::nullopt));
  EXPECT_EQ(resolve_mapping(cols, "", "Price"), ColumnMapping(std::nullopt, "Price"));

  auto expect_required = [](const Cols& c, const std::string& n, const std::string& s) {
    try {
      resolve_mapping(c, n, s);
      ADD_FAILURE() << "no MappingRequired for " << n << "/" << s;
    } catch (const MappingRequired& e) {
      EXPECT_STREQ(e.what(), "field mapping required for name / SKU");
      EXPECT_EQ(e.columns, c);
    }
  };
  expect_required(cols, "", "Gone");       // named column no longer offered: no fallback
  expect_required(cols, "title", "");      // exact, case-sensitive comparison
  expect_required(cols, "", " SKU");       // untrimmed
  expect_required({}, "", "");             // nothing offered
  expect_required({"Price", "Qty"}, "", "");
}

TEST(CellText, WritesEachValueKindInItsTextForm) {
  const std::pair<CellValue, std::string> cases[] = {
      {std::monostate{}, ""},
      {std::string("  A 1 "), "  A 1 "},
      {std::int64_t{-42}, "-42"},
      {true, "True"},
      {false, "False"},
      {DecimalText{"12.50"}, "12.50"},
      {DateTime{2024, 3, 7, 9, 5, 0}, "2024-03-07 09:05:00"},
      {12.0, "12.0"},
      {0.5, "0.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e16, "1e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456789012.5, "123456789012.5"},
      {-2.5e20, "-2.5e+20"},
      {1e100, "1e+100"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {5e-324, "5e-324"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(cell_text(v), want) << want;
}

TEST(RowToItem, MapsNameSkuAndDetailsInRowOrder) {
  Row row;
  row.set("code", std::string("A1"));
  row.set("title", std::string(""));
  row.set("id", std::int64_t{7});
  row.set("price", 2.0);
  row.set("note", std::monostate{});

  Item it = row_to_item(row, std::string("title"), std::string("code"));
  EXPECT_FALSE(it.item_name);  // empty text is absent
  EXPECT_EQ(it.sku_number, "A1");
  EXPECT_FALSE(it.details);
  EXPECT_EQ(it.label(), "A1");

  Item d = row_to_item(row, std::string("title"), std::string("code"), true);
  ASSERT_TRUE(d.details);
  std::vector<std::pair<std::string, std::string>> got(d.details->begin(), d.details->end());
  // Identifier-like columns other than the two mapped stay details.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"id", "7"}, {"price", "2.0"}, {"note", ""}}));

  // A mapped column the row lacks counts as null; no columns at all gives an empty item.
  Item none = row_to_item(row, std::string("missing"), std::nullopt);
  EXPECT_FALSE(none.item_name);
  EXPECT_FALSE(none.sku_number);
  EXPECT_EQ(none.label(), "(unnamed)");
  Item named = row_to_item(row, std::string("id"), std::nullopt);
  EXPECT_EQ(named.label(), "7");
}

TEST(BuildSource, MakesEachConnectorAndRefusesOtherKinds) {
  SourceConfig c;
  c.map_name = "Title";
  c.kind = "csv";
  c.file_path = "/data/catalog.csv";
  auto csv = build_source(c);
  auto* cs = dynamic_cast<CsvSource*>(csv.get());
  ASSERT_TRUE(cs);
  EXPECT_EQ(cs->file_path, "/data/catalog.csv");
  EXPECT_EQ(cs->map_name, "Title");
  EXPECT_FALSE(cs->is_import());

  c.kind = "api";
  c.url = "http://127.0.0.1:1/items";
  c.params = {{"GET", "page", "2"}};
  auto api = build_source(c);
  auto* as = dynamic_cast<ApiSource*>(api.get());
  ASSERT_TRUE(as);
  EXPECT_TRUE(as->is_import());
  EXPECT_EQ(as->params, c.params);
  EXPECT_FALSE(dynamic_cast<TallioSource*>(api.get()));

  c.kind = "tallio";
  c.tl_url = "http://127.0.0.1:1/tl";
  auto tl = build_source(c);
  auto* ts = dynamic_cast<TallioSource*>(tl.get());
  ASSERT_TRUE(ts);
  EXPECT_EQ(ts->url, "http://127.0.0.1:1/tl");
  EXPECT_TRUE(ts->params.empty());
  EXPECT_EQ(ts->api_key, "");

  {
    // Credentials reach the connector decrypted.
    test::TempDir dir;
    test::EnvGuard data("VELMOIDENTA_DATA_DIR", dir.str());
    test::EnvGuard secret("VELMOIDENTA_APP_SECRET", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=");
    test::EnvGuard salt("VELMOIDENTA_APP_SALT", "velmo-test-salt");
    c.kind = "sql";
    c.db_kind = "MySQL";
    c.sql_server = "db.local";
    c.sql_database = "parts";
    c.sql_username = "reader";
    c.set_password("s3cr;et");
    c.query = "SELECT * FROM items";
    auto sql = build_source(c);
    auto* ss = dynamic_cast<SqlSource*>(sql.get());
    ASSERT_TRUE(ss);
    EXPECT_EQ(ss->password, "s3cr;et");
    EXPECT_NE(c.sql_password, "s3cr;et");
    EXPECT_EQ(ss->server, "db.local");
    EXPECT_EQ(ss->database, "parts");
    EXPECT_EQ(ss->username, "reader");
    EXPECT_EQ(ss->db_kind, "MySQL");
    EXPECT_EQ(ss->query, "SELECT * FROM items");
    c.kind = "tallio";
    c.set_api_key("  k-123 ");
    auto tl2 = build_source(c);
    EXPECT_EQ(dynamic_cast<TallioSource*>(tl2.get())->api_key, "  k-123 ");
  }

  for (const std::string kind : {"builtin", "", "CSV", "ftp"}) {
    c.kind = kind;
    try {
      build_source(c);
      ADD_FAILURE() << kind;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "unknown source kind: '" + kind + "'");
    }
  }
}
