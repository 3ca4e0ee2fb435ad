#pragma once
// Writes a small Excel 97-2003 workbook (BIFF8 inside a compound file) with one
// worksheet of text and number cells, so the .xls reader meets a real file.
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace velmo::test {

using XlsCell = std::variant<std::monostate, std::string, double>;

void write_xls(const std::filesystem::path& path, const std::vector<std::vector<XlsCell>>& rows,
               const std::string& sheet_name = "Sheet1");

}  // namespace velmo::test
