#include "core/store/sources/csv_source.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

#include <freexl.h>
#include <orcus/exception.hpp>
#include <orcus/sax_parser.hpp>
#include <zip.h>

#include "core/util/fileio.h"
#include "core/util/log.h"
#include "core/util/text.h"

namespace fs = std::filesystem;

namespace velmo {

namespace {
// Paths in settings are UTF-8; on Windows a plain std::string would be read in
// the ANSI code page.
fs::path utf8_path(const std::string& p) { return fileio::path_of(p); }
}  // namespace

// ---------------------------------------------------------------- Table ----

std::string_view Table::cell(std::size_t row, std::size_t col) const {
  std::size_t first = row_cells_[row], last = row_cells_[row + 1];
  std::size_t idx = first + col;
  // Rows read from text files are mostly dense: try the cell's own slot first.
  if (!(idx < last && cells_[idx].col == col)) {
    auto it = std::lower_bound(cells_.begin() + static_cast<std::ptrdiff_t>(first),
                               cells_.begin() + static_cast<std::ptrdiff_t>(last), col,
                               [](const Cell& c, std::size_t want) { return c.col < want; });
    if (it == cells_.begin() + static_cast<std::ptrdiff_t>(last) || it->col != col) return {};
    idx = static_cast<std::size_t>(it - cells_.begin());
  }
  std::size_t begin = idx == first ? 0 : cells_[idx - 1].end;
  return std::string_view(text_).substr(row_text_[row] + begin, cells_[idx].end - begin);
}

void Table::add_cell(std::size_t col, std::string_view text) {
  if (text.empty()) return;
  std::size_t row_first = row_cells_.back();
  if (cells_.size() > row_first && cells_.back().col >= col) {
    if (cells_.back().col != col) throw std::runtime_error("cells of a row must come in column order");
    std::size_t begin = cells_.size() - 1 > row_first ? cells_[cells_.size() - 2].end : 0;
    text_.resize(row_text_.back() + begin);
    cells_.pop_back();
  }
  std::size_t end = text_.size() - row_text_.back() + text.size();
  if (col >= UINT32_MAX || end >= UINT32_MAX) throw std::runtime_error("a row holds more than 4 GB of text");
  text_.append(text);
  cells_.push_back({static_cast<std::uint32_t>(col), static_cast<std::uint32_t>(end)});
  width_ = std::max(width_, col + 1);
}

void Table::end_row() {
  row_cells_.push_back(cells_.size());
  row_text_.push_back(text_.size());
}

void Table::reserve(std::size_t cells, std::size_t rows, std::size_t text_bytes) {
  cells_.reserve(cells);
  row_cells_.reserve(rows + 1);
  row_text_.reserve(rows + 1);
  text_.reserve(text_bytes);
}

std::vector<std::string> make_column_names(const std::vector<std::string>& header, std::size_t width) {
  // Only header cells can clash with a generated name: "column_<n>" for a
  // column right of the header is unique by its number. So the sets hold the
  // header's names alone, and a very wide table costs one name per column.
  std::size_t head = std::min(header.size(), width);
  std::vector<std::string> base(head);
  std::set<std::string> taken, used;
  for (std::size_t i = 0; i < head; ++i) taken.insert(base[i] = trim_space(header[i]));
  std::map<std::string, int> next_k;  // where to resume counting for a repeated name
  std::vector<std::string> names;
  names.reserve(width);
  auto free = [&](const std::string& n) { return !used.count(n) && !taken.count(n); };
  for (std::size_t i = 0; i < width; ++i) {
    std::string name = i < head ? base[i] : std::string();
    if (name.empty()) {
      std::string blank = "column_" + std::to_string(i + 1);
      name = blank;
      for (int k = 2; !free(name); ++k) name = blank + "_" + std::to_string(k);
    } else if (used.count(name)) {
      int& k = next_k.try_emplace(name, 2).first->second;
      std::string b = name;
      for (name = b + "_" + std::to_string(k); !free(name); name = b + "_" + std::to_string(++k)) {
      }
    }
    if (i < head) used.insert(name);
    names.push_back(std::move(name));
  }
  return names;
}

namespace {

// Byte offset of the first byte that breaks UTF-8, or npos.
std::size_t invalid_utf8_at(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    else return i;
    if (i + len > n) return i;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return i;
    i += len;
  }
  return std::string_view::npos;
}

// Names the table's columns from its header: as far right as a header cell or
// any row has text. Columns empty all the way down and untitled are cut off at
// the right, so a stray trailing comma or a far-away formatted cell adds nothing.
void name_columns(Table& table, const std::vector<std::string>& header) {
  std::size_t width = table.width();
  for (std::size_t i = header.size(); i > width; --i)
    if (!trim_space(header[i - 1]).empty()) {
      width = i;
      break;
    }
  table.columns = make_column_names(header, width);
}

}  // namespace

// ------------------------------------------------------------------ CSV ----

namespace {

// A catalog file is read a piece at a time and one record is built at a time,
// so memory follows what the table keeps, never the file's size, and a
// record or a cell is refused as soon as it outgrows its limit.
constexpr std::size_t CSV_CHUNK_BYTES = std::size_t{1} << 20;
constexpr std::size_t CSV_ROW_LIMIT = std::size_t{16} << 20;
constexpr std::size_t CSV_MAX_COLUMNS = 16384;  // as far as a spreadsheet reaches

// The delimiter of a file as spreadsheets write it: the one of comma,
// semicolon and tab that the header line holds most often outside quotes
// (comma when it holds none). Nothing while the header line has not ended
// and more text may follow.
std::optional<char> detect_delimiter(std::string_view text, bool complete) {
  std::size_t count[3] = {};
  const char cand[3] = {',', ';', '\t'};
  bool quoted = false, ended = false;
  for (char ch : text) {
    if (ch == '"') quoted = !quoted;
    else if (!quoted && (ch == '\n' || ch == '\r')) {
      ended = true;
      break;
    } else if (!quoted)
      for (int k = 0; k < 3; ++k) count[k] += ch == cand[k];
  }
  if (!ended && !complete) return std::nullopt;
  int best = 0;
  for (int k = 1; k < 3; ++k)
    if (count[k] > count[best]) best = k;
  return cand[best];
}

// Where a piece of text may be cut without splitting a UTF-8 sequence: before
// a sequence that the piece does not hold whole.
std::size_t utf8_cut(std::string_view s) {
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return len > back ? s.size() - back : s.size();
  }
  return s.size();
}

