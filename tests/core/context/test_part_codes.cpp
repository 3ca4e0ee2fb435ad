// Codes on parts in identification and training: a code decides between
// parts the picture cannot tell apart, yields to a size that contradicts it,
// is only shown when it names no item or two, and a code recorded for one
// item refuses a capture of another.
#include <gtest/gtest.h>

#include "context_fixture.h"
#include "core/context/training_session.h"
#include "scene/labels.h"

using namespace velmo;
using velmo::test::ContextFixture;

namespace {

// Every crop looks the same: items of one size tie by picture.
struct SameLookEmbedder : Embedder {
  Vector embed(const cv::Mat&) const override {
    Vector v(EMBED_DIM, 0.f);
    v[0] = 1.f;
    return v;
  }
  std::string backend_name() const override { return "SameLookEmbedder"; }
};

// A DataMatrix of 14 mm: read at 1280 x 720 down to about 9 mm.
scene::CodeLabel matrix(const std::string& text, double x_mm = 0) {
  scene::CodeLabel l;
  l.format = "DataMatrix";
  l.text = text;
  l.width_mm = 14;
  l.x_mm = x_mm;
  return l;
}

// A QR code of 20 mm (read at 1280 x 720 down to about 18 mm).
scene::CodeLabel qr(const std::string& text, double x_mm) {
  scene::CodeLabel l = matrix(text, x_mm);
  l.format = "QRCode";
  l.width_mm = 20;
  return l;
}

struct PartCodes : ContextFixture {
  std::uint64_t seed = 100;
  ItemId a = 0, b = 0, small = 0;

  cv::Mat photo(const std::vector<scene::CodeLabel>& labels, double length = 70, double width = 50,
                bool empty = false) {
    scene::SceneSpec spec;
    spec.calibration = ctx->settings.calibration;
    spec.tilt_deg = 8;
    spec.noise_seed = ++seed;
    if (empty) return scene::render_scene(spec).frame;
    scene::Part part;
    part.length_mm = length;
    part.width_mm = width;
    part.angle_deg = 15;
    part.color = cv::Scalar(70, 80, 95);
    return scene::render_labelled_part(spec, part, labels).frame;
  }

  // A and B: look-alikes of one size; Small: the same look, smaller. All
  // trained on plain photos, so no code is recorded for them.
  void SetUp() override {
    ContextFixture::SetUp();
    ctx->use_embedder(std::make_unique<SameLookEmbedder>());
    ctx->settings.allow_same_size_across_items = true;
    ASSERT_TRUE(ctx->capture_empty_reference(photo({}, 0, 0, true)).first);
    a = ctx->db().upsert_item(std::string("Valve A"), std::string("VX-40917"));
    b = ctx->db().upsert_item(std::string("Valve B"), std::string("VX-40918"));
    small = ctx->db().upsert_item(std::string("Small valve"), std::string("SV-100"));
    ctx->train_item(a, {photo({})});
    ctx->train_item(b, {photo({})});
    ctx->train_item(small, {photo({}, 40, 30)});
  }

