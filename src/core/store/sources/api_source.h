#pragma once
// Import connector over a generic HTTP/JSON item endpoint.
#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "core/store/sources/base.h"
#include "core/util/settings.h"

namespace velmo {

// Records of a generic answer: an array's objects, else the first of the members
// items/data/results/records that is an array, else the first member holding a
// non-empty array that starts with an object. Given the answer to keep, the
// records are moved out of it rather than copied.
std::vector<Json> extract_records(Json&& answer);
std::vector<Json> extract_records(const Json& answer);
// Depth-first search for the first object carrying both "tlkeys" and "tlvalues".
const Json* find_columnar(const Json& answer);
// Zips the columnar block back into one record per row (moving the values
// out of a block given to keep).
std::vector<Json> columnar_records(Json&& block);
std::vector<Json> columnar_records(const Json& block);
// The server's explanation in a refused status envelope [status, message, ...].
std::string envelope_message(const Json& answer);
// A JSON value as a row cell (arrays and objects as one line of JSON text).
CellValue json_cell(const Json& v);
Row json_record_row(const Json& record);

// Deepest nesting of arrays and objects accepted in an answer; deeper answers
// are refused before parsing.
inline constexpr int MAX_JSON_DEPTH = 512;
// Most memory the parsed form of an answer may take, as estimated from its
// text before parsing (a few bytes of "[{},{}]" become tens in memory).
inline constexpr std::size_t MAX_JSON_MEMORY = std::size_t{160} << 20;
// Parses an answer body after checking its nesting depth and the memory its
// parsed form needs; throws std::runtime_error with a plain message.
Json parse_json_answer(const std::string& body);

// Time limit of one request; tests shorten it.
inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{30000};
void set_request_timeout_for_testing(std::chrono::milliseconds limit);  // 0 restores the default

using ParamMaps = std::tuple<TextMap, TextMap, TextMap>;  // headers, query, body fields

class ApiSource : public DataSource {
 public:
  std::string url;
  std::vector<ApiParam> params;

  ApiSource() = default;
  ApiSource(std::string u, std::vector<ApiParam> p, std::string name_col = "", std::string sku_col = "")
      : DataSource(std::move(name_col), std::move(sku_col)), url(std::move(u)), params(std::move(p)) {}

  bool is_import() const override { return true; }
  std::pair<bool, std::string> test() override;
  std::vector<std::string> columns() override;
  std::vector<Item> list_items() override;
  TextMap get_details(const Item& item) override;

  // HEAD rows -> headers, GET -> query parameters, POST -> JSON body fields.
  virtual ParamMaps split_params() const;
  // One GET request; throws on network failure, status >= 400 or a non-JSON body.
  Json fetch() const;
  // The answer's records, moved out of it.
  virtual std::vector<Json> records(Json&& answer) const;
  virtual std::vector<std::string> columns_of(const Json& answer) const;
};

}  // namespace velmo
