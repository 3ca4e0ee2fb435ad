#pragma once
// The built-in catalog's rules, shared by the Data Source screen, Item
// Training's "Add new item…" and the command-line tool: the SKU suggestion,
// the uniqueness check and the case-folded name/SKU index behind both the
// check and the import's matching.
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/store/db.h"

namespace velmo {

// Suggested SKU for a new item: the SKU with the highest trailing number,
// that number plus one (zero-padded to its width); "SKU-001" when no SKU ends
// in a digit. Pass the SKUs of all items, hidden ones included, so a retired
// SKU is never issued again.
std::string next_sku(const std::vector<std::optional<std::string>>& skus);

// Items by their trimmed, case-folded SKU and name, the way the catalog
// decides that two items are the same. A later item under a key replaces the
// earlier one.
class CatalogIndex {
 public:
  CatalogIndex() = default;
  explicit CatalogIndex(const std::vector<ItemRow>& items);

  // Folded key of a name or SKU; empty for a blank one.
  static std::string key(const std::string& text);
  static std::string key(const std::optional<std::string>& text) { return key(text.value_or("")); }

  void add(ItemId id, const std::optional<std::string>& name, const std::optional<std::string>& sku);
  std::optional<ItemId> by_sku(const std::string& sku) const { return find(skus_, sku); }
  std::optional<ItemId> by_name(const std::string& name) const { return find(names_, name); }
  // The SKU's item, else the name's: the import's match for a file row.
  std::optional<ItemId> match(const std::string& name, const std::string& sku) const;

 private:
  using Map = std::unordered_map<std::string, ItemId>;
  static std::optional<ItemId> find(const Map& map, const std::string& text);
  Map skus_, names_;
};

// Absent when the item may be saved, else the message to show. Compared
// against the active items other than `item_id`, ignoring case.
std::optional<std::string> validate_builtin_item(Database& db, std::optional<ItemId> item_id,
                                                 const std::string& name, const std::string& sku);

// A built-in item's catalog fields as its add/edit form holds them, in the
// field list's order.
using FieldValues = std::vector<std::pair<std::string, std::string>>;

// The stored details text as an object: empty for none, or for text that is
// not a JSON object.
Json details_object(const std::optional<std::string>& text);
// Each stored detail as the form and the table show it: a text as it is,
// null as empty, any other value in its JSON form.
std::map<std::string, std::string> parse_details(const std::optional<std::string>& text);
// The form's fields laid over the stored details: keys the form does not
// show (kept from an API import, or a field since dropped from the list)
// stay, and a value the form shows unchanged keeps its stored type.
Json merged_details(const std::optional<std::string>& stored, const FieldValues& values);

// Checks and saves the add/edit form of a built-in item: a new item
// (item_id absent) or over the item's stored details. Absent when saved,
// else the message to show (a refusal or the database's failure). `saved`,
// when given, gets the item's id.
std::optional<std::string> save_builtin_item(Database& db, std::optional<ItemId> item_id, const std::string& name,
                                             const std::string& sku, const FieldValues& values,
                                             ItemId* saved = nullptr);

// The catalog's field list as the owner typed it: trimmed, blanks and the
// identity columns (name, SKU) left out, a name repeated in another letter
// case kept once in its first spelling.
std::vector<std::string> builtin_field_list(const std::vector<std::string>& typed);

}  // namespace velmo
