// Import and export of the whole built-in catalog as a CSV or Excel file.
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include "core/util/log.h"
#include "core/util/text.h"
#include "ui/catalog_file.h"
#include "ui/dialogs.h"
#include "ui/source_screen.h"

namespace velmo {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// A write transaction is committed after this long: one commit per row (or
// per few hundred) spends the import's time in the disk's flushes, while one
// commit for everything would hold the other process (the CLI) out for the
// whole import.
constexpr auto IMPORT_COMMIT_EVERY = std::chrono::milliseconds(500);

std::optional<std::string> absent_if_empty(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

}  // namespace

// Imports without asking about items that already exist: `existing` set to "skip" leaves matched
// items alone, and any other value overwrites them. The busy job fills `file` by reference, so it
// must have finished when _run_busy returns.
ImportResult DataSourceScreen::_import_builtin_file(const std::string& path, const std::string& existing) {
  return log_errors("DataSourceScreen._import_builtin_file", [&] {
    std::unique_ptr<CatalogFile> file;
    _run_busy(QStringLiteral("⏳ Reading the file…"),
              [&](BusyProgress&) { file = std::make_unique<CatalogFile>(read_catalog_file(path)); });
    return _import_records(*file, existing);
  });
}

// Works in two stages: columns are tied to catalog fields, with new fields added through the form,
// then a busy job matches the rows to items and writes them in timed batches. Results count file
// rows, so two rows that update one item count as two.
ImportResult DataSourceScreen::_import_records(const CatalogFile& file, const std::string& existing) {
  ImportResult result;
  // New catalog fields first, so the table shows them after the import. A
  // column naming a field in another letter case stores under the field's
  // own spelling, where the table and the export look for it; a later column
  // naming a field again is left out, as a repeated name column is.
  std::vector<std::string> fields = _builtin_fields();
  std::map<std::string, std::string> spelling;  // case-folded name -> stored key
  for (const auto& f : fields) spelling.emplace(case_fold(f), f);
  std::vector<std::pair<std::size_t, std::string>> field_keys;
  std::set<std::string> taken;
  for (std::size_t c : file.field_cols) {
    const std::string name = trim_space(file.column(c));
    // emplace keeps an entry that is already there. With a field "Color", a column "COLOR" adds
    // nothing and `it` points at "Color"; an unknown "Weight" is entered and becomes the spelling
    // for a later "weight".
    const auto [it, added] = spelling.emplace(case_fold(name), name);
    if (added) result.new_fields.push_back(name);
    if (taken.insert(it->second).second) field_keys.emplace_back(c, it->second);
  }
  if (!result.new_fields.empty()) {
    std::string text;
    for (const auto& f : fields) text += (text.empty() ? "" : ", ") + f;
    for (const auto& f : result.new_fields) text += (text.empty() ? "" : ", ") + f;
    fields_edit_->setText(q(text));
    _apply_builtin_fields();
  }

  const bool skip_existing = existing == "skip";
  const std::string db_path = ctx.db().path();
  _run_busy(
      QStringLiteral("⏳ Importing items…"),
      [&](BusyProgress& progress) {
        progress.total = static_cast<long long>(file.size());
        Database db(db_path);
        struct Stored {
          std::optional<std::string> name, sku;
          Json details;
        };
        // Mirrors what the catalog holds, including rows written by this import, so that a later
        // row for the same item merges with the newest values without reading the database again.
        std::unordered_map<ItemId, Stored> stored;
        std::unordered_map<std::string, ItemId> by_sku, by_name;
        for (const ItemRow& r : db.list_items()) {
          Json d = Json::object();
          if (r.details) {
            // With exceptions turned off, broken JSON parses to a value that is not an object.
            // Such details count as empty, and an overwrite then stores the file's values alone.
            Json parsed = Json::parse(*r.details, nullptr, false);
            if (parsed.is_object()) d = std::move(parsed);
          }
          stored[r.item_id] = {r.item_name, r.sku_number, std::move(d)};
          // Blank keys are left out, or items without a SKU would all share one entry. When two
          // items have the same SKU apart from letter case, the one listed last is matched.
          if (r.sku_number && !trim(*r.sku_number).empty()) by_sku[case_fold(trim(*r.sku_number))] = r.item_id;
          if (r.item_name && !trim(*r.item_name).empty()) by_name[case_fold(trim(*r.item_name))] = r.item_id;
        }
        std::size_t row = 0;
        while (row < file.size() && !result.cancelled) {
          Database::WriteTransaction batch(db);
          const auto batch_start = std::chrono::steady_clock::now();
          for (; row < file.size(); ++row) {
            if (progress.cancel) {
              // What is written so far stays; the rest of the file is left.
              result.cancelled = true;
              // Leaves the inner loop but still reaches the commit below, which is what keeps the
              // rows written in this batch.
              break;
            }
            // The clock is read at rows 0, 256, 512 and so on, not on each row. If 600 ms have
            // passed at row 256, the batch is committed and row 256 opens the next one; the fresh
            // start time lets it pass this test instead of breaking again.
            if ((row & 255) == 0) {
              progress.done = static_cast<long long>(row);
              if (std::chrono::steady_clock::now() - batch_start > IMPORT_COMMIT_EVERY) break;
            }
            const std::string name = file.name(row), sku = file.sku(row);
            if (name.empty() && sku.empty()) {
              ++result.skipped;
              continue;
            }
            const std::string fsku = case_fold(sku), fname = case_fold(name);
            std::optional<ItemId> match;
            // SKU wins over name. If the row's SKU belongs to item 7 and its name to item 3, item
            // 7 is updated; the name decides when the SKU is empty or unknown.
            if (!sku.empty())
              if (auto it = by_sku.find(fsku); it != by_sku.end()) match = it->second;
            if (!match && !name.empty())
              if (auto it = by_name.find(fname); it != by_name.end()) match = it->second;
            Json values = Json::object();
            // Each mapped column gets a key whatever its cell holds, so when overwriting, a blank
            // cell replaces the stored value.
            for (const auto& [c, key] : field_keys) values[key] = file.text(row, c);
            // Also catches a row that matches an item created earlier in this import: of two equal
            // new rows the first is stored and the second counted as skipped.
            if (match && skip_existing) {
              ++result.skipped;
              continue;
            }
            ItemId id = 0;
            try {
              // A refused row rolls back alone (each write is its own
              // savepoint inside the batch); the batch goes on.
              if (!match) {
                id = db.upsert_item(absent_if_empty(name), absent_if_empty(sku), values);
                stored[id] = {absent_if_empty(name), absent_if_empty(sku), std::move(values)};
              } else {
                id = *match;
                Stored& s = stored[id];
                // Fields the file does not mention survive. Stored {Color: red, Size: M} with a
                // file value Color: blue becomes {Color: blue, Size: M}.
                Json merged = s.details.is_object() ? s.details : Json::object();
                for (const auto& [k, v] : values.items()) merged[k] = v;
                // A missing column keeps the stored name, whereas a column with an empty cell
                // clears it. The SKU follows the same rule.
                const auto new_name = file.name_col ? absent_if_empty(name) : s.name;
                const auto new_sku = file.sku_col ? absent_if_empty(sku) : s.sku;
                db.update_item(id, new_name, new_sku, merged);
                s = {new_name, new_sku, std::move(merged)};
              }
            } catch (const std::exception& e) {
              debuglog::error("Import row " + std::to_string(row + 2) + " skipped: " + e.what());
              ++result.skipped;
              continue;
            }
            ++(match ? result.updated : result.created);
            // Registers the row's keys, so that a repeat further down the file finds this item
            // instead of creating a second one. A refused row never gets here.
            if (!sku.empty()) by_sku[fsku] = id;
            if (!name.empty()) by_name[fname] = id;
          }
          batch.commit();
          progress.done = static_cast<long long>(row);
        }
      },
      BusyCancel::cooperative);
  ctx.clear_panels();
  _rebuild_builtin_table();
  return result;
}

// Reads the chosen file and counts clashes in the background, asks what to do when there are some,
// then hands the same parsed file to _import_records, so it is not read twice. Cancelling either
// dialog ends it with nothing written.
void DataSourceScreen::_on_builtin_import() {
  if (busy_) return;
  QFileDialog dlg(this, QStringLiteral("Import items"), QString(),
                  QStringLiteral("Spreadsheets (*.csv *.xlsx *.xls *.xlsm);;All files (*.*)"));
  dlg.setFileMode(QFileDialog::ExistingFile);
  dlg.setAcceptMode(QFileDialog::AcceptOpen);
  if (dialogs::exec(&dlg) != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return;
  const std::string path = dlg.selectedFiles().first().toStdString();
  std::unique_ptr<CatalogFile> file;
  int clashes = 0;
  const std::string db_path = ctx.db().path();
  try {
    // Reading and matching a large file are both slow: off this thread.
    _run_busy(QStringLiteral("⏳ Reading the file…"), [&](BusyProgress&) {
      file = std::make_unique<CatalogFile>(read_catalog_file(path));
      std::set<std::string> names, skus;
      for (const ItemRow& r : Database(db_path).list_items()) {
        if (r.item_name && !trim(*r.item_name).empty()) names.insert(case_fold(trim(*r.item_name)));
        if (r.sku_number && !trim(*r.sku_number).empty()) skus.insert(case_fold(trim(*r.sku_number)));
      }
      for (std::size_t r = 0; r < file->size(); ++r) {
        const std::string n = file->name(r), s = file->sku(r);
        // A row counts once even if both its name and its SKU are known. Rows that clash just with
        // each other are not counted, since the sets hold stored items.
        if ((!n.empty() && names.count(case_fold(n))) || (!s.empty() && skus.count(case_fold(s)))) ++clashes;
      }
    });
  } catch (const std::exception& e) {
    _set_status(QStringLiteral("✗ Import failed: ") + q(e.what()), false);
    return;
  }
  // With no clash no question is asked. Overwrite then matters for repeats inside the file: a
  // second row for a new SKU updates the item the first one created.
  std::string mode = "overwrite";
  if (clashes > 0) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("Items already exist"),
                    QStringLiteral("%1 item(s) in the file already exist in the catalog (matched by SKU or name).")
                        .arg(clashes),
                    QMessageBox::NoButton, this);
    box.setInformativeText(
        QStringLiteral("Overwrite them with the file's values, or skip them and only add the new items?"));
    QPushButton* overwrite = box.addButton(QStringLiteral("Overwrite existing"), QMessageBox::DestructiveRole);
    QPushButton* skip = box.addButton(QStringLiteral("Skip existing"), QMessageBox::AcceptRole);
    box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(skip);
    dialogs::exec(&box);
    if (box.clickedButton() == overwrite)
      mode = "overwrite";
    else if (box.clickedButton() == skip)
      mode = "skip";
    else
      return;
  }

