/*
 * Works out which catalog item the codes read on a part point to. CodeIndex maps recorded codes,
 * SKUs and field values to item ids and tries them in that order, with a one-edit SKU search last
 * for printed text. decide_by_codes looks up each distinct text and settles on an item only if all
 * hits agree, and code_outcome then checks that item against the measured footprint. Ambiguity
 * gives no item rather than a guess.
 */
#include "core/match/code_match.h"

#include <algorithm>
#include <set>

#include "core/match/match.h"

namespace velmo {
namespace {

// SKUs and field values are typed by people and printed by others: the
// comparison ignores surrounding blanks and ASCII letter case (Code 39, for
// one, only has capitals). Recorded codes are compared byte for byte.
std::string key_of(const std::string& text) {
  // Text made only of blanks ends with b == e and gives an empty key, which add_item refuses to
  // index. " ab-1 " becomes "AB-1".
  std::size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  std::string out = text.substr(b, e - b);
  for (char& c : out) {
    // An explicit range rather than toupper keeps the result independent of the locale and leaves
    // the bytes of UTF-8 letters alone.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Keeps the list length equal to the number of distinct items, which look() relies on: one item
// added twice under a code must not seem ambiguous.
void add_unique(std::vector<ItemId>& ids, ItemId id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

// A text that names several items cannot decide between them.
enum class Lookup { absent, one, several };
// Writes out only when it returns Lookup::one.
Lookup look(const std::unordered_map<std::string, std::vector<ItemId>>& map, const std::string& key, ItemId& out) {
  const auto it = map.find(key);
  if (it == map.end() || it->second.empty()) return Lookup::absent;
  if (it->second.size() > 1) return Lookup::several;
  out = it->second.front();
  return Lookup::one;
}

}  // namespace

std::size_t edit_distance(const std::string& a, const std::string& b, std::size_t limit) {
  const std::size_t n = a.size(), m = b.size();
  // The length difference is a lower bound on the distance. The larger size comes first because
  // unsigned subtraction would wrap.
  if ((n > m ? n - m : m - n) > limit) return limit + 1;
  std::vector<std::size_t> prev(m + 1), cur(m + 1);
  for (std::size_t j = 0; j <= m; ++j) prev[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    cur[0] = i;
    std::size_t row_min = cur[0];
    for (std::size_t j = 1; j <= m; ++j) {
      // The cheapest of dropping a byte of a, inserting one of b, or pairing the two, which is
      // free when they are equal.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      row_min = std::min(row_min, cur[j]);
    }
    // The smallest value in a row never falls in later rows, so the limit can no longer be met.
    if (row_min > limit) return limit + 1;
    std::swap(prev, cur);
  }
  // After the last swap the finished row is in prev; for an empty a it is still the starting row,
  // giving m.
  return std::min(prev[m], limit + 1);
}

void CodeIndex::add_recorded(const std::string& code, ItemId item_id) { add_unique(recorded_[code], item_id); }

void CodeIndex::add_item(const CodeCatalogItem& item) {
  if (item.sku && !key_of(*item.sku).empty()) add_unique(skus_[key_of(*item.sku)], item.item_id);
  if (item.field_value && !key_of(*item.field_value).empty()) {
    add_unique(fields_[key_of(*item.field_value)], item.item_id);
  }
}

std::optional<CodeHit> CodeIndex::find(const CodeRead& read) const {
  ItemId id = 0;
  const std::string key = key_of(read.text);
  // Strongest evidence first. Recorded codes are looked up by the raw text, the other two by the
  // normalized key.
  const std::pair<const std::unordered_map<std::string, std::vector<ItemId>>*, std::pair<std::string, CodeMatchKind>>
      rules[] = {{&recorded_, {read.text, CodeMatchKind::recorded}},
                 {&skus_, {key, CodeMatchKind::sku}},
                 {&fields_, {key, CodeMatchKind::field}}};
  for (const auto& [map, what] : rules) {
    switch (look(*map, what.first, id)) {
      case Lookup::one: return CodeHit{id, what.second};
      // Stops here instead of falling through, so a weaker rule cannot settle what a stronger one
      // left open.
      case Lookup::several: return std::nullopt;
      case Lookup::absent: break;
    }
  }
  if (!read.printed_text() || key.empty()) return std::nullopt;
  // A misread character is common in printed text; accept it only when a
  // single item is that close, else two look-alike numbers would be guessed.
  std::optional<ItemId> near;
  for (const auto& [sku, ids] : skus_) {
    // An equal SKU was already handled above, so what passes is exactly one edit away. For
    // "10234", a lone "10284" is accepted, but "10284" and "10834" together give nothing.
    if (edit_distance(key, sku, 1) > 1) continue;
    if (near || ids.size() != 1) return std::nullopt;
    near = ids.front();
  }
  if (!near) return std::nullopt;
  return CodeHit{*near, CodeMatchKind::near_sku};
}

std::string CodeDecision::matched_by() const {
  if (!deciding) return {};
  return codes[*deciding].read.printed_text() ? "text" : "code";
}

CodeDecision decide_by_codes(const CodeIndex& index, const std::vector<CodeRead>& reads) {
  CodeDecision out;
  std::set<std::string> seen;
  std::set<ItemId> named;
  for (const auto& read : reads) {
    // Compares raw text, so "ab1" and "AB1" are both kept. For a repeated text the first read
    // stays, along with its format.
    if (!seen.insert(read.text).second) continue;
    CodeShown shown;
    shown.read = read;
    shown.hit = index.find(read);
    const std::string text = escape_code_text(read.text);
    if (shown.hit) {
      named.insert(shown.hit->item_id);
      shown.label = "▦ Matched by code " + text;
      // Taken before the push_back below, so the size is the index this code is about to get.
      if (!out.deciding) out.deciding = out.codes.size();
    } else {
      shown.label = "▦ " + read.format + " " + text + " — not in the catalog";
    }
    out.codes.push_back(std::move(shown));
  }
  if (named.size() == 1) {
    out.item_id = *named.begin();
  } else {
    // Codes naming different items match nothing: each is shown as read.
    out.deciding.reset();
    // These labels claimed a match that no longer holds. Reads without a hit keep their "not in
    // the catalog" label.
    for (auto& shown : out.codes)
      if (shown.hit) shown.label = plain_code_label(shown.read);
  }
  return out;
}

std::string plain_code_label(const CodeRead& read) { return "▦ " + read.format + " " + escape_code_text(read.text); }

CodeOutcome code_outcome(const CodeDecision& decision, const std::optional<Dimensions>& measured,
                         const std::vector<Dimensions>& item_footprints, const CalibrationConfig& config) {
  CodeOutcome out;
  if (!decision.item_id || !decision.deciding) return out;
  out.item_id = decision.item_id;
  // A missing measurement or an item without footprints cannot contradict the code, and one
  // footprint within tolerance is enough.
  const bool fits = !measured || item_footprints.empty() ||
                    std::any_of(item_footprints.begin(), item_footprints.end(),
                                [&](const Dimensions& d) { return _passes_size(measured, d, config); });
  if (fits) {
    out.verdict = CodeVerdict::confident;
    out.message = decision.codes[*decision.deciding].label;
  } else {
    // item_id stays set here too, so a caller must look at the verdict before taking the item as
    // the result.
    out.verdict = CodeVerdict::verify;
    out.message = "⚠ code and size disagree — verify";
  }
  return out;
}

}  // namespace velmo
