// Hostile catalog files through the command-line tool: each is read or refused
// with a plain message while the process stays within its memory bound.
#include <gtest/gtest.h>
#include <xlsxwriter.h>
#include <zip.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <tuple>

#include "core/sources/http_server.h"
#include "core/sources/xls_writer.h"
#include "core/util/settings.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace velmo;
using namespace velmo::test;
namespace fs = std::filesystem;

namespace {

constexpr long PEAK_LIMIT_KB = 512 * 1024;

// A part made of a head, `count` copies of a unit and a tail, produced while the
// archive is written, so a part of hundreds of megabytes never sits in memory.
struct Repeated {
  std::string head, unit, tail;
  std::size_t count = 0;
  std::size_t size() const { return head.size() + unit.size() * count + tail.size(); }
};

struct RepeatedSource {
  Repeated part;
  std::size_t pos = 0;
  zip_error_t error;

  std::size_t read(char* out, std::size_t len) {
    const std::size_t body_end = part.head.size() + part.unit.size() * part.count;
    std::size_t done = 0;
    while (done < len && pos < part.size()) {
      std::string_view src = part.tail;
      std::size_t off = pos - body_end;
      if (pos < part.head.size()) src = part.head, off = pos;
      else if (pos < body_end) src = part.unit, off = (pos - part.head.size()) % part.unit.size();
      std::size_t n = std::min(len - done, src.size() - off);
      std::memcpy(out + done, src.data() + off, n);
      done += n;
      pos += n;
    }
    return done;
  }

  static zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<RepeatedSource*>(state);
    switch (cmd) {
      case ZIP_SOURCE_OPEN: self->pos = 0; return 0;
      case ZIP_SOURCE_READ: return static_cast<zip_int64_t>(self->read(static_cast<char*>(data), len));
      case ZIP_SOURCE_CLOSE: return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = self->part.size();
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR: return zip_error_to_data(&self->error, data, len);
      case ZIP_SOURCE_FREE: delete self; return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default: return -1;
    }
  }
};

const char* const SHEET_HEAD =
    "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
const char* const SHEET_TAIL = "</sheetData></worksheet>";

// A bare workbook: its first sheet and, when given, a shared strings part.
void write_workbook(const fs::path& path, const Repeated& sheet, const std::optional<Repeated>& strings = {}) {
  const std::string workbook =
      "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
      "<sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
  const std::string rels =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
      "Target=\"worksheets/sheet1.xml\"/>"
      "<Relationship Id=\"rId2\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
      "Target=\"sharedStrings.xml\"/></Relationships>";
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(z, nullptr);
  auto add = [&](const char* name, zip_source_t* src) { ASSERT_GE(zip_file_add(z, name, src, 0), 0) << name; };
  add("xl/workbook.xml", zip_source_buffer(z, workbook.data(), workbook.size(), 0));
  add("xl/_rels/workbook.xml.rels", zip_source_buffer(z, rels.data(), rels.size(), 0));
  auto repeated = [&](const Repeated& part) {
    auto* state = new RepeatedSource{part, 0, {}};
    zip_error_init(&state->error);
    return zip_source_function(z, &RepeatedSource::callback, state);
  };
  add("xl/worksheets/sheet1.xml", repeated(sheet));
  if (strings) add("xl/sharedStrings.xml", repeated(*strings));
  ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
}

