#pragma once
// Live-lookup connector over a catalog file: comma-separated UTF-8 text or an
// Excel workbook (.xlsx / .xlsm first worksheet, old .xls).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/sources/base.h"

namespace velmo {

// A parsed catalog file: trimmed, distinct, non-empty column names and rows of
// cell texts. Only non-empty cells are stored, their texts in one buffer, so
// memory follows what the file holds rather than how far to the right a row
// reaches; a cell that was not stored reads as empty text.
class Table {
 public:
  std::vector<std::string> columns;

  std::size_t row_count() const { return row_cells_.size() - 1; }
  std::string_view cell(std::size_t row, std::size_t col) const;
  // Builds the next row: cells in ascending column order (the same column
  // again replaces its text), then end_row. An empty text stores nothing.
  void add_cell(std::size_t col, std::string_view text);
  void end_row();
  // One past the rightmost column that holds a cell.
  std::size_t width() const { return width_; }
  void reserve(std::size_t cells, std::size_t rows, std::size_t text_bytes);
  // Memory the table holds: its texts plus a fixed cost per cell and per row.
  static constexpr std::size_t CELL_BYTES = 8;
  static constexpr std::size_t ROW_BYTES = 2 * sizeof(std::size_t);
  std::size_t bytes() const { return text_.size() + cells_.size() * CELL_BYTES + row_cells_.size() * ROW_BYTES; }

 private:
  struct Cell {
    std::uint32_t col;
    std::uint32_t end;  // offset in its row's text
  };
  std::string text_;
  std::vector<Cell> cells_;
  std::vector<std::size_t> row_cells_ = {0};  // first cell of each row, then one past the last
  std::vector<std::size_t> row_text_ = {0};   // first text byte of each row, likewise
  std::size_t width_ = 0;
};

// Column names from raw header cells: trimmed; a blank one becomes
// "column_<n>" and a repeated one "<name>_<k>" so every name is distinct.
// Cells past `width` are left out; missing ones count as blank.
std::vector<std::string> make_column_names(const std::vector<std::string>& header, std::size_t width);

// What a workbook may unpack to (all parts read together) and what its cells
// may then hold in memory; beyond either it is refused as too large.
constexpr std::size_t WORKBOOK_UNPACKED_LIMIT = std::size_t{256} << 20;
constexpr std::size_t WORKBOOK_CELLS_LIMIT = std::size_t{160} << 20;

// A cell a spreadsheet program would take for a formula (it begins with =, +,
// - or @, maybe after quotes) is written with one more quote in front, so it
// opens as text; a plain number such as -5 is left as it is. unguard_formula
// takes exactly that quote off again, so every text, one that begins with
// quotes included, comes back as it was.
std::string guard_formula(std::string_view text);
std::string unguard_formula(std::string_view text);

// Readers; each throws std::runtime_error with a readable message.
Table parse_csv_text(std::string_view text);
Table read_csv_file(const std::string& path);
Table read_xlsx_file(const std::string& path);
Table read_xls_file(const std::string& path);
// By the path's last suffix, case-insensitively: .xls/.xlsx/.xlsm as workbook,
// anything else as comma-separated text.
Table read_table_file(const std::string& path);

class CsvSource : public DataSource {
 public:
  std::string file_path;

  explicit CsvSource(std::string path, std::string name_col = "", std::string sku_col = "")
      : DataSource(std::move(name_col), std::move(sku_col)), file_path(std::move(path)) {}

  bool is_import() const override { return false; }
  std::pair<bool, std::string> test() override;
  std::vector<std::string> columns() override;
  std::vector<Item> list_items() override;
  TextMap get_details(const Item& item) override;

  // The cached table, read again when forced or when the file's modification
  // time differs from the one it was read at.
  const Table& load(bool force = false);
  // How often the file was actually read by this object.
  int read_count() const { return read_count_; }

 private:
  // A cell's text as the file means it: in comma-separated text the quote
  // our export puts before a formula-like cell comes off, as importing the
  // file takes it off (a workbook holds such cells as text already).
  std::string_view text_of(const Table& t, std::size_t row, std::size_t col) const;

  std::optional<Table> cached_;
  bool guarded_ = false;  // the cached table came from comma-separated text
  std::filesystem::file_time_type cached_mtime_{};
  int read_count_ = 0;
};

}  // namespace velmo