  ImportResult r;
  try {
    r = log_errors("DataSourceScreen._import_builtin_file", [&] { return _import_records(*file, mode); });
  } catch (const std::exception& e) {
    _set_status(QStringLiteral("✗ Import failed: ") + q(e.what()), false);
    return;
  }
  const bool overwrite = mode == "overwrite";
  if (r.cancelled) {
    _set_status(QStringLiteral("✗ Import cancelled — %1 new and %2 overwritten item(s) before the stop are kept.")
                    .arg(r.created)
                    .arg(r.updated),
                false);
    return;
  }
  QString text = QStringLiteral("✓ Imported %1 item(s) — %2 new").arg(r.created + r.updated).arg(r.created);
  if (overwrite)
    text += QStringLiteral(", %1 overwritten").arg(r.updated);
  else
    text += QStringLiteral("; %1 existing kept").arg(clashes);
  // In skip mode `skipped` mixes existing items with blank and refused rows, so the message gives
  // the clash count found beforehand and leaves this number out.
  if (r.skipped > 0 && overwrite) text += QStringLiteral(", %1 row(s) skipped").arg(r.skipped);
  if (!r.new_fields.empty()) {
    QStringList names_;
    for (const auto& f : r.new_fields) names_ << q(f);
    text += QStringLiteral(". New fields added: ") + names_.join(QStringLiteral(", "));
  }
  _set_status(text + QStringLiteral("."), true);
}

