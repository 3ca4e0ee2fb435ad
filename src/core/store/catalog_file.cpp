/*
 * Reads a catalog from a CSV or Excel file into a table whose name, SKU and field columns are
 * picked out by header, and writes a header and rows back in either form. The extension decides
 * the format both ways, through is_excel_path; reading also looks at the first bytes of an .xls
 * file. CSV cells get a formula guard on the way out that comes off on the way in, so both sides
 * must change together. Each writer finishes its output elsewhere, in a scratch workbook or a
 * string, and turns to the target path last, so a cancel leaves the target untouched.
 */
#include "core/store/catalog_file.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

#include "core/store/sources/base.h"
#include "core/util/fileio.h"
#include "core/util/log.h"
#include "core/util/text.h"

namespace velmo {

namespace fs = std::filesystem;
using fileio::open_in;
using fileio::path_of;
using fileio::write_bytes_atomic;

namespace {

// The length test comes first because the subtraction is unsigned and would wrap for a tail longer
// than s.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool among(const std::string& folded, const std::vector<std::string>& names) {
  return std::find(names.begin(), names.end(), folded) != names.end();
}

// A throw-away ASCII file name: libxlsxwriter opens its file with the C
// library's fopen, which cannot take every UTF-8 path on Windows.
fs::path scratch_path(const std::string& ext) {
  // The counter keeps names within one process apart even if the random device repeats a value.
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  const std::string name = "velmoidenta-export-" + std::to_string(rd()) + "-" + std::to_string(++counter) + ext;
  return fs::temp_directory_path() / name;
}

void move_into_place(const fs::path& from, const std::string& to) {
  const fs::path target = path_of(to);
  std::error_code ec;
  fs::rename(from, target, ec);
  if (!ec) return;
  // Another file system: copy over, then drop the scratch file.
  fs::copy_file(from, target, fs::copy_options::overwrite_existing, ec);
  // Called without ec, which must still hold the copy's result for the test below.
  fs::remove(from);
  if (ec) throw std::runtime_error(ec.message() + ": " + to);
}

// Why a cell could not be written, in the user's terms: the sheet's row
// (the header is row 1) and the column's name.
std::string cell_refused(lxw_error err, std::size_t sheet_row, const std::string& column) {
  const std::string where = "row " + std::to_string(sheet_row) + ", column \u201c" + column + "\u201d";
  if (err == LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED)
    return "the text in " + where +
           " is longer than the 32,767 characters an Excel cell holds — export as CSV to keep it whole";
  return where + ": " + lxw_strerror(err);
}

// A refusal or cancel inside the loops is noted in a variable instead of thrown, so that control
// still reaches workbook_close, which frees the workbook.
void write_xlsx(const std::string& path, const std::vector<std::string>& header, const std::vector<ExportRow>& rows,
                const ExportProgress& progress) {
  const fs::path tmp = scratch_path(".xlsx");
  const std::string tmp_s = tmp.string();
  lxw_workbook_options options{};
  // In this mode libxlsxwriter holds just the current row in memory, so rows must be written in
  // ascending order.
  options.constant_memory = LXW_TRUE;
  lxw_workbook* wb = workbook_new_opt(tmp_s.c_str(), &options);
  if (!wb) throw std::runtime_error("cannot create the workbook");
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Items");
  bool cancelled = false;
  std::string refused = ws ? std::string() : std::string("cannot add the worksheet");
  // Every text goes in as a string cell, never a formula, whatever it begins with.
  auto put = [&](lxw_row_t r, const std::vector<std::string>& cells) {
    for (std::size_t c = 0; c < cells.size() && refused.empty(); ++c) {
      // No cell is written for an empty text, but c still advances, so later texts stay under
      // their headers.
      if (cells[c].empty()) continue;
      const lxw_error err = worksheet_write_string(ws, r, static_cast<lxw_col_t>(c), cells[c].c_str(), nullptr);
      // r counts from 0 with the header at 0: rows[4] goes to r = 5 and is reported as row 6.
      if (err != LXW_NO_ERROR) refused = cell_refused(err, r + 1, c < header.size() ? header[c] : std::string());
    }
    return refused.empty();
  };
  if (ws && put(0, header)) {
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (!put(static_cast<lxw_row_t>(r + 1), rows[r])) break;
      // With 1,200 rows the callback hears 500 and 1000; there is no closing call for the rest.
      if (progress && (r + 1) % 500 == 0 && !progress(r + 1)) {
        cancelled = true;
        break;
      }
    }
  }
  const lxw_error err = workbook_close(wb);
  if (cancelled || !refused.empty() || err != LXW_NO_ERROR) {
    // A failed removal is ignored so that the cancel or the real error is what gets thrown.
    std::error_code ec;
    fs::remove(tmp, ec);
    if (cancelled) throw ExportCancelled();
    throw std::runtime_error(!refused.empty() ? refused : lxw_strerror(err));
  }
  move_into_place(tmp, path);
}