class CsvReader {
 public:
  // The next piece of the file, cut where utf8_cut allows unless it is the last.
  void feed(std::string_view piece, bool last) {
    std::string start;  // the first bytes, when they came in two pieces
    if (at_start_) {
      if (head_.size() + piece.size() < 3 && !last) {
        head_.append(piece);
        return;
      }
      at_start_ = false;
      if (!head_.empty()) {
        start = std::move(head_) + std::string(piece);
        head_.clear();
        piece = start;
      }
      if (piece.substr(0, 3) == "\xEF\xBB\xBF") piece.remove_prefix(3);
    }
    check_text(piece);
    if (!delim_) return hold_header(piece, last);
    parse(piece);
  }

  Table finish() {
    if (!delim_) hold_header({}, true);
    if (state_ == State::quoted)
      throw std::runtime_error("unterminated quoted field starting on line " + std::to_string(quote_line_));
    if (pending_) end_record();
    if (!have_header_) throw std::runtime_error("the file has no header row (it is empty)");
    // One column whose name holds another delimiter is a file read with the
    // wrong one (a quoted header line, say): its rows would all be one text.
    if (header_.size() == 1 && header_[0].find_first_of(",;\t") != std::string::npos)
      throw std::runtime_error("the header is one column holding a delimiter (\"" + header_[0] +
                               "\"); save the file with comma, semicolon or tab between the column names");
    name_columns(table_, header_);
    return std::move(table_);
  }

  void reserve_text(std::size_t bytes) { table_.reserve(0, 0, std::min(bytes, WORKBOOK_CELLS_LIMIT)); }

 private:
  enum class State { field_start, plain, quoted, quote_in_quoted };

  // A NUL is valid UTF-8 but never part of a catalog text; it means a binary
  // or UTF-16 file. Bytes are counted from after a byte order mark.
  void check_text(std::string_view piece) {
    if (const void* nul = std::memchr(piece.data(), 0, piece.size())) {
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nul) - piece.data());
      throw std::runtime_error("the file is not UTF-8 text (NUL byte on line " + std::to_string(line_at(piece, at)) +
                               ")");
    }
    if (std::size_t bad = invalid_utf8_at(piece); bad != std::string_view::npos)
      throw std::runtime_error("the file is not UTF-8 text (invalid byte at offset " + std::to_string(offset_ + bad) +
                               ")");
    offset_ += piece.size();
  }

  // Line of a byte in the piece now read, counting \n, \r\n and a lone \r.
  std::size_t line_at(std::string_view piece, std::size_t at) const {
    std::size_t line = line_;
    bool cr = after_cr_;
    for (std::size_t i = 0; i < at; ++i) {
      if (piece[i] == '\r' || (piece[i] == '\n' && !cr)) ++line;
      cr = piece[i] == '\r';
    }
    return line;
  }

  // The header line decides the delimiter: the text is kept until it ends.
  void hold_header(std::string_view piece, bool last) {
    if (head_.empty()) {
      // A row past its limit is refused by the parser, header or not.
      if (auto d = detect_delimiter(piece, last || piece.size() > CSV_ROW_LIMIT)) {
        delim_ = *d;
        return parse(piece);
      }
      head_.assign(piece);
      return;
    }
    head_.append(piece);
    auto d = detect_delimiter(head_, last || head_.size() > CSV_ROW_LIMIT);
    if (!d) return;
    delim_ = *d;
    const std::string text = std::move(head_);
    head_.clear();
    parse(text);
  }

  [[noreturn]] void too_large(const std::string& what) const {
    throw std::runtime_error("the file is too large: " + what + " (line " + std::to_string(record_line_) + ")");
  }

  void append(const char* p, std::size_t n) {
    rec_.append(p, n);
    if (rec_.size() - (ends_.empty() ? 0 : ends_.back()) > MAX_CELL_BYTES)
      too_large("a cell holds more than " + std::to_string(MAX_CELL_BYTES >> 20) + " MB");
    if (rec_.size() > CSV_ROW_LIMIT) too_large("a row holds more than " + std::to_string(CSV_ROW_LIMIT >> 20) + " MB");
  }

  void end_field() {
    ends_.push_back(rec_.size());
    if (ends_.size() > CSV_MAX_COLUMNS)
      too_large("a row holds more than " + std::to_string(CSV_MAX_COLUMNS) + " cells");
  }

  void end_record() {
    ends_.push_back(rec_.size());
    // A line with nothing on it is no record (editors often leave one at the end).
    if (!(ends_.size() == 1 && rec_.empty())) {
      std::string_view r(rec_);
      std::size_t start = 0;
      for (std::size_t c = 0; c < ends_.size(); start = ends_[c], ++c) {
        if (have_header_) table_.add_cell(c, r.substr(start, ends_[c] - start));
        else header_.emplace_back(r.substr(start, ends_[c] - start));
      }
      if (have_header_) {
        table_.end_row();
        if (table_.bytes() > WORKBOOK_CELLS_LIMIT)
          too_large("its cells need more than " + std::to_string(WORKBOOK_CELLS_LIMIT >> 20) + " MB");
      }
      have_header_ = true;
    }
    rec_.clear();
    ends_.clear();
    pending_ = false;
  }

  void parse(std::string_view text) {
    const char delim = *delim_;
    const char* p = text.data();
    const std::size_t n = text.size();
    bool stop[256] = {};
    for (char c : {delim, '\n', '\r', '"'}) stop[static_cast<unsigned char>(c)] = true;
    for (std::size_t i = 0; i < n;) {
      const char c = p[i];
      // Lines are counted as the text passes: \n, \r\n and a lone \r.
      if (c == '\r' || (c == '\n' && !after_cr_)) ++line_;
      after_cr_ = c == '\r';
      if (!pending_ && state_ == State::field_start) {
        if (c == '\n' && skip_lf_) {
          skip_lf_ = false;
          ++i;
          continue;
        }
        record_line_ = line_ - (c == '\r' || c == '\n' ? 1 : 0);
      }
      skip_lf_ = false;
      switch (state_) {
        case State::quote_in_quoted:
          if (c == '"') {  // a doubled quote
            append(p + i, 1);
            state_ = State::quoted;
            ++i;
            continue;
          }
          state_ = State::plain;  // text after the closing quote is kept as written
          [[fallthrough]];
        case State::field_start:
        case State::plain: {
          pending_ = true;
          if (c == '"' && state_ == State::field_start) {
            state_ = State::quoted;
            quote_line_ = line_;
            ++i;
            continue;
          }
          if (c == delim) {
            end_field();
            state_ = State::field_start;
            ++i;
            continue;
          }
          if (c == '\n' || c == '\r') {
            end_record();
            state_ = State::field_start;
            skip_lf_ = c == '\r';
            ++i;
            continue;
          }
          std::size_t start = i++;
          while (i < n && !stop[static_cast<unsigned char>(p[i])]) ++i;
          if (i < n && p[i] == '"') ++i;  // a quote inside unquoted text is text
          append(p + start, i - start);
          state_ = State::plain;
          continue;
        }
        case State::quoted: {
          if (c == '"') {
            state_ = State::quote_in_quoted;
            ++i;
            continue;
          }
          std::size_t start = i++;
          while (i < n && p[i] != '"' && p[i] != '\n' && p[i] != '\r') ++i;
          append(p + start, i - start);
          continue;
        }
      }
    }
  }

  Table table_;
  std::vector<std::string> header_;
  bool have_header_ = false;
  std::string head_;  // the start of the file until the header line ends
  bool at_start_ = true;
  std::optional<char> delim_;
  // The record being read: its cell texts back to back, and where each ends.
  std::string rec_;
  std::vector<std::size_t> ends_;
  State state_ = State::field_start;
  bool pending_ = false;  // something of the current record has been read
  bool skip_lf_ = false;  // a \r ended the record; a \n right after belongs to it
  bool after_cr_ = false;
  std::size_t offset_ = 0, line_ = 1, record_line_ = 1, quote_line_ = 1;
};

}  // namespace