  ScanResult scan(const cv::Mat& frame, bool read = true) {
    ctx->settings.read_codes = read;
    return ctx->scan(frame);
  }
};

std::vector<ItemId> ids(const ScanResult& r) {
  std::vector<ItemId> out;
  for (const auto& m : r.candidates) out.push_back(m.item_id);
  return out;
}

TEST_F(PartCodes, CodeDecidesBetweenLookAlikes) {
  // The picture alone cannot choose.
  const ScanResult plain = scan(photo({matrix("VX-40918")}), false);
  EXPECT_FALSE(plain.confident);
  EXPECT_TRUE(plain.codes.empty());
  EXPECT_FALSE(plain.matched_by);

  for (const auto& [sku, item] : {std::pair{"VX-40917", a}, std::pair{"VX-40918", b}}) {
    const ScanResult r = scan(photo({matrix(sku)}));
    ASSERT_TRUE(r.confident) << sku;
    EXPECT_EQ(r.confident->item_id, item);
    ASSERT_FALSE(r.candidates.empty());
    EXPECT_EQ(r.candidates[0].item_id, item);
    EXPECT_EQ(r.matched_by, "code");
    EXPECT_EQ(r.code_message, std::string("▦ Matched by code ") + sku);
    ASSERT_EQ(r.codes.size(), 1u);
    EXPECT_EQ(r.codes[0].read.format, "DataMatrix");
    // Found on the part, in frame pixels.
    for (const auto& c : r.codes[0].read.corners) EXPECT_GT(c.x, 0);
  }
}

TEST_F(PartCodes, CodeThatContradictsTheSizeIsOnlyACandidate) {
  // Small's SKU on a part of A's size.
  const ScanResult r = scan(photo({matrix("SV-100")}));
  EXPECT_FALSE(r.confident);
  ASSERT_FALSE(r.candidates.empty());
  EXPECT_EQ(r.candidates[0].item_id, small);
  EXPECT_EQ(r.withheld, "code_size");
  EXPECT_EQ(r.code_message, "⚠ code and size disagree — verify");
  EXPECT_EQ(r.matched_by, "code");
  ASSERT_EQ(r.codes.size(), 1u);
  EXPECT_EQ(r.codes[0].label, "▦ DataMatrix SV-100");  // shown as read: nothing was matched
}

// A code on no item, and two codes naming different items, are shown; the
// picture's result stands as if no code had been read.
TEST_F(PartCodes, CodesThatDecideNothingLeaveThePictureResult) {
  struct Case {
    const char* what;
    std::vector<scene::CodeLabel> labels;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"unknown", {matrix("ZZ-1234")}, {"▦ DataMatrix ZZ-1234 — not in the catalog"}},
      {"two items",
       {qr("VX-40917", -16), matrix("VX-40918", 19)},
       {"▦ DataMatrix VX-40918", "▦ QRCode VX-40917"}},
  };
  for (const auto& c : cases) {
    const cv::Mat frame = photo(c.labels);
    const ScanResult seen = scan(frame);
    const ScanResult unread = scan(frame, false);
    std::vector<std::string> labels;
    for (const auto& code : seen.codes) labels.push_back(code.label);
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, c.shown) << c.what;
    EXPECT_EQ(seen.confident, unread.confident) << c.what;
    EXPECT_EQ(ids(seen), ids(unread)) << c.what;
    EXPECT_FALSE(seen.code_message) << c.what;
    EXPECT_FALSE(seen.matched_by) << c.what;
  }
}

// A label seen on one pose of the part decides for all of them.
TEST_F(PartCodes, CodesOfEveryPoseCount) {
  ctx->clear_scan_buffer();
  ctx->add_scan_shot(photo({}));
  EXPECT_FALSE(ctx->scan_multi().confident);
  Shot labelled = ctx->prepare_scan_shot(photo({matrix("VX-40918")}));
  ASSERT_EQ(labelled.codes.size(), 1u);
  ctx->append_scan_shot(std::move(labelled));
  const ScanResult r = ctx->scan_multi();
  ASSERT_TRUE(r.confident);
  EXPECT_EQ(r.confident->item_id, b);
}

// Training records the codes of each capture; the same code on a capture of
// another item refuses that capture, whether judged as it is taken or at
// saving, and stores nothing of it.
TEST_F(PartCodes, TrainingRecordsCodesAndRefusesAnotherItemsCode) {
  const ItemId c = ctx->db().upsert_item(std::string("Valve C"), std::string("VX-50000"));
  const ItemId d = ctx->db().upsert_item(std::string("Valve D"), std::string("VX-60000"));
  TrainingSession session(*ctx);
  session.set_item(c);
  session.add(photo({matrix("LOT-7731")}));
  ASSERT_TRUE(session.save().ok());
  EXPECT_EQ(ctx->db().item_codes(c), (std::vector<ItemCode>{{"DataMatrix", "LOT-7731"}}));
  const auto saved = session.saved_images(c);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].codes, (std::vector<ItemCode>{{"DataMatrix", "LOT-7731"}}));

  // The recorded code now names C, though its SKU is another.
  const ScanResult r = scan(photo({matrix("LOT-7731")}));
  ASSERT_TRUE(r.confident);
  EXPECT_EQ(r.confident->item_id, c);

  const std::string refusal =
      "A part with this code (DataMatrix LOT-7731) is already trained on another item \"VX-50000 — Valve C\". "
      "The same part can't be added to a different item.";
  session.set_item(d);
  const PendingCapture& judged = session.add(photo({matrix("LOT-7731")}));
  EXPECT_EQ(judged.refusal, refusal);
  const TrainingOutcome out = session.save();
  EXPECT_EQ(out.stop, TrainingOutcome::Stop::refused);
  EXPECT_EQ(out.message, refusal);
  EXPECT_TRUE(ctx->db().saved_image_ids(d).empty());
  EXPECT_TRUE(ctx->db().item_codes(d).empty());
  // Another capture of C with its own code is welcome.
  session.set_item(c);
  session.add(photo({matrix("LOT-7731")}, 90, 50), std::nullopt, std::nullopt, false);
  EXPECT_TRUE(session.save().ok());
}

}  // namespace
