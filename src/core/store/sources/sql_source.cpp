/*
 * Reads catalog rows from SQL Server, MySQL or Access through ODBC and looks up the details of one
 * item in the same data. SqlSource builds or takes over a connection string and passes each
 * statement to odbc_query, which opens a fresh session, runs the statement, collects the rows and
 * leaves the release of the handles to OdbcSession. No connection is kept between calls, so
 * get_details normally connects twice: once to learn the column names, once for the item. For the
 * second step the configured query is trimmed with a small tokenizer and wrapped as a derived
 * table with one bound value.
 */
#include "core/store/sources/sql_source.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>  // the ODBC headers need its types
#endif
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <unicode/unistr.h>

#include "core/util/log.h"
#include "core/util/text.h"

namespace velmo {

namespace {

const char* const ACCESS_ONLY_ON_WINDOWS =
    "Access sources are only supported on Windows (the ODBC client is not available here). "
    "Use CSV/XLS, MySQL, or an API source on macOS/Linux.";

// The casts between SQLWCHAR and char16_t below rely on this; a driver manager built with 4-byte
// wide characters stops the build here instead of garbling text.
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "the driver manager must use UTF-16 wide characters");

std::u16string to_utf16(const std::string& s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  return std::u16string(u.getBuffer(), static_cast<std::size_t>(u.length()));
}

std::string to_utf8(const SQLWCHAR* p, std::size_t n) {
  std::string out;
  icu::UnicodeString(reinterpret_cast<const char16_t*>(p), static_cast<int32_t>(n)).toUTF8String(out);
  return out;
}

// The pointer borrows the string's buffer, so the string must outlive the ODBC call, and for a
// bound parameter it must last until SQLExecute returns.
SQLWCHAR* wide(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

// All diagnostic records of a handle, "message (SQLSTATE)" joined by "; ".
std::string diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
  std::string out;
  // Records are numbered from 1 and end with a code that is not a success; the bound of 20 keeps
  // at most 19 of them.
  for (SQLSMALLINT i = 1; i < 20; ++i) {
    SQLWCHAR state[6] = {0};
    SQLWCHAR msg[1024] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    SQLRETURN rc = SQLGetDiagRecW(type, handle, i, state, &native, msg, 1024, &len);
    if (!SQL_SUCCEEDED(rc)) break;
    // The reported length is that of the full message even when it was cut to fit, so it is capped
    // at the 1023 characters the buffer can hold beside its terminator.
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(len, 0)), 1023);
    if (!out.empty()) out += "; ";
    out += to_utf8(msg, n) + " (" + to_utf8(state, 5) + ")";
  }
  return out.empty() ? "unknown ODBC error" : out;
}

// The handle must be the one that holds the diagnostics of the failed call. When an allocation
// fails that is the parent, which is why odbc_query passes the environment when it allocates the
// connection.
void check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE h) {
  if (!SQL_SUCCEEDED(rc)) throw std::runtime_error(diagnostics(type, h));
}

// One ODBC environment + connection + statement, released in every case; a
// transaction left open is rolled back.
struct OdbcSession {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  bool connected = false;
  bool in_transaction = false;
  // The order matters: the statement goes first, then the open transaction is rolled back, because
  // ODBC refuses to disconnect while one is active. A connection handle can only be freed once
  // disconnected, and the environment only after its connections.
  ~OdbcSession() {
    if (stmt) SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    if (in_transaction) SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK);
    if (connected) SQLDisconnect(dbc);
    if (dbc) SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    if (env) SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
};

SQLHENV make_env(OdbcSession& s) {
  // SqlSource::rows_ compares this exact message to recognise a missing driver manager, so the two
  // texts must change together.
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &s.env)))
    throw std::runtime_error("the ODBC driver manager could not be started");
  // ODBC requires the version to be set before a connection handle is allocated from this
  // environment.
  SQLSetEnvAttr(s.env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  return s.env;
}

