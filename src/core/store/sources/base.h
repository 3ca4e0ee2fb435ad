#pragma once
// The contract every catalog connector fulfils, the item record connectors hand
// out, and the rules that decide which source column holds name and SKU.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmo {

// Column name -> text, in the source's own column order.
using TextMap = nlohmann::ordered_map<std::string, std::string>;

// A date and time of day as a database returns it; written "YYYY-MM-DD HH:MM:SS".
struct DateTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  bool operator==(const DateTime&) const = default;
};

// An exact decimal number kept as the database wrote it, so "12.50" keeps its scale.
struct DecimalText {
  std::string text;
  bool operator==(const DecimalText&) const = default;
};

// One cell of a source row as its reader typed it. Text only happens in
// row_to_item / get_details, so every connector renders values the same way.
using CellValue = std::variant<std::monostate, bool, std::int64_t, double, DecimalText, DateTime, std::string>;

// One source row: column names in the source's order with their values. Setting
// a column that already exists replaces its value in place.
struct Row {
  std::vector<std::string> keys;
  std::vector<CellValue> values;

  void set(const std::string& key, CellValue value);
  // nullptr when the row has no such column.
  const CellValue* find(const std::string& key) const;
  std::size_t size() const { return keys.size(); }
};

// The text form of one value: null -> "", text unchanged, integers in decimal,
// floats shortest round-trip ("12.0", "1e-05"), "True"/"False", decimals as
// written, date-times as "date time".
std::string cell_text(const CellValue& v);
// Shortest text that reads back to the same double, with at least one decimal
// for magnitudes in [1e-4, 1e16) and exponent form outside ("1e-05", "1e+16").
std::string format_float(double v);

struct Item {
  std::optional<std::string> item_name;
  std::optional<std::string> sku_number;
  std::optional<TextMap> details;  // filled by import sources only

  // SKU if non-empty, else name if non-empty, else "(unnamed)".
  std::string label() const;
};

// The name / SKU columns cannot be resolved; `columns` are the ones the source
// offered at that moment, for the mapping drop-downs.
struct MappingRequired : std::runtime_error {
  std::vector<std::string> columns;
  explicit MappingRequired(std::vector<std::string> cols)
      : std::runtime_error("field mapping required for name / SKU"), columns(std::move(cols)) {}
};

// Column names meaning "item name" and "SKU", in order of preference.
extern const std::vector<std::string> NAME_ALIASES;
extern const std::vector<std::string> SKU_ALIASES;

// (name column, SKU column); either may be absent.
using ColumnMapping = std::pair<std::optional<std::string>, std::optional<std::string>>;

// Text without white space at either end, Unicode spaces such as the
// non-breaking space (U+00A0) included: spreadsheets pad headers with them.
std::string trim_space(std::string_view text);

ColumnMapping auto_detect(const std::vector<std::string>& columns);
// Explicit choices first (empty = absent); auto-detection only when neither is
// given. Throws MappingRequired when nothing resolves or a chosen column is gone.
ColumnMapping resolve_mapping(const std::vector<std::string>& columns, const std::string& map_name = "",
                              const std::string& map_sku = "");
// Longest text one value may hold; the catalog files' readers refuse longer
// cells too, so no source hands over an item name of millions of characters.
inline constexpr std::size_t MAX_CELL_BYTES = std::size_t{1} << 20;

// Throws std::runtime_error when a value's text holds a NUL character (which
// no catalog text has; it would cut the text short wherever it is read as a C
// string) or is longer than MAX_CELL_BYTES, naming its column.
Item row_to_item(const Row& row, const std::optional<std::string>& name_col,
                 const std::optional<std::string>& sku_col, bool with_details = false);

// A connector is a plain value built from the settings for one operation; it
// keeps no connection open between calls and is not shared between threads.
class DataSource {
 public:
  std::string map_name;
  std::string map_sku;

  DataSource() = default;
  DataSource(std::string name_col, std::string sku_col) : map_name(std::move(name_col)), map_sku(std::move(sku_col)) {}
  virtual ~DataSource() = default;

  // true for import sources (details copied into the catalog), false for live lookups.
  virtual bool is_import() const = 0;
  // (ok, message); never throws for a failure of the source.
  virtual std::pair<bool, std::string> test() = 0;
  virtual std::vector<std::string> columns() = 0;
  // Items with a name or a SKU; throws MappingRequired or the source's error.
  virtual std::vector<Item> list_items() = 0;
  virtual TextMap get_details(const Item& item) = 0;
};

}  // namespace velmo
