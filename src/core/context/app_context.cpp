#include "core/context/app_context.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "core/context/backup.h"
#include "core/context/catalog_sync.h"
#include "core/store/sources/factory.h"
#include "core/util/fileio.h"
#include "core/util/log.h"
#include "core/util/paths.h"
#include "core/util/rounding.h"
#include "core/util/text.h"

namespace velmo {

namespace {

std::string value_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

bool is_identity_alias(const std::string& key) {
  const std::string k = to_lower_unicode(trim(key));
  return std::find(NAME_ALIASES.begin(), NAME_ALIASES.end(), k) != NAME_ALIASES.end() ||
         std::find(SKU_ALIASES.begin(), SKU_ALIASES.end(), k) != SKU_ALIASES.end();
}

// Where a source's rows come from (not how they are mapped), as a digest so
// that no server name or connection string is written beside the catalog.
std::string columns_key(const SourceConfig& c) {
  const std::string where = Json::array({c.kind, c.file_path, c.db_kind, c.sql_server, c.sql_database,
                                         c.connection_string, c.query, c.url, c.tl_url})
                                .dump();
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char ch : where) h = (h ^ ch) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

// Only the Settings pickers miss them: a load or a test does not fail for it.
void columns_not_kept(const std::exception& e) {
  debuglog::info(std::string("The source's columns were not kept for the Settings pickers: ") + e.what());
}

std::string columns_file() { return fileio::utf8_of(fileio::path_of(paths::app_dir()) / "source_columns.json"); }

}  // namespace

AppContext::AppContext(std::optional<Settings> s, std::unique_ptr<Database> db)
    : settings(s ? std::move(*s) : Settings::load()), db_(db ? std::move(db) : std::make_unique<Database>()) {}

AppContext::~AppContext() = default;

// ---- embedder ---------------------------------------------------------------

Embedder& AppContext::embedder() {
  return *log_errors("AppContext.embedder", [&] {
    Embedder* e = embedder_.load(std::memory_order_acquire);
    if (e) return e;
    std::lock_guard lock(embedder_mu_);
    e = embedder_.load(std::memory_order_relaxed);
    if (!e) {
      embedder_owner_ = create_embedder();
      e = embedder_owner_.get();
      embedder_.store(e, std::memory_order_release);
    }
    return e;
  });
}

void AppContext::use_embedder(std::unique_ptr<Embedder> e) {
  std::lock_guard lock(embedder_mu_);
  embedder_owner_ = std::move(e);
  embedder_.store(embedder_owner_.get(), std::memory_order_release);
}

void AppContext::warm_up() {
  log_errors("AppContext.warm_up", [&] {
    const cv::Mat blank = cv::Mat::zeros(224, 224, CV_8UC3);
    embedder().embed(blank);
    warmed_up_.store(true, std::memory_order_release);
    // Enrolment's one-core runs as well, so the first save is as quick as
    // the next ones.
    embedder().embed_one_core(blank);
  });
}

// ---- vector cache -------------------------------------------------------------

// The catalog version counts this connection's writes; data_version (one
// cheap pragma) tells of commits by any other connection, e.g. the CLI
// enrolling beside the running program.
bool AppContext::cache_current() const {
  return vectors_ && vectors_version_ == db_->catalog_version() && vectors_data_version_ == db_->data_version();
}

void AppContext::refresh_cache_if_stale(bool now) {
  using namespace std::chrono;
  // A set read beside the scans is taken once it is there, unless this
  // connection wrote since it was started (then it misses that write).
  if (vectors_reading_.valid() && vectors_reading_.wait_for(seconds(0)) == std::future_status::ready) {
    try {
      VectorRead read = vectors_reading_.get();
      // Never a set older than the one in hand (a read here may have
      // overtaken it).
      if (read.catalog_version == db_->catalog_version() && read.data_version > vectors_data_version_) {
        vectors_ = std::move(read.set);
        vectors_version_ = read.catalog_version;
        vectors_data_version_ = read.data_version;
      }
    } catch (const std::exception&) {
      vectors_read_ms_ = 0.0;  // logged where it failed; read here below
    }
  }
  if (cache_current()) return;
  // Taken before the read: a commit landing in between makes the next call
  // read again rather than keep a set that misses it.
  const std::uint64_t data_version = db_->data_version();
  const std::uint64_t catalog_version = db_->catalog_version();
  // Reading a large catalog takes long enough (about a second at 60,000
  // vectors) that a scan waiting for it after every batch another connection
  // commits would stall the counter for as long as a sync pulls. Such a
  // change is read on a connection of its own; until it is in, scans see the
  // catalog as it was a moment ago. This connection's own writes (training
  // here) are read at once: the next scan must know what was just saved.
  const bool others_only = vectors_ && vectors_version_ == catalog_version;
  if (!now && others_only && vectors_read_ms_ >= vectors_read_beside_ms && db_->path() != ":memory:") {
    if (!vectors_reading_.valid())
      vectors_reading_ = std::async(std::launch::async, [path = db_->path(), catalog_version, data_version] {
        return log_errors("AppContext.read_vectors", [&] {
          Database own(path);
          return VectorRead{own.all_vectors_with_dims(), catalog_version, data_version};
        });
      });
    return;
  }
  const auto start = steady_clock::now();
  vectors_ = db_->all_vectors_with_dims();
  vectors_read_ms_ = duration<double, std::milli>(steady_clock::now() - start).count();
  vectors_version_ = catalog_version;
  vectors_data_version_ = data_version;
}

const VectorSetWithDims& AppContext::all_vectors_with_dims() {
  refresh_cache_if_stale();
  return *vectors_;
}

const VectorSetWithDims& AppContext::all_vectors() { return all_vectors_with_dims(); }

const VectorSetWithDims& AppContext::all_vectors_now() {
  refresh_cache_if_stale(true);
  return *vectors_;
}

// ---- catalog sync ---------------------------------------------------------------

std::unique_ptr<DataSource> AppContext::source() {
  return log_errors("AppContext.source", [&]() -> std::unique_ptr<DataSource> {
    const std::string& kind = settings.source.kind;
    if (kind.empty() || kind == "builtin") return nullptr;
    return build_source(settings.source);
  });
}

RefreshResult AppContext::refresh_items(bool replace) {
  return log_errors("AppContext.refresh_items", [&] {
    panels_.clear();  // the catalog may change under them
    panel_source_.reset();
    return sync_catalog(settings.source, *db_, replace, [this](const char* name) { _step(name); });
  });
}

// ---- item presentation ------------------------------------------------------------

TextMap AppContext::details_for(const std::optional<std::string>& item_name,
                                const std::optional<std::string>& sku_number,
                                const std::optional<std::string>& details_json) {
  return log_errors("AppContext.details_for", [&] {
    ItemRow row;
    row.item_name = item_name;
    row.sku_number = sku_number;
    row.details = details_json;
    std::unique_ptr<DataSource> src;
    try {
      src = source();
    } catch (const std::exception&) {
      return _details_with(nullptr, row);
    }
    return _details_with(src.get(), row);
  });
}

// Live details through `src` (none or an import source: the stored ones);
// a failed lookup falls back to the stored details.
TextMap AppContext::_details_with(DataSource* src, const ItemRow& row) {
  auto stored = [&] {
    TextMap out;
    if (!row.details || trim(*row.details).empty()) return out;
    try {
      Json j = Json::parse(*row.details);
      if (j.is_object())
        for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = value_text(it.value());
    } catch (const Json::exception&) {
    }
    return out;
  };
  if (!src || src->is_import()) return stored();
  try {
    Item item;
    item.item_name = row.item_name;
    item.sku_number = row.sku_number;
    return src->get_details(item);
  } catch (const std::exception& e) {
    debuglog::debug(std::string("details_for: live lookup failed: ") + e.what());
    return stored();
  }
}

TextMap AppContext::details_for_row(const ItemRow& row) {
  return details_for(row.item_name, row.sku_number, row.details);
}

std::optional<ItemRow> AppContext::item_by_id(ItemId item_id) {
  return log_errors("AppContext.item_by_id", [&]() -> std::optional<ItemRow> {
    auto row = db_->get_item(item_id);
    if (!row || row->is_deleted) return std::nullopt;
    return row;
  });
}

std::string AppContext::label_of(const ItemRow& row) {
  if (row.sku_number && !row.sku_number->empty()) return *row.sku_number;
  if (row.item_name && !row.item_name->empty()) return *row.item_name;
  return UNNAMED;
}

std::string AppContext::display_of(const std::optional<ItemRow>& row) {
  if (!row) return "";
  std::string label = label_of(*row);
  if (row->item_name && !row->item_name->empty() && *row->item_name != label)
    return label + DISPLAY_SEP + *row->item_name;
  return label;
}

std::optional<std::string> AppContext::_dims_label(const ItemRow& row) {
  if (!row.dims_status || row.dims_status->empty() || *row.dims_status == dims::UNRESOLVED) return std::nullopt;
  auto fmt = [](const std::optional<double>& v) {
    return v ? std::to_string(round_half_even(*v)) : DIM_MISSING;
  };
  return fmt(row.dim_a_mm) + " \u00d7 " + fmt(row.dim_b_mm) + " \u00d7 " + fmt(row.dim_c_mm) + " mm";
}

LabelValues AppContext::panel_details(const ItemRow& row) {
  return log_errors("AppContext.panel_details", [&] { return _panel_from(row, details_for_row(row)); });
}

LabelValues AppContext::_panel_from(const ItemRow& row, const TextMap& details) {
  LabelValues out;
  out.emplace_back("Name", row.item_name.value_or(""));
  out.emplace_back("SKU", row.sku_number.value_or(""));
  for (const auto& [k, v] : details) {
    if (k == "Name" || k == "SKU" || is_identity_alias(k)) continue;
    out.emplace_back(k, v);
  }
  if (auto size = _dims_label(row)) out.emplace_back(SIZE_LABEL, *size);
  return out;
}

LabelValues AppContext::_pairs_for(const ItemRow& row, const std::vector<std::string>& keys_in) {
  for (const auto& k : keys_in)
    if (!trim(k).empty()) return _pairs_from(panel_details(row), keys_in);
  return {};
}

LabelValues AppContext::_pairs_from(const LabelValues& panel, const std::vector<std::string>& keys_in) {
  std::vector<std::string> keys;
  for (const auto& k : keys_in)
    if (!trim(k).empty()) keys.push_back(trim(k));
  LabelValues out;
  if (keys.empty()) return out;
  std::map<std::string, std::pair<std::string, std::string>> lookup;
  for (const auto& [k, v] : panel) lookup[case_fold(trim(k))] = {k, v};
  for (const auto& key : keys) {
    auto it = lookup.find(case_fold(key));
    if (it == lookup.end()) continue;
    std::string value = trim(it->second.second);
    if (value.empty()) continue;
    out.emplace_back(it->second.first, value);
  }
  return out;
}

LabelValues AppContext::header_pairs(const ItemRow& row) {
  if (settings.scan_header_fields) return _pairs_for(row, *settings.scan_header_fields);
  const LabelValues panel = panel_details(row);
  return _pairs_from(panel, header_keys(panel));
}

bool AppContext::shown_until_picked(const std::string& key) {
  const std::string k = trim(key);
  return !k.empty() && k != "Name" && k != "SKU" && k != SIZE_LABEL;
}

std::vector<std::string> AppContext::header_keys(const LabelValues& panel) const {
  if (settings.scan_header_fields) return *settings.scan_header_fields;
  std::vector<std::string> keys;
  for (const auto& [k, v] : panel)
    if (shown_until_picked(k)) keys.push_back(k);
  return keys;
}

static std::string join_pairs(const LabelValues& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += AppContext::PAIR_SEP;
    out += k + ": " + v;
  }
  return out;
}

