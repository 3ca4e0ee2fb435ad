// Import and export of the whole built-in catalog as a CSV or Excel file.
// Reading, matching and writing are jobs on the screen's runner, each with a
// database connection of its own.
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <memory>

#include "core/util/log.h"
#include "ui/dialogs/dialogs.h"
#include "ui/screens/source_screen.h"
#include "ui/widgets/qt_convert.h"

namespace velmo {

namespace {

// Rows done of the total as the job's progress; false once it is asked to stop.
CatalogProgress job_progress(JobRunner::Job& job) {
  // The returned callback keeps a reference to the job, so it may only be called while that job's
  // work function runs. Import and export both hand it straight to a call made inside that
  // function.
  return [&job](std::size_t done, std::size_t total) {
    job.progress(static_cast<int>(done), static_cast<int>(total));
    return !job.cancelled();
  };
}

}  // namespace

// Chains two jobs: the file is read in the first, and its callback starts the import through
// _import_records. The returned bool speaks for the reading job only; what goes wrong later
// reaches the caller through done.
bool DataSourceScreen::_import_builtin_file(const std::string& path, ExistingItems existing, ImportDone done) {
  return _run_job<std::shared_ptr<const CatalogFile>>(
      QStringLiteral("⏳ Reading the file…"),
      [path](JobRunner::Job&) {
        return log_errors("DataSourceScreen._import_builtin_file",
                          [&] { return std::make_shared<const CatalogFile>(read_catalog_file(path)); });
      },
      [this, existing, done](JobResult<std::shared_ptr<const CatalogFile>> r) {
        // The value is dereferenced below, so a failed read has to leave here. Its error is passed
        // on under the result type that done expects.
        if (r.error) {
          done({std::nullopt, r.error});
          return;
        }
        _import_records(*r.value, existing, done);
      });
}

// Runs in two stages: the new fields are merged on the calling thread, then the rows are imported
// in a job. If the first stage throws, done is called with the error before this returns false, so
// a caller must not report the failure a second time.
bool DataSourceScreen::_import_records(std::shared_ptr<const CatalogFile> file, ExistingItems existing,
                                       ImportDone done) {
  // New catalog fields first, so the table shows them after the import.
  const std::vector<std::string> fields = _builtin_fields();
  try {
    log_errors("DataSourceScreen._import_records", [&] {
      const std::vector<std::string> added = import_fields(fields, *file).added;
      if (added.empty()) return;
      std::string text;
      // Joins old and new names in order, with a separator only once there is text. Fields "Bin"
      // and "Shelf" plus an added "Color" give "Bin, Shelf, Color".
      for (const auto& f : fields) text += (text.empty() ? "" : ", ") + f;
      for (const auto& f : added) text += (text.empty() ? "" : ", ") + f;
      fields_edit_->setText(qs(text));
      _apply_builtin_fields();
    });
  } catch (...) {
    done({std::nullopt, std::current_exception()});
    return false;
  }
  // Taken before the job starts, so that the work function runs on its own copies and needs
  // neither the screen nor ctx.
  const CatalogPath catalog = ctx.catalog_path();
  return _run_job<ImportResult>(
      QStringLiteral("⏳ Importing items…"),
      [file, fields, existing, catalog](JobRunner::Job& job) {
        return log_errors("DataSourceScreen._import_records", [&] {
          return import_catalog(catalog, *file, fields, existing, job_progress(job));
        });
      },
      [this, done](JobResult<ImportResult> r) {
        // Runs whatever the result is: a cancelled import keeps the rows it had stored, so panels
        // and table may be out of date even without a success.
        ctx.clear_panels();
        guarded("DataSourceScreen._rebuild_builtin_table", [this] { _rebuild_builtin_table(); });
        done(std::move(r));
      },
      BusyCancel::cooperative);
}

void DataSourceScreen::_on_builtin_import() {
  if (busy_) return;
  QFileDialog dlg(this, QStringLiteral("Import items"), QString(),
                  QStringLiteral("Spreadsheets (*.csv *.xlsx *.xls *.xlsm);;All files (*.*)"));
  dlg.setFileMode(QFileDialog::ExistingFile);
  dlg.setAcceptMode(QFileDialog::AcceptOpen);
  if (dialogs::exec(&dlg) != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return;
  const std::string path = dlg.selectedFiles().first().toStdString();
  // What the first job brings back. The file is null until a job fills it, which lets the callback
  // declare an empty Read before its try block.
  struct Read {
    std::shared_ptr<const CatalogFile> file;
    int clashes = 0;
  };
  const CatalogPath catalog = ctx.catalog_path();
  // Reading and matching a large file are both slow: a job.
  _run_job<Read>(
      QStringLiteral("⏳ Reading the file…"),
      [path, catalog](JobRunner::Job&) {
        return log_errors("DataSourceScreen._on_builtin_import", [&] {
          Read out;
          out.file = std::make_shared<const CatalogFile>(read_catalog_file(path));
          // Counted in the same job as the reading. The parsed file then travels on to
          // _import_records, so it isn't read a second time after the question.
          out.clashes = count_existing(catalog, *out.file);
          return out;
        });
      },
      [this](JobResult<Read> r) {
        Read read;
        // An exception thrown in the job comes out of get(), on the screen's side.
        try {
          read = r.get();
        } catch (const std::exception& e) {
          _set_status(QStringLiteral("✗ Import failed: ") + qs(e.what()), false);
          return;
        }
        // Without clashes no question is asked and the mode stays overwrite. It also picks the
        // wording at the end: five new items read "Imported 5 item(s) — 5 new, 0 overwritten."
        ExistingItems mode = ExistingItems::overwrite;
        if (read.clashes > 0) {
          QMessageBox box(QMessageBox::Question, QStringLiteral("Items already exist"),
                          QStringLiteral("%1 item(s) in the file already exist in the catalog (matched by SKU or name).")
                              .arg(read.clashes),
                          QMessageBox::NoButton, this);
          box.setInformativeText(
              QStringLiteral("Overwrite them with the file's values, or skip them and only add the new items?"));
          QPushButton* overwrite = box.addButton(QStringLiteral("Overwrite existing"), QMessageBox::DestructiveRole);
          QPushButton* skip = box.addButton(QStringLiteral("Skip existing"), QMessageBox::AcceptRole);
          box.addButton(QMessageBox::Cancel);
          // Pressing Enter takes the choice that leaves existing items as they are.
          box.setDefaultButton(skip);
          dialogs::exec(&box);
          // Cancel and closing the box both fall through to the last branch, which ends the import
          // before anything is written.
          if (box.clickedButton() == overwrite)
            mode = ExistingItems::overwrite;
          else if (box.clickedButton() == skip)
            mode = ExistingItems::skip;
          else
            return;
        }
        _import_records(read.file, mode,
                        [this, mode, clashes = read.clashes](JobResult<ImportResult> r) { _show_import(mode, clashes, r); });
      });
}

// The clash count comes from the check made before the import, since the skip wording needs the
// number of existing items that were kept.
void DataSourceScreen::_show_import(ExistingItems mode, int clashes, const JobResult<ImportResult>& result) {
  ImportResult r;
  try {
    r = result.get();
  } catch (const std::exception& e) {
    _set_status(QStringLiteral("✗ Import failed: ") + qs(e.what()), false);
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
  // With 3 created and 2 updated, overwriting reads "Imported 5 item(s) — 3 new, 2 overwritten".
  // When skipping, with 3 created, none updated and 4 clashes, it reads "Imported 3 item(s) — 3
  // new; 4 existing kept".
  QString text = QStringLiteral("✓ Imported %1 item(s) — %2 new").arg(r.created + r.updated).arg(r.created);
  if (overwrite)
    text += QStringLiteral(", %1 overwritten").arg(r.updated);
  else
    text += QStringLiteral("; %1 existing kept").arg(clashes);
  // Skipped rows are mentioned only when overwriting; in skip mode the text gives the existing
  // items kept instead.
  if (r.skipped > 0 && overwrite) text += QStringLiteral(", %1 row(s) skipped").arg(r.skipped);
  if (!r.new_fields.empty()) {
    QStringList names;
    for (const auto& f : r.new_fields) names << qs(f);
    text += QStringLiteral(". New fields added: ") + names.join(QStringLiteral(", "));
  }
  _set_status(text + QStringLiteral("."), true);
}

// Unlike the import, the result goes to the caller unchanged. The field list is read here from the
// screen, so later edits of it don't affect a running export.
bool DataSourceScreen::_export_builtin_file(const std::string& path, ExportDone done) {
  const std::vector<std::string> fields = _builtin_fields();
  const CatalogPath catalog = ctx.catalog_path();
  return _run_job<int>(
      QStringLiteral("⏳ Exporting items…"),
      [path, fields, catalog](JobRunner::Job& job) {
        return log_errors("DataSourceScreen._export_builtin_file", [&] {
          return static_cast<int>(export_catalog(catalog, path, fields, job_progress(job)));
        });
      },
      std::move(done), BusyCancel::cooperative);
}

void DataSourceScreen::_on_builtin_export() {
  if (busy_) return;
  QFileDialog dlg(this, QStringLiteral("Export items"), QString(),
                  QStringLiteral("CSV (*.csv);;Excel workbook (*.xlsx)"));
  dlg.setAcceptMode(QFileDialog::AcceptSave);
  dlg.setFileMode(QFileDialog::AnyFile);
  dlg.selectFile(QStringLiteral("items.csv"));
  if (dialogs::exec(&dlg) != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return;
  // With the Excel filter chosen, "items" becomes "items.xlsx". A name such as "stock.v2" already
  // counts as having a suffix and stays as typed.
  QString path = dlg.selectedFiles().first();
  // A name typed without a suffix takes the chosen format's.
  if (QFileInfo(path).suffix().isEmpty())
    path += dlg.selectedNameFilter().contains(QStringLiteral("xlsx")) ? QStringLiteral(".xlsx")
                                                                      : QStringLiteral(".csv");
  _export_builtin_file(path.toStdString(), [this, path](JobResult<int> r) {
    // Cancelling arrives here as an exception and not as a flag as in the import, so it has its
    // own handler ahead of the general one.
    try {
      // The path is filled in last, so a "%1" inside a file name isn't taken for a placeholder.
      _set_status(QStringLiteral("✓ Exported %1 item(s) to %2.").arg(r.get()).arg(path), true);
    } catch (const ExportCancelled&) {
      _set_status(QStringLiteral("✗ Export cancelled — no file was written."), false);
    } catch (const std::exception& e) {
      _set_status(QStringLiteral("✗ Export failed: ") + qs(e.what()), false);
    }
  });
}

}  // namespace velmo
