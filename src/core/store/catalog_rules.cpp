/*
 * Decides when two catalog items are the same, suggests the next SKU, and checks and saves a
 * single item. Identity rests on one trimmed, case-folded key, used by the index and the
 * uniqueness check alike, so both agree on what a duplicate is. A save validates first, then lays
 * the form's values over the stored details and writes them. Details are read leniently: text that
 * is no JSON object counts as empty, so the display and merge steps can rely on having an object.
 */
#include "core/store/catalog_rules.h"

#include <algorithm>

#include "core/util/log.h"
#include "core/util/text.h"

namespace velmo {

namespace {

// Digit runs compare by value: without leading zeros, the longer is larger.
std::string significant(const std::string& digits) {
  const size_t nz = digits.find_first_not_of('0');
  return nz == std::string::npos ? std::string() : digits.substr(nz);
}

// Works on text, so a digit run of any length compares without overflow. "0099" against "100"
// becomes "99" against "100", and the shorter loses; at equal length, text order is number order.
// Equal values such as "007" and "7" are not greater either way.
bool greater_value(const std::string& a, const std::string& b) {
  const std::string x = significant(a), y = significant(b);
  if (x.size() != y.size()) return x.size() > y.size();
  return x > y;
}

// Adds one from the right, turning each 9 into 0 and carrying on. Leading zeros stay, so "0199"
// becomes "0200".
std::string plus_one(std::string digits) {
  int i = static_cast<int>(digits.size()) - 1;
  for (; i >= 0; --i) {
    if (digits[static_cast<size_t>(i)] != '9') {
      ++digits[static_cast<size_t>(i)];
      return digits;
    }
    digits[static_cast<size_t>(i)] = '0';
  }
  return "1" + digits;  // 999 -> 1000: longer than the run
}

}  // namespace

// Only the digits at the very end count, and the prefix of the winner is reused: "A-009" and
// "B-12" give "B-13".
std::string next_sku(const std::vector<std::optional<std::string>>& skus) {
  return log_errors("catalog_rules.next_sku", [&] {
    std::optional<std::pair<std::string, std::string>> best;  // prefix, digits
    for (const auto& s : skus) {
      const std::string t = trim(s.value_or(""));
      size_t start = t.size();
      while (start > 0 && t[start - 1] >= '0' && t[start - 1] <= '9') --start;
      // No digit at the end, which covers an absent or blank SKU as well.
      if (start == t.size()) continue;
      std::string digits = t.substr(start);
      // On equal values the first one seen stays, so "SKU-007" before "X-7" leads to "SKU-008".
      if (!best || greater_value(digits, best->second)) best = std::make_pair(t.substr(0, start), digits);
    }
    if (!best) return std::string("SKU-001");
    std::string next = plus_one(best->second);
    if (next.size() < best->second.size()) next.insert(0, best->second.size() - next.size(), '0');
    return best->first + next;
  });
}

// ------------------------------------------------------------------ CatalogIndex

CatalogIndex::CatalogIndex(const std::vector<ItemRow>& items) {
  for (const ItemRow& r : items) add(r.item_id, r.item_name, r.sku_number);
}

std::string CatalogIndex::key(const std::string& text) { return case_fold(trim(text)); }

// A blank name or SKU gets no entry; otherwise all items without a SKU would share one key and
// match each other.
void CatalogIndex::add(ItemId id, const std::optional<std::string>& name, const std::optional<std::string>& sku) {
  if (std::string k = key(sku); !k.empty()) skus_[std::move(k)] = id;
  if (std::string k = key(name); !k.empty()) names_[std::move(k)] = id;
}

std::optional<ItemId> CatalogIndex::find(const Map& map, const std::string& text) {
  const std::string k = key(text);
  if (k.empty()) return std::nullopt;
  auto it = map.find(k);
  return it == map.end() ? std::nullopt : std::optional<ItemId>(it->second);
}

// The SKU decides first: a row with the SKU of item 3 and the name of item 5 matches item 3. A
// blank or unknown SKU falls through to the name.
std::optional<ItemId> CatalogIndex::match(const std::string& name, const std::string& sku) const {
  if (auto id = by_sku(sku)) return id;
  return by_name(name);
}

std::optional<std::string> validate_builtin_item(Database& db, std::optional<ItemId> item_id, const std::string& name,
                                                 const std::string& sku) {
  return log_errors("catalog_rules.validate_builtin_item", [&]() -> std::optional<std::string> {
    const std::string n = trim(name), s = trim(sku);
    if (n.empty() && s.empty()) return std::string("Enter at least an Item Name or a SKU.");
    const std::string nf = CatalogIndex::key(n), sf = CatalogIndex::key(s);
    // In list order, a SKU clash with an earlier item is told before a name
    // clash with a later one.
    for (const ItemRow& row : db.list_items()) {
      // An item being edited must not clash with itself, or saving it with an unchanged name would
      // be refused.
      if (item_id && row.item_id == *item_id) continue;
      // The test for an empty text matters because a blank SKU folds to the same empty key in
      // every item that lacks one. The name check below needs it for the same reason.
      if (!s.empty() && CatalogIndex::key(row.sku_number) == sf)
        return "SKU \u201c" + s + "\u201d is already used by another item.";
      if (!n.empty() && CatalogIndex::key(row.item_name) == nf)
        return "Item name \u201c" + n + "\u201d is already used by another item.";
    }
    return std::nullopt;
  });
}

Json details_object(const std::optional<std::string>& text) {
  if (!text || text->empty()) return Json::object();
  // With exceptions off, malformed text gives a value for which is_object() is false, so it ends
  // as an empty object just like an array or a bare number.
  Json j = Json::parse(*text, nullptr, false);
  return j.is_object() ? j : Json::object();
}

namespace {

std::string shown_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.is_null() ? "" : v.dump(); }

}  // namespace