void write_csv(const std::string& path, const std::vector<std::string>& header, const std::vector<ExportRow>& rows,
               const ExportProgress& progress) {
  std::string out = "\xEF\xBB\xBF";
  auto put = [&](const std::vector<std::string>& cells) {
    for (std::size_t c = 0; c < cells.size(); ++c) {
      if (c) out += ',';
      // Guarded before quoting, so the guard lies inside the quoted field and is read back as part
      // of the cell.
      out += csv_field(guard_formula(cells[c]));
    }
    out += "\r\n";
  };
  put(header);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    put(rows[r]);
    if (progress && (r + 1) % 500 == 0 && !progress(r + 1)) throw ExportCancelled();
  }
  write_bytes_atomic(path, out);
}

// An ".xls" name on a zip container is a new-format workbook under the old
// suffix (our own export writes one when the user types that name).
bool old_format_workbook(const std::string& path) {
  if (!to_lower_unicode(path).ends_with(".xls")) return false;
  std::ifstream in = open_in(path);
  char magic[2] = {};
  in.read(magic, 2);
  // Fewer than two bytes read also counts as the old format and is left to read_xls_file.
  return !(in.gcount() == 2 && magic[0] == 'P' && magic[1] == 'K');
}

}  // namespace

bool is_excel_path(const std::string& path) {
  const std::string lower = to_lower_unicode(path);
  return std::any_of(EXCEL_EXTS.begin(), EXCEL_EXTS.end(), [&](const std::string& e) { return ends_with(lower, e); });
}

std::string CatalogFile::text(std::size_t row, std::size_t col) const {
  // Trimmed first, so unguard_formula finds a guard quote at the very start even when spaces
  // precede it.
  std::string t = trim_space(table.cell(row, col));
  return formulas_guarded ? unguard_formula(t) : t;
}

CatalogFile read_catalog_file(const std::string& path) {
  return log_errors("catalog_file.read_catalog_file", [&] {
    CatalogFile f;
    // Our CSV export guards formula-like cells; a workbook holds them as
    // string cells and needs no guard.
    f.formulas_guarded = !is_excel_path(path);
    f.table = f.formulas_guarded ? read_csv_file(path)
              : old_format_workbook(path) ? read_xls_file(path)
                                          : read_xlsx_file(path);
    // Headers lose their guard here; body cells keep it in the table until text() is called.
    if (f.formulas_guarded)
      for (std::string& c : f.table.columns) c = unguard_formula(c);
    for (std::size_t c = 0; c < f.table.columns.size(); ++c) {
      const std::string folded = case_fold(trim_space(f.table.columns[c]));
      if (among(folded, NAME_HEADERS)) {
        // The first match wins and a further one is dropped, not made a field: Name, SKU, Color,
        // Item Name gives name_col 0, sku_col 1 and field_cols {2}.
        if (!f.name_col) f.name_col = c;
      } else if (among(folded, SKU_HEADERS)) {
        if (!f.sku_col) f.sku_col = c;
      } else if (!folded.empty()) {
        f.field_cols.push_back(c);
      }
    }
    if (!f.name_col && !f.sku_col)
      throw std::runtime_error("no identity column found — the file's headers must include 'Name' and/or 'SKU'");
    return f;
  });
}

std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  // For example, 5" bolt comes out as "5"" bolt".
  for (char ch : text) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

void write_catalog_file(const std::string& path, const std::vector<std::string>& header,
                        const std::vector<ExportRow>& rows, const ExportProgress& progress) {
  log_errors("catalog_file.write_catalog_file", [&] {
    if (is_excel_path(path))
      write_xlsx(path, header, rows, progress);
    else
      write_csv(path, header, rows, progress);
  });
}

}  // namespace velmo