Table parse_csv_text(std::string_view text) {
  CsvReader reader;
  reader.reserve_text(text.size());
  reader.feed(text, true);
  return reader.finish();
}

Table read_csv_file(const std::string& path) {
  // A named pipe or a device would hold the reader until something writes.
  if (auto kind = fileio::special_kind(path)) throw std::runtime_error("'" + path + "' is " + *kind + ", not a file");
  std::FILE* f = fileio::open_file(path, "rb");
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  CsvReader reader;
  std::error_code ec;
  if (auto size = fs::file_size(utf8_path(path), ec); !ec) reader.reserve_text(static_cast<std::size_t>(size));
  std::string buf(CSV_CHUNK_BYTES + 4, '\0');
  std::size_t kept = 0;  // bytes of an unfinished UTF-8 sequence carried over
  for (;;) {
    const std::size_t got = std::fread(buf.data() + kept, 1, CSV_CHUNK_BYTES, f);
    if (got < CSV_CHUNK_BYTES && std::ferror(f)) throw std::runtime_error("cannot read '" + path + "'");
    const bool last = got < CSV_CHUNK_BYTES;
    const std::string_view piece(buf.data(), kept + got);
    const std::size_t cut = last ? piece.size() : utf8_cut(piece);
    reader.feed(piece.substr(0, cut), last);
    if (last) break;
    kept = piece.size() - cut;
    std::memmove(buf.data(), buf.data() + cut, kept);
  }
  return reader.finish();
}

// ----------------------------------------------------------------- XLSX ----

namespace {

std::string too_large(std::size_t limit, const char* what) {
  return "workbook too large: " + std::string(what) + " more than " + std::to_string(limit >> 20) + " MB";
}

// Parts besides the sheet and its strings hold a few kilobytes in real
// workbooks; a generous cap keeps a hostile one from using the whole budget.
constexpr std::size_t SMALL_PART_LIMIT = std::size_t{32} << 20;

// The workbook's zip archive. Every part is unpacked at most once, and all of
// them together at most to WORKBOOK_UNPACKED_LIMIT, checked against the
// directory before anything is unpacked and again while unpacking (the
// directory may lie).
class WorkbookZip {
 public:
  explicit WorkbookZip(const std::string& path) {
    int code = 0;
    zip_ = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!zip_) {
      zip_error_t err;
      zip_error_init_with_code(&err, code);
      std::string why = zip_error_strerror(&err);
      zip_error_fini(&err);
      throw std::runtime_error("not a readable Excel workbook: " + why);
    }
  }
  ~WorkbookZip() { zip_discard(zip_); }
  WorkbookZip(const WorkbookZip&) = delete;
  WorkbookZip& operator=(const WorkbookZip&) = delete;