// Makes the zip directory understate how far `part` unpacks.
void understate_size(const fs::path& path, const std::string& part, std::uint32_t size) {
  std::string bytes = read_file(path);
  int patched = 0;
  for (std::size_t pos = bytes.find(part); pos != std::string::npos; pos = bytes.find(part, pos + 1)) {
    // A local header has its name at 30 and the size at 22; a directory entry at 46 and 24.
    for (auto [name_at, size_at, sig] : {std::tuple{30u, 22u, "PK\x03\x04"}, std::tuple{46u, 24u, "PK\x01\x02"}}) {
      if (pos < name_at || bytes.compare(pos - name_at, 4, sig) != 0) continue;
      for (int i = 0; i < 4; ++i) bytes[pos - name_at + size_at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
      ++patched;
    }
  }
  ASSERT_EQ(patched, 2);
  write_file(path, bytes);
}

struct Outcome {
  bool ok = false;
  std::string message;
  long peak_kb = 0;
  double seconds = 0;
};

// One command of the tool on a fresh data folder whose source is `source`.
Outcome run_source(const Json& source, const std::vector<std::string>& command) {
  TempDir data;
  write_file(data / "config.json", Json{{"source", source}}.dump());
  std::vector<std::string> args = {"--json", "source"};
  args.insert(args.end(), command.begin(), command.end());
  auto t0 = std::chrono::steady_clock::now();
  ProcessResult r = run_process(bin_path("velmoidenta-cli"), args, {{"VELMOIDENTA_DATA_DIR", data.str()}});
  Outcome o;
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  o.peak_kb = r.peak_rss_kb;
  Json j = Json::parse(r.out, nullptr, false);
  if (j.is_object()) {
    o.ok = j.value("ok", r.exit_code == 0);
    o.message = j.value("message", j.value("error", ""));
  } else {
    o.message = "(no JSON) " + r.out + r.err;
  }
  return o;
}

Outcome source_test(const fs::path& file) {
  return run_source(Json{{"kind", "csv"}, {"file_path", file.string()}}, {"test"});
}

struct Case {
  std::string file;
  std::function<void(const fs::path&)> write;
  bool ok;
  std::string message_start;
};

void run_cases(const std::vector<Case>& cases, double max_seconds) {
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::path p = dir / c.file;
    c.write(p);
    Outcome o = source_test(p);
    std::cout << c.file << " (" << fs::file_size(p) / 1024 << " KB): peak " << o.peak_kb / 1024 << " MB, "
              << o.seconds << " s: " << o.message.substr(0, 100) << "\n";
    EXPECT_EQ(o.ok, c.ok) << o.message;
    EXPECT_EQ(o.message.substr(0, c.message_start.size()), c.message_start) << o.message;
    EXPECT_LT(o.peak_kb, PEAK_LIMIT_KB);
    EXPECT_LT(o.seconds, max_seconds);
  }
}

const std::string ONE_CELL_ROW = "<row><c><v>1</v></c></row>";

}  // namespace

