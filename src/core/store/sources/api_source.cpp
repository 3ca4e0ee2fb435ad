#include "core/store/sources/api_source.h"
#include "core/store/sources/tallio_source.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>

#include <curl/curl.h>

#include "core/util/log.h"
#include "core/util/text.h"

namespace velmo {

namespace {

std::atomic<long long> g_timeout_ms{REQUEST_TIMEOUT.count()};

// An answer larger than this is refused instead of exhausting memory.
constexpr std::size_t MAX_ANSWER_BYTES = std::size_t{128} << 20;

std::string upper_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string text_form(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return cell_text(json_cell(v));
}

const char* const RECORD_MEMBERS[] = {"items", "data", "results", "records"};

std::vector<std::string> member_names(const std::vector<Json>& records) {
  std::vector<std::string> out;
  if (records.empty()) return out;
  for (const auto& [k, v] : records.front().items()) out.push_back(k);
  return out;
}

// The object elements of an array, moved out of it.
std::vector<Json> take_objects(Json& arr) {
  std::vector<Json> out;
  for (auto& e : arr)
    if (e.is_object()) out.push_back(std::move(e));
  return out;
}

std::string with_query(const std::string& url, const TextMap& query, CURL* curl) {
  if (query.empty()) return url;
  std::string base = url, fragment;
  if (auto hash = base.find('#'); hash != std::string::npos) {
    fragment = base.substr(hash);
    base.resize(hash);
  }
  std::string q;
  for (const auto& [k, v] : query) {
    char* ek = curl_easy_escape(curl, k.c_str(), static_cast<int>(k.size()));
    char* ev = curl_easy_escape(curl, v.c_str(), static_cast<int>(v.size()));
    if (!ek || !ev) {
      curl_free(ek);
      curl_free(ev);
      throw std::runtime_error("could not encode the query parameters");
    }
    if (!q.empty()) q += '&';
    q += ek;
    q += '=';
    q += ev;
    curl_free(ek);
    curl_free(ev);
  }
  char sep = '?';
  if (base.find('?') != std::string::npos) sep = (base.back() == '?' || base.back() == '&') ? '\0' : '&';
  if (sep) base += sep;
  return base + q + fragment;
}

size_t write_body(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  std::size_t bytes = size * n;
  if (body->size() + bytes > MAX_ANSWER_BYTES) return 0;  // aborts the transfer
  body->append(data, bytes);
  return bytes;
}

// Scheme, host and port: requests to another origin carry none of ours.
std::string origin_of(const std::string& u) {
  std::string out;
  CURLU* parsed = curl_url();
  if (curl_url_set(parsed, CURLUPART_URL, u.c_str(), 0) == CURLUE_OK) {
    for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
      char* v = nullptr;
      if (curl_url_get(parsed, part, &v, CURLU_DEFAULT_PORT) == CURLUE_OK && v) out += std::string(v) + "|";
      curl_free(v);
    }
  }
  curl_url_cleanup(parsed);
  return out;
}

// Percent-escapes undone (a user name or password written in an address).
std::string unescaped(CURL* curl, const std::string& text) {
  int n = 0;
  char* raw = curl_easy_unescape(curl, text.c_str(), static_cast<int>(text.size()), &n);
  if (!raw) throw std::runtime_error("could not read the address's user name and password");
  std::string out(raw, static_cast<std::size_t>(n));
  curl_free(raw);
  return out;
}

// The address without the query parameters we added, should the server have
// copied them into the address it sends us to.
std::string without_params(CURL* curl, const std::string& target, const TextMap& ours) {
  if (ours.empty()) return target;
  CURLU* parsed = curl_url();
  std::string out = target;
  char* query = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, target.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_QUERY, &query, 0) == CURLUE_OK && query) {
    std::string kept, rest = query;
    for (std::size_t pos = 0; pos <= rest.size();) {
      std::size_t end = std::min(rest.find('&', pos), rest.size());
      const std::string piece = rest.substr(pos, end - pos);
      if (!piece.empty() && ours.count(unescaped(curl, piece.substr(0, piece.find('=')))) == 0)
        kept += (kept.empty() ? "" : "&") + piece;
      pos = end + 1;
    }
    curl_url_set(parsed, CURLUPART_QUERY, kept.empty() ? nullptr : kept.c_str(), 0);
    char* whole = nullptr;
    if (curl_url_get(parsed, CURLUPART_URL, &whole, 0) == CURLUE_OK && whole) out = whole;
    curl_free(whole);
  }
  curl_free(query);
  curl_url_cleanup(parsed);
  return out;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

