#include "core/store/shared/shared_sync.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/store/catalog_rules.h"
#include "core/store/db_shared.h"
#include "core/store/secret_store.h"
#include "core/util/log.h"
#include "core/util/text.h"

namespace velmo::shared {

namespace {

using nlohmann::json;

const char* const SCHEMA_TABLE =
    "CREATE TABLE IF NOT EXISTS velmo_schema (id TINYINT NOT NULL PRIMARY KEY, version INT NOT NULL) "
    "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
// The seq column gives all counters one order of changes, and pull uses it as its cursor. The
// unique change_id lets a repeated push insert the same row without duplicating it.
const char* const CHANGES_TABLE =
    "CREATE TABLE IF NOT EXISTS velmo_changes ("
    " seq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
    " change_id CHAR(32) NOT NULL,"
    " counter_id CHAR(36) NOT NULL,"
    " kind VARCHAR(16) NOT NULL,"
    " uuid CHAR(36) NOT NULL,"
    " item_uuid CHAR(36) NULL,"
    " body LONGTEXT NOT NULL,"
    " vectors LONGBLOB NULL,"
    " thumbnail MEDIUMBLOB NULL,"
    " photo LONGBLOB NULL,"
    " written_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,"
    " UNIQUE KEY uq_change (change_id)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
const char* const COUNTERS_TABLE =
    "CREATE TABLE IF NOT EXISTS velmo_counters (counter_id CHAR(36) NOT NULL PRIMARY KEY,"
    " last_sync TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
const std::set<std::string> OUR_TABLES = {"velmo_schema", "velmo_changes", "velmo_counters"};

// The server answered, but its database is not one this program may use.
struct SchemaRefused : ServerError {
  using ServerError::ServerError;
};

// Cells arrive as text, even for COUNT and MAX. NULL becomes 0, and text that does not start with
// a number makes stoll throw.
std::int64_t to_i64(const Cell& c) { return c ? std::stoll(*c) : 0; }

MariaDb connect(const ServerAddress& a) {
  if (a.host.empty()) throw ServerError("The shared catalog has no server: set shared.host.");
  if (a.database.empty()) throw ServerError("The shared catalog has no database: set shared.database.");
  try {
    return MariaDb(a);
  } catch (const ServerError& e) {
    throw ServerError(std::string("Shared catalog unreachable: ") + e.what());
  }
}

// Creates the schema in an empty database, checks it in one made before.
void ensure_schema(MariaDb& m) {
  std::set<std::string> tables;
  for (const auto& r : m.query("SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE()"))
    if (r[0]) tables.insert(*r[0]);
  // This runs before any table is created, so a database belonging to something else is refused
  // without being altered.
  for (const auto& t : tables)
    if (!OUR_TABLES.count(t))
      throw SchemaRefused("The database holds tables that are not the shared catalog's (" + t +
                        "); give the shared catalog a database of its own.");
  if (tables.count("velmo_schema")) {
    auto rows = m.query("SELECT version FROM velmo_schema WHERE id = 1");
    // A version table without its row counts as version 0 and passes, so a setup cut off before
    // the final insert can be completed below.
    const std::int64_t version = rows.empty() ? 0 : to_i64(rows[0][0]);
    if (version > SCHEMA_VERSION)
      throw SchemaRefused("The shared catalog on the server has schema version " + std::to_string(version) +
                        "; this program knows version " + std::to_string(SCHEMA_VERSION) +
                        ". Update Velmo Identa on this counter.");
  }
  m.execute(SCHEMA_TABLE);
  m.execute(CHANGES_TABLE);
  m.execute(COUNTERS_TABLE);
  // IGNORE keeps the row that is already there. The row must exist afterwards, because push locks
  // it to put pushes in line.
  m.execute("INSERT IGNORE INTO velmo_schema (id, version) VALUES (1, ?)", {std::int64_t{SCHEMA_VERSION}});
}

std::string state(sqlite3* db, const std::string& key, const std::string& fallback = "") {
  Sql st(db, "SELECT value FROM shared_state WHERE key = ?");
  st.bind(1, key);
  return st.step() ? st.text(0) : fallback;
}

void set_state(sqlite3* db, const std::string& key, const std::string& value) {
  Sql(db, "INSERT OR REPLACE INTO shared_state (key, value) VALUES (?, ?)").bind(1, key).bind(2, value).run();
}

// An item can carry several uuids once parts added at different counters have been matched. The
// earliest one recorded here is the one sent, so this counter keeps naming the item the same way.
std::optional<std::string> item_uuid(sqlite3* db, ItemId id) {
  Sql st(db, "SELECT uuid FROM shared_item_ids WHERE item_id = ? ORDER BY rowid LIMIT 1");
  st.bind(1, std::int64_t{id});
  return st.step() ? std::optional(st.text(0)) : std::nullopt;
}

// Any of an item's uuids leads to it, whichever counter made that uuid.
std::optional<ItemId> item_by_uuid(sqlite3* db, const std::string& uuid) {
  Sql st(db, "SELECT item_id FROM shared_item_ids WHERE uuid = ?");
  st.bind(1, uuid);
  return st.step() ? std::optional<ItemId>(st.i64(0)) : std::nullopt;
}

json opt_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
// A missing key, a JSON null and a value of another type all give nullopt, so a malformed optional
// field reads as absent.
std::optional<std::string> opt_str(const json& j, const char* k) {
  return j.contains(k) && j[k].is_string() ? std::optional(j[k].get<std::string>()) : std::nullopt;
}
std::optional<double> opt_num(const json& j) { return j.is_number() ? std::optional(j.get<double>()) : std::nullopt; }

// ---- push -------------------------------------------------------------------

struct OutboxRow {
  std::int64_t id = 0;
  std::string change_id;
  std::string kind;
  // The kind decides which of these is used: item_id for "item", vector_id for "capture", and uuid
  // for the two "gone" kinds, whose local row may no longer exist.
  std::optional<std::int64_t> item_id;
  std::optional<std::int64_t> vector_id;
  std::optional<std::string> uuid;
};

// One log row ready to send. The optional fields become SQL NULL when unset, and the body stays an
// empty object for removals.
struct Change {
  Change(std::string id, std::string k, std::string u)
      : change_id(std::move(id)), kind(std::move(k)), uuid(std::move(u)) {}
  std::string change_id, kind, uuid;
  std::optional<std::string> item_uuid;
  json body = json::object();
  std::optional<std::string> vectors, thumbnail, photo;
};

// Gives every queued item and capture its stable id before anything leaves,
// committed, so a push retried after a kill sends the same ids again.
void assign_ids(sqlite3* db) {
  // Taking the write lock at the start keeps another writer from getting between the lookups and
  // the inserts.
  sql_exec(db, "BEGIN IMMEDIATE");
  try {
    std::vector<std::int64_t> items, captures;
    {
      // The ids are collected first and the reading statement is closed at the end of its block,
      // so the inserts do not change a table that is still being read.
      Sql st(db,
             "SELECT DISTINCT o.item_id FROM shared_outbox o JOIN items i ON i.item_id = o.item_id "
             "WHERE o.kind IN ('item', 'capture') AND NOT EXISTS (SELECT 1 FROM shared_item_ids s WHERE s.item_id = "
             "o.item_id)");
      while (st.step()) items.push_back(st.i64(0));
    }
    {
      Sql st(db,
             "SELECT o.vector_id FROM shared_outbox o JOIN item_vectors v ON v.id = o.vector_id "
             "WHERE o.kind = 'capture' AND NOT EXISTS (SELECT 1 FROM shared_capture_ids s WHERE s.vector_id = "
             "o.vector_id)");
      while (st.step()) captures.push_back(st.i64(0));
    }
    for (auto id : items)
      Sql(db, "INSERT INTO shared_item_ids (uuid, item_id) VALUES (?, ?)").bind(1, new_uuid()).bind(2, id).run();
    for (auto id : captures)
      Sql(db, "INSERT INTO shared_capture_ids (uuid, vector_id) VALUES (?, ?)").bind(1, new_uuid()).bind(2, id).run();
    sql_exec(db, "COMMIT");
  } catch (...) {
    sql_exec(db, "ROLLBACK");
    throw;
  }
}

// Describes the item as it stands now, not as it was when the change was queued, which is why
// several queued edits can collapse into one.
std::optional<Change> item_change(sqlite3* db, const OutboxRow& o) {
  Sql st(db,
         "SELECT item_name, sku_number, details, is_deleted, dim_a_mm, dim_b_mm, dim_c_mm, dims_status "
         "FROM items WHERE item_id = ?");
  st.bind(1, *o.item_id);
  if (!st.step()) return std::nullopt;  // gone since: its removal is queued after
  auto uuid = item_uuid(db, *o.item_id);
  if (!uuid) return std::nullopt;
  auto dbl = [&](int c) { return st.is_null(c) ? json(nullptr) : json(st.dbl(c)); };
  Change c{o.change_id, "item", *uuid};
  c.body = {{"name", opt_json(st.opt_text(0))},
            {"sku", opt_json(st.opt_text(1))},
            {"details", opt_json(st.opt_text(2))},
            {"deleted", st.i64(3) != 0},
            {"dims", json::array({dbl(4), dbl(5), dbl(6)})},
            {"dims_status", opt_json(st.opt_text(7))}};
  return c;
}

std::optional<Change> capture_change(sqlite3* db, const OutboxRow& o, const SyncOptions& opt) {
  Sql cap(db, "SELECT uuid FROM shared_capture_ids WHERE vector_id = ?");
  cap.bind(1, *o.vector_id);
  if (!cap.step()) return std::nullopt;  // removed before it was pushed
  Change c{o.change_id, "capture", cap.text(0)};
  Sql st(db,
         "SELECT v.id, v.item_id, v.vector, v.thumbnail, v.color_mode, v.tray_mode, v.length_mm, v.width_mm, "
         "v.area_mm2, v.aspect_ratio, v.perimeter_mm, v.augmentation_info FROM item_vectors v "
         "WHERE v.item_id = (SELECT item_id FROM item_vectors WHERE id = ?) AND v.id >= ? ORDER BY v.id");
  st.bind(1, *o.vector_id).bind(2, *o.vector_id);
  std::string vectors;
  json rows = json::array();
  ItemId item = 0;
  int dim = 0;
  while (st.step()) {
    if (rows.empty()) {
      item = st.i64(1);
      c.thumbnail = st.text(3);
      c.body["color_mode"] = st.text(4);
      c.body["tray_mode"] = st.i64(5) != 0;
    } else if (!st.is_null(3)) {
      break;  // the next saved image
    }
    const std::string v = st.text(2);
    dim = static_cast<int>(v.size() / 4);
    vectors += v;
    json fp = nullptr;
    if (!st.is_null(6) && !st.is_null(7) && !st.is_null(8) && !st.is_null(9) && !st.is_null(10))
      fp = json::array({st.dbl(6), st.dbl(7), st.dbl(8), st.dbl(9), st.dbl(10)});
    rows.push_back({{"footprint", fp}, {"aug", opt_json(st.opt_text(11))}});
  }
  if (rows.empty()) return std::nullopt;
  c.item_uuid = item_uuid(db, item);
  if (!c.item_uuid) return std::nullopt;
  c.body["dim"] = dim;
  c.body["rows"] = rows;
  // The codes read on the capture when it was trained travel with it, as
  // hexadecimal: a code holds any bytes, not always the UTF-8 JSON needs.
  json codes = json::array();
  Sql cs(db, "SELECT format, code FROM item_codes WHERE vector_id = ? ORDER BY id");
  cs.bind(1, *o.vector_id);
  while (cs.step()) codes.push_back({{"format", cs.text(0)}, {"hex", to_hex(cs.text(1))}});
  if (!codes.empty()) c.body["codes"] = codes;
  c.vectors = std::move(vectors);
  if (opt.photo_of) c.photo = opt.photo_of(item, *o.vector_id);
  return c;
}

Param param(const std::optional<std::string>& v) { return v ? Param(*v) : Param(); }

// Sends the outbox in batches, one server transaction each; a batch's rows
// leave the outbox only once the server committed them.
SyncCounts push(sqlite3* db, MariaDb& m, const std::string& counter, const SyncOptions& opt) {
  SyncCounts counts;
  assign_ids(db);
  for (;;) {
    if (opt.yield) opt.yield();
    std::vector<OutboxRow> rows;
    {
      Sql st(db, "SELECT id, change_id, kind, item_id, vector_id, uuid FROM shared_outbox ORDER BY id LIMIT ?");
      st.bind(1, std::int64_t{opt.batch});
      while (st.step())
        rows.push_back({st.i64(0), st.text(1), st.text(2), st.is_null(3) ? std::nullopt : std::optional(st.i64(3)),
                        st.is_null(4) ? std::nullopt : std::optional(st.i64(4)), st.opt_text(5)});
    }
    if (rows.empty()) break;
    // An item changed several times in the batch is sent once, as it is now,
    // in the place of its first change: before any capture that names it.
    std::map<std::int64_t, std::int64_t> first_item_row;
    for (const auto& r : rows)
      if (r.kind == "item" && r.item_id) first_item_row.emplace(*r.item_id, r.id);
    std::vector<Change> changes;
    for (const auto& r : rows) {
      std::optional<Change> c;
      if (r.kind == "item" && r.item_id && first_item_row[*r.item_id] == r.id) c = item_change(db, r);
      else if (r.kind == "capture" && r.vector_id) c = capture_change(db, r, opt);
      else if ((r.kind == "item_gone" || r.kind == "capture_gone") && r.uuid) c = Change{r.change_id, r.kind, *r.uuid};
      if (c) changes.push_back(std::move(*c));
    }
    m.begin();
    try {
      // Pushes queue behind each other here, so sequence numbers are
      // committed in order and a pull never steps over one committed later.
      m.query("SELECT version FROM velmo_schema WHERE id = 1 FOR UPDATE");
      for (const auto& c : changes) {
        const std::int64_t added = m.execute(
            "INSERT IGNORE INTO velmo_changes (change_id, counter_id, kind, uuid, item_uuid, body, vectors, "
            "thumbnail, photo) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {c.change_id, counter, c.kind, c.uuid, param(c.item_uuid), c.body.dump(), param(c.vectors),
             param(c.thumbnail), param(c.photo)});
        if (added == 0) continue;  // sent by a push that was cut off
        if (c.kind == "item") ++counts.items;
        else if (c.kind == "capture") ++counts.captures;
        else ++counts.deletions;
      }
      m.commit();
    } catch (...) {
      m.rollback();
      throw;
    }
    Sql(db, "DELETE FROM shared_outbox WHERE id <= ?").bind(1, rows.back().id).run();
    if (opt.step_hook) opt.step_hook("pushed");
  }
  return counts;
}

// ---- pull -------------------------------------------------------------------

// A pulled row that cannot be taken; what() says why.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Puller {
 public:
  Puller(Database& db, const SyncOptions& opt, std::string counter)
      : db_(db), h_(db.shared_handle()), opt_(opt), counter_(std::move(counter)) {}

