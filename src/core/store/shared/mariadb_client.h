#pragma once
// A small layer over the MariaDB C client: one connection, statements
// prepared with every value bound, results read as bytes.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

struct st_mysql;

namespace velmo::shared {

// The server could not be reached or refused the work; what() is the
// client's own message (it never holds the password).
struct ServerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ServerAddress {
  std::string host;
  int port = 3306;
  std::string database;
  std::string user;
  std::string password;
  int timeout_s = 10;
};

// A bound parameter: SQL NULL, an integer or bytes (text or blob).
using Param = std::variant<std::monostate, std::int64_t, std::string>;
using Cell = std::optional<std::string>;
using Row = std::vector<Cell>;

class MariaDb {
 public:
  explicit MariaDb(const ServerAddress& address);
  ~MariaDb();
  MariaDb(const MariaDb&) = delete;
  MariaDb& operator=(const MariaDb&) = delete;

  // Statement text is always a constant of the caller; values go in `params`.
  std::vector<Row> query(const std::string& sql, const std::vector<Param>& params = {});
  // Rows changed.
  std::int64_t execute(const std::string& sql, const std::vector<Param>& params = {});
  std::string server_info() const;

  void begin();
  void commit();
  void rollback() noexcept;

 private:
  st_mysql* m_ = nullptr;
};

}  // namespace velmo::shared
