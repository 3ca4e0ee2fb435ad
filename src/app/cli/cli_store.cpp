/*
 * Implements the commands that work on the local catalog and those that store the data source's
 * credentials. Handlers check their arguments first, then open a Database or AppContext of their
 * own, and return an Output holding JSON and text or throw a usage_error or CliError. Import and
 * export run inside a job, which takes their progress and tells them when to stop. Credentials
 * take one path, from standard input through store_credential into Settings::update, where a
 * setter passed by the command puts the value in place.
 */
#include <climits>
#include <filesystem>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <sstream>

#ifndef _WIN32
#include <termios.h>
#include <unistd.h>
#endif

#include "app/cli/cli.h"
#include "core/context/app_context.h"
#include "core/store/catalog_import.h"
#include "core/store/catalog_rules.h"
#include "core/store/db.h"
#include "core/util/settings.h"
#include "core/util/text.h"

namespace velmo::cli {

namespace {

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Returns nullopt when the option was not given. Parsing runs with exceptions off, so broken text
// comes back as a discarded value; valid JSON that is no object, such as [1, 2], is refused as
// well.
std::optional<Json> parse_details(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  Json d = Json::parse(*text, nullptr, false);
  if (d.is_discarded() || !d.is_object())
    throw usage_error("--details must be a JSON object, e.g. '{\"Colour\": \"red\"}'");
  return d;
}

// stoll stops at the first character it cannot use, so the length is compared too: "12abc" gives
// 12 with used = 2 against a size of 5 and is refused. Zero, negative and overflowing numbers end
// in the same usage error.
ItemId parse_id(const std::string& s) {
  try {
    size_t used = 0;
    long long v = std::stoll(s, &used);
    if (used == s.size() && v > 0) return v;
  } catch (const std::exception&) {
  }
  throw usage_error("not an item id: " + s);
}

// The credential comes from standard input only, so it never shows up in
// the process list or the shell history. On a terminal it is asked for
// without echo; one trailing line break is the terminal's, not the value's.
std::string read_secret(const char* prompt) {
  std::string v;
#ifndef _WIN32
  if (isatty(STDIN_FILENO)) {
    std::fprintf(stderr, "%s: ", prompt);
    std::fflush(stderr);
    termios old_mode{};
    // The old mode is put back only if it was really read; otherwise the zeroed struct would be
    // written to the terminal.
    const bool have_mode = tcgetattr(STDIN_FILENO, &old_mode) == 0;
    if (have_mode) {
      termios quiet = old_mode;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // TCSAFLUSH also drops input typed but not yet read, so keys pressed before the prompt do
      // not become part of the value.
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::getline(std::cin, v);
    if (have_mode) tcsetattr(STDIN_FILENO, TCSAFLUSH, &old_mode);
    // The user's Enter was not echoed either, so the line is ended here, on standard error like
    // the prompt.
    std::fprintf(stderr, "\n");
  } else
#endif
  {
    (void)prompt;
    // Piped input is read to its end, not to the first line break, so line breaks inside the value
    // are kept.
    v.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  // The order matters for CRLF input: "abc\r\n" loses the \n first, then the \r. Only one line
  // break goes, so "abc\n\n" keeps its first \n.
  if (!v.empty() && v.back() == '\n') v.pop_back();
  if (!v.empty() && v.back() == '\r') v.pop_back();
  return v;
}

}  // namespace

// Common path of the set-password and set-api-key commands. The field name and prompt serve only
// for messages and output; what is written depends on the store callback alone.
Output store_credential(const Args& a, const char* field, const char* prompt,
                        const std::function<void(Settings&, const std::string&)>& store) {
  if (!a.positional.empty())
    throw usage_error("the value is read from standard input, never from the command line; nothing was changed");
  const bool clear = a.has("clear");
  // With --clear standard input is not read at all, so the command does not wait for anything.
  std::string value = clear ? std::string() : read_secret(prompt);
  // An empty value counts only together with --clear; an empty pipe or a bare Enter must not wipe
  // a stored credential.
  if (value.empty() && !clear)
    throw CliError(std::string("an empty ") + prompt + " was given; nothing was changed (use --clear to remove it)");
  Settings::update([&](Settings& s) {
    // Checked inside the update, on the very settings about to be changed, and before store()
    // runs: an existing file that did not load must not be treated as a set of defaults to build
    // on.
    if (s.load_failed)
      throw CliError("the settings file " + s.file_path + " exists but could not be read; nothing was changed");
    store(s, value);
  });
  // The value can be empty here only through --clear, so emptiness decides between "cleared" and
  // "stored".
  return Output{Json{{"ok", true}, {"field", field}, {"empty", value.empty()}},
                value.empty() ? std::string(field) + " cleared" : std::string(field) + " stored (encrypted)"};
}

namespace {

// The item `items add` updates rather than adds: the one with that SKU, or
// with no SKU given, the one of that name that has no SKU, compared as stored.
std::optional<ItemId> add_target(Database& db, const std::optional<std::string>& name,
                                 const std::optional<std::string>& sku) {
  // An empty SKU counts as none given, and the search then goes by name.
  const bool by_sku = sku && !sku->empty();
  for (const ItemRow& r : db.list_items(true)) {
    // The first match wins. By name, rows that have a SKU are passed over: "Bolt" alone does not
    // match a "Bolt" stored with SKU "B-1".
    if (by_sku ? r.sku_number == sku : !r.sku_number && name && r.item_name == name) return r.item_id;
  }
  return std::nullopt;
}

// The catalog's own field list: the Data Source screen keeps it in the settings.
std::vector<std::string> catalog_fields(const Settings& s) { return builtin_field_list(s.source.builtin_fields); }

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// Stored text that does not parse is passed on as a plain JSON string, so one odd row does not
// make the whole listing fail.
Json details_json(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  Json d = Json::parse(*text, nullptr, false);
  return d.is_discarded() ? Json(*text) : d;
}

}  // namespace

// Counts vectors per item by walking the whole set: item ids 4, 4, 7 give {4: 2, 7: 1}. Items
// without vectors have no entry, so a caller using find() or at() must allow for that.
std::map<ItemId, int> vector_counts(Database& db) {
  std::map<ItemId, int> n;
  for (ItemId id : db.all_vectors().item_ids) ++n[id];
  return n;
}

// Registering only stores the descriptions and handlers; the catalog is opened when a handler
// runs.
void register_store_commands(Registry& r) {
  r.add({"items add", "items add [--name N] [--sku S] [--details JSON]",
         "add an item to the local catalog, or update the item with that SKU",
         {{"name", "N", "the item's name"},
          {"sku", "S", "its SKU (an existing SKU updates that item)"},
          {"details", "JSON", "further details as a JSON object, e.g. '{\"Size\": \"M6\"}'"}},
         "item ID; --json: {\"item_id\"}",
         [](const Args& a) {
           if (!a.positional.empty()) throw usage_error("items add takes options only");
           // Parsed before the Database is opened, so malformed details end the command without
           // touching the catalog.
           auto details = parse_details(a.opt("details"));
           Database db;
           const auto name = a.opt("name"), sku = a.opt("sku");
           // The same uniqueness the Data Source screen's form applies: no
           // second item whose name or SKU differs from another's only in
           // letter case or surrounding spaces.
           if (!trim(name.value_or("")).empty() || !trim(sku.value_or("")).empty())
             if (auto refused = validate_builtin_item(db, add_target(db, name, sku), name.value_or(""), sku.value_or("")))
               throw CliError(*refused);
           ItemId id;
           try {
             id = db.upsert_item(name, sku, details);
           } catch (const ValidationError& e) {
             // A value the database refuses is reported as an ordinary command error with the
             // database's own message.
             throw CliError(e.what());
           }
           return Output{Json{{"item_id", id}}, "item " + std::to_string(id)};
         }});

  r.add({"items import", "items import FILE [--overwrite|--skip]",
         "import a CSV or Excel file into the local catalog with the Data Source screen's rules",
         {{"overwrite", "", "replace the values of items already in the catalog (matched by SKU, else name)"},
          {"skip", "", "keep items already in the catalog and add only the new ones"}},
         "the counts; --json: {\"created\", \"updated\", \"skipped\", \"existing\", \"new_fields\"}",
         [](const Args& a) {
           if (a.positional.size() != 1) throw usage_error("items import needs one file");
           if (a.has("overwrite") && a.has("skip")) throw usage_error("give --overwrite or --skip, not both");
           return run_job<Output>("Importing " + a.positional[0], [&](JobRunner::Job& job) {
           const CatalogFile file = read_catalog_file(a.positional[0]);
           Database db;
           // Counted before anything is written, because the answer decides whether the import may
           // start without an option.
           const int existing = count_existing(db, file);
           if (existing > 0 && !a.has("overwrite") && !a.has("skip"))
             throw CliError(std::to_string(existing) +
                                " item(s) in the file already exist in the catalog (matched by SKU or name); run "
                                "again with --overwrite to replace them with the file's values or --skip to add "
                                "only the new items; nothing was imported",
                            EXIT_FAILED,
                            Json{{"error", "existing items need --overwrite or --skip"}, {"existing", existing}});
           // Without either option this point is reached only when the count was 0, so overwrite
           // is then just a default with no counted item to replace.
           const ExistingItems mode = a.has("skip") ? ExistingItems::skip : ExistingItems::overwrite;
           // New fields join the catalog's list before any row is written,
           // as on the screen, so a refused settings file imports nothing.
           const std::vector<std::string> fields = catalog_fields(Settings::load());
           const std::vector<std::string> added = import_fields(fields, file).added;
           if (!added.empty())
             Settings::update([&](Settings& s) {
               if (s.load_failed)
                 throw CliError("the settings file " + s.file_path +
                                " exists but could not be read; nothing was imported");
               // The list is built again from the settings being updated, not from the copy loaded
               // above, so fields saved in between are kept. The import itself still receives the
               // earlier list.
               std::vector<std::string> list = catalog_fields(s);
               list.insert(list.end(), added.begin(), added.end());
               s.source.builtin_fields = builtin_field_list(list);
             });
           const ImportResult r = import_catalog(db, file, fields, mode, [&job](std::size_t done, std::size_t total) {
             job.progress(static_cast<int>(done), static_cast<int>(total));
             // Returning false asks the import to stop; it then reports this through r.cancelled.
             return !job.cancelled();
           });
           // A stop does not undo the rows already written. It counts as a failure, with the
           // counts in the JSON so a script can tell how far it got.
           if (r.cancelled)
             throw CliError("stopped: " + std::to_string(r.created + r.updated) +
                                " item(s) were imported before the stop and are kept; run again with --skip to add "
                                "the rest",
                            EXIT_FAILED,
                            Json{{"error", "stopped"}, {"created", r.created}, {"updated", r.updated},
                                 {"skipped", r.skipped}});
           // With 7 created and 3 updated this reads "imported 10 item(s): 7 new, 3 overwritten".
           // In skip mode the last part gives the number counted before the import instead.
           std::string text = "imported " + std::to_string(r.created + r.updated) + " item(s): " +
                              std::to_string(r.created) + " new, " +
                              (mode == ExistingItems::skip ? std::to_string(existing) + " existing kept"
                                                           : std::to_string(r.updated) + " overwritten");
           // In skip mode the text already names the existing items kept, so the skipped count is
           // left to the JSON.
           if (r.skipped > 0 && mode == ExistingItems::overwrite)
             text += ", " + std::to_string(r.skipped) + " row(s) skipped";
           if (!r.new_fields.empty()) text += "; new fields: " + joined(r.new_fields);
           return Output{Json{{"created", r.created},
                              {"updated", r.updated},
                              {"skipped", r.skipped},
                              {"existing", existing},
                              {"new_fields", r.new_fields}},
                         text};
           });
         }});

  r.add({"items export", "items export FILE", "export the local catalog as CSV or .xlsx (by the file's extension)",
         {},
         "the number of items; --json: {\"exported\", \"path\"}",
         [](const Args& a) {
           if (a.positional.size() != 1) throw usage_error("items export needs one file");
           const std::string path = a.positional[0];
           // Lowercased, so "Parts.CSV" is accepted too. The check comes before the job starts, so
           // a wrong extension opens no catalog.
           const std::string ext = to_lower_unicode(std::filesystem::path(path).extension().string());
           if (ext != ".csv" && ext != ".xlsx") throw usage_error("items export writes a .csv or .xlsx file");
           return run_job<Output>("Exporting to " + path, [&](JobRunner::Job& job) {
             Database db;
             try {
               const std::size_t n = export_catalog(db, path, catalog_fields(Settings::load()),
                                                    [&job](std::size_t done, std::size_t total) {
                                                      job.progress(static_cast<int>(done), static_cast<int>(total));
                                                      // Here a stop comes back as an ExportCancelled
                                                      // exception, not as a flag in the result as with the
                                                      // import.
                                                      return !job.cancelled();
                                                    });
               return Output{Json{{"exported", n}, {"path", path}},
                             "exported " + std::to_string(n) + " item(s) to " + path};
             } catch (const ExportCancelled&) {
               throw CliError("stopped: no file was written", EXIT_FAILED, Json{{"error", "stopped"}});
             }
           });
         }});

  r.add({"items list", "items list [--all]", "list the catalog's items",
         {{"all", "", "include items marked deleted"}},
         "one item a line: id, SKU, name, (deleted); --json: {\"items\": [{\"item_id\", \"item_name\", "
         "\"sku_number\", \"details\", \"is_deleted\", \"dims_status\"}]}",
         [](const Args& a) {
           if (!a.positional.empty()) throw usage_error("items list takes no arguments");
           Database db;
           Json items = Json::array();
           std::ostringstream text;
           for (const auto& row : db.list_items(a.has("all"))) {
             // Missing values are null in the JSON but empty in the text, where the tabs stay:
             // item 12 without a SKU prints its id, two tabs, then the name, so the columns keep
             // their places.
             items.push_back(Json{{"item_id", row.item_id},
                                  {"item_name", opt_json(row.item_name)},
                                  {"sku_number", opt_json(row.sku_number)},
                                  {"details", details_json(row.details)},
                                  {"is_deleted", row.is_deleted},
                                  {"dims_status", opt_json(row.dims_status)}});
             text << row.item_id << "\t" << row.sku_number.value_or("") << "\t" << row.item_name.value_or("")
                  << (row.is_deleted ? "\t(deleted)" : "") << "\n";
           }
           return Output{Json{{"items", items}}, text.str()};
         }});

  r.add({"items delete", "items delete ID [--yes]", "delete an item with its training and photos",
         {{"yes", "", "confirm deleting a trained item (its vectors and photos are lost)"}},
         "deleted item ID; --json: {\"item_id\", \"deleted\"}",
         [](const Args& a) {
           if (a.positional.size() != 1) throw usage_error("items delete needs one item ID");
           ItemId id = parse_id(a.positional[0]);
           // An AppContext rather than a bare Database, since its delete_item removes the photo
           // archive together with the rows.
           AppContext ctx(Settings::load());
           if (!ctx.db().get_item(id)) throw CliError("no item with id " + std::to_string(id));
           // Only a trained item needs --yes; an untrained one is deleted at once. The refusal
           // counts what would be lost, and nothing has been deleted by then.
           if (ctx.db().is_trained(id) && !a.has("yes")) {
             // Indexing the map gives 0 for an item that has no vectors.
             const int vectors = vector_counts(ctx.db())[id];
             const size_t photos = ctx.db().saved_image_ids(id).size();
             throw CliError("item " + std::to_string(id) + " is trained: deleting it loses " + std::to_string(photos) +
                                " photo(s) and " + std::to_string(vectors) +
                                " vector(s); run again with --yes to delete it",
                            EXIT_FAILED,
                            Json{{"error", "confirmation required"}, {"item_id", id}, {"photos", photos},
                                 {"vectors", vectors}});
           }
           ctx.delete_item(id);  // the photo archive goes with the rows
           return Output{Json{{"item_id", id}, {"deleted", true}}, "deleted item " + std::to_string(id)};
         }});

  const std::vector<Option> clear{{"clear", "", "remove the stored value instead of reading a new one"}};
  // This command and the next differ only in label, prompt and setter; the reading, the empty
  // check and the saving are store_credential's.
  r.add({"source set-password", "source set-password [--clear]",
         "store the SQL password, read from standard input (asked for without echo on a terminal)", clear,
         "sql_password stored (encrypted) | cleared; --json: {\"ok\", \"field\", \"empty\"}",
         [](const Args& a) { return store_credential(a, "sql_password", "SQL password", [](Settings& s, const std::string& v) {
             s.source.set_password(v);
           });
         }});
  r.add({"source set-api-key", "source set-api-key [--clear]",
         "store the API key, read from standard input (asked for without echo on a terminal)", clear,
         "tl_api_key stored (encrypted) | cleared; --json: {\"ok\", \"field\", \"empty\"}",
         [](const Args& a) { return store_credential(a, "tl_api_key", "API key", [](Settings& s, const std::string& v) {
             s.source.set_api_key(v);
           });
         }});
}

}  // namespace velmo::cli