// Text of a column, read in chunks as UTF-16; nullopt for NULL.
std::optional<std::string> get_text(SQLHSTMT stmt, SQLUSMALLINT col) {
  std::u16string acc;
  std::vector<SQLWCHAR> buf(2048);
  for (;;) {
    SQLLEN ind = 0;
    SQLRETURN rc = SQLGetData(stmt, col, SQL_C_WCHAR, buf.data(), static_cast<SQLLEN>(buf.size() * sizeof(SQLWCHAR)), &ind);
    if (rc == SQL_NO_DATA) break;
    check(rc, SQL_HANDLE_STMT, stmt);
    if (ind == SQL_NULL_DATA) return std::nullopt;
    std::size_t cap = buf.size() - 1;  // room left for the terminator
    // The indicator gives the bytes still left before this call, or SQL_NO_TOTAL when unknown; in
    // both cases no more than 2047 units arrived. A text of 5000 units comes as 2047, 2047 and
    // 906, and the third call returns SQL_SUCCESS and ends the loop.
    std::size_t got = (ind == SQL_NO_TOTAL || static_cast<std::size_t>(ind) / sizeof(SQLWCHAR) > cap)
                          ? cap
                          : static_cast<std::size_t>(ind) / sizeof(SQLWCHAR);
    acc.append(reinterpret_cast<const char16_t*>(buf.data()), got);
    if (rc == SQL_SUCCESS) break;  // SQL_SUCCESS_WITH_INFO: more to come
  }
  return to_utf8(reinterpret_cast<const SQLWCHAR*>(acc.data()), acc.size());
}

// Maps the driver's column type to the closest CellValue and NULL to monostate. Types without a
// case, and integers or timestamps that fail to convert, leave the switch and are read as text at
// the end, while a failed BIT or floating-point read throws.
CellValue get_cell(SQLHSTMT stmt, SQLUSMALLINT col, SQLSMALLINT type) {
  SQLLEN ind = 0;
  switch (type) {
    case SQL_BIT: {
      unsigned char b = 0;
      check(SQLGetData(stmt, col, SQL_C_BIT, &b, sizeof b, &ind), SQL_HANDLE_STMT, stmt);
      if (ind == SQL_NULL_DATA) return std::monostate{};
      return b != 0;
    }
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT: {
      SQLBIGINT v = 0;
      SQLRETURN rc = SQLGetData(stmt, col, SQL_C_SBIGINT, &v, sizeof v, &ind);
      if (!SQL_SUCCEEDED(rc)) break;  // e.g. an unsigned value beyond the range: read it as text below
      if (ind == SQL_NULL_DATA) return std::monostate{};
      return static_cast<std::int64_t>(v);
    }
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE: {
      double v = 0;
      check(SQLGetData(stmt, col, SQL_C_DOUBLE, &v, sizeof v, &ind), SQL_HANDLE_STMT, stmt);
      if (ind == SQL_NULL_DATA) return std::monostate{};
      return v;
    }
    case SQL_DECIMAL:
    case SQL_NUMERIC: {
      // Decimals are fetched as text so that their digits are not rounded by a trip through
      // double.
      auto t = get_text(stmt, col);
      if (!t) return std::monostate{};
      return DecimalText{*t};
    }
    case SQL_TYPE_TIMESTAMP:
    case SQL_DATETIME: {
      SQL_TIMESTAMP_STRUCT ts{};
      SQLRETURN rc = SQLGetData(stmt, col, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &ind);
      if (!SQL_SUCCEEDED(rc)) break;
      if (ind == SQL_NULL_DATA) return std::monostate{};
      return DateTime{ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second};
    }
    case SQL_TYPE_DATE: {
      SQL_DATE_STRUCT d{};
      SQLRETURN rc = SQLGetData(stmt, col, SQL_C_TYPE_DATE, &d, sizeof d, &ind);
      if (!SQL_SUCCEEDED(rc)) break;
      if (ind == SQL_NULL_DATA) return std::monostate{};
      char buf[32];
      // Dates become ISO text padded with zeros, so year 2024, month 3, day 5 gives "2024-03-05".
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", d.year, d.month, d.day);
      return std::string(buf);
    }
    default: break;
  }
  auto t = get_text(stmt, col);
  if (!t) return std::monostate{};
  return *t;
}

std::string lower(const std::string& s) { return to_lower_unicode(s); }

bool installed(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// ODBC attribute values are inserted as typed; only a value that would end the
// attribute early (";", braces, edge spaces) is wrapped in braces, with "}" doubled.
std::string attr_value(const std::string& v) {
  // For example, "a;b}" becomes "{a;b}}}": the inner brace is doubled and the last one closes the
  // value.
  bool needs = v.find_first_of(";{}") != std::string::npos ||
               (!v.empty() && (v.front() == ' ' || v.back() == ' '));
  if (!needs) return v;
  std::string out = "{";
  for (char c : v) {
    out.push_back(c);
    if (c == '}') out.push_back('}');
  }
  return out + "}";
}

}  // namespace

