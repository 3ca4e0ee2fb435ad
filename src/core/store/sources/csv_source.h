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
// cell texts, every row exactly as long as the header.
struct Table {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
};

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