std::string AppContext::header_line(const ItemRow& row) { return join_pairs(header_pairs(row)); }

std::string AppContext::name_line(const ItemRow& row) { return join_pairs(_pairs_for(row, settings.scan_name_fields)); }

std::string AppContext::clipboard_text(const ItemRow& row) {
  return log_errors("AppContext.clipboard_text", [&] {
    // Only the details format needs the (possibly live) details.
    return _clipboard_from(row, settings.clipboard_format == "details" ? panel_details(row) : LabelValues{});
  });
}

std::string AppContext::_clipboard_from(const ItemRow& row, const LabelValues& panel) {
  const std::string name = trim(row.item_name.value_or(""));
  const std::string sku = trim(row.sku_number.value_or(""));
  const std::string& fmt = settings.clipboard_format;
  if (fmt == "sku") return sku.empty() ? name : sku;
  if (fmt == "name") return name.empty() ? sku : name;
  if (fmt == "details") {
    std::string out;
    for (const auto& [k, v] : panel) {
      if (trim(v).empty()) continue;
      if (!out.empty()) out += "\n";
      out += k + ": " + v;
    }
    return out;
  }
  if (!sku.empty() && !name.empty()) return sku + CLIP_SEP + name;
  return sku.empty() ? name : sku;
}

std::vector<ItemPanel> AppContext::item_panels(const std::vector<ItemId>& ids, bool fresh) {
  return log_errors("AppContext.item_panels", [&] {
    if (fresh) panels_.clear();
    // One connector for the whole set: a live source (a large CSV, an SQL
    // server) is asked once per shown item, not once per card, line and copy.
    DataSource* src = nullptr;
    bool src_built = false;
    std::vector<ItemPanel> out;
    for (ItemId id : ids) {
      auto it = panels_.find(id);
      if (it == panels_.end()) {
        auto row = item_by_id(id);
        if (!row) continue;  // deleted meanwhile, perhaps by another process
        if (!src_built) {
          src_built = true;
          src = _panel_source();
        }
        ItemPanel p;
        p.row = *row;
        p.details = _panel_from(p.row, _details_with(src, p.row));
        p.header_line = join_pairs(_pairs_from(p.details, header_keys(p.details)));
        p.name_line = join_pairs(_pairs_from(p.details, settings.scan_name_fields));
        p.clipboard_text = _clipboard_from(p.row, p.details);
        it = panels_.emplace(id, std::move(p)).first;
      }
      out.push_back(it->second);
    }
    return out;
  });
}