  void begin_batch() {
    // Rebuilt for every batch, so items changed locally between two batches are matched by their
    // current name and SKU.
    index_ = CatalogIndex(db_.list_items(true));
    // Read once per pull and kept up to date as captures arrive: the read
    // goes through every stored row, and a pull of a whole shop has many
    // batches. A removal makes the next batch read it again.
    if (!stored_current_) {
      stored_.clear();
      Sql st(h_, "SELECT item_id, vector FROM item_vectors WHERE thumbnail IS NOT NULL");
      while (st.step()) add_stored(st.i64(0), to_floats(st.text(1)));
      stored_current_ = true;
    }
    // The configured length wins, then the length of a vector already stored. 0 means not known
    // yet, and the first capture applied then sets it.
    if (opt_.vector_dim > 0) dim_ = opt_.vector_dim;
    else {
      Sql d(h_, "SELECT length(vector) / 4 FROM item_vectors LIMIT 1");
      dim_ = d.step() ? static_cast<int>(d.i64(0)) : 0;
    }
  }

  // The removal of a capture stored here takes its photo from the archive,
  // where a photo is known only by its place among the item's saved images.
  // So it is applied in a batch of its own: the photos of captures pulled
  // before it are in the archive by then, and nothing else rides on it.
  bool removes_photo(const Row& r) {
    // Row positions follow the SELECT in pull: 0 seq, 1 counter_id, 2 kind, 3 uuid, 4 item_uuid, 5
    // body, 6 vectors, 7 thumbnail, 8 photo. Changing that column list means changing every index
    // in this class.
    if (r[2].value_or("") != "capture_gone") return false;
    Sql st(h_, "SELECT 1 FROM shared_capture_ids c JOIN item_vectors v ON v.id = c.vector_id WHERE c.uuid = ?");
    st.bind(1, r[3].value_or(""));
    return st.step();
  }