// Only the start of the text counts, in any letter case, so a longer label such as "Access (file)"
// still matches. Everything else, empty text included, means SQL Server.
DbKind db_kind_of(const std::string& db_kind) {
  std::string k = lower(db_kind);
  if (k.rfind("access", 0) == 0) return DbKind::Access;
  if (k.rfind("mysql", 0) == 0) return DbKind::MySQL;
  return DbKind::MSSQL;
}

std::vector<std::string> installed_odbc_drivers() {
  std::vector<std::string> out;
  OdbcSession s;
  try {
    make_env(s);
  } catch (const std::exception&) {
    // Without a driver manager the list is simply empty, and the driver pickers below then return
    // their default names; the real error appears when a connection is tried.
    return out;
  }
  SQLCHAR desc[512];
  SQLCHAR attrs[2048];
  SQLSMALLINT dlen = 0, alen = 0;
  SQLUSMALLINT dir = SQL_FETCH_FIRST;
  while (SQL_SUCCEEDED(SQLDrivers(s.env, dir, desc, sizeof desc, &dlen, attrs, sizeof attrs, &alen))) {
    out.emplace_back(reinterpret_cast<const char*>(desc));
    dir = SQL_FETCH_NEXT;
  }
  return out;
}

// Names are tried from newest to oldest and must match exactly. With none installed the last name
// is still returned, so the connection attempt reports the missing driver.
std::string mssql_driver(const std::vector<std::string>& list) {
  for (const char* name : {"ODBC Driver 18 for SQL Server", "ODBC Driver 17 for SQL Server",
                           "ODBC Driver 13 for SQL Server", "SQL Server Native Client 11.0", "SQL Server"})
    if (installed(list, name)) return name;
  return "SQL Server";
}

std::string access_driver(const std::vector<std::string>& list) {
  for (const char* name : {"Microsoft Access Driver (*.mdb, *.accdb)", "Microsoft Access Driver (*.mdb)"})
    if (installed(list, name)) return name;
  return "Microsoft Access Driver (*.mdb, *.accdb)";
}

std::string mysql_driver(const std::vector<std::string>& list) {
  // Prefer the Unicode flavour of either vendor's driver.
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& name : list) {
      // The first pass accepts only names containing "unicode", the second any name of the family.
      // An ANSI driver listed before a Unicode one is therefore passed over, while a lone "MariaDB
      // ODBC 3.1 Driver" is found in the second pass.
      std::string l = lower(name);
      bool family = l.find("mysql") != std::string::npos || l.find("mariadb") != std::string::npos;
      if (family && (pass == 1 || l.find("unicode") != std::string::npos)) return name;
    }
  return "MySQL ODBC 8.0 Unicode Driver";
}

std::string build_connection_string(const std::string& db_kind, const std::string& server,
                                    const std::string& database, const std::string& username,
                                    const std::string& password) {
  return build_connection_string(db_kind, server, database, username, password, installed_odbc_drivers());
}

// Taking the driver list as an argument keeps the result independent of the machine; the shorter
// overload passes in the installed ones.
std::string build_connection_string(const std::string& db_kind, const std::string& server,
                                    const std::string& database, const std::string& username,
                                    const std::string& password, const std::vector<std::string>& drivers) {
  switch (db_kind_of(db_kind)) {
    case DbKind::Access: {
      std::string s = "DRIVER={" + access_driver(drivers) + "};DBQ=" + attr_value(database) + ";";
      if (!password.empty()) s += "PWD=" + attr_value(password) + ";";
      return s;
    }
    case DbKind::MySQL: {
      // "host:port" as typed in one field; the driver takes the port apart.
      std::string host = server, port;
      auto colon = server.rfind(':');
      // The port is split off only when there is a single colon followed by digits alone:
      // "shop:3307" gives host "shop" and port "3307", while an IPv6 address with several colons,
      // or "shop:" with nothing after it, stays whole.
      if (colon != std::string::npos && colon + 1 < server.size() && server.find(':') == colon &&
          std::all_of(server.begin() + static_cast<long>(colon) + 1, server.end(),
                      [](char c) { return c >= '0' && c <= '9'; })) {
        host = server.substr(0, colon);
        port = server.substr(colon + 1);
      }
      std::string s = "DRIVER={" + mysql_driver(drivers) + "};SERVER=" + attr_value(host) + ";";
      if (!port.empty()) s += "PORT=" + port + ";";
      s += "DATABASE=" + attr_value(database) + ";";
      if (!username.empty()) s += "UID=" + attr_value(username) + ";PWD=" + attr_value(password) + ";";
      return s;
    }
    case DbKind::MSSQL:
    default: {
      std::string driver = mssql_driver(drivers);
      std::string s = "DRIVER={" + driver + "};SERVER=" + attr_value(server) + ";DATABASE=" + attr_value(database) + ";";
      // Without a user name the connection uses the Windows login of the running process, and a
      // password that was entered is left out.
      if (!username.empty()) s += "UID=" + attr_value(username) + ";PWD=" + attr_value(password) + ";";
      else s += "Trusted_Connection=yes;";
      if (driver.rfind("ODBC Driver 18", 0) == 0) s += "Encrypt=yes;";
      return s;
    }
  }
}

