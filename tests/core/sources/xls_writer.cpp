/*
 * Builds an Excel workbook stream in memory, wraps it in a compound file and writes both to disk
 * in one go. Small append helpers produce little-endian numbers, and record() frames each payload
 * with its type and length. The stream comes first: workbook globals, then one worksheet whose
 * position is patched back into the globals. Its padded size then decides the FAT chain and the
 * directory entry, so the container can only be built afterwards. Size limits throw before the
 * output file is opened.
 */
#include "core/sources/xls_writer.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <unicode/unistr.h>

namespace velmo::test {

namespace {

using Bytes = std::vector<std::uint8_t>;

void u8(Bytes& b, std::uint8_t v) { b.push_back(v); }
void u16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void u32(Bytes& b, std::uint32_t v) {
  u16(b, static_cast<std::uint16_t>(v));
  u16(b, static_cast<std::uint16_t>(v >> 16));
}
// Overwrites four bytes that must already exist, since the index is not checked; it fills in
// offsets known only later and fixed directory fields.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

void record(Bytes& out, std::uint16_t type, const Bytes& data) {
  u16(out, type);
  u16(out, static_cast<std::uint16_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

Bytes bof(std::uint16_t kind) {
  Bytes d;
  u16(d, 0x0600);
  u16(d, kind);
  u16(d, 0x0DBB);
  u16(d, 0x07CC);
  u32(d, 0);
  u32(d, 0x06);
  return d;
}

// XLUnicodeString body in UTF-16 (flag 1) without the length prefix.
void utf16_chars(Bytes& d, const std::u16string& s) {
  for (char16_t c : s) u16(d, static_cast<std::uint16_t>(c));
}

// Lengths taken from the result count UTF-16 code units, the unit BIFF8 string headers use, so a
// character outside the basic plane counts as two.
std::u16string utf16(const std::string& s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  return std::u16string(u.getBuffer(), static_cast<std::size_t>(u.length()));
}

}  // namespace

void write_xls(const std::filesystem::path& path, const std::vector<std::vector<XlsCell>>& rows,
               const std::string& sheet_name) {
  // Shared strings table.
  std::vector<std::string> sst;
  // Strings are collected row by row with repeats kept, and the cell loop below walks the same
  // order, so a running counter serves as index: two cells holding "a" get entries 0 and 1.
  for (const auto& r : rows)
    for (const auto& c : r)
      if (auto* s = std::get_if<std::string>(&c)) sst.push_back(*s);

  Bytes wb;
  record(wb, 0x0809, bof(0x0005));
  record(wb, 0x0042, Bytes{0xB0, 0x04});  // code page 1200 (UTF-16)
  record(wb, 0x0022, Bytes{0x00, 0x00});  // 1900 date system
  // The record header takes four bytes, so this is the first payload byte, where the sheet's
  // stream offset goes.
  std::size_t boundsheet_at = wb.size() + 4;
  {
    Bytes d;
    u32(d, 0);  // patched below
    u8(d, 0);
    u8(d, 0);
    auto name = utf16(sheet_name);
    u8(d, static_cast<std::uint8_t>(name.size()));
    u8(d, 1);
    utf16_chars(d, name);
    record(wb, 0x0085, d);
  }
  {
    Bytes d;
    u32(d, static_cast<std::uint32_t>(sst.size()));
    u32(d, static_cast<std::uint32_t>(sst.size()));
    for (const auto& s : sst) {
      auto w = utf16(s);
      u16(d, static_cast<std::uint16_t>(w.size()));
      u8(d, 1);
      utf16_chars(d, w);
    }
    // A BIFF8 record holds at most 8224 payload bytes; a longer table would need continuation
    // records, which this writer does not produce.
    if (d.size() > 8224) throw std::runtime_error("test workbook too large for one SST record");
    record(wb, 0x00FC, d);
  }
  record(wb, 0x000A, {});

  // The worksheet's BOF record starts at the current end, and the offset counts from the start of
  // the workbook stream, not of the file.
  put32(wb, boundsheet_at, static_cast<std::uint32_t>(wb.size()));
  record(wb, 0x0809, bof(0x0010));
  std::size_t ncols = 0;
  for (const auto& r : rows) ncols = std::max(ncols, r.size());
  {
    Bytes d;
    u32(d, 0);
    // The end row and end column are exclusive: two rows with a widest row of three cells give 0,
    // 2, 0, 3.
    u32(d, static_cast<std::uint32_t>(rows.size()));
    u16(d, 0);
    u16(d, static_cast<std::uint16_t>(ncols));
    u16(d, 0);
    record(wb, 0x0200, d);
  }
  std::uint32_t isst = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      const auto& cell = rows[r][c];
      Bytes d;
      u16(d, static_cast<std::uint16_t>(r));
      u16(d, static_cast<std::uint16_t>(c));
      u16(d, 0x0F);
      // An empty cell matches neither branch and gets no record.
      if (std::holds_alternative<std::string>(cell)) {
        u32(d, isst++);
        record(wb, 0x00FD, d);
      } else if (auto* v = std::get_if<double>(&cell)) {
        std::uint64_t bits;
        std::memcpy(&bits, v, 8);
        u32(d, static_cast<std::uint32_t>(bits));
        u32(d, static_cast<std::uint32_t>(bits >> 32));
        record(wb, 0x0203, d);
      }
    }
  }
  record(wb, 0x000A, {});
  // Streams under 4096 bytes would live in the mini stream; pad instead.
  std::size_t stream_size = std::max<std::size_t>(wb.size(), 4096);
  // Rounds up to whole 512-byte sectors: 5000 bytes become 5120. The directory entry keeps the
  // unrounded stream_size.
  wb.resize((stream_size + 511) / 512 * 512, 0);
  std::uint32_t wb_sectors = static_cast<std::uint32_t>(wb.size() / 512);
  // One FAT sector has 512 / 4 = 128 entries; the FAT and the directory use two, which leaves 126
  // for the workbook.
  if (wb_sectors + 2 > 128) throw std::runtime_error("test workbook too large for one FAT sector");