  void apply(const Row& r, SyncCounts& pulled) {
    // This counter's own changes come back too: applied in their place in the
    // order (so a later write elsewhere still wins), but not counted as pulled.
    SyncCounts own;
    SyncCounts& counts = r[1] == counter_ ? own : pulled;
    const std::string kind = r[2].value_or(""), uuid = r[3].value_or("");
    // The false argument makes a parse error return a discarded value instead of throwing, so bad
    // JSON refuses this row and does not end the pull.
    const json body = json::parse(r[5].value_or("{}"), nullptr, false);
    if (body.is_discarded()) throw Refused("its description is not JSON");
    if (kind == "item") apply_item(uuid, body, counts);
    else if (kind == "item_gone") {
      // A removal of an item that was never known here, or is already unmapped, changes nothing
      // and is not counted.
      if (auto id = item_by_uuid(h_, uuid)) {
        db_.delete_item(*id);
        stored_current_ = false;
        ++counts.deletions;
      }
    } else if (kind == "capture") apply_capture(r, uuid, body, counts);
    else if (kind == "capture_gone") apply_capture_gone(uuid, counts);
    else throw Refused("unknown kind of change \"" + kind + "\"");
  }

 private:
  static Vector to_floats(const std::string& bytes) {
    Vector v(bytes.size() / 4);
    // Copied with memcpy because the bytes of a string need not be aligned for float. The values
    // are taken in this machine's byte order, and leftover bytes are dropped: 10 bytes give 2
    // floats.
    if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
  }

