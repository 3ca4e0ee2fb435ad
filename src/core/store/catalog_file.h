#pragma once
// Whole-catalog files for the built-in catalog: reading a CSV or Excel file
// with its identity and field columns, and writing the catalog back out as
// CSV or an .xlsx workbook in a form that imports back unchanged.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/sources/csv_source.h"

namespace velmo {

// A path whose lower-cased form ends with one of these is a workbook.
inline const std::vector<std::string> EXCEL_EXTS = {".xls", ".xlsx", ".xlsm"};
bool is_excel_path(const std::string& path);

// The identity column names, compared case-folded.
inline const std::vector<std::string> NAME_HEADERS = {"name", "item name", "item_name"};
inline const std::vector<std::string> SKU_HEADERS = {"sku", "sku number", "sku_number"};

struct CatalogFile {
  Table table;
  std::optional<std::size_t> name_col;
  std::optional<std::size_t> sku_col;
  std::vector<std::size_t> field_cols;  // in file order
  bool formulas_guarded = false;        // CSV: cells carry guard_formula's quote

  std::size_t size() const { return table.row_count(); }
  const std::string& column(std::size_t col) const { return table.columns[col]; }
  // The cell's text trimmed at both ends, a CSV cell's guard quote taken
  // off; empty for a missing cell.
  std::string text(std::size_t row, std::size_t col) const;
  std::string name(std::size_t row) const { return name_col ? text(row, *name_col) : std::string(); }
  std::string sku(std::size_t row) const { return sku_col ? text(row, *sku_col) : std::string(); }
};

// Throws std::runtime_error with a readable message: the reader's own, or
// the missing-identity message when neither a name nor a SKU column exists.
CatalogFile read_catalog_file(const std::string& path);

// One row of an export: the texts under the header, in header order.
using ExportRow = std::vector<std::string>;
// Told the rows written so far; returning false stops the export, which
// then leaves no file behind and throws ExportCancelled.
using ExportProgress = std::function<bool(std::size_t done)>;

struct ExportCancelled : std::runtime_error {
  ExportCancelled() : std::runtime_error("export cancelled") {}
};


// CSV text in UTF-8 with a byte-order mark; fields with commas, quotes or
// line breaks quoted, quotes doubled.
std::string csv_field(std::string_view text);
// Writes the header and rows to `path`, a workbook by its extension, else
// CSV with guard_formula on every cell. The file appears whole or not at all.
// Throws std::runtime_error, also for a text longer than a workbook cell holds.
void write_catalog_file(const std::string& path, const std::vector<std::string>& header,
                        const std::vector<ExportRow>& rows, const ExportProgress& progress = {});

}  // namespace velmo
