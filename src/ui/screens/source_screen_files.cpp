// Import and export of the whole built-in catalog as a CSV or Excel file.
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <memory>

#include "core/util/log.h"
#include "ui/dialogs/dialogs.h"
#include "ui/screens/source_screen.h"

namespace velmo {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

ImportResult DataSourceScreen::_import_builtin_file(const std::string& path, ExistingItems existing) {
  return log_errors("DataSourceScreen._import_builtin_file", [&] {
    std::unique_ptr<CatalogFile> file;
    _run_busy(QStringLiteral("⏳ Reading the file…"),
              [&](BusyProgress&) { file = std::make_unique<CatalogFile>(read_catalog_file(path)); });
    return _import_records(*file, existing);
  });
}

ImportResult DataSourceScreen::_import_records(const CatalogFile& file, ExistingItems existing) {
  // New catalog fields first, so the table shows them after the import.
  const std::vector<std::string> fields = _builtin_fields();
  const std::vector<std::string> added = import_fields(fields, file).added;
  if (!added.empty()) {
    std::string text;
    for (const auto& f : fields) text += (text.empty() ? "" : ", ") + f;
    for (const auto& f : added) text += (text.empty() ? "" : ", ") + f;
    fields_edit_->setText(q(text));
    _apply_builtin_fields();
  }
  ImportResult result;
  const std::string db_path = ctx.db().path();
  _run_busy(
      QStringLiteral("⏳ Importing items…"),
      [&](BusyProgress& progress) {
        Database db(db_path);
        result = import_catalog(db, file, fields, existing, [&](std::size_t done, std::size_t total) {
          progress.total = static_cast<long long>(total);
          progress.done = static_cast<long long>(done);
          return !progress.cancel.load();
        });
      },
      BusyCancel::cooperative);
  ctx.clear_panels();
  _rebuild_builtin_table();
  return result;
}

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
      Database db(db_path);
      clashes = count_existing(db, *file);
    });
  } catch (const std::exception& e) {
    _set_status(QStringLiteral("✗ Import failed: ") + q(e.what()), false);
    return;
  }
  ExistingItems mode = ExistingItems::overwrite;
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
      mode = ExistingItems::overwrite;
    else if (box.clickedButton() == skip)
      mode = ExistingItems::skip;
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
  const bool overwrite = mode == ExistingItems::overwrite;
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
  if (r.skipped > 0 && overwrite) text += QStringLiteral(", %1 row(s) skipped").arg(r.skipped);
  if (!r.new_fields.empty()) {
    QStringList names_;
    for (const auto& f : r.new_fields) names_ << q(f);
    text += QStringLiteral(". New fields added: ") + names_.join(QStringLiteral(", "));
  }
  _set_status(text + QStringLiteral("."), true);
}

int DataSourceScreen::_export_builtin_file(const std::string& path) {
  return log_errors("DataSourceScreen._export_builtin_file", [&] {
    const std::vector<std::string> fields = _builtin_fields();
    const std::string db_path = ctx.db().path();
    std::size_t written = 0;
    _run_busy(
        QStringLiteral("⏳ Exporting items…"),
        [&](BusyProgress& progress) {
          Database db(db_path);
          written = export_catalog(db, path, fields, [&](std::size_t done, std::size_t total) {
            progress.total = static_cast<long long>(total);
            progress.done = static_cast<long long>(done);
            return !progress.cancel.load();
          });
        },
        BusyCancel::cooperative);
    return static_cast<int>(written);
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
