// Codes on parts in the context's flows: reading them beside the embedding,
// the catalog's code index, what they make of a scan's result and the
// refusal of a training capture whose code belongs to another item.
#include <algorithm>

#include "core/context/app_context.h"
#include "core/util/log.h"

namespace velmo {

namespace {

bool same_key(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The value of catalog field `field` in the details: the key as written,
// else the same key in another letter case (column names are typed by people).
std::optional<std::string> field_value(const TextMap& details, const std::string& field) {
  if (auto it = details.find(field); it != details.end()) return it->second;
  for (const auto& [k, v] : details)
    if (same_key(k, field)) return v;
  return std::nullopt;
}

}  // namespace

std::optional<cv::Rect> AppContext::_tray_box(const cv::Mat& frame) const {
  if (!settings.tray_mode || !settings.tray_region || settings.tray_region->size() != 4) return std::nullopt;
  const auto& r = *settings.tray_region;
  const cv::Rect box = cv::Rect(r[0], r[1], r[2], r[3]) & cv::Rect(0, 0, frame.cols, frame.rows);
  if (box.empty()) return std::nullopt;
  return box;
}

PendingCodes AppContext::read_codes_async(const cv::Mat& frame, const std::optional<cv::Rect>& box,
                                          bool printed_numbers) {
  std::shared_ptr<const CodeReader> reader;
  {
    std::string alphabet;
    if (printed_numbers) {
      code_index();
      alphabet = code_alphabet_;
    }
    std::lock_guard lock(codes_mu_);
    if (!printed_numbers) {
      if (!symbol_reader_) symbol_reader_ = std::make_shared<const CodeReader>();
      reader = symbol_reader_;
    } else {
      // The recogniser starts slowly: kept until the SKUs use other characters.
      if (!text_reader_ || text_alphabet_ != alphabet) {
        CodeReaderOptions options;
        options.read_text = true;
        options.text_whitelist = alphabet;
        text_reader_ = std::make_shared<const CodeReader>(options);
        text_alphabet_ = alphabet;
      }
      reader = text_reader_;
    }
  }
  const cv::Rect region = box ? *box : _tray_box(frame).value_or(cv::Rect());
  auto reading = std::make_shared<CodeReading>(*reader, frame, region);
  auto result = std::async(std::launch::async, [reader, reading] {
    try {
      return reading->finish();
    } catch (const std::exception& e) {
      // A code is a help to the match, never a reason for a scan to fail.
      debuglog::error(std::string("code reading: ") + e.what());
      return std::vector<CodeRead>{};
    }
  });
  return PendingCodes(std::move(reading), std::move(result));
}

const CodeIndex& AppContext::code_index() {
  const std::uint64_t data_version = db_->data_version();
  if (code_index_ && code_index_version_ == db_->catalog_version() && code_index_data_version_ == data_version &&
      code_index_field_ == settings.code_field)
    return *code_index_;
  CodeIndex index;
  for (const auto& [code, item_id] : db_->all_item_codes()) index.add_recorded(code.text, item_id);
  std::vector<std::string> skus;
  for (const auto& row : db_->list_items()) {
    CodeCatalogItem item{row.item_id, row.sku_number, std::nullopt};
    // Stored details only: a live-lookup source is not asked once per item.
    if (!settings.code_field.empty()) item.field_value = field_value(_details_with(nullptr, row), settings.code_field);
    index.add_item(item);
    if (row.sku_number) skus.push_back(*row.sku_number);
  }
  code_alphabet_ = sku_alphabet(skus);
  code_index_ = std::move(index);
  code_index_version_ = db_->catalog_version();
  code_index_data_version_ = data_version;
  code_index_field_ = settings.code_field;
  return *code_index_;
}

void AppContext::_apply_codes(ScanResult& res, const std::vector<CodeRead>& reads,
                              const std::vector<Dimensions>& measured, const std::vector<const Vector*>& queries) {
  if (!reads.empty()) {
    const CodeDecision decision = decide_by_codes(code_index(), reads);
    res.codes = decision.codes;
    if (decision.item_id && decision.deciding && item_by_id(*decision.item_id)) {
      const ItemId id = *decision.item_id;
      const VectorSetWithDims& v = all_vectors_with_dims();
      std::vector<Dimensions> footprints;
      for (int r = 0; r < v.matrix.rows; ++r)
        if (v.item_ids[r] == id && v.footprints[r]) footprints.push_back(*v.footprints[r]);
      // Every pose must fit the item: a part stood on a face it was never
      // trained on is worth a look as well.
      CodeOutcome outcome = code_outcome(decision, std::nullopt, footprints, settings.calibration);
      for (const auto& m : measured) {
        CodeOutcome pose = code_outcome(decision, m, footprints, settings.calibration);
        if (pose.verdict == CodeVerdict::verify) outcome = pose;
      }
      // The item keeps its picture's score; one the picture did not rank
      // gets its best likeness to the poses.
      auto ranked = std::find_if(res.candidates.begin(), res.candidates.end(),
                                 [&](const Match& m) { return m.item_id == id; });
      double score = 0.0;
      if (ranked != res.candidates.end()) {
        score = ranked->score;
        res.candidates.erase(ranked);
      } else {
        for (int r = 0; r < v.matrix.rows; ++r) {
          if (v.item_ids[r] != id) continue;
          const float* row = v.matrix.row(r);
          for (const Vector* q : queries) {
            float s = 0.f;
            for (int k = 0; k < v.matrix.cols && k < static_cast<int>(q->size()); ++k) s += row[k] * (*q)[k];
            score = std::max(score, static_cast<double>(s));
          }
        }
      }
      res.candidates.insert(res.candidates.begin(), Match{id, score});
      res.disambiguate.reset();
      res.matched_by = decision.matched_by();
      res.code_message = outcome.message;
      if (outcome.verdict == CodeVerdict::confident) {
        res.confident = Match{id, score};
        res.withheld.reset();
        res.size_conflict = false;
      } else {
        res.confident.reset();
        res.withheld = "code_size";
        // Nothing was matched: the code is shown as read, beside the warning.
        for (auto& shown : res.codes)
          if (shown.hit && shown.hit->item_id == id) shown.label = plain_code_label(shown.read);
      }
      return;
    }
  }
  if (res.confident) res.matched_by = "appearance";
}

void AppContext::_reject_by_codes(ItemId item_id, const PreparedCaptures& p) {
  for (std::size_t i = 0; i < p.codes.size(); ++i)
    for (const auto& code : p.codes[i]) {
      const auto other = db_->item_with_code(code.text, item_id);
      if (!other) continue;
      auto row = item_by_id(*other);
      const std::string label = row ? display_of(row) : std::to_string(*other);
      throw DuplicateImageError("A part with this code (" + code.format + " " + escape_code_text(code.text) +
                                    ") is already trained on another item \"" + label +
                                    "\". The same part can't be added to a different item.",
                                static_cast<int>(i), true);
    }
}

}  // namespace velmo