  // The part's bytes; nullopt when the archive has no such part.
  std::optional<std::string> read(const std::string& name, std::size_t part_limit) {
    zip_int64_t idx = zip_name_locate(zip_, name.c_str(), ZIP_FL_NOCASE);
    if (idx < 0) return std::nullopt;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_, static_cast<zip_uint64_t>(idx), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
      throw damaged(name);
    if (st.size > part_limit || st.size > WORKBOOK_UNPACKED_LIMIT - unpacked_)
      throw std::runtime_error(too_large(WORKBOOK_UNPACKED_LIMIT, "it unpacks to"));
    unpacked_ += static_cast<std::size_t>(st.size);
    zip_file_t* f = zip_fopen_index(zip_, static_cast<zip_uint64_t>(idx), 0);
    if (!f) throw std::runtime_error("not a readable Excel workbook: " + std::string(zip_strerror(zip_)));
    struct Closer {
      zip_file_t* f;
      ~Closer() { zip_fclose(f); }
    } closer{f};
    std::string data(static_cast<std::size_t>(st.size), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
      zip_int64_t n = zip_fread(f, data.data() + got, data.size() - got);
      if (n < 0) throw std::runtime_error("not a readable Excel workbook: " + std::string(zip_file_strerror(f)));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    // Reading past the end also makes the library check the part's CRC.
    char extra = 0;
    zip_int64_t more = zip_fread(f, &extra, 1);
    if (more < 0) throw std::runtime_error("not a readable Excel workbook: " + std::string(zip_file_strerror(f)));
    if (got != data.size() || more > 0) throw damaged(name);
    return data;
  }

 private:
  static std::runtime_error damaged(const std::string& name) {
    return std::runtime_error("not a readable Excel workbook: the part '" + name + "' is damaged");
  }
  zip_t* zip_ = nullptr;
  std::size_t unpacked_ = 0;
};

template <typename Handler>
void sax_parse(const std::string& xml, Handler& h, const std::string& part) {
  try {
    orcus::sax_parser<Handler> parser(xml.data(), xml.size(), h);
    parser.parse();
  } catch (const orcus::general_error& e) {
    throw std::runtime_error("malformed workbook part '" + part + "': " + e.what());
  }
}

// The parser reports an element's attributes before the element itself, so
// handlers collect them and read them in start_element.
struct AttrCollector : orcus::sax_handler {
  struct Attr {
    std::string ns, name, value;
  };
  std::vector<Attr> attrs;
  void attribute(const orcus::sax::parser_attribute& a) {
    // Only the attributes some handler reads are kept, and only a few per
    // element: an element with millions of them must not cost memory.
    static constexpr std::string_view WANTED[] = {"r",  "t",      "s",    "id",       "Id",
                                                  "Target", "Type", "numFmtId", "formatCode", "date1904"};
    if (attrs.size() >= 16 || a.value.size() > 4096 ||
        std::find(std::begin(WANTED), std::end(WANTED), a.name) == std::end(WANTED))
      return;
    attrs.push_back({std::string(a.ns), std::string(a.name), std::string(a.value)});
  }
  void attribute(std::string_view, std::string_view) {}
};

struct WorkbookHandler : AttrCollector {
  std::string first_rid;
  bool date1904 = false;
  void start_element(const orcus::sax::parser_element& e) {
    if (e.name == "workbookPr")
      for (const auto& a : attrs)
        if (a.name == "date1904") date1904 = a.value == "1" || a.value == "true";
    if (e.name == "sheet" && first_rid.empty())
      for (const auto& a : attrs)
        if (a.name == "id" && !a.ns.empty()) first_rid = a.value;
    attrs.clear();
  }
};

struct RelsHandler : AttrCollector {
  std::map<std::string, std::string> target_of;
  std::string shared_strings;
  std::string styles;
  void start_element(const orcus::sax::parser_element& e) {
    if (e.name == "Relationship") {
      std::string id, target, type;
      for (const auto& a : attrs) {
        if (a.name == "Id") id = a.value;
        else if (a.name == "Target") target = a.value;
        else if (a.name == "Type") type = a.value;
      }
      target_of[id] = target;
      if (type.size() >= 14 && type.compare(type.size() - 14, 14, "/sharedStrings") == 0) shared_strings = target;
      if (type.size() >= 7 && type.compare(type.size() - 7, 7, "/styles") == 0) styles = target;
    }
    attrs.clear();
  }
};

// Spreadsheet programs stop at 32,767 characters a cell; far beyond that a
// cell would only copy the sheet's bytes around.
constexpr std::size_t CELL_TEXT_LIMIT = MAX_CELL_BYTES;

// Shared strings back to back; string i ends at ends[i].
struct SharedStrings {
  std::string text;
  std::vector<std::size_t> ends;
  std::size_t size() const { return ends.size(); }
  std::string_view at(std::size_t i) const {
    std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(begin, ends[i] - begin);
  }
  std::size_t bytes() const { return text.size() + ends.size() * sizeof(std::size_t); }
};

// Run twice: first with `out` unset to count, then to fill storage reserved
// to the exact size, so no buffer ever grows by doubling.
struct SharedStringsHandler : AttrCollector {
  SharedStrings* out = nullptr;
  std::size_t count = 0, text_bytes = 0;
  std::size_t current = 0;  // length of the string being read
  bool in_si = false, in_t = false;
  int phonetic = 0;
  void start_element(const orcus::sax::parser_element& e) {
    attrs.clear();
    if (e.name == "si") in_si = true, current = 0;
    else if (e.name == "rPh") ++phonetic;
    else if (e.name == "t") in_t = in_si && phonetic == 0;
  }
  void end_element(const orcus::sax::parser_element& e) {
    if (e.name == "si") {
      in_si = false;
      ++count;
      if (out) out->ends.push_back(out->text.size());
    } else if (e.name == "rPh") {
      --phonetic;
    } else if (e.name == "t") {
      in_t = false;
    }
  }
  void characters(std::string_view v, bool) {
    if (!in_t) return;
    text_bytes += v.size();
    current += v.size();
    if (current > CELL_TEXT_LIMIT) throw std::runtime_error(too_large(CELL_TEXT_LIMIT, "a cell holds"));
    if (out) out->text.append(v);
  }
};

// "BC12" -> column index 54 (0-based); -1 when there are no letters.
long column_of_ref(std::string_view ref) {
  long col = 0;
  std::size_t i = 0;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    col = col * 26 + ((ref[i] | 0x20) - 'a' + 1);
    if (col > 16384) return 16384;
    ++i;
  }
  return i == 0 ? -1 : col - 1;
}

