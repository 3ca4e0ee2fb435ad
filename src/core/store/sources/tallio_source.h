#pragma once
// Preset for the Tallio item API: URL plus an API key sent in one fixed header;
// the answer's columnar block is zipped back into records.
#include <string>

#include "core/store/sources/api_source.h"

namespace velmo {

class TallioSource : public ApiSource {
 public:
  static constexpr const char* KEY_HEADER = "X-Api-Key";
  static constexpr const char* KEYS_FIELD = "tlkeys";
  static constexpr const char* VALUES_FIELD = "tlvalues";

  std::string api_key;
  std::string key_header = KEY_HEADER;

  TallioSource() = default;
  TallioSource(std::string u, std::string key, std::string name_col = "", std::string sku_col = "")
      : ApiSource(std::move(u), {}, std::move(name_col), std::move(sku_col)), api_key(std::move(key)) {}

  std::pair<bool, std::string> test() override;
  ParamMaps split_params() const override;
  std::vector<Json> records(Json&& answer) const override;
  std::vector<std::string> columns_of(const Json& answer) const override;
};

}  // namespace velmo
