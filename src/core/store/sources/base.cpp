/*
 * Turns the rows of a data source into items: it finds which columns hold the name and the SKU,
 * converts cells to text and gathers the remaining columns as details. Callers fill a Row, get a
 * column pair from resolve_mapping, then pass both to row_to_item, which reads the cells through
 * checked_text and cell_text. Problems surface as exceptions: MappingRequired when the columns
 * cannot be settled, std::runtime_error when a cell's text is unacceptable. Apart from the
 * constant alias lists no state is shared, so the calls depend only on their arguments.
 */
#include "core/store/sources/base.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

#include "core/util/text.h"

namespace velmo {

// Order is priority: auto_detect takes the first alias that matches, wherever that column stands.
// Entries must be lower case without outer spaces, because they are compared with normalized
// column names.
const std::vector<std::string> NAME_ALIASES = {"item_name", "itemname",      "name",  "product_name", "product_title",
                                               "title",     "description",   "desc",  "product"};
// The broad "id" comes last, so columns "id" and "SKU" give "SKU".
const std::vector<std::string> SKU_ALIASES = {"sku_number", "sku_no",   "skunumber",  "sku",       "stock_code",
                                              "stockcode",  "item_code", "itemcode",  "product_id", "productid",
                                              "code",       "barcode",  "id"};

// Keeps keys and values parallel and keys unique: setting a key again replaces its value but
// leaves it at its first position. The search is linear.
void Row::set(const std::string& key, CellValue value) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) {
      values[i] = std::move(value);
      return;
    }
  }
  keys.push_back(key);
  values.push_back(std::move(value));
}

// Null means the column is missing, which differs from a present but empty cell. The pointer
// refers into the row, so a later set may invalidate it.
const CellValue* Row::find(const std::string& key) const {
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return &values[i];
  return nullptr;
}

std::string format_float(double v) {
  // NaN and infinity leave early because their text has no exponent for the code below to split
  // off.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
  // Shortest digits that read back exactly, then placed like a repr would.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  std::size_t epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  // stoi accepts the sign and leading zeros, so 1234.5, written "1.2345e+03", gives exponent 3 and
  // digits "12345".
  int exp = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  std::string out = neg ? "-" : "";
  // Exponents from -4 to 15 are written out, others in scientific form: 0.00012 stays "0.00012",
  // while 1e16 becomes "1e+16".
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits);
    } else {
      // With exponent 3 the integer part takes four digits: "12345" becomes "1234.5", and 1200
      // with digits "12" is padded to "1200.0".
      std::size_t int_len = static_cast<std::size_t>(exp) + 1;
      if (digits.size() <= int_len) {
        out.append(digits);
        out.append(int_len - digits.size(), '0');
        out.append(".0");
      } else {
        out.append(digits, 0, int_len);
        out.push_back('.');
        out.append(digits, int_len, std::string::npos);
      }
    }
  } else {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    char e[16];
    std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += e;
  }
  return out;
}

std::string cell_text(const CellValue& v) {
  // Kinds stay distinguishable in the text: the integer 3 gives "3", the double 3.0 gives "3.0". A
  // null cell gives empty text, which row_to_item treats as no name or SKU.
  struct Visitor {
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return format_float(d); }
    std::string operator()(const DecimalText& d) const { return d.text; }
    std::string operator()(const DateTime& t) const {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                    t.second);
      return buf;
    }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(Visitor{}, v);
}

// An empty SKU or name counts as absent, so the label is never blank.
std::string Item::label() const {
  if (sku_number && !sku_number->empty()) return *sku_number;
  if (item_name && !item_name->empty()) return *item_name;
  return "(unnamed)";
}

namespace {

// Byte length of the white-space character (Unicode White_Space) that `s`
// starts with, or 0.
std::size_t space_prefix(std::string_view s) {
  if (s.empty()) return 0;
  // Reads past the end yield 0, so a sequence cut short matches nothing.
  auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  unsigned c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // next line, no-break space
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;    // ogham space mark
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;  // en quad .. hair space, line and paragraph separators, narrow no-break space
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;    // medium mathematical space
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;    // ideographic space
  return 0;
}

}  // namespace

