#pragma once
// Live-lookup connector over a relational database (Access, SQL Server, MySQL)
// reached through the ODBC driver manager. One connection per operation.
#include <string>
#include <vector>

#include "core/store/sources/base.h"

namespace velmo {

enum class DbKind { Access, MSSQL, MySQL };

// By the lower-cased kind text: "access..." / "mysql..." / anything else MSSQL.
DbKind db_kind_of(const std::string& db_kind);

// Names of the ODBC drivers the driver manager knows; empty when it cannot tell.
std::vector<std::string> installed_odbc_drivers();
// Best driver of each family from a list of installed names (with the
// documented fallbacks when none is installed).
std::string mssql_driver(const std::vector<std::string>& installed);
std::string access_driver(const std::vector<std::string>& installed);
std::string mysql_driver(const std::vector<std::string>& installed);

// The ODBC connection string for discrete fields; the installed drivers are
// asked for when `installed` is not given.
std::string build_connection_string(const std::string& db_kind, const std::string& server,
                                    const std::string& database, const std::string& username,
                                    const std::string& password);
std::string build_connection_string(const std::string& db_kind, const std::string& server,
                                    const std::string& database, const std::string& username,
                                    const std::string& password, const std::vector<std::string>& installed);

// The list query as it can stand inside a derived table: without trailing
// semicolons and comments, and without a trailing ORDER BY that only sorts
// (kept when TOP, LIMIT, OFFSET, FETCH or FOR makes it choose rows).
std::string detail_base_query(const std::string& base_query);
// The name between quote characters, the closing one doubled inside; a quote
// of "[" means brackets.
std::string quote_identifier(const std::string& name, const std::string& quote);
// How each kind quotes a name: brackets for Access and SQL Server (Access reads
// "col" as a text), backticks for MySQL (a double quote is a text there too).
std::string identifier_quote(DbKind kind);
// "SELECT * FROM (<detail_base_query>) AS t WHERE <quoted column> = <marker>"
std::string build_detail_query(const std::string& base_query, const std::string& column,
                               const std::string& marker = "?", const std::string& quote = "\"");

// Result of one statement: column names and typed rows.
struct SqlResult {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

// What a statement may do to the database it runs on.
enum class SqlAccess {
  // Nothing: a read-only session where the server has one, inside a
  // transaction that is rolled back at the end. Every source query runs so.
  ReadOnly,
  // Writes are kept (setting a database up).
  ReadWrite,
};

// Connects with an ODBC connection string, runs `statement` with the values bound
// positionally (never pasted into the text), fetches every row and disconnects.
// Throws std::runtime_error with the driver manager's / driver's message.
SqlResult odbc_query(const std::string& connection, const std::string& statement,
                     const std::vector<std::string>& params = {}, SqlAccess access = SqlAccess::ReadOnly);

class SqlSource : public DataSource {
 public:
  std::string db_kind = "MSSQL";
  std::string connection_string;  // hand-written override
  std::string server;
  std::string database;
  std::string username;
  std::string password;
  std::string query;

  SqlSource() = default;

  bool is_import() const override { return false; }
  std::pair<bool, std::string> test() override;
  std::vector<std::string> columns() override;
  std::vector<Item> list_items() override;
  TextMap get_details(const Item& item) override;

  // The connection actually used: the trimmed override when not blank.
  std::string connect_string() const;

 private:
  SqlResult rows_(const std::string& statement, const std::vector<std::string>& params) const;
};

}  // namespace velmo
