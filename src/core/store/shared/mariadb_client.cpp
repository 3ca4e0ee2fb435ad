/*
 * Runs SQL on one MariaDB connection through prepared statements and turns client failures into
 * ServerError. The constructor opens the connection that the other methods use, and the destructor
 * closes it. Both query and execute go through run, which prepares, binds and executes; query then
 * reads the result cell by cell, while execute asks only for the affected row count. The
 * transaction methods work on that same connection, so statements sent between begin and commit
 * belong to one transaction.
 */
#include "core/store/shared/mariadb_client.h"

#include <cstring>
#include <memory>

#include <mysql.h>

namespace velmo::shared {

namespace {

// The exception copies the message before unwinding closes the statement that owns it.
[[noreturn]] void fail_stmt(MYSQL_STMT* st) { throw ServerError(mysql_stmt_error(st)); }

struct StmtCloser {
  void operator()(MYSQL_STMT* st) const { mysql_stmt_close(st); }
};
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;

// Prepares and runs a statement with its parameters bound.
StmtPtr run(MYSQL* m, const std::string& sql, const std::vector<Param>& params) {
  StmtPtr st(mysql_stmt_init(m));
  if (!st) throw ServerError(mysql_error(m));
  if (mysql_stmt_prepare(st.get(), sql.data(), sql.size()) != 0) fail_stmt(st.get());
  if (mysql_stmt_param_count(st.get()) != params.size()) throw ServerError("wrong number of values for a statement");
  // The binds hold raw pointers into ints, lengths and params. All three vectors get their full
  // size here and never grow, so those pointers stay valid until the execute below; nothing reads
  // them after that.
  std::vector<MYSQL_BIND> binds(params.size());
  std::vector<std::int64_t> ints(params.size());
  std::vector<unsigned long> lengths(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    if (std::holds_alternative<std::monostate>(params[i])) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
      ints[i] = *n;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints[i];
    } else {
      const auto& s = std::get<std::string>(params[i]);
      lengths[i] = s.size();
      b.buffer_type = MYSQL_TYPE_BLOB;
      b.buffer = const_cast<char*>(s.data());
      b.buffer_length = s.size();
      b.length = &lengths[i];
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(st.get(), binds.data()) != 0) fail_stmt(st.get());
  if (mysql_stmt_execute(st.get()) != 0) fail_stmt(st.get());
  return st;
}

}  // namespace

MariaDb::MariaDb(const ServerAddress& a) {
  m_ = mysql_init(nullptr);
  if (!m_) throw ServerError("out of memory for the database client");
  const unsigned int timeout = static_cast<unsigned int>(a.timeout_s);
  mysql_options(m_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(m_, MYSQL_OPT_READ_TIMEOUT, &timeout);
  mysql_options(m_, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
  mysql_options(m_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // With no database named, the connection opens without a default schema instead of asking for
  // one called "".
  if (!mysql_real_connect(m_, a.host.c_str(), a.user.c_str(), a.password.c_str(),
                          a.database.empty() ? nullptr : a.database.c_str(), static_cast<unsigned int>(a.port),
                          nullptr, 0)) {
    // The destructor does not run for an object whose constructor throws, so the handle is closed
    // here, after its message has been copied.
    std::string msg = mysql_error(m_);
    mysql_close(m_);
    m_ = nullptr;
    throw ServerError(msg);
  }
}

MariaDb::~MariaDb() {
  if (m_) mysql_close(m_);
}

std::string MariaDb::server_info() const { return mysql_get_server_info(m_); }

std::vector<Row> MariaDb::query(const std::string& sql, const std::vector<Param>& params) {
  StmtPtr st = run(m_, sql, params);
  std::vector<Row> rows;
  MYSQL_RES* meta = mysql_stmt_result_metadata(st.get());
  // A statement that produces no result set ends here with an empty list.
  if (!meta) return rows;
  const unsigned int ncols = mysql_num_fields(meta);
  mysql_free_result(meta);
  // Every column is read as bytes, in two steps: its length first, then the
  // bytes themselves, so a blob of any size needs no buffer guessed up front.
  std::vector<MYSQL_BIND> binds(ncols);
  std::vector<unsigned long> lengths(ncols);
  std::vector<my_bool> nulls(ncols);
  for (unsigned int c = 0; c < ncols; ++c) {
    std::memset(&binds[c], 0, sizeof binds[c]);
    binds[c].buffer_type = MYSQL_TYPE_BLOB;
    binds[c].length = &lengths[c];
    binds[c].is_null = &nulls[c];
  }
  if (mysql_stmt_bind_result(st.get(), binds.data()) != 0) fail_stmt(st.get());
  // The whole result is buffered on the client, which leaves the connection free for the next
  // statement once this one closes.
  if (mysql_stmt_store_result(st.get()) != 0) fail_stmt(st.get());
  for (;;) {
    const int rc = mysql_stmt_fetch(st.get());
    if (rc == MYSQL_NO_DATA) break;
    // With no buffer bound, a non-empty cell can report MYSQL_DATA_TRUNCATED, which is expected
    // here; only 1 means failure.
    if (rc == 1) fail_stmt(st.get());
    Row row(ncols);
    for (unsigned int c = 0; c < ncols; ++c) {
      // SQL NULL leaves the cell as nullopt, distinct from an empty string.
      if (nulls[c]) continue;
      std::string bytes(lengths[c], '\0');
      if (lengths[c] > 0) {
        MYSQL_BIND b;
        std::memset(&b, 0, sizeof b);
        b.buffer_type = MYSQL_TYPE_BLOB;
        b.buffer = bytes.data();
        b.buffer_length = lengths[c];
        if (mysql_stmt_fetch_column(st.get(), &b, c, 0) != 0) fail_stmt(st.get());
      }
      row[c] = std::move(bytes);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::int64_t MariaDb::execute(const std::string& sql, const std::vector<Param>& params) {
  StmtPtr st = run(m_, sql, params);
  return static_cast<std::int64_t>(mysql_stmt_affected_rows(st.get()));
}

void MariaDb::begin() { execute("START TRANSACTION"); }
void MariaDb::commit() { execute("COMMIT"); }
void MariaDb::rollback() noexcept {
  // The result is ignored so that a rollback in a catch block cannot replace the error being
  // handled.
  if (m_) mysql_rollback(m_);
}

}  // namespace velmo::shared