  bool pending_here(ItemId id) {
    Sql st(h_, "SELECT 1 FROM shared_outbox WHERE kind = 'item' AND item_id = ? LIMIT 1");
    st.bind(1, std::int64_t{id});
    return st.step();
  }

  void apply_item(const std::string& uuid, const json& b, SyncCounts& counts) {
    const auto name = opt_str(b, "name"), sku = opt_str(b, "sku"), details = opt_str(b, "details");
    std::optional<ItemId> id = item_by_uuid(h_, uuid);
    // Counters that added the same part each made their own id: the SKU (or
    // the name without one) says it is the same item here.
    if (!id) id = sku && !CatalogIndex::key(*sku).empty() ? index_.by_sku(*sku) : index_.by_name(name.value_or(""));
    std::optional<Json> det;
    if (details) {
      det = Json::parse(*details, nullptr, false);
      if (det->is_discarded() || !det->is_object()) throw Refused("its details are not a JSON object");
    }
    bool created = false;
    if (!id) {
      try {
        id = db_.upsert_item(name, sku, det);
      } catch (const ValidationError& e) {
        throw Refused(e.what());
      }
      created = true;
    }
    // When the item was matched by SKU or name, this adds the other counter's uuid beside the
    // existing one, so later changes and captures under either uuid reach the same item.
    Sql(h_, "INSERT OR IGNORE INTO shared_item_ids (uuid, item_id) VALUES (?, ?)").bind(1, uuid).bind(2, *id).run();
    // Makes the item findable for the rest of the batch, since the index is not rebuilt until the
    // next one.
    index_.add(*id, name, sku);
    ++counts.items;
    // Changed here since: this counter's push comes later and wins.
    if (!created && pending_here(*id)) return;
    // A newly created item already got its name, SKU and details from upsert_item. The deletion
    // flag and dimensions below are written in both cases.
    if (!created) {
      try {
        db_.update_item(*id, name, sku, det);
      } catch (const ValidationError& e) {
        throw Refused(e.what());
      }
    }
    const json dims = b.value("dims", json::array());
    // Missing, non-numeric or null entries are stored as NULL. For example, [120.5, null, 40]
    // stores 120.5, NULL and 40.
    auto dim = [&](size_t i) { return dims.is_array() && dims.size() > i ? opt_num(dims[i]) : std::nullopt; };
    Sql(h_,
        "UPDATE items SET is_deleted = ?, dim_a_mm = ?, dim_b_mm = ?, dim_c_mm = ?, dims_status = ? "
        "WHERE item_id = ?")
        .bind(1, std::int64_t{b.value("deleted", false) ? 1 : 0})
        .bind(2, dim(0))
        .bind(3, dim(1))
        .bind(4, dim(2))
        .bind(5, opt_str(b, "dims_status"))
        .bind(6, *id)
        .run();
  }

