#pragma once
// Import of a whole catalog file into the built-in catalog and export of the
// catalog back out, one algorithm for the Data Source screen and the
// command-line tool. Both run on the caller's thread with a Database of
// their own; progress and cancel go through a callback.
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/store/catalog_file.h"
#include "core/store/db.h"

namespace velmo {

// What to do with a file row that matches an item already in the catalog
// (by SKU, else by name): replace its values with the file's, or keep it.
enum class ExistingItems { overwrite, skip };

// Counts of one catalog-file import.
struct ImportResult {
  int created = 0;
  int updated = 0;
  int skipped = 0;
  std::vector<std::string> new_fields;
  bool cancelled = false;
};

// Told the rows done so far and the total; returning false stops the work.
using CatalogProgress = std::function<bool(std::size_t done, std::size_t total)>;

// The file's field columns against the catalog's fields: each column with
// the key it is stored under (a field's own spelling when only the letter
// case differs; a repeated column is left out), and the fields the file adds.
struct ImportFields {
  std::vector<std::pair<std::size_t, std::string>> keys;
  std::vector<std::string> added;
};
ImportFields import_fields(const std::vector<std::string>& fields, const CatalogFile& file);

// File rows that match an active item by SKU or name: the rows the
// overwrite-or-skip question is about.
int count_existing(Database& db, const CatalogFile& file);

// Writes the file's rows into the catalog. A row without name and SKU, a row
// the database refuses and (with skip) a matched row are counted as skipped.
// Commits in batches so another process is not held out for the whole
// import; a cancel keeps what was committed and ends with `cancelled`.
ImportResult import_catalog(Database& db, const CatalogFile& file, const std::vector<std::string>& fields,
                            ExistingItems existing, const CatalogProgress& progress = {});

// Writes the active items as Name, SKU and `fields` to `path` (a workbook by
// its extension, else CSV) and returns the number of rows. A cancel leaves no
// file and throws ExportCancelled.
std::size_t export_catalog(Database& db, const std::string& path, const std::vector<std::string>& fields,
                           const CatalogProgress& progress = {});

// The same, each on a connection of its own to `catalog` (a background job's).
int count_existing(const CatalogPath& catalog, const CatalogFile& file);
ImportResult import_catalog(const CatalogPath& catalog, const CatalogFile& file, const std::vector<std::string>& fields,
                            ExistingItems existing, const CatalogProgress& progress = {});
std::size_t export_catalog(const CatalogPath& catalog, const std::string& path, const std::vector<std::string>& fields,
                           const CatalogProgress& progress = {});

}  // namespace velmo
