#include "core/context/catalog_sync.h"

#include "core/store/sources/factory.h"
#include "core/util/log.h"
#include "core/util/text.h"

namespace velmo {

namespace {

bool blank(const std::optional<std::string>& s) { return !s || trim(*s).empty(); }

}  // namespace

RefreshResult sync_catalog(const SourceConfig& source, Database& db, bool replace, const StepHook& step) {
  return log_errors("catalog_sync.sync_catalog", [&] {
    RefreshResult result;
    std::vector<Item> items;
    try {
      if (source.kind.empty() || source.kind == "builtin") {
        result.items = db.list_items();
        return result;
      }
      auto src = build_source(source);
      items = src->list_items();
      if (!src->is_import()) {
        try {
          AppContext::record_source_columns(source, src->columns());
        } catch (const std::exception& e) {
          // Only the Settings pickers miss them: the sync does not fail for it.
          debuglog::info(std::string("The source's columns were not kept for the Settings pickers: ") + e.what());
        }
      }
    } catch (const MappingRequired&) {
      throw;
    } catch (const std::exception& e) {
      // A broken source neither wipes nor hides anything.
      result.source_error = e.what();
      result.items = db.list_items();
      return result;
    }
    struct Record {
      std::optional<std::string> name, sku;
      std::optional<Json> details;
    };
    std::vector<Record> records;
    records.reserve(items.size());
    for (const auto& it : items) {
      auto name = blank(it.item_name) ? std::nullopt : it.item_name;
      auto sku = blank(it.sku_number) ? std::nullopt : it.sku_number;
      if (!name && !sku) continue;
      std::optional<Json> details;
      if (it.details) {
        Json d = Json::object();
        for (const auto& [k, v] : *it.details) d[k] = v;
        details = std::move(d);
      }
      records.push_back({std::move(name), std::move(sku), std::move(details)});
    }
    // An export caught half-written (a header and no rows) would otherwise
    // hide, or with replace delete, the whole catalog.
    if (records.empty()) {
      result.source_error = AppContext::NO_SOURCE_ITEMS;
      result.items = db.list_items();
      return result;
    }
    // Wipe, upserts and soft-deletes land together or not at all, so a kill
    // or a failure midway leaves the catalog as it was.
    const auto tell = [&](const char* name) {
      if (step) step(name);
    };
    std::vector<ItemId> ids;
    ids.reserve(records.size());
    Database::WriteTransaction tx(db);
    sweep_archive(db, step);
    if (replace) db.clear_all();
    for (const auto& r : records) ids.push_back(db.upsert_item(r.name, r.sku, r.details));
    const int marked = db.mark_deleted_except(ids);
    // The wiped items' photos go after the commit (see archive.cpp).
    const auto leaving = replace ? archive_orphans(db) : std::vector<std::string>{};
    tell("staged");
    tx.commit();
    tell("committed");
    remove_archive_folders(leaving, step);
    result.marked_deleted = marked;
    result.items = db.list_items();
    return result;
  });
}

RefreshResult sync_catalog(const SourceConfig& source, const CatalogPath& catalog, bool replace,
                           const StepHook& step) {
  Database db(catalog.path);
  return sync_catalog(source, db, replace, step);
}

}  // namespace velmo