  void apply_capture(const Row& r, const std::string& uuid, const json& b, SyncCounts& counts) {
    {
      Sql known(h_, "SELECT 1 FROM shared_capture_ids WHERE uuid = ? UNION ALL SELECT 1 FROM shared_tombstones "
                    "WHERE uuid = ?");
      known.bind(1, uuid).bind(2, uuid);
      if (known.step()) return;  // ours, already here, or removed since
    }
    const auto item = item_by_uuid(h_, r[4].value_or(""));
    if (!item) throw Refused("its item is unknown here");
    const int dim = b.value("dim", 0);
    const json rows = b.value("rows", json::array());
    const std::string vectors = r[6].value_or("");
    if (dim <= 0 || rows.empty() || vectors.size() != static_cast<size_t>(dim) * 4 * rows.size())
      throw Refused("its vectors do not add up (" + std::to_string(vectors.size()) + " bytes for " +
                    std::to_string(rows.size()) + " of length " + std::to_string(dim) + ")");
    if (dim_ > 0 && dim != dim_)
      throw Refused("its vectors have length " + std::to_string(dim) + ", this catalog's have " +
                    std::to_string(dim_));
    // The thumbnail row starts a saved image here as at the counter that made it.
    const std::string thumb = r[7].value_or("");
    if (thumb.empty()) throw Refused("it has no thumbnail");
    if (r[8] && !r[8]->empty()) {
      const cv::Mat raw(1, static_cast<int>(r[8]->size()), CV_8UC1, const_cast<char*>(r[8]->data()));
      if (cv::imdecode(raw, cv::IMREAD_REDUCED_GRAYSCALE_8).empty()) throw Refused("its photo does not decode");
    }
    std::vector<Vector> vecs;
    std::vector<std::optional<Blob>> thumbs;
    std::vector<std::optional<Dimensions>> dims;
    std::vector<std::optional<std::string>> augs;
    for (size_t i = 0; i < rows.size(); ++i) {
      vecs.push_back(to_floats(vectors.substr(i * static_cast<size_t>(dim) * 4, static_cast<size_t>(dim) * 4)));
      thumbs.push_back(i == 0 ? std::optional(Blob(thumb.begin(), thumb.end())) : std::nullopt);
      const json fp = rows[i].value("footprint", json(nullptr));
      if (fp.is_array() && fp.size() == 5)
        dims.push_back(Dimensions{fp[0].get<double>(), fp[1].get<double>(), fp[2].get<double>(),
                                  fp[3].get<double>(), fp[4].get<double>()});
      else
        dims.push_back(std::nullopt);
      augs.push_back(opt_str(rows[i], "aug"));
    }
    warn_if_duplicate(*item, uuid, vecs.front());
    db_.add_vectors(*item, vecs, b.value("color_mode", std::string("rgb")), b.value("tray_mode", false), thumbs,
                    dims, augs);
    Sql last(h_, "SELECT id FROM item_vectors WHERE item_id = ? AND thumbnail IS NOT NULL ORDER BY id DESC LIMIT 1");
    last.bind(1, std::int64_t{*item});
    if (!last.step()) throw Refused("its rows were not stored");
    const std::int64_t first = last.i64(0);
    Sql(h_, "INSERT INTO shared_capture_ids (uuid, vector_id) VALUES (?, ?)").bind(1, uuid).bind(2, first).run();
    add_codes(*item, first, uuid, b.value("codes", json::array()));
    add_stored(*item, vecs.front());
    if (dim_ == 0) dim_ = dim;
    if (r[8] && !r[8]->empty() && opt_.keep_photo) photos_.push_back({*item, first, *r[8]});
    ++counts.captures;
  }

