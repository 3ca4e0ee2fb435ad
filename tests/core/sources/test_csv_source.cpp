/*
 * Checks how CSV text, CSV files and Excel workbooks become tables, and how CsvSource turns those
 * tables into items and detail lookups. The parser tests feed text straight to parse_csv_text,
 * while the source tests write a file to a temporary folder, open a CsvSource on its path and
 * compare what test(), columns(), list_items() and get_details() return. Those four calls share
 * one read of the file, which read_count() makes visible, so the order of calls matters where that
 * number is checked. Unusable files go through expect_read_error, which holds the error behaviour
 * common to the formats.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <xlsxwriter.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "core/sources/xls_writer.h"
#include "core/store/sources/csv_source.h"
#include "support/named_pipe.h"
#include "support/temp_dir.h"

using namespace velmo;
using velmo::test::TempDir;
using velmo::test::write_file;
namespace fs = std::filesystem;

namespace {

// Walks the table's columns rather than the row's own cells, so a row shorter than the header
// comes back padded with empty strings and can be compared at full width.
std::vector<std::string> row_of(const Table& t, std::size_t r) {
  std::vector<std::string> out;
  for (std::size_t c = 0; c < t.columns.size(); ++c) out.emplace_back(t.cell(r, c));
  return out;
}

// Keeps the map's own order, so comparing the result also checks that details follow the file's
// columns. Description, SKU, Price would fail here if the map sorted its keys.
std::vector<std::pair<std::string, std::string>> pairs(const TextMap& m) { return {m.begin(), m.end()}; }

// Moves the file's time relative to its present one; a negative number makes the file look older.
// Tests use it because two writes in quick succession may get the same timestamp.
void touch_later(const fs::path& p, int seconds) {
  fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(seconds));
}

// An unusable file has to fail in two ways: test() reports it in a message, while list_items() and
// columns() throw. The message is returned so that callers can check the part after the common
// prefix.
std::string expect_read_error(const std::string& path) {
  CsvSource src(path);
  auto [ok, msg] = src.test();
  EXPECT_FALSE(ok) << path;
  // rfind with position 0 can match at the very start alone, which makes this a prefix check.
  EXPECT_EQ(msg.rfind("could not read file: ", 0), 0u) << msg;
  EXPECT_ANY_THROW(src.list_items());
  EXPECT_ANY_THROW(src.columns());
  return msg;
}

}  // namespace

TEST(CsvParse, QuotedFieldsLineBreaksAndRaggedRows) {
  // Mixes \r\n and \n endings, a blank line that must not become a row, and a last row without a
  // line end. The row A4 has four cells under three headers, which adds column_4 and pads the
  // other rows. The final field "ok""" reads as ok": a doubled quote, then the closing one.
  const std::string text =
      "\xEF\xBB\xBF sku ,name,notes\r\n"
      "A1,\"Bolt, hex M8\",\"says \"\"hi\"\"\"\r\n"
      "A2,\"two\nlines\",\n"
      "\n"
      "A3,short\n"
      "A4,long,x,extra\n"
      "A5,\"\",\"ok\"\"\"";
  Table t = parse_csv_text(text);
  EXPECT_EQ(t.columns, (std::vector<std::string>{"sku", "name", "notes", "column_4"}));
  ASSERT_EQ(t.row_count(), 5u);
  EXPECT_EQ(row_of(t, 0), (std::vector<std::string>{"A1", "Bolt, hex M8", "says \"hi\"", ""}));
  EXPECT_EQ(row_of(t, 1), (std::vector<std::string>{"A2", "two\nlines", "", ""}));
  EXPECT_EQ(row_of(t, 2), (std::vector<std::string>{"A3", "short", "", ""}));
  EXPECT_EQ(row_of(t, 3), (std::vector<std::string>{"A4", "long", "x", "extra"}));
  EXPECT_EQ(row_of(t, 4), (std::vector<std::string>{"A5", "", "ok\"", ""}));
}

TEST(CsvParse, BlankAndRepeatedHeadersGetDistinctNames) {
  Table t = parse_csv_text("name,, name ,column_2,name_2,\n1,2,3,4,5,6\n");
  // Names written in the header are kept, and made-up ones step around them even when they come
  // later. The blank second header would be column_2, but the fourth has that name, so it becomes
  // column_2_2; the second "name" skips name_2, held by the fifth, and becomes name_3.
  EXPECT_EQ(t.columns, (std::vector<std::string>{"name", "column_2_2", "name_3", "column_2", "name_2", "column_6"}));
  EXPECT_EQ(row_of(t, 0), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  // Many repeats of one name still get distinct names, each in one step.
  std::vector<std::string> many(5000, "x");
  auto names = make_column_names(many, many.size());
  EXPECT_EQ(names[1], "x_2");
  EXPECT_EQ(names.back(), "x_5000");
}

TEST(CsvParse, HeaderSpacesTrimmedAndEmptyColumnsCutAtTheRight) {
  // A column is cut when its header and its cells are blank and nothing to its right is in use. In
  // the third case the x in the last column also keeps the empty column_2 before it, so cells stay
  // in their positions.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      // No-break and ideographic spaces pad headers as well as ASCII ones.
      {"\xC2\xA0SKU\xC2\xA0,\xE3\x80\x80name \t\nA1,Bolt\n", {"SKU", "name"}},
      // A trailing comma on every line adds no column; an untitled one with data stays.
      {"sku,name,\nA1,Bolt,\n", {"sku", "name"}},
      {"sku,,\nA1,,x\n", {"sku", "column_2", "column_3"}},
      {"sku,name,\xC2\xA0\n", {"sku", "name"}},
      {",,\n,,\n", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_csv_text(text).columns, want) << text;
}

TEST(CsvParse, MalformedInputFailsWithAClearError) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "no header row"},
      {"\n\n", "no header row"},
      {"sku,name\nA1,\"open quote\n", "unterminated quoted field starting on line 2"},
      {"sku,name\nA1,\xC3\x28\n", "not UTF-8"},
      {"sku,name\nA1,\xED\xA0\x80\n", "not UTF-8"},  // an encoded surrogate
      {std::string("sku,name\r\nA1,x\r\nA2,\0\0\0\n", 23), "not UTF-8 text (NUL byte on line 3)"},
      {std::string("sku,\"two\nlines\"\r\0", 17), "NUL byte on line 3"},
  };
  for (const auto& [text, want] : cases) {
    try {
      parse_csv_text(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << e.what();
    }
  }
}

// A file is read a megabyte at a time: a character of several bytes, a \r\n
// and a doubled quote cut in two by a piece's end read as if whole.
TEST(CsvParse, PiecesOfAFileReadAsTheWholeText) {
  constexpr std::size_t PIECE = std::size_t{1} << 20;
  std::string text = "\xEF\xBB\xBFsku,name\r\n";
  // Grows the text to exactly `offset` bytes, ending in an open row whose line end the caller
  // adds. A row here takes at most 29 bytes with a five-digit number, so stopping 40 bytes short
  // leaves room for "F," and the subtraction below cannot wrap.
  auto fill_to = [&](std::size_t offset) {
    for (int n = 0; text.size() + 40 < offset; ++n) {
      text += 'S';
      text += std::to_string(n);
      text += ",\"Bolt, \"\"M8\"\" \xE2\x80\x94 x\"\r\n";
    }
    text += "F,";
    text.append(offset - text.size(), 'x');
  };
  // With PIECE - 1 bytes in place, the first byte of é is the last of piece one and its second
  // byte opens piece two.
  fill_to(PIECE - 1);
  text += "\xC3\xA9\r\n";  // é across the first cut
  fill_to(2 * PIECE - 1);
  text += "\r\n";  // \r | \n
  // The six bytes \r \n G , " a come first, so the first of the two quotes lands at 3 * PIECE - 1
  // and its partner at the start of the next piece.
  fill_to(3 * PIECE - 7);
  text += "\r\nG,\"a\"\"b\"\r\n";  // a" | "b: a doubled quote
  // These three checks are on the test's own input: if a row's length changes and a cut moves,
  // they fail here instead of letting the comparison pass without testing the cuts.
  ASSERT_EQ(text.substr(PIECE - 1, 2), "\xC3\xA9");
  ASSERT_EQ(text.substr(2 * PIECE - 1, 2), "\r\n");
  ASSERT_EQ(text.substr(3 * PIECE - 1, 2), "\"\"");
  TempDir dir;
  write_file(dir / "pieces.csv", text);
  Table whole = parse_csv_text(text), pieces = read_csv_file((dir / "pieces.csv").string());
  ASSERT_EQ(pieces.row_count(), whole.row_count());
  EXPECT_EQ(pieces.columns, (std::vector<std::string>{"sku", "name"}));
  // Stops at the first differing row, as one misread cut could otherwise report tens of thousands
  // of rows.
  for (std::size_t r = 0; r < whole.row_count(); ++r) ASSERT_EQ(row_of(pieces, r), row_of(whole, r)) << r;
  EXPECT_EQ(row_of(whole, whole.row_count() - 1), (std::vector<std::string>{"G", "a\"b"}));
  EXPECT_EQ(row_of(whole, 0), (std::vector<std::string>{"S0", "Bolt, \"M8\" \xE2\x80\x94 x"}));
}

TEST(CsvSource, ListsItemsAndLooksUpDetails) {
  TempDir dir;
  auto p = dir / "catalog.csv";
  // Headers are trimmed but cell values are not, and "Description" is taken as the name column
  // without any mapping. N-1 appears twice with different prices so that the lookup shows which
  // row it picks.
  write_file(p,
             "Description, SKU ,Price\n"
             "  Hex bolt  ,B-1,1.50\n"
             "Washer,,0.10\n"
             ",,\n"
             "Nut,N-1,0.20\n"
             "Nut copy,N-1,9.99\n"
             ",X-9,3\n");
  CsvSource src(p.string());
  EXPECT_EQ(src.columns(), (std::vector<std::string>{"Description", "SKU", "Price"}));
  auto items = src.list_items();
  ASSERT_EQ(items.size(), 5u);  // the blank row is dropped
  EXPECT_EQ(items[0].item_name, "  Hex bolt  ");
  EXPECT_EQ(items[0].sku_number, "B-1");
  // Listing leaves the details unset; they come from get_details.
  EXPECT_FALSE(items[0].details);
  EXPECT_EQ(items[1].item_name, "Washer");
  // An empty cell gives no value at all, not an empty string, so an item may lack its SKU or its
  // name.
  EXPECT_FALSE(items[1].sku_number);
  EXPECT_FALSE(items[4].item_name);
  EXPECT_EQ(items[4].sku_number, "X-9");

  // By SKU, first row wins; by name (untrimmed) when there is no SKU or it is gone.
  EXPECT_EQ(pairs(src.get_details(Item{std::nullopt, "N-1", {}})),
            (std::vector<std::pair<std::string, std::string>>{{"Description", "Nut"}, {"SKU", "N-1"}, {"Price", "0.20"}}));
  EXPECT_EQ(src.get_details(Item{"  Hex bolt  ", std::nullopt, {}})["Price"], "1.50");
  EXPECT_EQ(src.get_details(Item{"Washer", "GONE-1", {}})["Price"], "0.10");
  // Neither key matches: the name lacks the spaces stored in the file and the SKU differs in case.
  // A failed lookup gives an empty map and does not throw.
  EXPECT_TRUE(src.get_details(Item{"Hex bolt", "n-1", {}}).empty());
  // Columns, listing and lookups so far were served from the first read.
  EXPECT_EQ(src.read_count(), 1);

  auto [ok, msg] = src.test();
  EXPECT_TRUE(ok);
  // Six rows against five listed items: the ",," row counts here although listing drops it.
  EXPECT_EQ(msg, "OK — 6 rows, columns: Description, SKU, Price");
  EXPECT_EQ(src.read_count(), 2);  // Test always reads the file again
}

// A file our export wrote, used as a live source, shows what was exported:
// the quote put before a formula-like cell comes off, as importing takes it
// off, and a lookup finds the item by the text it listed.
TEST(CsvSource, TheExportsFormulaGuardComesOffAsOnImport) {
  TempDir dir;
  auto p = dir / "exported.csv";
  // The header is guarded too, so column names have to lose the quote as well as cells. None of
  // these values holds a comma or a double quote, so joining them with commas gives valid CSV.
  std::string csv = "Name,SKU," + guard_formula("=Note") + "\n";
  // Values that already begin with a quote test that the guard can be undone exactly: if '=quoted
  // were written unchanged, taking one quote off would list it as =quoted.
  for (const auto& [name, sku, note] : std::vector<std::array<std::string, 3>>{
           {"=SUM(A1)", "-7A", "@home"}, {"'=quoted", "+1", "-5"}, {"Plain", "P-1", "''=two"}})
    csv += guard_formula(name) + "," + guard_formula(sku) + "," + guard_formula(note) + "\n";
  write_file(p, csv);
  CsvSource src(p.string());
  EXPECT_EQ(src.columns(), (std::vector<std::string>{"Name", "SKU", "=Note"}));
  const auto items = src.list_items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].item_name, "=SUM(A1)");
  EXPECT_EQ(items[0].sku_number, "-7A");
  EXPECT_EQ(items[1].item_name, "'=quoted");
  EXPECT_EQ(items[1].sku_number, "+1");
  const TextMap first = src.get_details(Item{std::nullopt, "-7A", {}});
  EXPECT_EQ(first.at("=Note"), "@home");
  EXPECT_EQ(src.get_details(Item{"'=quoted", std::nullopt, {}}).at("=Note"), "-5");
  EXPECT_EQ(src.get_details(Item{std::nullopt, "P-1", {}}).at("=Note"), "''=two");
}

TEST(CsvSource, RereadsOnlyWhenTheFileChanges) {
  TempDir dir;
  auto p = dir / "Artikel ø.tsv";  // any other extension is still comma-separated text
  write_file(p, "sku,name\nA1,Bolt\n");
  CsvSource src(p.string());
  EXPECT_EQ(src.list_items().size(), 1u);
  EXPECT_EQ(src.columns().size(), 2u);
  EXPECT_EQ(src.read_count(), 1);

  write_file(p, "sku,name\nA1,Bolt\nA2,Nut\n");
  // Gives the rewritten file a clearly different time, so the check doesn't depend on how finely
  // the file system records it.
  touch_later(p, 5);
  EXPECT_EQ(src.list_items().size(), 2u);
  EXPECT_EQ(src.read_count(), 2);
  // An older time counts as a change as well.
  touch_later(p, -60);
  src.columns();
  EXPECT_EQ(src.read_count(), 3);
}

TEST(CsvSource, MappingAndTestMessages) {
  TempDir dir;
  auto p = dir / "c.csv";
  write_file(p, "Part,Ref\nBolt,B1\n");
  CsvSource src(p.string());
  // Neither "Part" nor "Ref" is recognised as a name or a SKU, so listing throws. The exception
  // carries the column names, which is why it is caught and inspected here.
  try {
    src.list_items();
    ADD_FAILURE();
  } catch (const MappingRequired& e) {
    EXPECT_EQ(e.columns, (std::vector<std::string>{"Part", "Ref"}));
  }
  // A mapping set on an existing source applies from the next call. The name alone is enough to
  // list items, and the unmapped "Ref" does not become the SKU.
  src.map_name = "Part";
  auto items = src.list_items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].item_name, "Bolt");
  EXPECT_FALSE(items[0].sku_number);

  CsvSource missing((dir / "nope.csv").string());
  // A missing file has its own message without the "could not read file" prefix, so
  // expect_read_error does not fit it.
  EXPECT_EQ(missing.test(), std::make_pair(false, "file not found: " + (dir / "nope.csv").string()));
  EXPECT_THROW(missing.list_items(), fs::filesystem_error);

  auto folder = dir / "folder.csv";
  fs::create_directory(folder);
  expect_read_error(folder.string());
}

TEST(CsvSource, NamedPipeOrDeviceIsRefusedWithoutWaiting) {
  TempDir dir;
  // Opening a pipe for reading normally blocks until something opens it for writing, so the kind
  // of file has to be checked before the open. One pipe per extension covers the CSV, .xlsx and
  // .xls routes.
  test::NamedPipe csv(dir / "catalog.csv"), xlsx(dir / "catalog.xlsx"), xls(dir / "catalog.xls");
  const std::pair<std::string, std::string> cases[] = {
      {csv.str(), "a named pipe"}, {xlsx.str(), "a named pipe"}, {xls.str(), "a named pipe"}, {"/dev/null", "a device"}};
  for (const auto& [path, kind] : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(expect_read_error(path), "could not read file: '" + path + "' is " + kind + ", not a file");
    // The second covers the three calls made inside expect_read_error, not just test().
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << path;
  }
}

TEST(CsvSource, BadFilesNeverCrash) {
  TempDir dir;
  write_file(dir / "empty.csv", "");
  expect_read_error((dir / "empty.csv").string());
  // The literal is split because \x takes as many hex digits as follow, and the e of
  // "Strasse"-like text would be read as one. The byte DF starts a two-byte UTF-8 character, which
  // e cannot complete.
  write_file(dir / "latin1.csv", "sku,name\nA1,Stra\xDF" "e\n");
  expect_read_error((dir / "latin1.csv").string());
  // The content is valid CSV, but the extension decides the reader, so it is refused rather than
  // read as text.
  write_file(dir / "fake.xlsx", "sku,name\nA1,Bolt\n");
  EXPECT_NE(expect_read_error((dir / "fake.xlsx").string()).find("not a readable Excel workbook"), std::string::npos);
  write_file(dir / "empty.xlsx", "");
  expect_read_error((dir / "empty.xlsx").string());
  write_file(dir / "fake.xls", "sku,name\nA1,Bolt\n");
  EXPECT_EQ(expect_read_error((dir / "fake.xls").string()),
            "could not read file: could not open workbook: not an Excel 97-2003 workbook (.xls)");
}

namespace {

// Row index 3 is left out entirely and the last row has a name alone, which gives three items from
// four data rows. SKU 1001 is stored as a number and the flags as booleans, to check their
// conversion to text.
void write_workbook(const fs::path& p) {
  lxw_workbook* wb = workbook_new(p.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Catalog");
  worksheet_write_string(ws, 0, 0, " SKU ", nullptr);
  worksheet_write_string(ws, 0, 1, "Name", nullptr);
  worksheet_write_string(ws, 0, 2, "Price", nullptr);
  worksheet_write_string(ws, 0, 4, "In stock", nullptr);  // column D has no header
  worksheet_write_number(ws, 1, 0, 1001, nullptr);
  worksheet_write_string(ws, 1, 1, "Bolt & \"nut\" <M8>", nullptr);
  worksheet_write_number(ws, 1, 2, 12.5, nullptr);
  worksheet_write_string(ws, 1, 3, "loose", nullptr);
  worksheet_write_boolean(ws, 1, 4, 1, nullptr);
  worksheet_write_string(ws, 2, 0, "A-2", nullptr);
  worksheet_write_string(ws, 2, 1, "Ölfilter ø12", nullptr);
  worksheet_write_number(ws, 2, 2, 0.1, nullptr);
  worksheet_write_boolean(ws, 2, 4, 0, nullptr);
  worksheet_write_string(ws, 4, 1, "after a blank row", nullptr);
  // A second sheet with a recognised header: reading past the first sheet would bring in WRONG.
  lxw_worksheet* other = workbook_add_worksheet(wb, "Other");
  worksheet_write_string(other, 0, 0, "sku", nullptr);
  worksheet_write_string(other, 1, 0, "WRONG", nullptr);
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
}

}  // namespace

TEST(Workbook, FirstSheetEveryCellAsText) {
  TempDir dir;
  auto p = dir / "CATALOG.XLSX";  // capitals still mean a workbook
  write_workbook(p);
  CsvSource src(p.string());
  EXPECT_EQ(src.columns(), (std::vector<std::string>{"SKU", "Name", "Price", "column_4", "In stock"}));
  auto items = src.list_items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].sku_number, "1001");
  EXPECT_EQ(items[0].item_name, "Bolt & \"nut\" <M8>");
  EXPECT_EQ(items[1].item_name, "Ölfilter ø12");
  EXPECT_FALSE(items[2].sku_number);
  auto d = src.get_details(Item{std::nullopt, "1001", {}});
  EXPECT_EQ(pairs(d), (std::vector<std::pair<std::string, std::string>>{
                          {"SKU", "1001"}, {"Name", "Bolt & \"nut\" <M8>"}, {"Price", "12.5"}, {"column_4", "loose"},
                          {"In stock", "TRUE"}}));
  EXPECT_EQ(src.get_details(Item{std::nullopt, "A-2", {}})["Price"], "0.1");
  EXPECT_EQ(src.get_details(Item{std::nullopt, "A-2", {}})["In stock"], "FALSE");
  // The untouched row is not counted here, unlike the ",," row of a CSV file, which is.
  EXPECT_EQ(src.test().second, "OK — 3 rows, columns: SKU, Name, Price, column_4, In stock");
}

// A workbook stores a date as a plain number and its cell format alone marks it as one, so each
// column here tries a different format.
TEST(Workbook, DateCellsReadAsDates) {
  TempDir dir;
  auto p = dir / "dates.xlsx";
  lxw_workbook* wb = workbook_new(p.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
  lxw_format* day = workbook_add_format(wb);
  format_set_num_format(day, "dd/mm/yyyy");
  lxw_format* stamp = workbook_add_format(wb);
  format_set_num_format(stamp, "[$-409]yyyy-mm-dd hh:mm:ss");
  lxw_format* builtin = workbook_add_format(wb);
  // Built-in format 14 is known by its number and has no pattern text in the file to inspect.
  format_set_num_format_index(builtin, 14);
  lxw_format* money = workbook_add_format(wb);
  format_set_num_format(money, "\"Day\" 0.00");  // letters only inside quotes: a number
  const char* heads[] = {"sku", "added", "checked", "due", "price", "early"};
  for (int c = 0; c < 6; ++c) worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), heads[c], nullptr);
  worksheet_write_string(ws, 1, 0, "A1", nullptr);
  // Midnight values must print without a time, and 23:59:59 must not round up into the next day.
  // 1900-01-01 is stored as 1, but Excel counts a 29 February 1900 that never existed, so counting
  // days from 1899-12-30, which suits later dates, would give 1899-12-31.
  lxw_datetime d1 = {2024, 3, 7, 0, 0, 0}, d2 = {2023, 12, 31, 23, 59, 59}, d3 = {2000, 2, 29, 0, 0, 0},
               d4 = {1900, 1, 1, 0, 0, 0};
  worksheet_write_datetime(ws, 1, 1, &d1, day);
  worksheet_write_datetime(ws, 1, 2, &d2, stamp);
  worksheet_write_datetime(ws, 1, 3, &d3, builtin);
  worksheet_write_number(ws, 1, 4, 12.5, money);
  worksheet_write_datetime(ws, 1, 5, &d4, day);
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);

  CsvSource src(p.string());
  auto d = src.get_details(Item{std::nullopt, "A1", {}});
  EXPECT_EQ(pairs(d), (std::vector<std::pair<std::string, std::string>>{{"sku", "A1"},
                                                                        {"added", "2024-03-07"},
                                                                        {"checked", "2023-12-31 23:59:59"},
                                                                        {"due", "2000-02-29"},
                                                                        {"price", "12.5"},
                                                                        {"early", "1900-01-01"}}));
}

TEST(Workbook, TruncatedOrForeignZipFails) {
  TempDir dir;
  auto good = dir / "good.xlsm";
  write_workbook(good);
  std::string bytes = velmo::test::read_file(good);
  // A zip is read from the directory at its end, whose closing record takes 22 bytes, so losing 30
  // bytes removes that record whole although the sheet data is still there.
  for (std::size_t keep : {bytes.size() / 2, bytes.size() - 30, std::size_t{100}}) {
    auto p = dir / ("cut" + std::to_string(keep) + ".xlsx");
    write_file(p, bytes.substr(0, keep));
    expect_read_error(p.string());
  }
  // A zip that is no workbook (the xlsx with its parts renamed is not needed: any zip will do).
  auto p = dir / "odd.xlsx";
  std::string zip = bytes;
  // Changes one letter in place, so lengths and offsets stay valid and the archive still opens;
  // the failure then comes from the absent workbook part, which the message must name.
  for (std::size_t pos = 0; (pos = zip.find("xl/workbook.xml", pos)) != std::string::npos; ++pos) zip[pos] = 'q';
  write_file(p, zip);
  EXPECT_NE(expect_read_error(p.string()).find("xl/workbook.xml"), std::string::npos);
}

TEST(CsvSource, LargeFileReadsInReasonableTimeAndMemory) {
  TempDir dir;
  auto p = dir / "big.csv";
  std::size_t rows = 0;
  {
    // The stream lives in this inner block so that it is flushed and closed before the file is
    // read.
    std::ofstream out(p, std::ios::binary);
    out << "sku,name,description,price,location\n";
    std::string pad(40, 'x');
    std::size_t bytes = 0;
    while (bytes < 50u * 1024 * 1024) {
      std::string line = "SKU-" + std::to_string(rows) + ",\"Part, number " + std::to_string(rows) + "\"," + pad +
                         ",12.50,Shelf " + std::to_string(rows % 97) + "\n";
      out << line;
      bytes += line.size();
      ++rows;
    }
  }
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  auto t0 = std::chrono::steady_clock::now();
  CsvSource src(p.string());
  auto items = src.list_items();
  // Looks up the last row, the farthest from the start of the file.
  auto details = src.get_details(Item{std::nullopt, "SKU-" + std::to_string(rows - 1), {}});
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // ru_maxrss is the highest memory use of the process so far, in kilobytes on Linux, so the
  // difference is how far reading raised that peak.
  double grow_mb = static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0;
  std::cout << "50 MB CSV: " << rows << " rows, list + details in " << secs << " s, peak memory growth " << grow_mb
            << " MB\n";
  EXPECT_EQ(items.size(), rows);
  EXPECT_EQ(details["location"], "Shelf " + std::to_string((rows - 1) % 97));
  EXPECT_LT(secs, 30.0);
  EXPECT_LT(grow_mb, 400.0);
}

TEST(Workbook, OldExcelFileFirstSheet) {
  TempDir dir;
  auto p = dir / "legacy.XLS";
  using velmo::test::XlsCell;
  // The header has no fourth cell but the x below it does, which yields column_4. The last row is
  // empty throughout and must not be listed.
  velmo::test::write_xls(p, {{std::string(" Stock Code "), std::string("Name"), std::string("Qty"), XlsCell{}},
                             {std::string("S-1"), std::string("Ölfilter ø12"), 4.0, std::string("x")},
                             {1001.0, std::string("Bolt"), 2.5},
                             {XlsCell{}, XlsCell{}, XlsCell{}}});
  CsvSource src(p.string());
  EXPECT_EQ(src.columns(), (std::vector<std::string>{"Stock Code", "Name", "Qty", "column_4"}));
  auto items = src.list_items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].item_name, "Ölfilter ø12");
  EXPECT_FALSE(items[0].sku_number);  // "stock code" is no alias
  // The mapping uses the trimmed header. Items are listed again because those from before carry no
  // SKU.
  src.map_sku = "Stock Code";
  items = src.list_items();
  EXPECT_EQ(items[1].sku_number, "1001");
  EXPECT_EQ(pairs(src.get_details(items[0])),
            (std::vector<std::pair<std::string, std::string>>{
                {"Stock Code", "S-1"}, {"Name", "Ölfilter ø12"}, {"Qty", "4"}, {"column_4", "x"}}));
  EXPECT_EQ(src.get_details(items[1])["Qty"], "2.5");

  // A damaged copy fails cleanly.
  std::string bytes = velmo::test::read_file(p);
  write_file(dir / "cut.xls", bytes.substr(0, 1000));
  expect_read_error((dir / "cut.xls").string());
  // An empty shared string makes the library give up without a handle.
  velmo::test::write_xls(dir / "odd.xls", {{std::string("sku"), std::string("")}});
  expect_read_error((dir / "odd.xls").string());
}
