// Codes and printed numbers read on labelled parts in rendered scenes, and
// what they decide.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <span>
#include <thread>

#include "core/match/code_match.h"
#include "core/store/db.h"
#include "core/vision/code_reader.h"
#include "scene/labels.h"
#include "support/temp_dir.h"

namespace velmo {
namespace {

// The default shot is 1920 x 1080 with the part unrotated, the camera untilted and a little noise.
// Tests override only the fields they vary.
struct ShotSpec {
  cv::Size frame_size{1920, 1080};
  double part_angle_deg = 0;
  double exposure = 1.0;
  double tilt_deg = 0;
  double noise_sigma = 2.0;
};

scene::CodeLabel label(const std::string& format, const std::string& text, double width_mm) {
  scene::CodeLabel l;
  l.format = format;
  l.text = text;
  l.width_mm = width_mm;
  return l;
}

// A 70 x 50 mm part carrying the labels, photographed with the shot's camera settings.
scene::LabelledShot shoot(const ShotSpec& s, const std::vector<scene::CodeLabel>& labels,
                          const std::vector<scene::PrintedNumber>& numbers = {},
                          const scene::LabelDamage& damage = {}) {
  scene::SceneSpec spec;
  spec.frame_size = s.frame_size;
  spec.exposure = s.exposure;
  spec.tilt_deg = s.tilt_deg;
  spec.noise_sigma = s.noise_sigma;
  scene::Part part;
  part.length_mm = 70;
  part.width_mm = 50;
  part.angle_deg = s.part_angle_deg;
  part.color = cv::Scalar(70, 80, 95);
  return scene::render_labelled_part(spec, part, labels, numbers, damage);
}

std::string texts(const std::vector<CodeRead>& reads) {
  std::string out;
  for (const auto& r : reads) out += "[" + r.format + " " + escape_code_text(r.text) + "]";
  return out;
}

// Every format from a label of the size it has on real packaging, at
// several part angles, light levels and camera tilts.
TEST(CodeReader, ReadsEachFormatAtRealisticSizeAnyAngle) {
  struct Case {
    const char* format;
    const char* text;
    double width_mm;
  };
  // EAN-13 and UPC-A: 95 modules of 0.33 mm, 37 mm with the quiet zones;
  // the other bar codes with modules of 0.3 to 0.4 mm as label printers make them.
  const Case cases[] = {{"EAN-13", "4006381333931", 31.35}, {"UPC-A", "036000291452", 31.35},
                        {"EAN-8", "96385074", 22.1},        {"Code128", "VLM-20431", 45.0},
                        {"Code39", "P-7731", 60.0},      {"ITF", "12345678901231", 55.0},
                        {"QRCode", "VLM-88812", 15.0},      {"DataMatrix", "VLM-4471-B", 10.0},
                        {"Aztec", "VLM-5512", 15.0},        {"PDF417", "VLM-6610", 50.0}};
  struct Pose {
    double angle, exposure, tilt;
  };
  const Pose poses[] = {{0, 1.0, 0}, {37, 0.6, 0}, {118, 1.3, 8}, {-65, 1.0, 12}};
  // The decoder finds Aztec and PDF417 symbols only near a quarter turn.
  const Pose square_poses[] = {{0, 1.0, 0}, {90, 0.6, 0}, {183, 1.3, 8}, {-88, 1.0, 12}};
  const CodeReader reader;
  for (const auto& c : cases) {
    const bool square_only = std::string(c.format) == "Aztec" || std::string(c.format) == "PDF417";
    for (const auto& p : square_only ? std::span<const Pose>(square_poses) : std::span<const Pose>(poses)) {
      ShotSpec s;
      s.part_angle_deg = p.angle;
      s.exposure = p.exposure;
      s.tilt_deg = p.tilt;
      const auto shot = shoot(s, {label(c.format, c.text, c.width_mm)});
      const auto reads = reader.read(shot.frame, shot.region);
      SCOPED_TRACE(std::string(c.format) + " angle " + std::to_string(p.angle));
      EXPECT_EQ(reads.size(), 1u) << texts(reads);
      // Goes on with the next pose, so one failure does not hide the others and reads[0] is not
      // taken from an empty list.
      if (reads.size() != 1) continue;
      EXPECT_EQ(reads[0].format, c.format);
      EXPECT_EQ(reads[0].text, c.text);
      cv::Point2f centre;
      // Mean of the four corners, each weighted 1/4. The region is in frame coordinates, so
      // corners given relative to the region would be off by its origin.
      for (const auto& corner : reads[0].corners) centre += corner / 4;
      EXPECT_TRUE(shot.region.contains(cv::Point(centre))) << centre;
    }
  }
}

// The smallest label read at 1280 x 720 for each format (a figure for the
// documentation); shrinking a label ends in nothing read, never a wrong text.
TEST(CodeReader, SmallestSizeReadAt1280x720) {
  struct Case {
    const char* format;
    const char* text;
    double realistic_mm;
  };
  const Case cases[] = {{"EAN-13", "4006381333931", 31.35}, {"Code128", "VLM-20431", 45.0},
                        {"QRCode", "VLM-88812", 15.0},      {"DataMatrix", "VLM-4471-B", 10.0}};
  const CodeReader reader;
  for (const auto& c : cases) {
    std::optional<double> smallest;
    // Starts at twice the real width, at most 60 mm so that the label fits on the 70 mm part, and
    // shrinks by 15 % a step down to 0.3 of the real width. For the QR code that is 30, 25.5, 21.7
    // mm and so on, with 4.5 mm as the lower limit.
    for (double w = std::min(60.0, 2.0 * c.realistic_mm); w >= 0.3 * c.realistic_mm; w *= 0.85) {
      ShotSpec s;
      s.frame_size = {1280, 720};
      s.part_angle_deg = 20;
      const auto shot = shoot(s, {label(c.format, c.text, w)});
      const auto reads = reader.read(shot.frame, shot.region);
      // Keeps the last width before the first miss. The loop ends there, so a smaller label that
      // happened to be read further down would not count.
      if (reads.size() == 1 && reads[0].text == c.text) {
        smallest = w;
      } else {
        EXPECT_TRUE(reads.empty()) << "wrong text at " << w << " mm: " << texts(reads);
        break;
      }
    }
    ASSERT_TRUE(smallest) << c.format;
    std::printf("1280x720: %s read down to %.1f mm wide (%.1f mm on real labels)\n", c.format, *smallest,
                c.realistic_mm);
  }
}

// The part's box comes from measuring and is never exactly the renderer's:
// a small DataMatrix is read for nearly every placement of the box around
// the part (the decoder's finder alone found it in about half), never as
// another text.
TEST(CodeReader, SmallDataMatrixReadWhereverTheRegionLies) {
  ShotSpec s;
  s.frame_size = {1280, 720};
  s.part_angle_deg = 30;
  const auto shot = shoot(s, {label("DataMatrix", "VLM-4471-B", 14.0)});
  const CodeReader reader;
  int placements = 0, read = 0;
  // Offsets of -14, -7, 0, 7 and 14 px in both directions give 25 placements. The region keeps its
  // size and only moves.
  for (int dy = -14; dy <= 14; dy += 7) {
    for (int dx = -14; dx <= 14; dx += 7) {
      ++placements;
      const auto reads = reader.read(shot.frame, shot.region + cv::Point(dx, dy));
      for (const auto& r : reads) EXPECT_EQ(r.text, "VLM-4471-B");
      read += !reads.empty();
    }
  }
  // Integer division: 25 * 9 / 10 is 22, so up to three placements may read nothing.
  EXPECT_GE(read, placements * 9 / 10) << read << " of " << placements;
}

// A second thread taking passes of a reading changes none of what it finds:
// a code read straight, one read only turned, a DataMatrix found only by the
// retries, and a plain part.
TEST(CodeReader, AHelperThreadFindsTheSameCodes) {
  ShotSpec small;
  small.frame_size = {1280, 720};
  small.part_angle_deg = 30;
  ShotSpec tilted;
  tilted.part_angle_deg = 37;
  const std::vector<scene::LabelledShot> shots = {
      shoot(ShotSpec{}, {label("EAN-13", "4006381333931", 31.35)}),
      shoot(tilted, {label("Code128", "VLM-20431", 45.0)}),
      shoot(small, {label("DataMatrix", "VLM-4471-B", 14.0)}),
      shoot(small, {}),
  };
  const CodeReader reader;
  for (size_t i = 0; i < shots.size(); ++i) {
    const auto& shot = shots[i];
    for (const cv::Point nudge : {cv::Point(0, 0), cv::Point(7, -7), cv::Point(-14, 7)}) {
      const cv::Rect region = shot.region + nudge;
      const auto alone = reader.read(shot.frame, region);
      for (int trial = 0; trial < 4; ++trial) {
        CodeReading reading(reader, shot.frame, region);
        std::atomic<bool> finished{false};
        std::thread helper([&] {
          while (!finished) reading.help();
        });
        const auto helped = reading.finish();
        finished = true;
        helper.join();
        EXPECT_EQ(texts(helped), texts(alone)) << "shot " << i << " trial " << trial;
        EXPECT_TRUE(helped == alone) << "shot " << i << ": the corners differ";
      }
    }
  }
}

// Half hidden codes are not read at all; scratched ones are read right or
// not at all; a plain part reads nothing.
TEST(CodeReader, DamagedCodesNeverReadWrong) {
  const std::pair<const char*, const char*> codes[] = {{"EAN-13", "4006381333931"}, {"Code128", "VLM-20431"},
                                                       {"Code39", "P-7731"},     {"ITF", "12345678901231"},
                                                       {"QRCode", "VLM-88812"},     {"DataMatrix", "VLM-4471-B"}};
  const CodeReader reader;
  for (const auto& [format, text] : codes) {
    const double w = std::string(format) == "DataMatrix" ? 12.0 : std::string(format) == "QRCode" ? 16.0 : 55.0;
    scene::LabelDamage hidden;
    hidden.hidden_frac = 0.5;
    // Half a code may still hold legible modules; the reader has to return nothing instead of a
    // partial text.
    const auto half = shoot({}, {label(format, text, w)}, {}, hidden);
    EXPECT_TRUE(reader.read(half.frame, half.region).empty()) << format;
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
      scene::LabelDamage scratched;
      scratched.scratches = 6;
      scratched.seed = seed;
      const auto shot = shoot({}, {label(format, text, w)}, {}, scratched);
      for (const auto& r : reader.read(shot.frame, shot.region)) EXPECT_EQ(r.text, text) << format;
    }
  }
  const auto plain = shoot({}, {});
  EXPECT_TRUE(reader.read(plain.frame, plain.region).empty());
  // A region wholly outside the frame and an empty frame are answered with an empty list, not an
  // exception.
  EXPECT_TRUE(reader.read(plain.frame, cv::Rect(-50, -50, 10, 10)).empty());
  EXPECT_TRUE(reader.read(cv::Mat(), {}).empty());
}

// Printed part numbers: off by default, read with the SKU alphabet when
// switched on, and only where no code was read.
TEST(CodeReader, PrintedNumbersOnlyWhenSwitchedOn) {
  scene::PrintedNumber number;
  number.text = "VX-40917";
  number.height_mm = 4.0;
  const auto shot = shoot({}, {}, {number});
  EXPECT_TRUE(CodeReader().read(shot.frame, shot.region).empty());

  CodeReaderOptions options;
  options.read_text = true;
  options.text_whitelist = sku_alphabet({"VX-40917", "VX-40918", "AB-100"});
  const CodeReader ocr(options);
  const auto reads = ocr.read(shot.frame, shot.region);
  ASSERT_EQ(reads.size(), 1u) << texts(reads);
  EXPECT_TRUE(reads[0].printed_text());
  EXPECT_EQ(reads[0].text, "VX-40917");

  scene::PrintedNumber beside = number;
  // Moves the number off its default place and puts a code on the same part; the code that was
  // read has to keep the number out of the result.
  beside.y_mm = 15;
  const auto both = shoot({}, {label("QRCode", "VLM-88812", 15.0)}, {beside});
  const auto coded = ocr.read(both.frame, both.region);
  ASSERT_EQ(coded.size(), 1u) << texts(coded);
  EXPECT_EQ(coded[0].format, "QRCode");
}

TEST(CodeText, EscapedForShowing) {
  // Strings with an explicit length are there for control characters and the embedded NUL, at
  // which a plain literal would end. Two rows split a literal in front of 21 and B, because a hex
  // escape would otherwise take in those characters as further hex digits.
  const std::pair<std::string, std::string> cases[] = {
      {"ABC-123", "ABC-123"},
      {"Größe ▦", "Größe ▦"},
      {std::string("a\nb\tc\r\x01\x7f", 8), "a\\nb\\tc\\r\\x01\\x7F"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"back\\slash", "back\\\\slash"},
      {"\xC3(", "\\xC3("},                // truncated sequence
      {"\xC0\xAF", "\\xC0\\xAF"},         // overlong
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},  // surrogate
      {"\xC2\x85", "\\xC2\\x85"},          // C1 line break
      {"AB\xE2\x80\xAE" "21", "AB\\u202E21"},  // right-to-left override
      {"A\xE2\x80\x8B" "B\xEF\xBB\xBF", "A\\u200BB\\uFEFF"},  // zero width, byte-order mark
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_code_text(in), out) << out;
  const std::string long_code(4096, '7');
  // Only the first 64 characters are shown, with an ellipsis for the rest.
  EXPECT_EQ(escape_code_text(long_code), std::string(64, '7') + "…");
  // Each character appears once, in byte order; the space, the line break and the non-ASCII letter
  // are dropped.
  EXPECT_EQ(sku_alphabet({"ab 1", "B-2\n", "ä"}), "-12Bab");
}