namespace {

// A lexical token of a statement; enough to tell top-level keywords from the
// same words inside literals, quoted names, comments and parentheses.
struct SqlToken {
  // Byte offsets into the query, with end one past the last byte, so the original text can be cut
  // out again.
  std::size_t begin, end;
  int depth;  // parentheses around it
  bool word;
};

// Counting "@", "#" and "$" as word characters keeps a name such as "@top" from yielding the
// keyword TOP, and bytes from 0x80 up keep UTF-8 letters inside one word.
bool word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '#' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

std::vector<SqlToken> sql_tokens(std::string_view q) {
  std::vector<SqlToken> out;
  const std::size_t n = q.size();
  int depth = 0;
  for (std::size_t i = 0; i < n;) {
    char c = q[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '-' && i + 1 < n && q[i + 1] == '-') {
      // Comments produce no token. If no line end or closing mark follows, the rest of the query
      // counts as comment.
      i = std::min(q.find('\n', i), n);
    } else if (c == '/' && i + 1 < n && q[i + 1] == '*') {
      std::size_t close = q.find("*/", i + 2);
      i = close == std::string_view::npos ? n : close + 2;
    } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
      char close = c == '[' ? ']' : c;
      std::size_t j = i + 1;
      // In 'it''s' the quote at offset 3 is followed by another, so the search resumes at 5 and
      // stops at offset 6, giving one token of 7 bytes. An unclosed literal runs to the end of the
      // query.
      for (;; j += 2) {  // a doubled closing character stays inside
        j = std::min(q.find(close, j), n);
        if (j + 1 >= n || q[j + 1] != close) break;
      }
      out.push_back({i, std::min(j + 1, n), depth, false});
      i = std::min(j + 1, n);
    } else if (word_char(c)) {
      std::size_t j = i;
      while (j < n && word_char(q[j])) ++j;
      out.push_back({i, j, depth, true});
      i = j;
    } else {
      // Lowering the depth before storing ")" and raising it after "(" gives both parentheses the
      // depth of the text around them: "(a)" yields 0, 1, 0.
      if (c == ')') --depth;
      out.push_back({i, i + 1, depth, false});
      if (c == '(') ++depth;
      ++i;
    }
  }
  return out;
}

// The keyword must be passed in capitals, as only the query's letters are converted. Words inside
// parentheses never match, which leaves subqueries and window clauses alone.
bool is_keyword(std::string_view q, const SqlToken& t, std::string_view kw) {
  if (!t.word || t.depth != 0 || t.end - t.begin != kw.size()) return false;
  for (std::size_t i = 0; i < kw.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(q[t.begin + i])) != kw[i]) return false;
  return true;
}

}  // namespace