std::string trim_space(std::string_view text) {
  while (std::size_t n = space_prefix(text)) text.remove_prefix(n);
  // The end is tried with suffixes of one to three bytes, and one is cut only if a single
  // white-space character fills it exactly. Each cut restarts the search, since another space may
  // precede it.
  for (bool cut = true; cut && !text.empty();) {
    cut = false;
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n)
      if (space_prefix(text.substr(text.size() - n)) == n) {
        text.remove_suffix(n);
        cut = true;
        break;
      }
  }
  return std::string(text);
}

ColumnMapping auto_detect(const std::vector<std::string>& columns) {
  std::map<std::string, std::string> by_norm;
  for (const auto& c : columns) by_norm[trim_space(to_lower_unicode(c))] = c;  // later column wins
  auto pick = [&](const std::vector<std::string>& aliases) -> std::optional<std::string> {
    for (const auto& a : aliases) {
      auto it = by_norm.find(a);
      if (it != by_norm.end()) return it->second;
    }
    return std::nullopt;
  };
  return {pick(NAME_ALIASES), pick(SKU_ALIASES)};
}

// Detection runs only when neither column is configured; with just one set, the other stays
// absent. Configured names must match a column exactly, case and spaces included. An empty column
// list therefore ends in MappingRequired.
ColumnMapping resolve_mapping(const std::vector<std::string>& columns, const std::string& map_name,
                              const std::string& map_sku) {
  std::optional<std::string> name_col, sku_col;
  if (!map_name.empty()) name_col = map_name;
  if (!map_sku.empty()) sku_col = map_sku;
  if (!name_col && !sku_col) std::tie(name_col, sku_col) = auto_detect(columns);
  if (!name_col && !sku_col) throw MappingRequired(columns);
  auto known = [&](const std::optional<std::string>& c) {
    if (!c) return true;
    for (const auto& x : columns)
      if (x == *c) return true;
    return false;
  };
  if (!known(name_col) || !known(sku_col)) throw MappingRequired(columns);
  return {name_col, sku_col};
}

namespace {

// Checks the column name for NUL as well, since it becomes a key in the details. The size limit
// counts bytes of the converted text, and a text exactly at the limit passes.
std::string checked_text(const std::string& col, const CellValue& v) {
  std::string t = cell_text(v);
  const auto where = [&] { return "the value of \"" + valid_utf8(col) + "\""; };
  if (t.find('\0') != std::string::npos || col.find('\0') != std::string::npos)
    throw std::runtime_error(where() + " holds a NUL character");
  if (t.size() > MAX_CELL_BYTES)
    throw std::runtime_error(where() + " is longer than " + std::to_string(MAX_CELL_BYTES >> 20) + " MB");
  return t;
}

}  // namespace

Item row_to_item(const Row& row, const std::optional<std::string>& name_col,
                 const std::optional<std::string>& sku_col, bool with_details) {
  auto text_under = [&](const std::optional<std::string>& col) -> std::optional<std::string> {
    if (!col) return std::nullopt;
    const CellValue* v = row.find(*col);
    std::string t = v ? checked_text(*col, *v) : std::string();
    // A missing column, a null cell and empty text all leave the field unset; text of spaces alone
    // is kept.
    if (t.empty()) return std::nullopt;
    return t;
  };
  Item item;
  item.item_name = text_under(name_col);
  item.sku_number = text_under(sku_col);
  if (with_details) {
    TextMap d;
    for (std::size_t i = 0; i < row.keys.size(); ++i) {
      const auto& k = row.keys[i];
      // The mapped columns are left out of the details, as their text is already in the item's own
      // fields.
      if ((name_col && k == *name_col) || (sku_col && k == *sku_col)) continue;
      d[k] = checked_text(k, row.values[i]);
    }
    // Set even when no other column exists, so requested details are then an empty map rather than
    // absent.
    item.details = std::move(d);
  }
  return item;
}

}  // namespace velmo