  // Enrollment refuses a capture that repeats a stored one; a pulled one was
  // accepted at another counter and stays, but the owner can see it here.
  void warn_if_duplicate(ItemId item, const std::string& uuid, const Vector& v) {
    // Finds the highest cosine similarity: the dot product divided by both norms. For (3, 4) and
    // (6, 8) that is 50 / (5 * 10) = 1, the same direction at another scale. With nothing
    // comparable stored, best stays at -1.
    double best = -1;
    ItemId best_item = 0;
    const float nv = norm(v);
    for (const auto& s : stored_) {
      // Different lengths have no dot product, and a zero norm would divide by zero.
      if (s.vector.size() != v.size() || nv == 0 || s.norm == 0) continue;
      float dot = 0;
      for (size_t i = 0; i < v.size(); ++i) dot += v[i] * s.vector[i];
      const double cos = dot / (static_cast<double>(nv) * s.norm);
      if (cos > best) best = cos, best_item = s.item;
    }
    if (best >= opt_.duplicate_threshold)
      debuglog::info("shared catalog: pulled capture " + uuid + " of item " + std::to_string(item) +
                     " repeats a stored capture of item " + std::to_string(best_item) + " (similarity " +
                     std::to_string(best) + "); kept, as another counter accepted it");
  }

  // The codes recorded with the capture where it was trained. A code this
  // counter has recorded for another item is kept too (another counter
  // decided) but logged: until one of them goes, the code decides nothing.
  void add_codes(ItemId item, std::int64_t first, const std::string& uuid, const json& list) {
    if (!list.is_array() || list.empty()) return;
    std::vector<ItemCode> codes;
    for (const json& c : list) {
      const auto text = c.is_object() ? from_hex(c.value("hex", std::string())) : std::nullopt;
      const std::string format = c.is_object() ? c.value("format", std::string()) : std::string();
      if (!text || text->empty() || format.empty()) throw Refused("a code recorded with it is not readable");
      codes.push_back({format, *text});
    }
    for (const auto& c : codes)
      if (const auto other = db_.item_with_code(c.text, item))
        debuglog::info("shared catalog: pulled capture " + uuid + " of item " + std::to_string(item) +
                       " carries a code recorded here for item " + std::to_string(*other) +
                       "; kept, as another counter accepted it");
    db_.add_item_codes(item, first, codes);
  }