void set_request_timeout_for_testing(std::chrono::milliseconds limit) {
  g_timeout_ms = limit.count() > 0 ? limit.count() : REQUEST_TIMEOUT.count();
}

// ------------------------------------------------------- answer shapes ----

CellValue json_cell(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return std::monostate{};
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return static_cast<std::int64_t>(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
      return std::to_string(u);
    }
    case Json::value_t::number_float: return v.get<double>();
    case Json::value_t::string: return v.get<std::string>();
    default:
      // Nested arrays and objects stay one line of JSON text.
      return v.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

Row json_record_row(const Json& record) {
  Row row;
  if (!record.is_object()) return row;
  for (const auto& [k, v] : record.items()) row.set(k, json_cell(v));
  return row;
}

namespace {

// Where a generic answer keeps its records: the answer itself when it is an
// array, else the array member extract_records names; nullptr for none.
const Json* record_array(const Json& answer) {
  if (answer.is_array()) return &answer;
  if (!answer.is_object()) return nullptr;
  for (const char* name : RECORD_MEMBERS) {
    auto it = answer.find(name);
    if (it != answer.end() && it->is_array()) return &*it;
  }
  for (const auto& [k, v] : answer.items())
    if (v.is_array() && !v.empty() && v.front().is_object()) return &v;
  return nullptr;
}

}  // namespace

std::vector<Json> extract_records(Json&& answer) {
  const Json* arr = record_array(answer);
  return arr ? take_objects(*const_cast<Json*>(arr)) : std::vector<Json>{};
}

std::vector<Json> extract_records(const Json& answer) { return extract_records(Json(answer)); }

const Json* find_columnar(const Json& answer) {
  if (answer.is_object()) {
    if (answer.contains(TallioSource::KEYS_FIELD) && answer.contains(TallioSource::VALUES_FIELD)) return &answer;
    for (const char* name : RECORD_MEMBERS) {
      auto it = answer.find(name);
      if (it != answer.end())
        if (const Json* hit = find_columnar(*it)) return hit;
    }
    for (const auto& [k, v] : answer.items()) {
      bool preferred = false;
      for (const char* name : RECORD_MEMBERS) preferred = preferred || k == name;
      if (preferred) continue;
      if (const Json* hit = find_columnar(v)) return hit;
    }
    return nullptr;
  }
  if (answer.is_array()) {
    for (const auto& e : answer)
      if (const Json* hit = find_columnar(e)) return hit;
  }
  return nullptr;
}

std::vector<Json> columnar_records(Json&& block) {
  std::vector<Json> out;
  if (!block.is_object()) return out;
  auto keys = block.find(TallioSource::KEYS_FIELD);
  auto values = block.find(TallioSource::VALUES_FIELD);
  if (keys == block.end() || values == block.end() || !keys->is_array() || !values->is_array()) return out;
  std::vector<std::string> names;
  for (const auto& k : *keys) names.push_back(text_form(k));
  for (auto& row : *values) {
    if (row.is_object()) {
      out.push_back(std::move(row));
    } else if (row.is_array()) {
      Json rec = Json::object();
      for (std::size_t i = 0; i < names.size(); ++i) rec[names[i]] = i < row.size() ? std::move(row[i]) : Json(nullptr);
      out.push_back(std::move(rec));
    }
    row = nullptr;  // each row's memory goes as its record is made
  }
  return out;
}

std::vector<Json> columnar_records(const Json& block) { return columnar_records(Json(block)); }

std::string envelope_message(const Json& answer) {
  if (!answer.is_array() || answer.size() < 2) return "";
  const Json& status = answer[0];
  const Json& message = answer[1];
  if (!message.is_string()) return "";
  std::string m = trim(message.get<std::string>());
  if (m.empty() || text_form(status) == "1") return "";
  return m;
}

Json parse_json_answer(const std::string& body) {
  // The parser and the walks over the answer recurse per level: absurd nesting
  // is refused before it can exhaust the stack. The memory of the parsed form
  // is estimated from the text as measured for the library's values: an
  // object or array costs about 80 bytes, each further element 24, a text 40
  // plus its length once it no longer fits inside the text object.
  int depth = 0;
  bool in_string = false, escaped = false;
  std::size_t string_start = 0;
  double memory = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') {
        in_string = false;
        const std::size_t length = i - string_start;
        memory += 40 + (length > 15 ? static_cast<double>(length) + 17 : 0);
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      string_start = i + 1;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_JSON_DEPTH)
        throw std::runtime_error("the answer is nested more than " + std::to_string(MAX_JSON_DEPTH) +
                                 " levels deep");
      memory += 80;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',') {
      memory += 24;
    }
  }
  if (memory > static_cast<double>(MAX_JSON_MEMORY))
    throw std::runtime_error("the answer holds too many values: reading it needs more than " +
                             std::to_string(MAX_JSON_MEMORY >> 20) + " MB of memory");
  try {
    return Json::parse(body);
  } catch (const Json::parse_error& e) {
    // The parser's own text quotes the bytes it stopped at, which may be anything.
    throw std::runtime_error("the answer is not valid JSON (at byte " + std::to_string(e.byte) + ")");
  }
}

