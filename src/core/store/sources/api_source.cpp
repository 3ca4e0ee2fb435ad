#include "core/store/sources/api_source.h"
#include "core/store/sources/tallio_source.h"

#include <atomic>
#include <mutex>
#include <stdexcept>

#include <curl/curl.h>

#include "core/store/secret_store.h"
#include "core/util/log.h"
#include "core/util/text.h"

namespace velmo {

namespace {

std::atomic<long long> g_timeout_ms{REQUEST_TIMEOUT.count()};

// An answer larger than this is refused instead of exhausting memory.
constexpr std::size_t MAX_ANSWER_BYTES = 256u * 1024u * 1024u;

std::string upper_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string text_form(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return cell_text(json_cell(v));
}

std::vector<Json> object_elements(const Json& arr) {
  std::vector<Json> out;
  for (const auto& e : arr)
    if (e.is_object()) out.push_back(e);
  return out;
}

const char* const RECORD_MEMBERS[] = {"items", "data", "results", "records"};

std::vector<std::string> member_names(const std::vector<Json>& records) {
  std::vector<std::string> out;
  if (records.empty()) return out;
  for (const auto& [k, v] : records.front().items()) out.push_back(k);
  return out;
}

// The URL without its user information, query and fragment, for messages and
// the log: a password in "http://user:pass@host/" and query parameters are
// credentials.
std::string url_for_message(const std::string& url) {
  auto cut = url.find_first_of("?#");
  std::string out = cut == std::string::npos ? url : url.substr(0, cut);
  auto scheme = out.find("://");
  std::size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  auto at = out.rfind('@', out.find('/', host));
  if (at != std::string::npos && at >= host) out.erase(host, at - host + 1);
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

std::vector<Json> extract_records(const Json& answer) {
  if (answer.is_array()) return object_elements(answer);
  if (!answer.is_object()) return {};
  for (const char* name : RECORD_MEMBERS) {
    auto it = answer.find(name);
    if (it != answer.end() && it->is_array()) return object_elements(*it);
  }
  for (const auto& [k, v] : answer.items()) {
    if (v.is_array() && !v.empty() && v.front().is_object()) return object_elements(v);
  }
  return {};
}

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

std::vector<Json> columnar_records(const Json& block) {
  std::vector<Json> out;
  if (!block.is_object()) return out;
  auto keys = block.find(TallioSource::KEYS_FIELD);
  auto values = block.find(TallioSource::VALUES_FIELD);
  if (keys == block.end() || values == block.end() || !keys->is_array() || !values->is_array()) return out;
  std::vector<std::string> names;
  for (const auto& k : *keys) names.push_back(text_form(k));
  for (const auto& row : *values) {
    if (row.is_object()) {
      out.push_back(row);
    } else if (row.is_array()) {
      Json rec = Json::object();
      for (std::size_t i = 0; i < names.size(); ++i) rec[names[i]] = i < row.size() ? row[i] : Json(nullptr);
      out.push_back(std::move(rec));
    }
  }
  return out;
}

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
  // The parser and the walks over the answer recurse per level; refuse absurd
  // nesting before it can exhaust the stack.
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : body) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > MAX_JSON_DEPTH)
        throw std::runtime_error("the answer is nested more than " + std::to_string(MAX_JSON_DEPTH) +
                                 " levels deep");
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  try {
    return Json::parse(body);
  } catch (const Json::parse_error& e) {
    throw std::runtime_error(std::string("the answer is not valid JSON: ") + e.what());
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
  std::string full_url = with_query(url, query, curl);
  for (const auto& [k, v] : headers) {
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
      throw std::runtime_error("request header '" + (k.find_first_of("\r\n") == std::string::npos ? k : "?") +
                               "' contains a line break or colon");
    hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  }
  // The JSON body, and the same without its credential fields for a redirect
  // to another host.
  std::string payload, payload_elsewhere;
  bool body_credentials = false;
  if (!body_fields.empty()) {
    Json obj = Json::object(), open = Json::object();
    for (const auto& [k, v] : body_fields) {
      obj[k] = v;
      if (secret_store::is_credential_key(k)) body_credentials = true;
      else open[k] = v;
    }
    payload = obj.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (!open.empty()) payload_elsewhere = open.dump(-1, ' ', false, Json::error_handler_t::replace);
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

  // Redirects are followed here rather than by curl: the request's own
  // headers (API keys among them) go only to the host they were meant for.
  auto origin_of = [](const std::string& u) {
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
  };
  const std::string origin = origin_of(full_url);
  long status = 0;
  for (int redirects = 0;; ++redirects) {
    answer.clear();
    CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
      if (rc == CURLE_WRITE_ERROR && answer.size() + CURL_MAX_WRITE_SIZE > MAX_ANSWER_BYTES)
        throw std::runtime_error("the answer is larger than " + std::to_string(MAX_ANSWER_BYTES >> 20) + " MB");
      std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      throw std::runtime_error(detail + " (" + url_for_message(url) + ")");
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    char* next = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next);
    if (status < 300 || status >= 400 || !next) break;
    std::string target = next;
    if (target.rfind("http://", 0) != 0 && target.rfind("https://", 0) != 0)
      throw std::runtime_error("redirect to an unsupported address (" + url_for_message(url) + ")");
    if (redirects >= 10) throw std::runtime_error("too many redirects (" + url_for_message(url) + ")");
    if (origin_of(target) != origin) {
      // Another host: no credential goes along, neither a header nor a body field.
      if (body_credentials) {
        // A 307 or 308 asks for this very request again; without its
        // credentials it would be another one.
        if (status == 307 || status == 308)
          throw std::runtime_error("the server redirects to another host (" + url_for_message(target) +
                                   ") and asks for the request's credentials to be sent there; not followed — "
                                   "enter that address as the URL if it is the right one");
        payload = payload_elsewhere;
        body_credentials = false;
        if (payload.empty()) {
          curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        } else {
          curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
          curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
        }
      }
      // Of the headers, only the content type of a JSON body stays.
      curl_slist_free_all(hdrs);
      hdrs = nullptr;
      if (!payload.empty()) hdrs = curl_slist_append(hdrs, "Content-Type: application/json");
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, hdrs);
    }
    if (status == 303 || ((status == 301 || status == 302) && payload.empty())) {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  }
  if (status >= 400)
    throw std::runtime_error("HTTP status " + std::to_string(status) + " from " + url_for_message(url));
  return parse_json_answer(answer);
}

std::vector<Json> ApiSource::records(const Json& answer) const { return extract_records(answer); }

std::vector<std::string> ApiSource::columns_of(const Json& answer) const { return member_names(records(answer)); }

std::vector<std::string> ApiSource::columns() {
  return log_errors("ApiSource.columns", [&] { return columns_of(fetch()); });
}

std::vector<Item> ApiSource::list_items() {
  return log_errors("ApiSource.list_items", [&] {
    std::vector<Json> recs = records(fetch());
    auto [name_col, sku_col] = resolve_mapping(member_names(recs), map_name, map_sku);
    std::vector<Item> items;
    for (const auto& r : recs) {
      Item it = row_to_item(json_record_row(r), name_col, sku_col, true);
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