// Writes name, SKU and the current fields of each item and returns the number of items written. A
// stopped or failed write reaches the caller as an exception.
int DataSourceScreen::_export_builtin_file(const std::string& path) {
  return log_errors("DataSourceScreen._export_builtin_file", [&] {
    const std::vector<std::string> fields = _builtin_fields();
    const std::string db_path = ctx.db().path();
    int written = 0;
    _run_busy(
        QStringLiteral("⏳ Exporting items…"),
        [&](BusyProgress& progress) {
          std::vector<ItemRow> items = Database(db_path).list_items();
          progress.total = static_cast<long long>(items.size());
          std::vector<std::string> header{"Name", "SKU"};
          header.insert(header.end(), fields.begin(), fields.end());
          std::vector<ExportRow> rows;
          rows.reserve(items.size());
          for (const ItemRow& it : items) {
            ExportRow row{it.item_name.value_or(""), it.sku_number.value_or("")};
            Json d = it.details ? Json::parse(*it.details, nullptr, false) : Json();
            // A cell is added even when the value is missing, or later cells would slide under the
            // wrong heading. Strings are written without quotes, other values as JSON text, such
            // as 12 or true. The lookup is exact in letter case, which is why the import stores
            // under the field's own spelling.
            for (const auto& f : fields) {
              std::string text;
              if (d.is_object())
                if (auto v = d.find(f); v != d.end() && !v->is_null())
                  text = v->is_string() ? v->get<std::string>() : v->dump();
              row.push_back(std::move(text));
            }
            rows.push_back(std::move(row));
          }
          // Called with the rows done so far; returning false once cancel is set asks the writer
          // to stop.
          write_catalog_file(path, header, rows, [&](std::size_t done) {
            progress.done = static_cast<long long>(done);
            return !progress.cancel.load();
          });
          written = static_cast<int>(rows.size());
        },
        BusyCancel::cooperative);
    return written;
  });
}