  const std::uint32_t FREESECT = 0xFFFFFFFF, ENDOFCHAIN = 0xFFFFFFFE, FATSECT = 0xFFFFFFFD, NOSTREAM = 0xFFFFFFFF;
  Bytes header;
  for (std::uint8_t b : {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}) u8(header, b);
  header.resize(24, 0);
  u16(header, 0x003E);
  u16(header, 0x0003);
  u16(header, 0xFFFE);
  u16(header, 0x0009);
  u16(header, 0x0006);
  header.resize(40, 0);
  u32(header, 0);           // directory sectors (v3)
  u32(header, 1);           // FAT sectors
  u32(header, 1);           // first directory sector
  u32(header, 0);           // transaction
  u32(header, 0x1000);      // mini stream cutoff
  u32(header, ENDOFCHAIN);  // mini FAT
  u32(header, 0);
  u32(header, ENDOFCHAIN);  // DIFAT
  u32(header, 0);
  u32(header, 0);  // DIFAT[0]: the FAT is sector 0
  // Nine 32-bit fields after byte 40 and 109 entries here bring the header to exactly 512 bytes.
  for (int i = 1; i < 109; ++i) u32(header, FREESECT);

  Bytes fat;
  u32(fat, FATSECT);
  u32(fat, ENDOFCHAIN);
  // Workbook sector i is file sector 2 + i, so its entry names 3 + i; with eight sectors, entries
  // 2 to 8 hold 3 to 9 and entry 9 ends the chain.
  for (std::uint32_t i = 0; i < wb_sectors; ++i) u32(fat, i + 1 == wb_sectors ? ENDOFCHAIN : 2 + i + 1);
  while (fat.size() < 512) u32(fat, FREESECT);

  // Fills one 128-byte directory entry. The name field has 64 bytes, so a name may have at most 31
  // units plus the terminator, which the stored length includes: "Workbook" gives (8 + 1) * 2 =
  // 18.
  auto dir_entry = [&](const std::string& name, std::uint8_t type, std::uint32_t child, std::uint32_t start,
                       std::uint32_t size) {
    Bytes e(128, 0);
    auto w = utf16(name);
    for (std::size_t i = 0; i < w.size(); ++i) {
      e[2 * i] = static_cast<std::uint8_t>(w[i]);
      e[2 * i + 1] = static_cast<std::uint8_t>(w[i] >> 8);
    }
    std::uint16_t len = name.empty() ? 0 : static_cast<std::uint16_t>((w.size() + 1) * 2);
    e[64] = static_cast<std::uint8_t>(len);
    e[65] = static_cast<std::uint8_t>(len >> 8);
    e[66] = type;
    e[67] = name.empty() ? 0 : 1;
    put32(e, 68, NOSTREAM);
    put32(e, 72, NOSTREAM);
    put32(e, 76, child);
    put32(e, 116, start);
    put32(e, 120, size);
    return e;
  };
  Bytes dir;
  // Four entries fill the directory sector; the root's child index 1 is the workbook, and the two
  // blank ones are padding.
  for (const auto& e : {dir_entry("Root Entry", 5, 1, ENDOFCHAIN, 0),
                        dir_entry("Workbook", 2, NOSTREAM, 2, static_cast<std::uint32_t>(stream_size)),
                        dir_entry("", 0, NOSTREAM, 0, 0), dir_entry("", 0, NOSTREAM, 0, 0)})
    dir.insert(dir.end(), e.begin(), e.end());

  std::ofstream out(path, std::ios::binary);
  // The order must match the sector numbers used above: FAT 0, directory 1, workbook from 2. A
  // failed open leaves the stream failed, so the check after the loop catches that as well.
  for (const Bytes* part : {&header, &fat, &dir, &wb})
    out.write(reinterpret_cast<const char*>(part->data()), static_cast<std::streamsize>(part->size()));
  if (!out) throw std::runtime_error("could not write " + path.string());
}

}  // namespace velmo::test