std::string detail_base_query(const std::string& base_query) {
  std::string_view q(base_query);
  std::vector<SqlToken> toks = sql_tokens(q);
  // Trailing semicolons, comments and blanks would end the derived table early.
  while (!toks.empty() && toks.back().depth == 0 && q[toks.back().begin] == ';' && toks.back().end - toks.back().begin == 1)
    toks.pop_back();
  // SQL Server refuses ORDER BY in a derived table unless TOP, OFFSET or FOR
  // XML makes it choose rows; a plain trailing one only sorts, so it goes.
  std::size_t order = toks.size();
  // The last top-level ORDER BY wins; an order equal to the token count means that none was found.
  for (std::size_t k = 0; k + 1 < toks.size(); ++k)
    if (is_keyword(q, toks[k], "ORDER") && is_keyword(q, toks[k + 1], "BY")) order = k;
  bool chooses_rows = std::any_of(toks.begin(), toks.end(), [&](const SqlToken& t) {
    return is_keyword(q, t, "TOP") || is_keyword(q, t, "LIMIT") || is_keyword(q, t, "OFFSET") ||
           is_keyword(q, t, "FETCH") || is_keyword(q, t, "FOR");
  });
  // "SELECT id FROM p ORDER BY id;" has 8 tokens. The semicolon goes first, ORDER is found at
  // index 4, and the four tokens kept give "SELECT id FROM p".
  if (order < toks.size() && !chooses_rows) toks.resize(order);
  if (toks.empty()) return "";
  // Cutting from the first to the last kept token preserves the spacing and comments between them
  // and drops those outside, such as a final "--" comment that would swallow the closing
  // parenthesis.
  return std::string(q.substr(toks.front().begin, toks.back().end - toks.front().begin));
}

// With the quote "[", the name "a]b" becomes "[a]]b]". An empty quote returns the name unchanged.
std::string quote_identifier(const std::string& name, const std::string& quote) {
  if (quote.empty()) return name;
  // A closing character inside the name is doubled so it stays one identifier.
  char close = quote[0] == '[' ? ']' : quote[0];
  std::string out(1, quote[0]);
  for (char c : name) {
    out.push_back(c);
    if (c == close) out.push_back(c);
  }
  out.push_back(close);
  return out;
}

std::string identifier_quote(DbKind kind) { return kind == DbKind::MySQL ? "`" : "["; }

// For the query "SELECT * FROM p;", column "sku", marker "?" and quote "[" the result is "SELECT *
// FROM (SELECT * FROM p) AS t WHERE [sku] = ?". Only the marker stands for the value, which is
// bound later.
std::string build_detail_query(const std::string& base_query, const std::string& column, const std::string& marker,
                               const std::string& quote) {
  return "SELECT * FROM (" + detail_base_query(base_query) + ") AS t WHERE " + quote_identifier(column, quote) +
         " = " + marker;
}

namespace {

// The server's own name for its product ("MySQL", "MariaDB", "SQLite",
// "Microsoft SQL Server", "ACCESS"), lower-cased; empty when the driver
// does not say.
std::string dbms_name(SQLHDBC dbc) {
  SQLWCHAR name[256] = {0};
  SQLSMALLINT len = 0;
  if (!SQL_SUCCEEDED(SQLGetInfoW(dbc, SQL_DBMS_NAME, name, sizeof name, &len))) return "";
  // SQLGetInfoW counts in bytes, unlike the calls above that count characters, so "MySQL" reports
  // 10 and is halved to 5.
  const auto n = std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(len, 0)) / sizeof(SQLWCHAR), 255);
  return lower(to_utf8(name, n));
}

// A catalog source only reads, whatever statement it is given (a DELETE typed
// as the list query must not empty the shop's table when it is tested). The
// session is made read-only where the server has such a switch, so a writing
// statement fails with the server's own message; and the statement runs in a
// transaction that is always rolled back, so a server without the switch
// keeps nothing it changed either.
void begin_read_only(OdbcSession& s) {
  // Only a hint to the driver; most pass it on or ignore it.
  SQLSetConnectAttr(s.dbc, SQL_ATTR_ACCESS_MODE, reinterpret_cast<SQLPOINTER>(SQL_MODE_READ_ONLY), 0);
  const std::string dbms = dbms_name(s.dbc);
  const char* lock = nullptr;
  if (dbms.find("mysql") != std::string::npos || dbms.find("mariadb") != std::string::npos)
    lock = "SET SESSION TRANSACTION READ ONLY";
  else if (dbms.find("sqlite") != std::string::npos)
    lock = "PRAGMA query_only = 1";
  // This must run before autocommit is turned off, because the MySQL setting applies to later
  // transactions and not to one already open.
  if (lock) {
    SQLHSTMT st = SQL_NULL_HSTMT;
    check(SQLAllocHandle(SQL_HANDLE_STMT, s.dbc, &st), SQL_HANDLE_DBC, s.dbc);
    std::u16string sql = to_utf16(lock);
    const SQLRETURN rc = SQLExecDirectW(st, wide(sql), static_cast<SQLINTEGER>(sql.size()));
    // The reason has to be read before the handle is freed, since its diagnostics go with it.
    const std::string why = SQL_SUCCEEDED(rc) ? "" : diagnostics(SQL_HANDLE_STMT, st);
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    // An older server without the switch still has the rollback below.
    if (!why.empty()) debuglog::debug("SQL source: the session could not be made read-only: " + why);
  }
  const SQLRETURN rc =
      SQLSetConnectAttr(s.dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
  if (!SQL_SUCCEEDED(rc))
    throw std::runtime_error("the query cannot run read-only (the database refuses a transaction): " +
                             diagnostics(SQL_HANDLE_DBC, s.dbc));
  // Set only once autocommit is really off; from here on the OdbcSession destructor rolls back.
  s.in_transaction = true;
}

}  // namespace

