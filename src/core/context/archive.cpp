// The training archive of items that are gone.
//
// An item's photos live in training/{item_id}_{label}. Item ids are never
// given out again, so a folder whose id the catalog no longer holds belongs
// to no one. A flow that removes items notes their folders inside its write
// transaction and removes them after the commit (a kill before the commit
// leaves item and photos as they were); whoever takes the write lock next
// removes what a kill after the commit, or a failed removal, left.
#include <charconv>
#include <filesystem>
#include <optional>
#include <set>

#include "core/context/app_context.h"
#include "core/context/archive.h"
#include "core/util/fileio.h"
#include "core/util/log.h"
#include "core/util/paths.h"

namespace fs = std::filesystem;

namespace velmo {

namespace {

// The item of an archive folder named "{item_id}_{label}".
std::optional<ItemId> folder_item(const std::string& name) {
  const size_t sep = name.find('_');
  if (sep == 0 || sep == std::string::npos) return std::nullopt;
  ItemId id = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + sep, id);
  if (ec != std::errc() || end != name.data() + sep) return std::nullopt;
  return id;
}

}  // namespace

std::vector<std::string> archive_orphans(Database& db) {
  std::vector<std::pair<ItemId, std::string>> folders;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fileio::path_of(paths::training_dir()), ec)) {
    std::error_code e2;
    if (!e.is_directory(e2)) continue;
    if (auto id = folder_item(fileio::utf8_of(e.path().filename()))) folders.emplace_back(*id, fileio::utf8_of(e.path()));
  }
  std::vector<std::string> out;
  if (folders.empty()) return out;
  const std::set<ItemId> ids = db.item_ids();
  for (auto& [id, path] : folders)
    if (!ids.count(id)) out.push_back(std::move(path));
  return out;
}

void remove_archive_folders(const std::vector<std::string>& folders, const StepHook& step) {
  bool first = true;
  for (const auto& folder : folders) {
    const fs::path dir = fileio::path_of(folder);
    std::vector<fs::path> entries;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) entries.push_back(e.path());
    for (const auto& p : entries) {
      std::error_code e2;
      fs::remove_all(p, e2);
      if (first) {
        first = false;
        if (step) step("removing");
      }
    }
    fs::remove_all(dir, ec);
    if (ec) debuglog::error("archive: cannot remove " + folder + ": " + ec.message());
  }
}

void sweep_archive(Database& db, const StepHook& step) {
  // The archive serves rebuilding only; a write never fails for it.
  try {
    remove_archive_folders(archive_orphans(db), step);
  } catch (const std::exception& e) {
    debuglog::error(std::string("archive: folders of gone items not removed: ") + e.what());
  }
}

std::vector<std::string> AppContext::_orphaned_folders() { return archive_orphans(*db_); }

void AppContext::_remove_folders(const std::vector<std::string>& folders) {
  remove_archive_folders(folders, [this](const char* name) { _step(name); });
}

void AppContext::_sweep_archive() { sweep_archive(*db_, [this](const char* name) { _step(name); }); }

void AppContext::delete_item(ItemId item_id) {
  log_errors("AppContext.delete_item", [&] {
    Database::WriteTransaction tx(*db_);
    _sweep_archive();
    db_->delete_item(item_id);
    const auto leaving = _orphaned_folders();
    _step("staged");
    tx.commit();
    _step("committed");
    _remove_folders(leaving);
  });
}

void AppContext::clear_catalog() {
  log_errors("AppContext.clear_catalog", [&] {
    Database::WriteTransaction tx(*db_);
    _sweep_archive();
    db_->clear_all();
    const auto leaving = _orphaned_folders();
    _step("staged");
    tx.commit();
    _step("committed");
    _remove_folders(leaving);
    // Folders of no item's shape (left by hand, or by an old version).
    clear_all_images();
    panels_.clear();
  });
}

std::string AppContext::next_item_sku() {
  std::vector<std::optional<std::string>> skus;
  for (const ItemRow& r : db_->list_items(true)) skus.push_back(r.sku_number);
  return next_sku(skus);
}

std::optional<std::string> AppContext::save_item(std::optional<ItemId> item_id, const std::string& name,
                                                 const std::string& sku, const FieldValues& values, ItemId* saved) {
  return save_builtin_item(*db_, item_id, name, sku, values, saved);
}

}  // namespace velmo