// Text of a numeric cell: whole numbers without a decimal part ("1001", as the
// sheet shows them), other values as the shortest round-trip text.
std::string number_text(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  return format_float(v);
}

std::string number_text(std::string_view raw) {
  double v = 0;
  auto res = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (res.ec != std::errc() || res.ptr != raw.data() + raw.size() || !std::isfinite(v)) return std::string(raw);
  return number_text(v);
}

// Which cell styles show their number as a date or time: built-in formats
// 14-22 and 45-47, or a custom format code with date/time letters outside
// quoted text, brackets and escapes.
bool format_code_is_date(const std::string& code) {
  bool quoted = false, bracket = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (quoted) {
      if (c == '"') quoted = false;
      continue;
    }
    if (bracket) {
      if (c == ']') bracket = false;
      continue;
    }
    if (c == '"') quoted = true;
    else if (c == '[') bracket = true;
    else if (c == '\\' || c == '_' || c == '*') ++i;
    else if (std::strchr("dDmMyYhHsS", c)) return true;
  }
  return false;
}

struct StylesHandler : AttrCollector {
  std::map<long, std::string> custom;  // numFmtId -> code
  std::vector<long> xf_format;         // cellXfs index -> numFmtId
  bool in_cell_xfs = false;
  void start_element(const orcus::sax::parser_element& e) {
    if (e.name == "numFmt") {
      long id = -1;
      std::string code;
      for (const auto& a : attrs) {
        if (a.name == "numFmtId") std::from_chars(a.value.data(), a.value.data() + a.value.size(), id);
        else if (a.name == "formatCode") code = a.value;
      }
      custom[id] = code;
    } else if (e.name == "cellXfs") {
      in_cell_xfs = true;
    } else if (e.name == "xf" && in_cell_xfs) {
      long id = 0;
      for (const auto& a : attrs)
        if (a.name == "numFmtId") std::from_chars(a.value.data(), a.value.data() + a.value.size(), id);
      xf_format.push_back(id);
    }
    attrs.clear();
  }
  void end_element(const orcus::sax::parser_element& e) {
    if (e.name == "cellXfs") in_cell_xfs = false;
  }
  std::vector<bool> date_styles() const {
    std::vector<bool> out;
    for (long id : xf_format) {
      bool date = (id >= 14 && id <= 22) || (id >= 45 && id <= 47);
      auto it = custom.find(id);
      if (it != custom.end()) date = format_code_is_date(it->second);
      out.push_back(date);
    }
    return out;
  }
};

// A workbook date serial as "YYYY-MM-DD", "HH:MM:SS" or both.
std::string serial_date_text(double serial, bool date1904) {
  if (!std::isfinite(serial) || serial < 0 || serial > 2958466) return format_float(serial);
  long long secs = std::llround(serial * 86400.0);
  long long days = secs / 86400;
  long long tod = secs % 86400;
  // Days from 1970-01-01: the 1900 system counts from 1899-12-30 (its day 60 is
  // the non-existent 1900-02-29, so earlier serials are one day off).
  long long z = date1904 ? days - 24107 : days - 25569 + (serial < 60 && days > 0 ? 1 : 0);
  z += 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[64];
  if (days == 0 && tod > 0 && !date1904) {
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", tod / 3600, tod / 60 % 60, tod % 60);
  } else if (tod == 0) {
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", y, m, d);
  } else {
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", y, m, d, tod / 3600, tod / 60 % 60,
                  tod % 60);
  }
  return buf;
}

// The first worksheet's rows as they arrive: the first row with any text is
// the header, later rows without text are skipped. Refuses to hold more than
// `budget` bytes of cells.
class SheetRows {
 public:
  explicit SheetRows(std::size_t budget) : budget_(budget) {}
  void add(std::size_t col, std::string_view text) {
    if (text.empty()) return;
    // As in a text file: no catalog text holds a NUL or bytes that are not UTF-8.
    if (text.find('\0') != std::string_view::npos)
      throw std::runtime_error("a cell holds a NUL character (row " + std::to_string(rows_ + 1) + " with text)");
    if (invalid_utf8_at(text) != std::string_view::npos)
      throw std::runtime_error("a cell is not UTF-8 text (row " + std::to_string(rows_ + 1) + " with text)");
    if (have_header_) {
      table_.add_cell(col, text);
    } else {
      if (header_.size() <= col) header_.resize(col + 1);
      header_[col] = text;
    }
    row_has_ = true;
  }
  void end_row() {
    if (!row_has_) return;
    row_has_ = false;
    ++rows_;
    if (!have_header_) {
      have_header_ = true;
      return;
    }
    table_.end_row();
    if (table_.bytes() > budget_) throw std::runtime_error(too_large(WORKBOOK_CELLS_LIMIT, "its cells need"));
  }
  Table& table() { return table_; }
  Table finish() {
    if (!have_header_) throw std::runtime_error("the first worksheet is empty");
    name_columns(table_, header_);
    return std::move(table_);
  }