std::map<std::string, std::string> parse_details(const std::optional<std::string>& text) {
  std::map<std::string, std::string> out;
  const Json j = details_object(text);
  for (const auto& [k, v] : j.items()) out[k] = shown_text(v);
  return out;
}

// Compares what the form shows, not the JSON values. A stored number 5 with "5" in the form stays
// a number, while "6" replaces it as a text; a stored null stays null when the form holds an empty
// text. A key not yet stored is added even when its value is empty.
Json merged_details(const std::optional<std::string>& stored, const FieldValues& values) {
  Json out = details_object(stored);
  for (const auto& [k, v] : values)
    if (const auto it = out.find(k); it == out.end() || shown_text(*it) != v) out[k] = v;
  return out;
}

// A returned text means failure: either the validation message or that of an exception caught
// while writing.
std::optional<std::string> save_builtin_item(Database& db, std::optional<ItemId> item_id, const std::string& name,
                                             const std::string& sku, const FieldValues& values, ItemId* saved) {
  std::optional<std::string> message = validate_builtin_item(db, item_id, name, sku);
  if (message) return message;
  try {
    const std::string n = trim(name), s = trim(sku);
    const auto on = n.empty() ? std::nullopt : std::optional<std::string>(n);
    const auto os = s.empty() ? std::nullopt : std::optional<std::string>(s);
    if (item_id) {
      // The stored details are read again inside the save's transaction, so
      // a change another process made meanwhile to a key the form does not
      // show stays too.
      Database::WriteTransaction tx(db);
      // An item that is no longer found counts as having no stored details, so the merge then
      // holds the form's values alone.
      const auto stored = db.get_item(*item_id);
      db.update_item(*item_id, on, os, merged_details(stored ? stored->details : std::nullopt, values));
      tx.commit();
      // Set only after the commit, so a failed save leaves the caller's id untouched.
      if (saved) *saved = *item_id;
    } else {
      const ItemId id = db.upsert_item(on, os, merged_details(std::nullopt, values));
      if (saved) *saved = id;
    }
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// `folded` holds the comparison form of each entry in `out`, so the first spelling is kept for
// display. {" Price ", "SKU", "price", ""} gives {"Price"}.
std::vector<std::string> builtin_field_list(const std::vector<std::string>& typed) {
  std::vector<std::string> out, folded;
  for (const std::string& part : typed) {
    const std::string t = trim(part);
    if (t.empty()) continue;
    const std::string f = case_fold(t);
    if (f == "name" || f == "sku") continue;
    if (std::find(folded.begin(), folded.end(), f) != folded.end()) continue;
    folded.push_back(f);
    out.push_back(t);
  }
  return out;
}

}  // namespace velmo
