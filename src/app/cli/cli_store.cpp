#include <iostream>
#include <iterator>
#include <sstream>

#include "app/cli/cli.h"
#include "core/store/db.h"
#include "core/util/settings.h"

namespace velmo::cli {

namespace {

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::optional<Json> parse_details(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  Json d = Json::parse(*text, nullptr, false);
  if (d.is_discarded() || !d.is_object())
    throw CliError("--details must be a JSON object, e.g. '{\"Colour\": \"red\"}'", 2);
  return d;
}

ItemId parse_id(const std::string& s) {
  try {
    size_t used = 0;
    long long v = std::stoll(s, &used);
    if (used == s.size() && v > 0) return v;
  } catch (const std::exception&) {
  }
  throw CliError("not an item id: " + s, 2);
}

// The credential comes from standard input only, so it never shows up in
// the process list or the shell history. One trailing line break is the
// terminal's, not part of the value.
std::string read_secret_from_stdin() {
  std::string v((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (!v.empty() && v.back() == '\n') v.pop_back();
  if (!v.empty() && v.back() == '\r') v.pop_back();
  return v;
}

Output store_credential(const Args& a, const char* field, void (SourceConfig::*setter)(const std::string&)) {
  if (!a.positional.empty() || !a.options.empty())
    throw CliError("the value is read from standard input, never from the command line; nothing was changed", 2);
  std::string value = read_secret_from_stdin();
  Settings::update([&](Settings& s) {
    if (s.load_failed)
      throw CliError("the settings file " + s.file_path + " exists but could not be read; nothing was changed");
    (s.source.*setter)(value);
  });
  return Output{Json{{"ok", true}, {"field", field}, {"empty", value.empty()}},
                value.empty() ? std::string(field) + " cleared" : std::string(field) + " stored (encrypted)"};
}

}  // namespace

void register_store_commands(Registry& r) {
  r.add({"items add", "items add --name N --sku S [--details JSON]", {"name", "sku", "details"},
         [](const Args& a) {
           auto details = parse_details(a.opt("details"));
           Database db;
           ItemId id;
           try {
             id = db.upsert_item(a.opt("name"), a.opt("sku"), details);
           } catch (const ValidationError& e) {
             throw CliError(e.what());
           }
           return Output{Json{{"item_id", id}}, "item " + std::to_string(id)};
         }});

  r.add({"items list", "items list [--all]", {}, [](const Args& a) {
           Database db;
           Json items = Json::array();
           std::ostringstream text;
           for (const auto& row : db.list_items(a.has("all"))) {
             items.push_back(Json{{"item_id", row.item_id},
                                  {"item_name", opt_json(row.item_name)},
                                  {"sku_number", opt_json(row.sku_number)},
                                  {"is_deleted", row.is_deleted},
                                  {"dims_status", opt_json(row.dims_status)}});
             text << row.item_id << "\t" << row.sku_number.value_or("") << "\t" << row.item_name.value_or("")
                  << (row.is_deleted ? "\t(deleted)" : "") << "\n";
           }
           return Output{Json{{"items", items}}, text.str()};
         }});

  r.add({"items delete", "items delete ID", {}, [](const Args& a) {
           if (a.positional.size() != 1) throw CliError("usage: velmoidenta-cli items delete ID", 2);
           ItemId id = parse_id(a.positional[0]);
           Database db;
           if (!db.get_item(id)) throw CliError("no item with id " + std::to_string(id));
           db.delete_item(id);
           return Output{Json{{"item_id", id}, {"deleted", true}}, "deleted item " + std::to_string(id)};
         }});

  r.add({"source set-password", "source set-password   (the password is read from standard input)", {},
         [](const Args& a) { return store_credential(a, "sql_password", &SourceConfig::set_password); }});
  r.add({"source set-api-key", "source set-api-key   (the API key is read from standard input)", {},
         [](const Args& a) { return store_credential(a, "tl_api_key", &SourceConfig::set_api_key); }});
}

}  // namespace velmo::cli