 private:
  std::size_t budget_;
  Table table_;
  std::vector<std::string> header_;
  bool have_header_ = false, row_has_ = false;
  std::size_t rows_ = 0;  // rows with text so far, the header among them
};

// Run twice like SharedStringsHandler: counting, then filling `out`.
struct SheetHandler : AttrCollector {
  static constexpr long MAX_COLUMNS = 16384;
  const SharedStrings* shared = nullptr;
  std::vector<bool> date_style;
  bool date1904 = false;
  SheetRows* out = nullptr;
  std::size_t cells = 0, rows = 0, text_bytes = 0;

  long cell_style = 0;
  long next_col = 0;
  long last_col = -1;      // of the row's previous cell, for the order check
  long counted_col = -1;   // of the row's last counted cell
  bool row_has = false;
  std::string cell_type;
  std::string value;
  std::string inline_text;
  std::string scratch;
  bool in_v = false, in_is_t = false, in_is = false, in_cell = false;
  std::string cell_ref;
  bool in_row = false;

  void start_element(const orcus::sax::parser_element& e) {
    if (e.name == "row") {
      in_row = true;
      next_col = 0;
      last_col = counted_col = -1;
      row_has = false;
    } else if (e.name == "c" && in_row) {
      in_cell = true;
      cell_ref.clear();
      cell_type.clear();
      value.clear();
      inline_text.clear();
      cell_style = 0;
      for (const auto& a : attrs) {
        if (a.name == "r") cell_ref = a.value;
        else if (a.name == "t") cell_type = a.value;
        else if (a.name == "s") std::from_chars(a.value.data(), a.value.data() + a.value.size(), cell_style);
      }
    } else if (e.name == "v" && in_cell) {
      in_v = true;
    } else if (e.name == "is" && in_cell) {
      in_is = true;
    } else if (e.name == "t" && in_is) {
      in_is_t = true;
    }
    attrs.clear();
  }
  void characters(std::string_view v, bool) {
    std::string* to = in_v ? &value : in_is_t ? &inline_text : nullptr;
    if (!to) return;
    if (to->size() + v.size() > CELL_TEXT_LIMIT)
      throw std::runtime_error(too_large(CELL_TEXT_LIMIT, "a cell holds"));
    to->append(v);
  }
  std::string_view cell_text() {
    if (cell_type == "s") {
      long idx = -1;
      std::from_chars(value.data(), value.data() + value.size(), idx);
      if (idx < 0 || !shared || static_cast<std::size_t>(idx) >= shared->size())
        throw std::runtime_error("cell " + cell_ref + " refers to a shared string that does not exist");
      return shared->at(static_cast<std::size_t>(idx));
    }
    if (cell_type == "inlineStr") return inline_text;
    if (cell_type == "b") return value == "1" ? "TRUE" : value == "0" ? "FALSE" : std::string_view(value);
    if (cell_type == "str" || cell_type == "e" || cell_type == "d") return value;
    if (value.empty()) return {};
    bool is_date = cell_style >= 0 && static_cast<std::size_t>(cell_style) < date_style.size() &&
                   date_style[static_cast<std::size_t>(cell_style)];
    double serial = 0;
    auto res = std::from_chars(value.data(), value.data() + value.size(), serial);
    if (is_date && res.ec == std::errc() && res.ptr == value.data() + value.size())
      scratch = serial_date_text(serial, date1904);
    else scratch = number_text(value);
    return scratch;
  }
  void end_element(const orcus::sax::parser_element& e) {
    if (e.name == "v") {
      in_v = false;
    } else if (e.name == "t") {
      in_is_t = false;
    } else if (e.name == "is") {
      in_is = false;
    } else if (e.name == "c" && in_cell) {
      in_cell = false;
      long col = cell_ref.empty() ? next_col : column_of_ref(cell_ref);
      if (col < 0) col = next_col;
      if (col >= MAX_COLUMNS) throw std::runtime_error("cell reference '" + cell_ref + "' is outside the sheet");
      // Rows are kept sparse and in column order, as every spreadsheet program writes them.
      if (col < last_col) throw std::runtime_error("cell '" + cell_ref + "' is out of order in its row");
      last_col = col;
      next_col = col + 1;
      std::string_view text = cell_text();
      if (text.empty()) return;
      if (out) {
        out->add(static_cast<std::size_t>(col), text);
        return;
      }
      if (col != counted_col) ++cells;
      counted_col = col;
      text_bytes += text.size();
      row_has = true;
    } else if (e.name == "row") {
      in_row = false;
      if (out) out->end_row();
      else if (row_has) ++rows;
    }
  }
};

std::string resolve_part(const std::string& target) {
  if (!target.empty() && target[0] == '/') return target.substr(1);
  std::string t = target;
  std::string base = "xl/";
  while (t.rfind("../", 0) == 0) {
    t = t.substr(3);
    base.clear();
  }
  if (t.rfind("./", 0) == 0) t = t.substr(2);
  return base + t;
}

}  // namespace

