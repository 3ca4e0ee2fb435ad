/*
 * Adapts the general API source to one keyed service: the key goes out as a request header, and an
 * answer holding a columnar block is turned into records here. Answers without such a block fall
 * back to the ApiSource handling. The test runs the same fetch and record path and reports the
 * outcome as text.
 */
#include "core/store/sources/tallio_source.h"

#include "core/util/text.h"

namespace velmo {

ParamMaps TallioSource::split_params() const {
  ParamMaps maps = ApiSource::split_params();
  std::string key = trim(api_key);
  // A blank key adds no header, so the request still goes out and test() can mention the missing
  // key.
  if (!key.empty()) {
    // Set last, so a parameter row naming the same header can never replace it.
    std::string header = key_header.empty() ? std::string(KEY_HEADER) : key_header;
    std::get<0>(maps)[header] = key;
  }
  return maps;
}

std::vector<Json> TallioSource::records(Json&& answer) const {
  if (const Json* block = find_columnar(answer)) return columnar_records(std::move(*const_cast<Json*>(block)));
  return extract_records(std::move(answer));
}

std::vector<std::string> TallioSource::columns_of(const Json& answer) const {
  if (const Json* block = find_columnar(answer)) {
    // Names come from the key list in its own order, without building records.
    auto keys = block->find(KEYS_FIELD);
    if (keys != block->end() && keys->is_array()) {
      std::vector<std::string> out;
      for (const auto& k : *keys) out.push_back(k.is_string() ? k.get<std::string>() : cell_text(json_cell(k)));
      return out;
    }
  }
  return ApiSource::columns_of(answer);
}

std::pair<bool, std::string> TallioSource::test() {
  const bool no_key = trim(api_key).empty();
  Json answer;
  try {
    answer = fetch();
  } catch (const std::exception& e) {
    return {false, std::string("request failed: ") + e.what() + (no_key ? " — no API key entered" : "")};
  }
  // Read the message first: the next line moves the answer away.
  std::string note = envelope_message(answer);
  const std::size_t count = records(std::move(answer)).size();
  if (count == 0) {
    if (note.empty()) note = no_key ? "no API key entered" : "check the API key and URL";
    return {false, "no items returned — " + note};
  }
  return {true, "OK — " + std::to_string(count) + " records returned"};
}

}  // namespace velmo