TEST(CodeMatch, RulesInOrderAndOnlyWhenOneItemIsNamed) {
  CodeIndex index;
  // Id, SKU and the item's own code field. Item 3's field and item 6's SKU below hold the same
  // text, so a read of it shows which rule comes first.
  index.add_item({1, "VX-40917", "4006381333931"});
  index.add_item({2, "VX-40918", std::nullopt});
  index.add_item({3, "AB-100", "4006381333931x"});
  index.add_item({4, "DUP", std::nullopt});
  // Equal to DUP once case and the trailing blank are ignored, so a read of that SKU names two
  // items and is not decided.
  index.add_item({5, "dup ", std::nullopt});
  index.add_item({6, "4006381333931x", std::nullopt});
  index.add_recorded("REC-9", 3);
  index.add_recorded("VX-40918", 1);  // a recorded code outranks another item's SKU

  auto code = [](const std::string& t, const char* f = "Code128") { return CodeRead{f, t, {}}; };
  struct Case {
    CodeRead read;
    std::optional<ItemId> item;
    std::optional<CodeMatchKind> kind;
  };
  // Recorded codes come first, then SKUs, then the field, and near SKUs for printed text. AB-10O,
  // ending in the letter O, is one character from AB-100 alone, so item 3 is named; VX-4091 lacks
  // one digit of both VX-40917 and VX-40918, so nothing is.
  const Case cases[] = {
      {code("REC-9"), 3, CodeMatchKind::recorded},
      {code("VX-40918"), 1, CodeMatchKind::recorded},
      {code("vx-40917"), 1, CodeMatchKind::sku},
      {code("4006381333931", "EAN-13"), 1, CodeMatchKind::field},
      {code("4006381333931x"), 6, CodeMatchKind::sku},  // SKU before the field
      {code("DUP"), std::nullopt, std::nullopt},        // two items share it
      {code("VX-4091"), std::nullopt, std::nullopt},    // near SKUs count for printed text only
      {code("AB-10O", PRINTED_TEXT_FORMAT), 3, CodeMatchKind::near_sku},
      {code("VX-4091", PRINTED_TEXT_FORMAT), std::nullopt, std::nullopt},  // one away from two SKUs
      {code("ZZ-999", PRINTED_TEXT_FORMAT), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto hit = index.find(c.read);
    EXPECT_EQ(hit ? std::optional(hit->item_id) : std::nullopt, c.item) << c.read.text;
    EXPECT_EQ(hit ? std::optional(hit->kind) : std::nullopt, c.kind) << c.read.text;
  }
}

TEST(CodeMatch, DecisionAndSizeCheck) {
  CodeIndex index;
  index.add_item({1, "VX-40917", std::nullopt});
  index.add_item({2, "VX-40918", std::nullopt});
  const CodeRead known{"Code128", "VX-40917", {}}, other{"Code128", "VX-40918", {}};
  const CodeRead unknown{"QRCode", std::string("x\ny"), {}};

  // The second known read is merged with the first, so two entries remain. An unknown code is
  // shown but does not stand in the way of the match.
  auto d = decide_by_codes(index, {unknown, known, known});
  ASSERT_EQ(d.codes.size(), 2u);
  EXPECT_EQ(d.codes[0].label, "▦ QRCode x\\ny — not in the catalog");
  EXPECT_EQ(d.codes[1].label, "▦ Matched by code VX-40917");
  EXPECT_EQ(d.item_id, ItemId{1});
  EXPECT_EQ(d.matched_by(), "code");

  // Two codes that name different items cancel each other: no item is chosen, and the labels fall
  // back to the plain code.
  d = decide_by_codes(index, {known, other});
  ASSERT_EQ(d.codes.size(), 2u);
  EXPECT_EQ(d.codes[0].label, "▦ Code128 VX-40917");  // matches nothing: as read
  EXPECT_EQ(d.codes[1].label, "▦ Code128 VX-40918");
  EXPECT_FALSE(d.item_id);
  EXPECT_EQ(d.matched_by(), "");
  EXPECT_EQ(code_outcome(d, std::nullopt, {}, {}).verdict, CodeVerdict::none);

  d = decide_by_codes(index, {CodeRead{PRINTED_TEXT_FORMAT, "VX-40917", {}}});
  EXPECT_EQ(d.matched_by(), "text");

  d = decide_by_codes(index, {known});
  CalibrationConfig config;
  // The third to fifth numbers follow from the first two: 60 * 40 = 2400, 60 / 40 = 1.5 and 2 *
  // (60 + 40) = 200. The bigger one is worked out the same way from 90 and 40.
  Dimensions item{60, 40, 2400, 1.5, 200};
  Dimensions same = item, bigger{90, 40, 3600, 2.25, 260};
  // One saved size that fits is enough, although the first in the list does not.
  auto out = code_outcome(d, same, {bigger, item}, config);
  EXPECT_EQ(out.verdict, CodeVerdict::confident);
  EXPECT_EQ(out.message, "▦ Matched by code VX-40917");
  // 90 mm against the saved 60 mm is a disagreement. The item stays in the result; the verdict and
  // the message change.
  out = code_outcome(d, bigger, {item}, config);
  EXPECT_EQ(out.verdict, CodeVerdict::verify);
  EXPECT_EQ(out.item_id, ItemId{1});
  EXPECT_EQ(out.message, "⚠ code and size disagree — verify");
  // Without a measurement, or without saved sizes, there is nothing to contradict the code, so it
  // stands on its own.
  EXPECT_EQ(code_outcome(d, std::nullopt, {item}, config).verdict, CodeVerdict::confident);
  EXPECT_EQ(code_outcome(d, bigger, {}, config).verdict, CodeVerdict::confident);
}

TEST(ItemCodes, RecordedPerSavedImage) {
  test::TempDir dir("velmo-codes");
  Database db((dir / "db.sqlite").string());
  const ItemId a = db.upsert_item(std::string("A"), std::string("A-1"));
  const ItemId b = db.upsert_item(std::string("B"), std::string("B-1"));
  const Blob thumb{1, 2, 3};
  db.add_vectors(a, {Vector(576, 0.1f)}, "color", false, std::vector<std::optional<Blob>>{thumb});
  db.add_vectors(a, {Vector(576, 0.2f)}, "color", false, std::vector<std::optional<Blob>>{thumb});
  const auto images = db.saved_image_ids(a);
  ASSERT_EQ(images.size(), 2u);
  // The second code holds a NUL and a byte that is not valid UTF-8, so storage and lookup have to
  // keep the full length and the raw bytes.
  const ItemCode ean{"EAN-13", "4006381333931"}, odd{"QRCode", std::string("\0\xff", 2)};
  db.add_item_codes(a, images[0], {ean, odd});
  db.add_item_codes(a, images[1], {ean});
  db.add_item_codes(a, images[1], {ean});
  EXPECT_EQ(db.item_codes(a), (std::vector<ItemCode>{ean, odd}));
  EXPECT_EQ(db.item_with_code(odd.text), a);
  // The second argument leaves that item out of the search: a is not reported as the owner of its
  // own code, while the query on behalf of b still finds a.
  EXPECT_EQ(db.item_with_code(ean.text, a), std::nullopt);
  EXPECT_EQ(db.item_with_code(ean.text, b), a);
  EXPECT_EQ(db.all_item_codes().size(), 2u);

  // Takes a position in the list, not an image id. The first image held both codes; the EAN
  // survives because the second image has it too, the other goes with its only image.
  ASSERT_TRUE(db.delete_saved_image(a, 0));
  EXPECT_EQ(db.item_codes(a), (std::vector<ItemCode>{ean}));
  db.delete_item(a);
  EXPECT_TRUE(db.all_item_codes().empty());
  EXPECT_EQ(db.item_with_code(ean.text), std::nullopt);
}

}  // namespace
}  // namespace velmo
