// File and image I/O on UTF-8 paths (non-ASCII folders and names), and image
// files that lie about their size, are cut short or are no image at all.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "core/util/fileio.h"
#include "core/util/image_io.h"
#include "support/named_pipe.h"
#include "support/temp_dir.h"

using namespace velmo;
namespace fs = std::filesystem;

namespace {

// "José/Детали" with a file named in Cyrillic and a typographic sign.
struct NonAsciiDir {
  test::TempDir tmp{"velmo-fileio"};
  std::string dir = fileio::utf8_of(tmp.path()) + "/José/Детали";
  NonAsciiDir() { fs::create_directories(fileio::path_of(dir)); }
  std::string file(const std::string& name) const { return dir + "/" + name; }
};

std::string file_names(const std::string& dir) {
  std::string out;
  for (const auto& e : fs::directory_iterator(fileio::path_of(dir))) out += fileio::utf8_of(e.path().filename()) + ";";
  return out;
}

TEST(FileIo, NonAsciiPathsRoundTrip) {
  NonAsciiDir d;
  const std::string path = d.file("болт №5 – José.bin");
  EXPECT_EQ(fileio::utf8_of(fileio::path_of(path)), path);

  const std::string bytes("a\0b\xff\n", 5);
  fileio::write_bytes(path, bytes);
  EXPECT_EQ(fileio::read_bytes(path), bytes);
  EXPECT_EQ(file_names(d.dir), "болт №5 – José.bin;");

  {
    auto out = fileio::open_out(path);
    ASSERT_TRUE(out.is_open());
    out << "streamed";
  }
  auto in = fileio::open_in(path);
  std::string word;
  in >> word;
  EXPECT_EQ(word, "streamed");

  std::FILE* f = fileio::open_file(path, "rb");
  ASSERT_NE(f, nullptr);
  char c = 0;
  EXPECT_EQ(std::fread(&c, 1, 1, f), 1u);
  std::fclose(f);
  EXPECT_EQ(c, 's');
}

TEST(FileIo, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  NonAsciiDir d;
  const std::string path = d.file("настройки.json");
  fileio::write_bytes(path, "old");
  fileio::write_bytes_atomic(path, "new content");
  EXPECT_EQ(fileio::read_bytes(path), "new content");
  EXPECT_EQ(file_names(d.dir), "настройки.json;");
}

TEST(FileIo, FailuresNameThePathAndTheReason) {
  NonAsciiDir d;
  const std::string missing = d.file("нет.bin");
  EXPECT_EQ(test::what_of([&] { fileio::read_bytes(missing); }),
            "cannot read " + missing + ": No such file or directory");
  EXPECT_EQ(test::what_of([&] { fileio::write_bytes(d.file("нет/x.bin"), "x"); }),
            "cannot write " + d.file("нет/x.bin") + ": No such file or directory");
  // An atomic write names the target, not its temporary file, and leaves nothing behind.
  EXPECT_EQ(test::what_of([&] { fileio::write_bytes_atomic(d.file("нет/x.bin"), "x"); }),
            "cannot write " + d.file("нет/x.bin") + ": No such file or directory");
  EXPECT_EQ(test::what_of([&] { fileio::read_bytes(d.dir); }), "cannot read " + d.dir + ": it is a folder, not a file");

  const std::string big = d.file("big.bin");
  fileio::write_bytes(big, std::string(100'000, 'x'));
  EXPECT_EQ(test::what_of([&] { fileio::read_bytes(big, 99'999); }),
            "cannot read " + big + ": the file is larger than 99999 bytes");
  EXPECT_EQ(fileio::read_bytes(big, 100'000).size(), 100'000u);
  EXPECT_EQ(file_names(d.dir), "big.bin;");
}

TEST(FileIo, OnlyRegularFilesAreOpenedAndNothingWaitsOnAPipe) {
  NonAsciiDir d;
  test::NamedPipe pipe(fileio::path_of(d.file("трубка.jpg")));
  fs::create_symlink(pipe.path(), fileio::path_of(d.file("link.png")));
  struct Case {
    std::string path, kind;
  } cases[] = {
      {pipe.str(), "a named pipe"},
      {d.file("link.png"), "a named pipe"},
      {"/dev/null", "a device"},
      {d.dir, "a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fileio::special_kind(c.path), c.kind);
    const std::string reason = ": it is " + c.kind + ", not a file";
    EXPECT_EQ(test::what_of([&] { fileio::read_bytes(c.path); }), "cannot read " + c.path + reason);
    EXPECT_EQ(test::what_of([&] { fileio::write_bytes(c.path, "x"); }), "cannot write " + c.path + reason);
    EXPECT_EQ(test::what_of([&] { read_image(c.path); }), "cannot read image " + c.path + reason);
    EXPECT_EQ(test::what_of([&] { read_image_header(c.path); }), "cannot read image " + c.path + reason);
    EXPECT_FALSE(fileio::open_in(c.path).is_open());
    EXPECT_FALSE(fileio::open_out(c.path).is_open());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
  fileio::write_bytes(d.file("plain.bin"), "x");
  EXPECT_EQ(fileio::special_kind(d.file("plain.bin")), std::nullopt);
  EXPECT_EQ(fileio::special_kind(d.file("нет.bin")), std::nullopt);
}

TEST(ImageIo, WritesAndReadsPngAndJpegUnderNonAsciiNames) {
  NonAsciiDir d;
  cv::Mat img(48, 64, CV_8UC3);
  cv::randu(img, 0, 255);
  write_image(d.file("эталон.png"), img);
  cv::Mat back = read_image(d.file("эталон.png"));
  ASSERT_EQ(back.size(), img.size());
  EXPECT_EQ(cv::norm(back, img, cv::NORM_INF), 0.0);

  write_image(d.file("снимок.JPG"), img, {cv::IMWRITE_JPEG_QUALITY, 95}, true);
  EXPECT_EQ(read_image(d.file("снимок.JPG")).size(), img.size());
  EXPECT_EQ(read_image(d.file("снимок.JPG"), cv::IMREAD_GRAYSCALE).type(), CV_8UC1);
  EXPECT_EQ(image_header(fileio::read_bytes(d.file("снимок.JPG"))).format, "JPEG");
  // Several scans and restart markers: the completeness check walks them all.
  for (const std::vector<int>& params : {std::vector<int>{cv::IMWRITE_JPEG_PROGRESSIVE, 1},
                                         std::vector<int>{cv::IMWRITE_JPEG_RST_INTERVAL, 1}}) {
    write_image(d.file("скан.jpg"), img, params);
    EXPECT_EQ(read_image(d.file("скан.jpg")).size(), img.size()) << params[0];
  }

  EXPECT_EQ(test::what_of([&] { write_image(d.file("x.nope"), img); }),
            "cannot write image " + d.file("x.nope") + ": no image format for '.nope'");
  EXPECT_EQ(test::what_of([&] { write_image(d.file("x.png"), cv::Mat()); }),
            "cannot write image " + d.file("x.png") + ": the picture is empty");
  EXPECT_EQ(file_names(d.dir).find("x."), std::string::npos);
}

// Peak resident memory of this process since the last reset, in MB.
long peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  return -1;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string encoded(const std::string& ext, const cv::Mat& img) {
  std::vector<uchar> buf;
  cv::imencode(ext, img, buf);
  return std::string(buf.begin(), buf.end());
}

void put_be32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// Hostile files: each is refused with a plain reason, before anything large
// is allocated.
TEST(ImageIo, HostileFilesAreRefusedPlainlyInBoundedMemory) {
  NonAsciiDir d;
  cv::Mat photo(480, 640, CV_8UC3);
  cv::randu(photo, 0, 255);
  const std::string jpeg = encoded(".jpg", photo), png = encoded(".png", photo);

  // 8000 x 8000 of one grey compresses to a few hundred KB but decodes to 192 MB.
  const std::string bomb = encoded(".png", cv::Mat(8000, 8000, CV_8UC1, cv::Scalar(0)));
  std::string huge_png = png;
  put_be32(huge_png, 16, 100000);
  put_be32(huge_png, 20, 100000);
  std::string huge_jpeg = jpeg;  // the frame header's height and width
  const size_t sof = huge_jpeg.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  huge_jpeg[sof + 5] = huge_jpeg[sof + 6] = huge_jpeg[sof + 7] = huge_jpeg[sof + 8] = '\xff';
  std::string damaged_png = png;  // compressed data overwritten inside the first IDAT chunk
  const size_t idat = png.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  for (size_t i = idat + 100; i < idat + 164; ++i) damaged_png[i] = '\x55';

  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;
  } cases[] = {
      {"bomb.png", bomb, "8000 × 8000 pixels is more than the limit of 50 megapixels"},
      {"huge.png", huge_png, "100000 × 100000 pixels is more than the limit of 50 megapixels"},
      {"huge.jpg", huge_jpeg, "65535 × 65535 pixels is more than the limit of 50 megapixels"},
      {"cut.jpg", jpeg.substr(0, jpeg.size() / 2), "truncated JPEG"},
      {"cut-header.jpg", jpeg.substr(0, 40), "truncated JPEG"},
      {"cut.png", png.substr(0, png.size() / 2), "truncated PNG"},
      {"cut-header.png", png.substr(0, 20), "truncated PNG header"},
      {"damaged.png", damaged_png, "damaged PNG data"},
      {"notes.jpg", "part list, not a picture\n", "not a JPEG, PNG, BMP, TIFF, WebP or PNM image"},
      {"empty.png", "", "the file is empty"},
  };
  for (const auto& c : cases) {
    const std::string path = d.file(c.name);
    fileio::write_bytes(path, c.bytes);
    reset_peak_rss();
    const long before = peak_rss_mb();
    EXPECT_EQ(test::what_of([&] { read_image(path); }), "cannot read image " + path + ": " + c.reason) << c.name;
    EXPECT_LT(peak_rss_mb() - before, 32) << c.name;
  }
  // The intact files still read.
  fileio::write_bytes(d.file("ok.jpg"), jpeg);
  EXPECT_EQ(read_image(d.file("ok.jpg")).size(), photo.size());
  EXPECT_EQ(image_header(bomb).width, 8000);
}

// A little-endian TIFF of one strip or tile: the entries (tag, type, value)
// as given, in that order, then the offset and byte count of the data, which
// is `rows` rows of `row_bytes` zeros packed as PackBits runs.
std::string tiff_file(std::vector<std::array<uint32_t, 3>> entries, uint32_t rows, uint32_t row_bytes,
                      bool tiled = false) {
  std::string data;
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t left = row_bytes; left > 0;) {
      const uint32_t n = std::min<uint32_t>(left, 128);
      if (n == 1) data += std::string("\0\0", 2);  // a literal of one byte
      else data += {static_cast<char>(1 - static_cast<int>(n)), '\0'};
      left -= n;
    }
  const uint32_t count = static_cast<uint32_t>(entries.size()) + 2;
  const uint32_t data_at = 8 + 2 + 12 * count + 4;
  entries.push_back({tiled ? 324u : 273u, 4, data_at});
  entries.push_back({tiled ? 325u : 279u, 4, static_cast<uint32_t>(data.size())});
  std::string out("II*\0", 4);
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put(8, 4);
  put(count, 2);
  for (const auto& [tag, type, value] : entries) {
    put(tag, 2);
    put(type, 2);
    put(1, 4);
    put(value, type == 3 ? 2 : 4);
    if (type == 3) put(0, 2);
  }
  put(0, 4);
  return out + data;
}

// The TIFF directory is read as the decoder reads it: a width given twice
// (the decoder takes the first, 12000, and would allocate hundreds of MB) and
// tiles far larger than the picture are refused before decoding.
TEST(ImageIo, TiffSizesAreReadAsTheDecoderReadsThem) {
  NonAsciiDir d;
  constexpr uint32_t SHORT = 3, LONG = 4;
  const std::vector<std::array<uint32_t, 3>> grey = {{258, SHORT, 8}, {259, SHORT, 32773}, {262, SHORT, 1},
                                                     {277, SHORT, 1}};
  auto with = [&](std::vector<std::array<uint32_t, 3>> head, std::vector<std::array<uint32_t, 3>> tail) {
    head.insert(head.end(), grey.begin(), grey.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;  // empty: read
  } cases[] = {
      {"twice.tif",
       tiff_file(with({{256, LONG, 12000}, {256, LONG, 100}, {257, LONG, 8000}}, {{278, LONG, 8000}}), 8000, 12000),
       "damaged TIFF header (a size field given twice)"},
      {"tiles.tif",
       tiff_file(with({{256, LONG, 1}, {257, LONG, 1}}, {{322, LONG, 16384}, {323, LONG, 16384}}), 1, 1, true),
       "decoding it needs more than 320 MB of memory"},
      {"ok.tif", tiff_file(with({{256, LONG, 640}, {257, LONG, 480}}, {{278, LONG, 480}}), 480, 640), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = d.file(c.name);
    fileio::write_bytes(path, c.bytes);
    reset_peak_rss();
    const long before = peak_rss_mb();
    if (c.reason.empty()) EXPECT_EQ(read_image(path).size(), cv::Size(640, 480));
    else EXPECT_EQ(test::what_of([&] { read_image(path); }), "cannot read image " + path + ": " + c.reason);
    const long grew = peak_rss_mb() - before;
    std::cout << c.name << " (" << c.bytes.size() / 1024 << " KB): peak grew " << grew << " MB\n";
    EXPECT_LT(grew, 32);
  }
  // A TIFF as OpenCV writes it, in many strips, reads whole.
  cv::Mat photo(480, 640, CV_8UC3);
  cv::randu(photo, 0, 255);
  fileio::write_bytes(d.file("written.tiff"), encoded(".tiff", photo));
  EXPECT_EQ(cv::norm(read_image(d.file("written.tiff")), photo, cv::NORM_INF), 0.0);
}

// An image library error carries its source file, line and assertion: a
// message gets plain words instead; any other text comes back as UTF-8.
TEST(ImageIo, FailureMessagesArePlainWordsAndUtf8) {
  try {
    cv::Mat out;
    cv::add(cv::Mat(2, 2, CV_8UC1), cv::Mat(3, 3, CV_8UC1), out);
    ADD_FAILURE() << "added pictures of two sizes";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("OpenCV("), std::string::npos);
    EXPECT_EQ(failure_message(e),
              "the picture could not be processed: an image operation failed (the log has the details)");
  }
  EXPECT_EQ(failure_message(std::runtime_error("cannot read image /tmp/Schl\xfcssel.png")),
            "cannot read image /tmp/Schl\uFFFDssel.png");
}

}  // namespace