SqlResult odbc_query(const std::string& connection, const std::string& statement,
                     const std::vector<std::string>& params, SqlAccess access) {
  OdbcSession s;
  make_env(s);
  check(SQLAllocHandle(SQL_HANDLE_DBC, s.env, &s.dbc), SQL_HANDLE_ENV, s.env);
  // The limit of 15 seconds has to be set before connecting. Its result is ignored, so a driver
  // that lacks the option can still connect.
  SQLSetConnectAttr(s.dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(15), 0);
  std::u16string conn = to_utf16(connection);
  SQLWCHAR out[1024];
  SQLSMALLINT outlen = 0;
  check(SQLDriverConnectW(s.dbc, nullptr, wide(conn), static_cast<SQLSMALLINT>(conn.size()), out, 1024, &outlen,
                          SQL_DRIVER_NOPROMPT),
        SQL_HANDLE_DBC, s.dbc);
  s.connected = true;
  if (access == SqlAccess::ReadOnly) begin_read_only(s);
  check(SQLAllocHandle(SQL_HANDLE_STMT, s.dbc, &s.stmt), SQL_HANDLE_DBC, s.dbc);
  std::u16string sql = to_utf16(statement);
  check(SQLPrepareW(s.stmt, wide(sql), static_cast<SQLINTEGER>(sql.size())), SQL_HANDLE_STMT, s.stmt);

  // Values travel as bound parameters only; buffers live until execution ends.
  std::vector<std::u16string> values;
  std::vector<SQLLEN> lengths(params.size());
  // Without the reserve, a growing vector would move its strings, and short ones keep their
  // characters inside the object, so pointers already bound would dangle. The lengths are sized up
  // front for the same reason.
  values.reserve(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    values.push_back(to_utf16(params[i]));
    lengths[i] = static_cast<SQLLEN>(values[i].size() * sizeof(SQLWCHAR));
    // The column size counts characters and the length bytes: "A12" is bound with 3 and 6. An
    // empty value uses size 1 because some drivers reject 0.
    check(SQLBindParameter(s.stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR,
                           std::max<SQLULEN>(values[i].size(), 1), 0, wide(values[i]), lengths[i], &lengths[i]),
          SQL_HANDLE_STMT, s.stmt);
  }
  SQLRETURN rc = SQLExecute(s.stmt);
  SqlResult result;
  // ODBC 3 reports this when an UPDATE or DELETE touched no row, which is not an error.
  if (rc == SQL_NO_DATA) return result;
  check(rc, SQL_HANDLE_STMT, s.stmt);

  SQLSMALLINT ncols = 0;
  check(SQLNumResultCols(s.stmt, &ncols), SQL_HANDLE_STMT, s.stmt);
  std::vector<SQLSMALLINT> types(static_cast<std::size_t>(ncols));
  for (SQLSMALLINT c = 1; c <= ncols; ++c) {
    SQLWCHAR name[512];
    SQLSMALLINT nlen = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    check(SQLDescribeColW(s.stmt, static_cast<SQLUSMALLINT>(c), name, 512, &nlen, &type, &size, &digits, &nullable),
          SQL_HANDLE_STMT, s.stmt);
    result.columns.push_back(to_utf8(name, std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(nlen, 0)), 511)));
    types[static_cast<std::size_t>(c - 1)] = type;
  }
  // A statement without a result set has nothing to fetch, and SQLFetch on it would fail.
  if (ncols == 0) return result;
  for (;;) {
    rc = SQLFetch(s.stmt);
    if (rc == SQL_NO_DATA) break;
    check(rc, SQL_HANDLE_STMT, s.stmt);
    Row row;
    // Cells are read from left to right because many drivers allow SQLGetData only in ascending
    // column order.
    for (SQLSMALLINT c = 1; c <= ncols; ++c)
      row.set(result.columns[static_cast<std::size_t>(c - 1)],
              get_cell(s.stmt, static_cast<SQLUSMALLINT>(c), types[static_cast<std::size_t>(c - 1)]));
    result.rows.push_back(std::move(row));
  }
  return result;
}