// ----------------------------------------------------------- ApiSource ----

ParamMaps ApiSource::split_params() const {
  TextMap headers, query, body;
  for (const auto& p : params) {
    std::string key = trim(p.key);
    if (key.empty()) continue;
    std::string method = upper_ascii(p.method.empty() ? "HEAD" : p.method);
    TextMap& target = method == "GET" ? query : method == "POST" ? body : headers;
    target[key] = p.value;
  }
  return {std::move(headers), std::move(query), std::move(body)};
}

Json ApiSource::fetch() const {
  auto [headers, query, body_fields] = split_params();
  init_curl_once();
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("could not start an HTTP request");
  curl_slist* hdrs = nullptr;
  struct Cleanup {
    CURL*& c;
    curl_slist*& h;
    ~Cleanup() {
      curl_slist_free_all(h);
      curl_easy_cleanup(c);
    }
  } cleanup{curl, hdrs};

  if (url.empty()) throw std::runtime_error("no URL entered");
  // The user information comes off before anything else reads the address:
  // curl gets it as a user name and password of their own, and no message or
  // log line ever sees it, whatever characters the password holds.
  const UrlUserInfo address = split_user_info(url);
  if (address.has_user_info) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, unescaped(curl, address.user).c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, unescaped(curl, address.password).c_str());
  }
  const std::string shown = url_for_message(address.url);
  std::string full_url = with_query(address.url, query, curl);
  for (const auto& [k, v] : headers) {
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
      throw std::runtime_error("request header '" + (k.find_first_of("\r\n") == std::string::npos ? k : "?") +
                               "' contains a line break or colon");
    hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  }
  std::string payload;
  if (!body_fields.empty()) {
    Json obj = Json::object();
    for (const auto& [k, v] : body_fields) obj[k] = v;
    payload = obj.dump(-1, ' ', false, Json::error_handler_t::replace);
    hdrs = curl_slist_append(hdrs, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET");  // a GET that carries a JSON body
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  std::string answer;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, full_url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(g_timeout_ms.load()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  // Certificate and host checks stay at their secure defaults.

  // Redirects are followed here rather than by curl: what the request carries
  // (headers, query and body parameters, the address's user information) goes
  // only to the origin it was meant for. Any parameter may be a credential by
  // a name nobody can guess, so none of them goes along to another one.
  const std::string origin = origin_of(full_url);
  long status = 0;
  for (int redirects = 0;; ++redirects) {
    answer.clear();
    CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
      if (rc == CURLE_WRITE_ERROR && answer.size() + CURL_MAX_WRITE_SIZE > MAX_ANSWER_BYTES)
        throw std::runtime_error("the answer is larger than " + std::to_string(MAX_ANSWER_BYTES >> 20) + " MB");
      std::string detail = valid_utf8(errbuf[0] ? errbuf : curl_easy_strerror(rc));
      throw std::runtime_error(detail + " (" + shown + ")");
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    char* next = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next);
    if (status < 300 || status >= 400 || !next) break;
    std::string target = next;
    if (target.rfind("http://", 0) != 0 && target.rfind("https://", 0) != 0)
      throw std::runtime_error("redirect to an unsupported address (" + shown + ")");
    if (redirects >= 10) throw std::runtime_error("too many redirects (" + shown + ")");
    if (origin_of(target) != origin) {
      // A 307 or 308 asks for this very request again; without its body it
      // would be another one.
      if (!payload.empty() && (status == 307 || status == 308))
        throw std::runtime_error("the server redirects to another host (" + url_for_message(target) +
                                 ") and asks for the request's body to be sent there; not followed — "
                                 "enter that address as the URL if it is the right one");
      payload.clear();
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      curl_slist_free_all(hdrs);
      hdrs = nullptr;
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, hdrs);
      curl_easy_setopt(curl, CURLOPT_USERNAME, nullptr);
      curl_easy_setopt(curl, CURLOPT_PASSWORD, nullptr);
      target = without_params(curl, target, query);
    }
    if (status == 303 || ((status == 301 || status == 302) && payload.empty())) {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  }
  if (status >= 400) throw std::runtime_error("HTTP status " + std::to_string(status) + " from " + shown);
  return parse_json_answer(answer);
}

std::vector<Json> ApiSource::records(Json&& answer) const { return extract_records(std::move(answer)); }

std::vector<std::string> ApiSource::columns_of(const Json& answer) const {
  std::vector<std::string> out;
  if (const Json* arr = record_array(answer))
    for (const auto& e : *arr)
      if (e.is_object()) {
        for (const auto& [k, v] : e.items()) out.push_back(k);
        break;
      }
  return out;
}

std::vector<std::string> ApiSource::columns() {
  return log_errors("ApiSource.columns", [&] { return columns_of(fetch()); });
}

std::vector<Item> ApiSource::list_items() {
  return log_errors("ApiSource.list_items", [&] {
    std::vector<Json> recs = records(fetch());
    auto [name_col, sku_col] = resolve_mapping(member_names(recs), map_name, map_sku);
    std::vector<Item> items;
    for (std::size_t i = 0; i < recs.size(); ++i) {
      Item it;
      try {
        it = row_to_item(json_record_row(recs[i]), name_col, sku_col, true);
      } catch (const std::runtime_error& e) {
        throw std::runtime_error("record " + std::to_string(i + 1) + " of the answer: " + e.what());
      }
      recs[i] = nullptr;  // the record's memory goes as its item is made
      if (it.item_name || it.sku_number) items.push_back(std::move(it));
    }
    return items;
  });
}

TextMap ApiSource::get_details(const Item& item) { return item.details ? *item.details : TextMap{}; }

std::pair<bool, std::string> ApiSource::test() {
  try {
    auto n = records(fetch()).size();
    return {true, "OK — " + std::to_string(n) + " records returned"};
  } catch (const std::exception& e) {
    return {false, std::string("request failed: ") + e.what()};
  }
}

}  // namespace velmo
