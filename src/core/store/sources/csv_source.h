#pragma once
// Live-lookup connector over a catalog file: comma-separated UTF-8 text or an
// Excel workbook (.xlsx / .xlsm first worksheet, old .xls).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/sources/base.h"

namespace velmo {

// A parsed catalog file: trimmed, distinct, non-empty column names and rows of
// cell texts. Cells live in one buffer (a 50 MB file stays near 50 MB in memory);
// a cell beyond the end of its row reads as empty text.
class Table {
 public:
  std::vector<std::string> columns;

  std::size_t row_count() const { return row_start_.size() - 1; }
  std::string_view cell(std::size_t row, std::size_t col) const;
  void add_row(const std::vector<std::string>& cells);
  // One row given as its cells' texts back to back and the end offset of each.
  void add_row(std::string_view joined, const std::vector<std::size_t>& ends);
  void reserve_text(std::size_t bytes) { text_.reserve(bytes); }

 private:
  std::string text_;
  std::vector<std::size_t> cell_end_;
  std::vector<std::size_t> row_start_ = {0};
};

// Column names from raw header cells: trimmed; a blank one becomes
// "column_<n>" and a repeated one "<name>_<k>" so every name is distinct.
std::vector<std::string> make_column_names(const std::vector<std::string>& header, std::size_t width);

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
  std::optional<Table> cached_;
  std::filesystem::file_time_type cached_mtime_{};
  int read_count_ = 0;
};

}  // namespace velmo