  void apply_capture_gone(const std::string& uuid, SyncCounts& counts) {
    // Recorded even when the capture is not stored here, so that apply_capture skips it if it
    // turns up later.
    Sql(h_, "INSERT OR IGNORE INTO shared_tombstones (uuid) VALUES (?)").bind(1, uuid).run();
    Sql st(h_, "SELECT c.vector_id, v.item_id FROM shared_capture_ids c JOIN item_vectors v ON v.id = c.vector_id "
               "WHERE c.uuid = ?");
    st.bind(1, uuid);
    if (!st.step()) return;
    const std::int64_t first = st.i64(0);
    const ItemId item = st.i64(1);
    const auto ids = db_.saved_image_ids(item);
    const auto at = std::find(ids.begin(), ids.end(), first);
    if (at == ids.end()) return;
    // Saved images are removed by position, not by row id. If the item's images start at rows 10,
    // 14 and 20, the capture at row 14 has index 1.
    const int index = static_cast<int>(at - ids.begin());
    // When the caller supplies this hook it replaces the plain database removal; the two never
    // both run.
    if (opt_.remove_saved_image) opt_.remove_saved_image(item, index);
    else db_.delete_saved_image(item, index);
    stored_current_ = false;
    ++counts.deletions;
  }

  Database& db_;
  sqlite3* h_;
  const SyncOptions& opt_;
  std::string counter_;
  static float norm(const Vector& v) {
    float n = 0;
    for (float x : v) n += x * x;
    return std::sqrt(n);
  }
  void add_stored(ItemId item, Vector v) {
    const float n = norm(v);
    // The norm is stored with the vector so that each duplicate check computes only dot products.
    stored_.push_back({item, std::move(v), n});
  }

  CatalogIndex index_;
  // The first row of every saved image here, for the duplicate check.
  struct Stored {
    ItemId item;
    Vector vector;
    float norm;
  };
  std::vector<Stored> stored_;
  // Cleared by removals, which leave stored_ listing rows that are gone; begin_batch then reads
  // the list again.
  bool stored_current_ = false;
  int dim_ = 0;

 public:
  // Photos of the captures stored in this batch, staged before it is
  // committed and put in place after: a batch rolled back leaves only staged
  // photos without their rows, which the next writer removes.
  struct Photo {
    ItemId item;
    std::int64_t first_row;
    std::string jpeg;
  };
  std::vector<Photo> photos_;
};

