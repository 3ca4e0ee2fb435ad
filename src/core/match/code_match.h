#pragma once
// Codes read on a part decide or confirm the item: a code recorded for the
// item at training, the item's SKU, a chosen catalog field, and, for a
// printed number, the SKU with one character misread.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/types.h"
#include "core/util/settings.h"
#include "core/vision/code_reader.h"

namespace velmo {

enum class CodeMatchKind {
  recorded,    // read on the item's own training captures
  sku,         // equal to the item's SKU
  field,       // equal to the chosen catalog field's value
  near_sku,    // a printed number one character away from the item's SKU
};

struct CodeCatalogItem {
  ItemId item_id = 0;
  std::optional<std::string> sku;
  std::optional<std::string> field_value;  // the catalog field chosen in Settings, when set
};

struct CodeHit {
  ItemId item_id = 0;
  CodeMatchKind kind = CodeMatchKind::recorded;
};

// Code texts to items, built once per catalog change.
class CodeIndex {
 public:
  void add_recorded(const std::string& code, ItemId item_id);
  void add_item(const CodeCatalogItem& item);
  // The item a read names, by the first rule that names exactly one item;
  // a rule that names several items stops the search (the code cannot
  // decide), and so does a printed number that is one character away from
  // more than one SKU.
  std::optional<CodeHit> find(const CodeRead& read) const;

 private:
  std::unordered_map<std::string, std::vector<ItemId>> recorded_;
  std::unordered_map<std::string, std::vector<ItemId>> skus_;
  std::unordered_map<std::string, std::vector<ItemId>> fields_;
};

// One code as the result shows it.
struct CodeShown {
  CodeRead read;
  std::optional<CodeHit> hit;
  std::string label;  // "▦ Matched by code {text}" or "▦ {format} {text} — not in the catalog"
};

struct CodeDecision {
  std::vector<CodeShown> codes;       // each distinct text once, in reading order
  std::optional<ItemId> item_id;      // the item the codes decide
  std::optional<std::size_t> deciding;  // index into codes of the code that decides
  // "code" when a symbol decides, "text" when a printed number does, empty otherwise.
  std::string matched_by() const;
};

// A code as read, "▦ {format} {text}", for one that names an item without
// deciding it (another code names another item, or the size disagrees).
std::string plain_code_label(const CodeRead& read);

// Looks every read up. The codes decide when the ones that name an item all
// name the same one; codes naming different items decide nothing.
CodeDecision decide_by_codes(const CodeIndex& index, const std::vector<CodeRead>& reads);

enum class CodeVerdict {
  none,       // no code decides: the visual match stands
  confident,  // the decided item is the result
  verify,     // the decided item is a candidate only: its size contradicts the footprint
};

struct CodeOutcome {
  CodeVerdict verdict = CodeVerdict::none;
  std::optional<ItemId> item_id;
  std::string message;  // "▦ Matched by code {text}" or "⚠ code and size disagree — verify"
};

// The decision weighed against the measured footprint: it contradicts the
// item when the item has stored footprints and the measurement passes the
// size tolerance of none of them.
CodeOutcome code_outcome(const CodeDecision& decision, const std::optional<Dimensions>& measured,
                         const std::vector<Dimensions>& item_footprints, const CalibrationConfig& config);

// Levenshtein distance capped at limit + 1 (cheap for the one-edit test).
std::size_t edit_distance(const std::string& a, const std::string& b, std::size_t limit);

}  // namespace velmo
