/*
 * Turns a source configuration into a connector by comparing its kind with four exact,
 * case-sensitive names, copying over the settings that connector needs and giving the caller
 * ownership of the result.
 */
#include "core/store/sources/factory.h"

#include <stdexcept>

#include "core/store/sources/api_source.h"
#include "core/store/sources/csv_source.h"
#include "core/store/sources/sql_source.h"
#include "core/store/sources/tallio_source.h"
#include "core/util/log.h"

namespace velmo {

std::unique_ptr<DataSource> build_source(const SourceConfig& config) {
  return log_errors("sources.build_source", [&]() -> std::unique_ptr<DataSource> {
    const std::string& kind = config.kind;
    if (kind == "csv") return std::make_unique<CsvSource>(config.file_path, config.map_name, config.map_sku);
    if (kind == "sql") {
      // Both the ready connection string and the separate server fields are copied.
      // SqlSource::connect_string takes the first unless it is blank, so no choice is needed here.
      auto s = std::make_unique<SqlSource>();
      s->map_name = config.map_name;
      s->map_sku = config.map_sku;
      s->db_kind = config.db_kind;
      s->connection_string = config.connection_string;
      s->server = config.sql_server;
      s->database = config.sql_database;
      s->username = config.sql_username;
      s->password = config.get_password();
      s->query = config.query;
      return s;
    }
    if (kind == "api")
      return std::make_unique<ApiSource>(config.get_url(), config.get_params(), config.map_name, config.map_sku);
    if (kind == "tallio")
      return std::make_unique<TallioSource>(config.get_tl_url(), config.get_api_key(), config.map_name,
                                            config.map_sku);
    // The kind is quoted so that an empty one still shows in the message.
    throw std::invalid_argument("unknown source kind: '" + kind + "'");
  });
}

}  // namespace velmo