DataSource* AppContext::_panel_source() {
  // Kept while the source settings stay the same: a file source reads its
  // file again only when the file changed, so the details stay live without
  // parsing a large catalog file on every scan.
  const std::string key = get_setting(settings, "source").dump();
  if (!panel_source_ || key != panel_source_key_) {
    panel_source_.reset();
    try {
      panel_source_ = source();
    } catch (const std::exception&) {
      // stored details, as details_for does; tried again at the next scan
    }
    panel_source_key_ = key;
  }
  return panel_source_.get();
}

const ItemPanel* AppContext::cached_panel(ItemId item_id) const {
  auto it = panels_.find(item_id);
  return it == panels_.end() ? nullptr : &it->second;
}

std::vector<std::string> AppContext::known_header_keys(int limit) {
  std::vector<std::string> out;
  auto add = [&](const std::string& k) {
    std::string key = trim(k);
    if (key.empty() || key == "Name" || key == "SKU") return;
    if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
  };
  try {
    if (limit <= 0) return out;
    std::unique_ptr<DataSource> src;
    try {
      src = source();
    } catch (const std::exception&) {
    }
    // A live source's fields are its columns as kept at its last load or
    // test, less the ones that hold name and SKU; the rows add what the
    // catalog stores itself (sizes, details of an earlier import).
    if (src && !src->is_import()) {
      const auto columns = recorded_source_columns();
      ColumnMapping identity;
      try {
        identity = resolve_mapping(columns, src->map_name, src->map_sku);
      } catch (const MappingRequired&) {
      }
      for (const auto& c : columns)
        if (c != identity.first && c != identity.second && !is_identity_alias(c)) add(c);
    }
    auto rows = db_->list_items();
    if (static_cast<int>(rows.size()) > limit) rows.resize(limit);
    for (const auto& row : rows)
      for (const auto& [k, v] : _panel_from(row, _details_with(nullptr, row))) add(k);
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

void AppContext::record_source_columns(const SourceConfig& config, const std::vector<std::string>& columns) {
  try {
    Json kept = Json::object();
    try {
      kept = Json::parse(fileio::read_bytes(columns_file(), 1 << 20));
      if (!kept.is_object()) kept = Json::object();
    } catch (const std::exception&) {
    }
    // Latest last; a few sources are remembered, so testing another one does
    // not forget the one in use.
    const std::string key = columns_key(config);
    kept.erase(key);
    kept[key] = columns;
    while (kept.size() > 8) kept.erase(kept.begin());
    fileio::write_bytes_atomic(columns_file(), kept.dump(2));
  } catch (const std::exception& e) {
    columns_not_kept(e);
  }
}

std::vector<std::string> AppContext::recorded_source_columns() const {
  try {
    const Json kept = Json::parse(fileio::read_bytes(columns_file(), 1 << 20));
    std::vector<std::string> out;
    for (const auto& c : kept.at(columns_key(settings.source)))
      if (c.is_string()) out.push_back(c.get<std::string>());
    return out;
  } catch (const std::exception&) {
    return {};  // none kept for this source, or unreadable: the pickers do without
  }
}

// ---- backup -----------------------------------------------------------------

std::unique_ptr<AppContext> AppContext::open(const Settings& settings, const std::string& db_path) {
  return std::make_unique<AppContext>(settings, std::make_unique<Database>(db_path));
}

bool AppContext::catalog_busy(const std::exception& e) {
  const auto* db_error = dynamic_cast<const DatabaseError*>(&e);
  return db_error && db_error->busy;
}

OkMessage AppContext::backup_data() {
  return log_errors("AppContext.backup_data", [&] { return backup_data_to(settings.backup_path); });
}

OkMessage AppContext::backup_data_to(const std::string& folder) {
  const std::string root = trim(folder);
  if (root.empty()) return {false, "No backup folder set."};
  auto r = backup::backup_data(paths::app_dir(), root);
  return {r.ok, r.message};
}

// ---- PIN ----------------------------------------------------------------------

bool AppContext::has_pin() { return db_->has_pin(); }
bool AppContext::pin_enabled() { return db_->pin_enabled(); }

OkMessage AppContext::set_pin(const std::string& pin, const std::string& q1, const std::string& a1,
                              const std::string& q2, const std::string& a2) {
  try {
    db_->set_pin(pin, q1, a1, q2, a2);
  } catch (const ValidationError& e) {
    return {false, e.what()};
  }
  unlocked = true;
  return {true, "PIN created."};
}

OkMessage AppContext::set_pin_enabled(const std::string& pin, bool enabled) {
  try {
    db_->set_pin_enabled(pin, enabled);
  } catch (const ValidationError& e) {
    return {false, e.what()};
  }
  unlocked = true;
  return {true, enabled ? "PIN protection is on." : "PIN protection is off."};
}

bool AppContext::verify_pin(const std::string& pin) { return db_->verify_pin(pin); }

bool AppContext::unlock(const std::string& pin) {
  if (!verify_pin(pin)) return false;
  unlocked = true;
  return true;
}

OkMessage AppContext::change_pin(const std::string& old_pin, const std::string& new_pin,
                                 const std::optional<PinQuestions>& questions) {
  try {
    db_->change_pin(old_pin, new_pin, questions);
  } catch (const ValidationError& e) {
    return {false, e.what()};
  }
  bool has_new = !trim(new_pin).empty();
  if (has_new && questions) return {true, "PIN and security questions changed."};
  if (questions) return {true, "Security questions changed."};
  return {true, "PIN changed."};
}

std::optional<std::pair<std::string, std::string>> AppContext::security_questions() {
  return db_->security_questions();
}

OkMessage AppContext::reset_pin_with_answers(const std::string& a1, const std::string& a2,
                                             const std::string& new_pin) {
  try {
    db_->reset_pin_with_answers(a1, a2, new_pin);
  } catch (const ValidationError& e) {
    return {false, e.what()};
  }
  unlocked = true;
  return {true, "PIN reset."};
}

}  // namespace velmo