Table read_xlsx_file(const std::string& path) {
  std::error_code ec;
  if (auto kind = fileio::special_kind(path)) throw std::runtime_error("'" + path + "' is " + *kind + ", not a file");
  if (!fs::exists(utf8_path(path), ec)) throw std::runtime_error("no such file: '" + path + "'");
  try {
    WorkbookZip zip(path);
    auto part = [&](const std::string& name, std::size_t limit, bool required) {
      std::optional<std::string> data = zip.read(name, limit);
      if (!data && required) throw std::runtime_error("the workbook has no part '" + name + "'");
      return data ? std::move(*data) : std::string();
    };

    WorkbookHandler wb;
    sax_parse(part("xl/workbook.xml", SMALL_PART_LIMIT, true), wb, "xl/workbook.xml");
    RelsHandler rels;
    sax_parse(part("xl/_rels/workbook.xml.rels", SMALL_PART_LIMIT, true), rels, "xl/_rels/workbook.xml.rels");
    if (wb.first_rid.empty() || !rels.target_of.count(wb.first_rid))
      throw std::runtime_error("the workbook lists no worksheet");
    std::string sheet_part = resolve_part(rels.target_of[wb.first_rid]);

    std::vector<bool> date_style;
    {
      StylesHandler styles;
      std::string styles_part = rels.styles.empty() ? "xl/styles.xml" : resolve_part(rels.styles);
      std::string xml = part(styles_part, SMALL_PART_LIMIT, false);
      if (!xml.empty()) sax_parse(xml, styles, styles_part);
      date_style = styles.date_styles();
    }

    // Counting first means the budget is checked before anything is kept.
    SharedStrings strings;
    {
      std::string ss_part = rels.shared_strings.empty() ? "xl/sharedStrings.xml" : resolve_part(rels.shared_strings);
      std::string xml = part(ss_part, WORKBOOK_UNPACKED_LIMIT, false);
      if (!xml.empty()) {
        SharedStringsHandler count;
        sax_parse(xml, count, ss_part);
        if (count.text_bytes + count.count * sizeof(std::size_t) > WORKBOOK_CELLS_LIMIT)
          throw std::runtime_error(too_large(WORKBOOK_CELLS_LIMIT, "its cells need"));
        strings.text.reserve(count.text_bytes);
        strings.ends.reserve(count.count);
        SharedStringsHandler fill;
        fill.out = &strings;
        sax_parse(xml, fill, ss_part);
      }
    }

    std::size_t budget = WORKBOOK_CELLS_LIMIT - strings.bytes();
    SheetRows rows(budget);
    {
      std::string xml = part(sheet_part, WORKBOOK_UNPACKED_LIMIT, true);
      auto handler = [&] {
        SheetHandler h;
        h.shared = &strings;
        h.date_style = date_style;
        h.date1904 = wb.date1904;
        return h;
      };
      SheetHandler count = handler();
      sax_parse(xml, count, sheet_part);
      if (count.text_bytes + count.cells * Table::CELL_BYTES + (count.rows + 1) * Table::ROW_BYTES > budget)
        throw std::runtime_error(too_large(WORKBOOK_CELLS_LIMIT, "its cells need"));
      rows.table().reserve(count.cells, count.rows, count.text_bytes);
      SheetHandler fill = handler();
      fill.out = &rows;
      sax_parse(xml, fill, sheet_part);
    }
    return rows.finish();
  } catch (const std::runtime_error&) {
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("not a readable Excel workbook: ") + e.what());
  }
}

// ------------------------------------------------------------------ XLS ----

namespace {

std::string freexl_message(int code) {
  switch (code) {
    case FREEXL_FILE_NOT_FOUND: return "file not found";
    case FREEXL_INSUFFICIENT_MEMORY: return "out of memory";
    case FREEXL_INVALID_CFBF_HEADER:
    case FREEXL_BIFF_INVALID_BOF:
    case FREEXL_BIFF_WORKBOOK_NOT_FOUND:
    case FREEXL_CFBF_INVALID_SIGNATURE:
    case FREEXL_CFBF_INVALID_SECTOR_SIZE:
    case FREEXL_CFBF_ILLEGAL_FAT_ENTRY:
    case FREEXL_CFBF_READ_ERROR:
    case FREEXL_CFBF_SEEK_ERROR:
    case FREEXL_CFBF_EMPTY_FAT_CHAIN:
      return "not an Excel 97-2003 workbook (.xls)";
    default: return "the workbook is damaged (freexl error " + std::to_string(code) + ")";
  }
}

}  // namespace

Table read_xls_file(const std::string& path) {
  std::error_code ec;
  if (auto kind = fileio::special_kind(path)) throw std::runtime_error("'" + path + "' is " + *kind + ", not a file");
  if (!fs::exists(utf8_path(path), ec)) throw std::runtime_error("no such file: '" + path + "'");
  const void* h = nullptr;
  int rc = freexl_open(path.c_str(), &h);
  // The library can report success without a handle for files it rejects.
  if (rc == FREEXL_OK && !h) throw std::runtime_error("could not open workbook: the workbook is damaged");
  if (rc != FREEXL_OK) {
    if (h) freexl_close(h);
    throw std::runtime_error("could not open workbook: " + freexl_message(rc));
  }
  struct Closer {
    const void* h;
    ~Closer() { freexl_close(h); }
  } closer{h};
  rc = freexl_select_active_worksheet(h, 0);
  if (rc != FREEXL_OK) throw std::runtime_error("could not open the first worksheet: " + freexl_message(rc));
  unsigned int nrows = 0;
  unsigned short ncols = 0;
  rc = freexl_worksheet_dimensions(h, &nrows, &ncols);
  if (rc != FREEXL_OK) throw std::runtime_error("could not read the first worksheet: " + freexl_message(rc));
  // The library keeps its own copy of the sheet; ours holds only cells with text.
  SheetRows rows(WORKBOOK_CELLS_LIMIT);
  std::string text;
  for (unsigned int r = 0; r < nrows; ++r) {
    for (unsigned short c = 0; c < ncols; ++c) {
      FreeXL_CellValue v;
      if (freexl_get_cell_value(h, r, c, &v) != FREEXL_OK) continue;
      text.clear();
      switch (v.type) {
        case FREEXL_CELL_INT: text = std::to_string(v.value.int_value); break;
        case FREEXL_CELL_DOUBLE: text = number_text(v.value.double_value); break;
        case FREEXL_CELL_TEXT:
        case FREEXL_CELL_SST_TEXT:
        case FREEXL_CELL_DATE:
        case FREEXL_CELL_DATETIME:
        case FREEXL_CELL_TIME:
          if (v.value.text_value) text = v.value.text_value;
          break;
        default: break;
      }
      rows.add(c, text);
    }
    rows.end_row();
  }
  return rows.finish();
}