// Pulls in batches; each batch and the sequence it reached are committed
// together, so a pull cut off anywhere starts again where it stopped.
SyncCounts pull(Database& db, MariaDb& m, const std::string& counter, const SyncOptions& opt,
               std::vector<std::string>& refused) {
  SyncCounts counts;
  sqlite3* h = db.shared_handle();
  Puller puller(db, opt, counter);
  for (;;) {
    if (opt.yield) opt.yield();
    const std::int64_t last = std::stoll(state(h, "last_seq", "0"));
    auto rows = m.query(
        "SELECT seq, counter_id, kind, uuid, item_uuid, body, vectors, thumbnail, photo FROM velmo_changes "
        "WHERE seq > ? ORDER BY seq LIMIT ?",
        {last, std::int64_t{opt.batch}});
    if (rows.empty()) break;
    Database::WriteTransaction tx(db);
    sql_exec(h, "INSERT OR IGNORE INTO shared_mute (id) VALUES (1)");
    puller.begin_batch();
    puller.photos_.clear();
    size_t n = 0;
    for (; n < rows.size(); ++n) {
      const Row& r = rows[n];
      if (opt.yield) opt.yield();
      const bool alone = puller.removes_photo(r);
      if (alone && n > 0) break;
      const std::string seq = r[0].value_or("0");
      try {
        sql_exec(h, "SAVEPOINT pulled_row");
        puller.apply(r, counts);
        sql_exec(h, "RELEASE pulled_row");
      } catch (const Refused& e) {
        sql_exec(h, "ROLLBACK TO pulled_row; RELEASE pulled_row");
        refused.push_back("change " + seq + " (" + r[2].value_or("") + " " + r[3].value_or("") + "): " + e.what());
        debuglog::error("shared catalog: refused " + refused.back());
      }
      if (alone) {
        ++n;
        break;
      }
    }
    // Staged under the write lock with the rows they belong to; a kill after
    // the commit leaves them staged, and the next writer puts them in place.
    std::vector<std::function<void()>> placing;
    for (const auto& p : puller.photos_)
      if (auto place = opt.keep_photo(p.item, p.first_row, p.jpeg)) placing.push_back(std::move(place));
    puller.photos_.clear();
    set_state(h, "last_seq", rows[n - 1][0].value_or("0"));
    sql_exec(h, "DELETE FROM shared_mute");
    tx.commit();
    if (opt.step_hook) opt.step_hook("pull committed");
    for (const auto& place : placing) place();
    if (opt.step_hook) opt.step_hook("pulled");
    if (n == rows.size() && static_cast<int>(rows.size()) < opt.batch) break;
  }
  return counts;
}

}  // namespace

ServerAddress server_address(const SharedConfig& c) {
  // The password is decrypted here, so the returned address holds it in plain text.
  return ServerAddress{c.host, c.port, c.database, c.user, c.get_password(), 10};
}

// Returns how many counters have completed a sync with this server. Testing also creates the
// tables in an empty database, so it is not a read-only check.
int test_server(const ServerAddress& server) {
  return log_errors("shared.test_server", [&] {
    // connect stays outside the try because it already adds the "unreachable" prefix, which would
    // otherwise appear twice.
    MariaDb m = connect(server);
    try {
      ensure_schema(m);
      return static_cast<int>(to_i64(m.query("SELECT COUNT(*) FROM velmo_counters")[0][0]));
    } catch (const SchemaRefused&) {
      // SchemaRefused is itself a ServerError, so it must be caught first; its message would be
      // misleading with "unreachable" in front.
      throw;
    } catch (const ServerError& e) {
      throw ServerError(std::string("Shared catalog unreachable: ") + e.what());
    }
  });
}

SyncReport sync_now(Database& db, const ServerAddress& server, const SyncOptions& options) {
  return log_errors("shared.sync_now", [&] {
    SyncReport report;
    MariaDb m = connect(server);
    try {
      ensure_schema(m);
      sqlite3* h = db.shared_handle();
      setup_tables(h);
      const std::string counter = state(h, "counter_id");
      // Pushing first puts this counter's changes into the log before the pull reads it, so both
      // sides are settled in the log's order.
      report.pushed = push(h, m, counter, options);
      report.pulled = pull(db, m, counter, options, report.refused);
      // Reached only after both directions succeeded, so last_sync marks a completed sync, not an
      // attempt.
      m.execute("INSERT INTO velmo_counters (counter_id) VALUES (?) ON DUPLICATE KEY UPDATE last_sync = "
                "CURRENT_TIMESTAMP",
                {counter});
      // MAX over an empty log is NULL, which COALESCE turns into 0. An aggregate returns one row
      // even then, so indexing [0][0] is valid.
      report.server_seq = to_i64(m.query("SELECT COALESCE(MAX(seq), 0) FROM velmo_changes")[0][0]);
      report.counters = static_cast<int>(to_i64(m.query("SELECT COUNT(*) FROM velmo_counters")[0][0]));
    } catch (const SchemaRefused&) {
      throw;
    } catch (const ServerError& e) {
      throw ServerError(std::string("Shared catalog unreachable: ") + e.what());
    }
    return report;
  });
}

}  // namespace velmo::shared

namespace velmo {
// The password field holds the encrypted form, and plain text exists only in what this returns.
// Code that sets the password must go through set_password, or decryption here gets input it did
// not produce.
std::string SharedConfig::get_password() const { return secret_store::decrypt(password); }
void SharedConfig::set_password(const std::string& plain) { password = secret_store::encrypt(plain); }
}  // namespace velmo
