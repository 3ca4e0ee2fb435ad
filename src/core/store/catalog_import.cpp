/*
 * Moves whole catalogs between a parsed file and the database. An import plans which column feeds
 * which stored key, loads the current items into a match index and a cache of their values, then
 * walks the rows in timed write transactions. Index and cache are updated after each written row,
 * so later rows see earlier ones. An export turns the listed items into rows of text and hands
 * them all to the file writer at once. The overloads that take a catalog path open a Database for
 * the one call and forward to the others.
 */
#include "core/store/catalog_import.h"

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "core/store/catalog_rules.h"
#include "core/util/log.h"
#include "core/util/text.h"

namespace velmo {

namespace {

// A write transaction is committed after this long: one commit per row (or
// per few hundred) spends the import's time in the disk's flushes, while one
// commit for everything would hold the other process out for the whole
// import.
constexpr auto IMPORT_COMMIT_EVERY = std::chrono::milliseconds(500);

// A blank name or SKU reaches the database as no value, not as an empty string.
std::optional<std::string> absent_if_empty(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

}  // namespace

// One map serves both lookups: it starts with the catalog's fields, and an unknown column is
// inserted, so its spelling also holds for later columns. With the field "Price" and the columns
// "price", "Color", "COLOR", the keys are Price and Color, `added` holds Color, and the third
// column is dropped.
ImportFields import_fields(const std::vector<std::string>& fields, const CatalogFile& file) {
  ImportFields out;
  std::map<std::string, std::string> spelling;  // case-folded name -> stored key
  for (const auto& f : fields) spelling.emplace(case_fold(f), f);
  std::set<std::string> taken;
  for (std::size_t c : file.field_cols) {
    const std::string name = trim_space(file.column(c));
    const auto [it, added] = spelling.emplace(case_fold(name), name);
    if (added) out.added.push_back(name);
    // The first column to claim a key keeps it; a later one is never read by the import.
    if (taken.insert(it->second).second) out.keys.emplace_back(c, it->second);
  }
  return out;
}

// Counts rows, not items: two rows that match the same item count twice. The index is not extended
// here, so rows that match only each other are not counted.
int count_existing(Database& db, const CatalogFile& file) {
  return log_errors("catalog_import.count_existing", [&] {
    const CatalogIndex index(db.list_items());
    int n = 0;
    for (std::size_t r = 0; r < file.size(); ++r)
      if (index.match(file.name(r), file.sku(r))) ++n;
    return n;
  });
}

ImportResult import_catalog(Database& db, const CatalogFile& file, const std::vector<std::string>& fields,
                            ExistingItems existing, const CatalogProgress& progress) {
  return log_errors("catalog_import.import_catalog", [&] {
    const ImportFields plan = import_fields(fields, file);
    ImportResult result;
    result.new_fields = plan.added;
    const std::size_t total = file.size();
    auto go_on = [&](std::size_t done) { return !progress || progress(done, total); };

    // An item's values as this import last knew them, so an update can merge without reading the
    // item back.
    struct Stored {
      std::optional<std::string> name, sku;
      Json details;
    };
    std::unordered_map<ItemId, Stored> stored;
    CatalogIndex index;
    for (const ItemRow& r : db.list_items()) {
      stored[r.item_id] = {r.item_name, r.sku_number, details_object(r.details)};
      index.add(r.item_id, r.item_name, r.sku_number);
    }
    std::size_t row = 0;
    // Each pass is one transaction. `row` lives outside the loop, so the next batch resumes at the
    // row where the last one stopped.
    while (row < total && !result.cancelled) {
      Database::WriteTransaction batch(db);
      // Taken once the transaction is open, so the time spent opening it does not count against
      // the batch.
      const auto batch_start = std::chrono::steady_clock::now();
      for (; row < total; ++row) {
        if (!go_on(row)) {
          // What is written so far stays; the rest of the file is left.
          result.cancelled = true;
          break;
        }
        // The clock is read only on every 256th row. A batch that resumes on such a row has a
        // fresh start time, so it gets past this test and the import moves on.
        if ((row & 255) == 0 && std::chrono::steady_clock::now() - batch_start > IMPORT_COMMIT_EVERY) break;
        const std::string name = file.name(row), sku = file.sku(row);
        if (name.empty() && sku.empty()) {
          ++result.skipped;
          continue;
        }
        // Items created by earlier rows are in the index too, so under skip a row repeated in the
        // file is written once.
        const std::optional<ItemId> match = index.match(name, sku);
        if (match && existing == ExistingItems::skip) {
          ++result.skipped;
          continue;
        }
        Json values = Json::object();
        // A blank cell yields an empty text, which on an overwrite replaces the stored value.
        for (const auto& [c, key] : plan.keys) values[key] = file.text(row, c);
        ItemId id = 0;
        try {
          // A refused row rolls back alone (each write is its own savepoint
          // inside the batch); the batch goes on.
          if (!match) {
            id = db.upsert_item(absent_if_empty(name), absent_if_empty(sku), values);
            stored[id] = {absent_if_empty(name), absent_if_empty(sku), std::move(values)};
          } else {
            id = *match;
            Stored& s = stored[id];
            // The merge works on a copy, so a refused update leaves the cached details as they
            // were.
            Json merged = s.details;
            for (const auto& [k, v] : values.items()) merged[k] = v;
            // A file without the column leaves the stored name alone, while a blank cell in an
            // existing column clears it. The SKU follows the same rule.
            const auto new_name = file.name_col ? absent_if_empty(name) : s.name;
            const auto new_sku = file.sku_col ? absent_if_empty(sku) : s.sku;
            db.update_item(id, new_name, new_sku, merged);
            s = {new_name, new_sku, std::move(merged)};
          }
        } catch (const std::exception& e) {
          // Rows count from 0 and the header is row 1, so the first data row is reported as row 2.
          debuglog::error("Import row " + std::to_string(row + 2) + " skipped: " + e.what());
          ++result.skipped;
          continue;
        }
        ++(match ? result.updated : result.created);
        index.add(id, absent_if_empty(name), absent_if_empty(sku));
      }
      // Reached after a timeout, at the last row and on a cancel alike, which is how a cancelled
      // import keeps its finished rows.
      batch.commit();
    }
    // The loop reports at most total - 1, so this call brings the progress to its end. Its answer
    // is ignored because nothing is left to stop.
    if (!result.cancelled) go_on(total);
    return result;
  });
}

std::size_t export_catalog(Database& db, const std::string& path, const std::vector<std::string>& fields,
                           const CatalogProgress& progress) {
  return log_errors("catalog_import.export_catalog", [&] {
    const std::vector<ItemRow> items = db.list_items();
    if (progress && !progress(0, items.size())) throw ExportCancelled();
    std::vector<std::string> header{"Name", "SKU"};
    header.insert(header.end(), fields.begin(), fields.end());
    std::vector<ExportRow> rows;
    rows.reserve(items.size());
    for (const ItemRow& it : items) {
      ExportRow row{it.item_name.value_or(""), it.sku_number.value_or("")};
      // Parsing with exceptions off turns malformed text into a value that is not an object, so
      // the item is exported with blank fields instead of ending the export.
      const Json d = it.details ? Json::parse(*it.details, nullptr, false) : Json();
      for (const auto& f : fields) {
        std::string text;
        if (d.is_object())
          if (auto v = d.find(f); v != d.end() && !v->is_null()) text = v->is_string() ? v->get<std::string>() : v->dump();
        row.push_back(std::move(text));
      }
      rows.push_back(std::move(row));
    }
    // The writer reports only rows done; this adds the total the caller's callback expects.
    write_catalog_file(path, header, rows, [&](std::size_t done) { return !progress || progress(done, rows.size()); });
    return rows.size();
  });
}

int count_existing(const CatalogPath& catalog, const CatalogFile& file) {
  Database db(catalog.path);
  return count_existing(db, file);
}

ImportResult import_catalog(const CatalogPath& catalog, const CatalogFile& file, const std::vector<std::string>& fields,
                            ExistingItems existing, const CatalogProgress& progress) {
  Database db(catalog.path);
  return import_catalog(db, file, fields, existing, progress);
}

std::size_t export_catalog(const CatalogPath& catalog, const std::string& path, const std::vector<std::string>& fields,
                           const CatalogProgress& progress) {
  Database db(catalog.path);
  return export_catalog(db, path, fields, progress);
}

}  // namespace velmo