Table read_table_file(const std::string& path) {
  std::string ext = to_lower_unicode(fileio::utf8_of(utf8_path(path).extension()));
  if (ext == ".xls") return read_xls_file(path);
  if (ext == ".xlsx" || ext == ".xlsm") return read_xlsx_file(path);
  return read_csv_file(path);
}

// ------------------------------------------------------------ formula guard ----

namespace {

bool formula_lead(char c) { return c == '=' || c == '+' || c == '-' || c == '@'; }

// A signed decimal number ("-5", "+1.25", "-3e2"): a spreadsheet reads it as
// that number, never as a formula, so a price of -5 keeps its form in the file.
bool plain_number(std::string_view t) {
  std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i - from;
  };
  std::size_t n = digits();
  if (i < t.size() && t[i] == '.') {
    ++i;
    n += digits();
  }
  if (n == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == t.size();
}

// The quotes in front of a formula's first character, or npos when the text
// does not lead to one.
std::size_t quotes_before_formula(std::string_view t) {
  const std::size_t q = t.find_first_not_of('\'');
  return q != std::string_view::npos && formula_lead(t[q]) ? q : std::string_view::npos;
}

}  // namespace

std::string guard_formula(std::string_view text) {
  const std::size_t q = quotes_before_formula(text);
  if (q == std::string_view::npos || (q == 0 && plain_number(text))) return std::string(text);
  std::string out(1, '\'');
  out += text;
  return out;
}

namespace {

// The text without the one quote guard_formula put in front of it.
std::string_view unguarded(std::string_view text) {
  const std::size_t q = quotes_before_formula(text);
  return q != std::string_view::npos && q > 0 ? text.substr(1) : text;
}

}  // namespace

std::string unguard_formula(std::string_view text) { return std::string(unguarded(text)); }

// ------------------------------------------------------------ CsvSource ----

const Table& CsvSource::load(bool force) {
  auto mtime = fs::last_write_time(utf8_path(file_path));  // throws when the file is gone
  if (force || !cached_ || mtime != cached_mtime_) {
    Table t = read_table_file(file_path);
    ++read_count_;
    const std::string ext = to_lower_unicode(fileio::utf8_of(utf8_path(file_path).extension()));
    guarded_ = ext != ".xls" && ext != ".xlsx" && ext != ".xlsm";
    if (guarded_)
      for (std::string& c : t.columns) c = unguard_formula(c);
    cached_ = std::move(t);
    cached_mtime_ = mtime;
  }
  return *cached_;
}

std::string_view CsvSource::text_of(const Table& t, std::size_t row, std::size_t col) const {
  const std::string_view v = t.cell(row, col);
  return guarded_ ? unguarded(v) : v;
}

std::vector<std::string> CsvSource::columns() {
  return log_errors("CsvSource.columns", [&] { return load().columns; });
}

std::vector<Item> CsvSource::list_items() {
  return log_errors("CsvSource.list_items", [&] {
    const Table& t = load();
    auto [name_col, sku_col] = resolve_mapping(t.columns, map_name, map_sku);
    auto index_of = [&](const std::optional<std::string>& c) -> long {
      if (!c) return -1;
      return static_cast<long>(std::find(t.columns.begin(), t.columns.end(), *c) - t.columns.begin());
    };
    long ni = index_of(name_col), si = index_of(sku_col);
    std::vector<Item> items;
    for (std::size_t r = 0; r < t.row_count(); ++r) {
      Item it;
      if (ni >= 0) {
        const std::string_view v = text_of(t, r, static_cast<std::size_t>(ni));
        if (!v.empty()) it.item_name = std::string(v);
      }
      if (si >= 0) {
        const std::string_view v = text_of(t, r, static_cast<std::size_t>(si));
        if (!v.empty()) it.sku_number = std::string(v);
      }
      if (it.item_name || it.sku_number) items.push_back(std::move(it));
    }
    return items;
  });
}

TextMap CsvSource::get_details(const Item& item) {
  return log_errors("CsvSource.get_details", [&] {
    const Table& t = load();
    auto [name_col, sku_col] = resolve_mapping(t.columns, map_name, map_sku);
    auto find_row = [&](const std::optional<std::string>& col, const std::optional<std::string>& value) -> long {
      if (!col || !value || value->empty()) return -1;
      auto ci = static_cast<std::size_t>(std::find(t.columns.begin(), t.columns.end(), *col) - t.columns.begin());
      for (std::size_t r = 0; r < t.row_count(); ++r)
        if (text_of(t, r, ci) == *value) return static_cast<long>(r);
      return -1;
    };
    long row = find_row(sku_col, item.sku_number);
    if (row < 0) row = find_row(name_col, item.item_name);
    TextMap out;
    if (row < 0) return out;
    for (std::size_t c = 0; c < t.columns.size(); ++c)
      out[t.columns[c]] = std::string(text_of(t, static_cast<std::size_t>(row), c));
    return out;
  });
}

std::pair<bool, std::string> CsvSource::test() {
  std::error_code ec;
  if (!fs::exists(utf8_path(file_path), ec)) return {false, "file not found: " + file_path};
  try {
    const Table& t = load(true);
    std::string cols;
    for (std::size_t i = 0; i < t.columns.size(); ++i) cols += (i ? ", " : "") + t.columns[i];
    return {true, "OK — " + std::to_string(t.row_count()) + " rows, columns: " + cols};
  } catch (const std::exception& e) {
    return {false, std::string("could not read file: ") + e.what()};
  }
}

}  // namespace velmo