TEST(HostileFiles, WorkbooksAreReadOrRefusedInBoundedMemory) {
  auto bomb = [](const fs::path& p) { write_workbook(p, {SHEET_HEAD, ONE_CELL_ROW, SHEET_TAIL, 12'000'000}); };
  const std::vector<Case> cases = {
      // One cell at the last column (XFD) on every row.
      {"far-right.xlsx",
       [](const fs::path& p) {
         lxw_workbook* wb = workbook_new(p.c_str());
         lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
         for (lxw_row_t r = 0; r < 5000; ++r) worksheet_write_string(ws, r, 16383, "x", nullptr);
         workbook_close(wb);
       },
       true, "OK — 4999 rows, columns: column_1, column_2, "},
      // A sheet unpacking to 312 MB from a few hundred KB.
      {"bomb.xlsx", bomb, false, "could not read file: workbook too large: it unpacks to more than 256 MB"},
      // The same with a directory that claims 1 MB.
      {"lying-bomb.xlsx",
       [&](const fs::path& p) {
         bomb(p);
         understate_size(p, "xl/worksheets/sheet1.xml", 1 << 20);
       },
       false, "could not read file: not a readable Excel workbook: "},
      // One shared string of 1 MB in 2,000 cells: 2 GB once every cell holds its text.
      {"shared-string.xlsx",
       [](const fs::path& p) {
         write_workbook(p, {SHEET_HEAD, "<row><c t=\"s\"><v>0</v></c></row>", SHEET_TAIL, 2000},
                        Repeated{"<sst><si><t>", "A", "</t></si></sst>", 1 << 20});
       },
       false, "could not read file: workbook too large: its cells need more than 160 MB"},
      // One cell with 40 million attributes (200 MB unpacked).
      {"attributes.xlsx",
       [](const fs::path& p) {
         write_workbook(p, {std::string(SHEET_HEAD) + "<row><c", " x=\"\"", "><v>1</v></c></row>" + std::string(SHEET_TAIL),
                            40'000'000});
       },
       true, "OK — 0 rows, columns: 1"},
      // One cell reference and one cell text of 200 MB each.
      {"long-reference.xlsx",
       [](const fs::path& p) {
         write_workbook(p, {std::string(SHEET_HEAD) + "<row><c r=\"", std::string(1000, 'A'),
                            "\"><v>1</v></c></row>" + std::string(SHEET_TAIL), 200'000});
       },
       true, "OK — 0 rows, columns: 1"},
      {"long-text.xlsx",
       [](const fs::path& p) {
         write_workbook(p, {std::string(SHEET_HEAD) + "<row><c t=\"inlineStr\"><is><t>", std::string(1000, 'A'),
                            "</t></is></c></row>" + std::string(SHEET_TAIL), 200'000});
       },
       false, "could not read file: workbook too large: a cell holds more than 1 MB"},
      // An old-format sheet whose corners are filled: the reader library holds
      // every one of its 65,535 x 256 cells, we only the two with text.
      {"far-corner.xls",
       [](const fs::path& p) {
         std::vector<std::vector<XlsCell>> rows(65535);
         rows.front() = {std::string("sku")};
         rows.back().resize(256);
         rows.back().back() = std::string("far");
         write_xls(p, rows);
       },
       true, "OK — 1 rows, columns: sku, column_2, "},
      // Six million one-cell rows (156 MB unpacked) are within both limits and are read.
      {"many-rows.xlsx",
       [](const fs::path& p) { write_workbook(p, {SHEET_HEAD, ONE_CELL_ROW, SHEET_TAIL, 6'000'000}); }, true,
       "OK — 5999999 rows, columns: 1"},
  };
  run_cases(cases, 60.0);
}

TEST(HostileFiles, CsvIsReadInLinearTimeOrRefused) {
  const std::vector<Case> cases = {
      // 10,000 rows, each one cell wider than the one before (50 MB).
      {"growing.csv",
       [](const fs::path& p) {
         std::ofstream out(p, std::ios::binary);
         for (int k = 0; k < 10000; ++k) out << std::string(static_cast<std::size_t>(k), ',') << "x\n";
       },
       true, "OK — 9999 rows, columns: x, column_2, column_3, "},
      {"nul.csv", [](const fs::path& p) { write_file(p, std::string("sku,name\nA1,\0\0\0\n", 16)); }, false,
       "could not read file: the file is not UTF-8 text (NUL byte on line 2)"},
      // 300 MB of ordinary rows: read a piece at a time until the cells outgrow
      // what a workbook may hold (it took 1.9 GB).
      {"big.csv",
       [](const fs::path& p) {
         std::ofstream out(p, std::ios::binary);
         out << "sku,name,description,price,location\n";
         const std::string pad(40, 'x');
         for (std::size_t n = 0, bytes = 0; bytes < (std::size_t{300} << 20); ++n) {
           const std::string line = "SKU-" + std::to_string(n) + ",\"Part, number " + std::to_string(n) + "\"," + pad +
                                    ",12.50,Shelf " + std::to_string(n % 97) + "\n";
           out << line;
           bytes += line.size();
         }
       },
       false, "could not read file: the file is too large: its cells need more than 160 MB (line "},
      // One cell of 50 MB would become an item name of 50 million characters.
      {"long-cell.csv", [](const fs::path& p) { write_file(p, "sku,name\nA1," + std::string(50u << 20, 'x') + "\n"); },
       false, "could not read file: the file is too large: a cell holds more than 1 MB (line 2)"},
      // 50 million delimiters on one line: each would cost a cell's bookkeeping.
      {"wide-row.csv", [](const fs::path& p) { write_file(p, "sku\nA1" + std::string(50'000'000, ',') + "\n"); },
       false, "could not read file: the file is too large: a row holds more than 16384 cells (line 2)"},
  };
  run_cases(cases, 10.0);
}

namespace {

// `body` compressed as gzip, made while compressing, so that an answer of
// hundreds of megabytes never sits in this process.
std::string gzip_of(const Repeated& body) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out, chunk;
  char buf[1 << 16];
  auto pump = [&](const std::string& in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  };
  pump(body.head, Z_NO_FLUSH);
  const std::size_t per_chunk = std::min<std::size_t>(body.count, 4096);
  for (std::size_t i = 0; i < per_chunk; ++i) chunk += body.unit;
  for (std::size_t left = body.count; left > 0;) {
    const std::size_t n = std::min(left, per_chunk);
    pump(n == per_chunk ? chunk : chunk.substr(0, n * body.unit.size()), Z_NO_FLUSH);
    left -= n;
  }
  pump(body.tail, Z_FINISH);
  deflateEnd(&z);
  return out;
}

std::string record_json(std::size_t n) {
  return "{\"sku\": \"SKU-" + std::to_string(n) + "\", \"name\": \"Part number " + std::to_string(n) +
         "\", \"price\": 12.5, \"qty\": 3, \"bin\": \"A-01\"}";
}

}  // namespace

// Answers of an API source that unpack to hundreds of megabytes are refused
// while the tool stays within its memory bound; a large real answer is read
// and loaded.
TEST(HostileFiles, ApiAnswersAreReadOrRefusedInBoundedMemory) {
  std::string records = "[";
  for (std::size_t n = 0; n < 150'000; ++n) records += (n ? ", " : "") + record_json(n);
  records += "]";
  const std::map<std::string, std::string> bodies = {
      // 242 KB that unpack to 249 MB of empty objects (it took 9.1 GB).
      {"/objects", gzip_of({"[{}", ",{}", "]", 83'000'000})},
      // Within the answer's size limit, 120 MB of them would still take 4 GB parsed.
      {"/fewer-objects", gzip_of({"[{}", ",{}", "]", 40'000'000})},
      {"/records", gzip_of({"", records, "", 1})},
  };
  velmo::test::HttpServer server([&](const velmo::test::HttpRequest& r) -> velmo::test::HttpResponse {
    auto it = bodies.find(r.path);
    if (it == bodies.end()) return {404, "{}"};
    return {200, it->second, "application/json", false, "", "gzip"};
  });
  struct ApiCase {
    std::string path;
    std::vector<std::string> command;
    bool ok;
    std::string message_start;
  };
  const ApiCase cases[] = {
      {"/objects", {"test"}, false, "request failed: the answer is larger than 128 MB"},
      {"/fewer-objects", {"test"}, false,
       "request failed: the answer holds too many values: reading it needs more than 160 MB of memory"},
      {"/records", {"test"}, true, "OK — 150000 records returned"},
      {"/records", {"load"}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.command[0]);
    Outcome o = run_source(Json{{"kind", "api"}, {"url", server.url(c.path)}, {"map_sku", "sku"}}, c.command);
    std::cout << c.path << " (" << bodies.at(c.path).size() / 1024 << " KB gzip) " << c.command[0] << ": peak "
              << o.peak_kb / 1024 << " MB, " << o.seconds << " s: " << o.message.substr(0, 100) << "\n";
    EXPECT_EQ(o.ok, c.ok) << o.message;
    EXPECT_EQ(o.message.substr(0, c.message_start.size()), c.message_start) << o.message;
    EXPECT_LT(o.peak_kb, PEAK_LIMIT_KB);
  }
}