// ----------------------------------------------------------- SqlSource ----

std::string SqlSource::connect_string() const {
  std::string override_text = trim(connection_string);
  // A connection string typed by the user replaces all the separate fields, though db_kind still
  // decides how get_details quotes identifiers.
  if (!override_text.empty()) return override_text;
  return build_connection_string(db_kind, server, database, username, password);
}

SqlResult SqlSource::rows_(const std::string& statement, const std::vector<std::string>& params) const {
  try {
    return odbc_query(connect_string(), statement, params);
  } catch (const std::exception& e) {
    // Without a driver manager nothing can reach an Access file.
    if (db_kind_of(db_kind) == DbKind::Access && std::string(e.what()) == "the ODBC driver manager could not be started")
      throw std::runtime_error(ACCESS_ONLY_ON_WINDOWS);
    throw;
  }
}

namespace {
// The names come from the first row and not from the result's description, so a query that returns
// no rows yields no columns.
std::vector<std::string> first_row_columns(const SqlResult& r) {
  return r.rows.empty() ? std::vector<std::string>{} : r.rows.front().keys;
}
}  // namespace

// Runs the whole list query and reports failures as text instead of throwing. Two rows with id and
// name give "OK — 2 rows, columns: id, name".
std::pair<bool, std::string> SqlSource::test() {
  try {
    SqlResult r = rows_(query, {});
    std::string cols;
    auto names = first_row_columns(r);
    for (std::size_t i = 0; i < names.size(); ++i) cols += (i ? ", " : "") + names[i];
    if (names.empty()) cols = "(no rows)";
    return {true, "OK — " + std::to_string(r.rows.size()) + " rows, columns: " + cols};
  } catch (const std::exception& e) {
    return {false, std::string("connection/query failed: ") + e.what()};
  }
}

std::vector<std::string> SqlSource::columns() {
  return log_errors("SqlSource.columns", [&] { return first_row_columns(rows_(query, {})); });
}

std::vector<Item> SqlSource::list_items() {
  return log_errors("SqlSource.list_items", [&] {
    SqlResult r = rows_(query, {});
    auto [name_col, sku_col] = resolve_mapping(first_row_columns(r), map_name, map_sku);
    std::vector<Item> items;
    for (const auto& row : r.rows) {
      Item it = row_to_item(row, name_col, sku_col);
      // A row with neither a name nor a number could not be identified later, so it is left out.
      if (it.item_name || it.sku_number) items.push_back(std::move(it));
    }
    return items;
  });
}

TextMap SqlSource::get_details(const Item& item) {
  return log_errors("SqlSource.get_details", [&] {
    auto [name_col, sku_col] = resolve_mapping(columns(), map_name, map_sku);
    std::optional<std::string> col, value;
    // The item number is preferred, and the name is used only when the number's column or value is
    // missing.
    if (sku_col && item.sku_number && !item.sku_number->empty()) col = sku_col, value = item.sku_number;
    else col = name_col, value = item.item_name;
    TextMap out;
    // Without a column and a non-empty value there is nothing to match, so the result is empty and
    // no second query runs.
    if (!col || !value || value->empty()) return out;
    // Every kind goes through ODBC, which binds positionally: "?" for all.
    SqlResult r = rows_(build_detail_query(query, *col, "?", identifier_quote(db_kind_of(db_kind))), {*value});
    if (r.rows.empty()) return out;
    // When several rows match, only the first is used; an ORDER BY removed from the base query has
    // no say in which one that is.
    const Row& row = r.rows.front();
    for (std::size_t i = 0; i < row.keys.size(); ++i) out[row.keys[i]] = cell_text(row.values[i]);
    return out;
  });
}

}  // namespace velmo