void DataSourceScreen::_on_builtin_export() {
  if (busy_) return;
  QFileDialog dlg(this, QStringLiteral("Export items"), QString(),
                  QStringLiteral("CSV (*.csv);;Excel workbook (*.xlsx)"));
  dlg.setAcceptMode(QFileDialog::AcceptSave);
  dlg.setFileMode(QFileDialog::AnyFile);
  dlg.selectFile(QStringLiteral("items.csv"));
  if (dialogs::exec(&dlg) != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return;
  QString path = dlg.selectedFiles().first();
  // A name typed without a suffix takes the chosen format's.
  if (QFileInfo(path).suffix().isEmpty())
    path += dlg.selectedNameFilter().contains(QStringLiteral("xlsx")) ? QStringLiteral(".xlsx")
                                                                      : QStringLiteral(".csv");
  try {
    const int n = _export_builtin_file(path.toStdString());
    _set_status(QStringLiteral("✓ Exported %1 item(s) to %2.").arg(n).arg(path), true);
  } catch (const ExportCancelled&) {
    _set_status(QStringLiteral("✗ Export cancelled — no file was written."), false);
  } catch (const std::exception& e) {
    _set_status(QStringLiteral("✗ Export failed: ") + q(e.what()), false);
  }
}

}  // namespace velmo
