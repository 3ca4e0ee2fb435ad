// Data Source screen driven through its real widgets offscreen: file, SQL
// (SQLite ODBC driver) and HTTP sources configured in the forms, tested and
// loaded; the built-in catalog editor; catalog file import and export;
// long work keeping the window painting; screenshots in both themes.
#include <QCheckBox>
#include <QHeaderView>
#include <QInputDialog>
#include <QPainter>
#include <QProgressBar>
#include <QScrollBar>
#include <QTableWidget>
#include <QTimer>

#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/sources/http_server.h"
#include "core/store/catalog_file.h"
#include "core/store/secret_store.h"
#include "core/store/sources/sql_source.h"
#include "core/util/log.h"
#include "ui/dialogs/builtin_item_dialog.h"
#include "ui/data_source_fixture.h"
#include "support/process.h"

using namespace velmo;
using namespace velmo::test;

namespace {

// Drives the Data Source screen through its widgets and checks three results: what the user sees,
// what the database holds and what is written to disk. A test slot builds a fresh ScreenEnv, fills
// a form, clicks a button and reads the status line. Dialogs are answered from an Answers queue,
// which has to be loaded before the click that opens them. Temporary files, a local HTTP server
// and an SQLite database serve as sources. Several slots call e.open() and go on through e.screen,
// to prove that state came back from the settings. The helpers up front read files, status colours
// and table cells.
std::string read_all(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll().toStdString();
}

// The colour is looked up on each call, so the comparison follows the theme that is set at that
// moment.
bool warn_colored(const ScreenEnv& e) {
  return e.status_color().contains(theme::color(QStringLiteral("ON_TINT_WARN")));
}
bool ok_colored(const ScreenEnv& e) { return e.status_color().contains(theme::color(QStringLiteral("OK"))); }
bool bad_colored(const ScreenEnv& e) { return e.status_color().contains(theme::color(QStringLiteral("BAD"))); }

// A cell without an item gives an empty string, so the list has one entry per row in the table.
// Rows that the built-in table has not loaded yet are missing from it.
QStringList column(QTableWidget* t, int col) {
  QStringList out;
  for (int r = 0; r < t->rowCount(); ++r) out << (t->item(r, col) ? t->item(r, col)->text() : QString());
  return out;
}

// Needs a header item in each column. The edit and delete columns of the built-in table come back
// as empty strings.
QStringList headers(QTableWidget* t) {
  QStringList out;
  for (int c = 0; c < t->columnCount(); ++c) out << t->horizontalHeaderItem(c)->text();
  return out;
}

// The row must already exist, so rows are filled from the top: starting with one empty row,
// filling rows 0 and 1 leaves three. Column 0 holds the method box, 1 the key and 2 the value.
void set_param(QTableWidget* t, int row, const QString& method, const QString& key, const QString& value) {
  static_cast<QComboBox*>(t->cellWidget(row, 0))->setCurrentText(method);
  t->item(row, 1)->setText(key);  // a key in the last row adds the next one
  t->item(row, 2)->setText(value);
}

// The catalog a test file holds: a header and rows with the awkward texts
// an export must keep (non-ASCII, commas, quotes, line breaks, leading zeros).
std::vector<std::vector<std::string>> awkward_catalog(int n) {
  // Name and SKU are taken as the identity columns on import, while Colour and Note are reported
  // as new fields.
  std::vector<std::vector<std::string>> rows{{"Name", "SKU", "Colour", "Note"}};
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    // Zero padding makes the SKUs equally long, so sorting them as text keeps the file's order: 42
    // gives SK-00042. The min() stops the unsigned subtraction from wrapping for numbers of more
    // than five digits. Row 0 gets both an empty colour and the two-line note, as 0 divides by 3
    // and by 7.
    rows.push_back({"Schraube ø" + k + " «Größe»", "SK-" + std::string(5 - std::min<size_t>(5, k.size()), '0') + k,
                    i % 3 == 0 ? "" : "Blau, matt", i % 7 == 0 ? "say \"hi\"\nline two" : "日本語 " + k});
  }
  return rows;
}

}  // namespace

// The class has no fields, so slots hand nothing to each other through it. What they do share is
// process-wide: the theme, the application's style sheet and palette, and the data folder set in
// main().
class TestDataSourceScreen : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls this before each test slot. The colour checks and the name of the sort arrow
  // image depend on the theme, so a slot must not inherit the one its predecessor left.
  void init() { theme::set_theme(QStringLiteral("light")); }

  // ---------------------------------------------------------------- file sources

  void file_source_test_load_and_mapping_memory_data() {
    // The slot below runs once per row, and the file's suffix decides which writer makes the file.
    // Both formats have to produce the same messages.
    QTest::addColumn<QString>("file");
    QTest::newRow("csv") << QStringLiteral("parts.csv");
    QTest::newRow("xlsx") << QStringLiteral("parts.xlsx");
  }
  void file_source_test_load_and_mapping_memory() {
    QFETCH(QString, file);
    ScreenEnv e;
    Answers answers;
    const QString path = e.path(file);
    // The headers match no name the screen knows, so the mapping has to be set by hand. The last
    // item has an empty price and must still count as a row.
    const std::vector<std::vector<std::string>> rows = {
        {"Teil", "Nummer", "Preis"}, {"Schraube ø8", "S-8", "0.20"}, {"Mutter", "M-8", "0.10"}, {"Stift", "P-1", ""}};
    if (file.endsWith(QStringLiteral(".xlsx"))) {
      write_xlsx(path, rows);
    } else {
      std::string text;
      // Joining without quotes is enough here, since no cell contains a comma, a quote or a line
      // break.
      for (const auto& r : rows) text += r[0] + "," + r[1] + "," + r[2] + "\n";
      write_text(path, text);
    }
    DataSourceScreen& s = *e.screen;
    s.set_kind(QStringLiteral("csv"));
    // Without a path there is nothing to test or load, so both buttons stay hidden until the path
    // field has text.
    QVERIFY(!s.test_button()->isVisible() && !s.main_button()->isVisible());
    s.csv_path()->setText(path);
    QVERIFY(s.test_button()->isVisible() && s.main_button()->isVisible());
    // The doubled ampersand is Qt's way of writing a literal one; a single one would mark a
    // shortcut key.
    QCOMPARE(s.main_button()->text(), QStringLiteral("Save && Look up"));
    QVERIFY(!s.mapping_card()->isVisible());

    // Headers nobody can guess: the test passes with a warning and shows the mapping.
    s.test_button()->click();
    QCOMPARE(e.status(), QStringLiteral("✓ OK — 3 rows, columns: Teil, Nummer, Preis  ⚠ couldn't auto-detect Item "
                                        "Name / SKU — set them below"));
    QVERIFY(warn_colored(e));
    QVERIFY(s.mapping_card()->isVisible());
    QCOMPARE(s.map_name_combo()->count(), 4);  // empty entry + columns

    s.map_name_combo()->setEditText(QStringLiteral("Teil"));
    // X is no column of the file. The source can still be read, so the status keeps its check mark
    // and only turns to the warning colour.
    s.map_sku_combo()->setEditText(QStringLiteral("X"));
    s.test_button()->click();
    QVERIFY2(e.status().endsWith(
                 QStringLiteral("⚠ SKU column 'X' not found in the source — pick from the list below")),
             qPrintable(e.status()));
    QVERIFY(e.status().startsWith(QStringLiteral("✓ ")) && warn_colored(e));

    // With both columns found in the header the warning part of the message disappears and the
    // colour changes to OK.
    s.map_sku_combo()->setEditText(QStringLiteral("Nummer"));
    s.test_button()->click();
    QCOMPARE(e.status(), QStringLiteral("✓ OK — 3 rows, columns: Teil, Nummer, Preis"));
    QVERIFY(ok_colored(e));

    s.main_button()->click();
    QCOMPARE(e.status(), QStringLiteral("✓ Loaded 3 items."));
    QCOMPARE(e.items().size(), size_t(3));
    QVERIFY(answers.unexpected.empty());
    QCOMPARE(e.ctx->settings.source.kind, std::string("csv"));

    // The mapping is remembered per kind, in the run and in the settings.
    s.set_kind(QStringLiteral("sql"));
    // Nothing was mapped for SQL so far, so the box must be empty and not show the CSV mapping.
    QCOMPARE(s.map_name_combo()->currentText(), QString());
    // This is typed but neither tested nor loaded, and it still has to be there when SQL is chosen
    // again below.
    s.map_name_combo()->setEditText(QStringLiteral("item"));
    s.set_kind(QStringLiteral("csv"));
    QCOMPARE(s.map_name_combo()->currentText(), QStringLiteral("Teil"));
    QCOMPARE(s.map_sku_combo()->currentText(), QStringLiteral("Nummer"));
    s.set_kind(QStringLiteral("sql"));
    QCOMPARE(s.map_name_combo()->currentText(), QStringLiteral("item"));
    s.set_kind(QStringLiteral("csv"));
    const Json saved = Settings::load(e.ctx->settings.file_path).source.mappings;
    // Comparing the dumped text also proves that the stored CSV mapping has no further keys.
    QCOMPARE(QString::fromStdString(saved["csv"].dump()), QStringLiteral(R"({"name":"Teil","sku":"Nummer"})"));
    e.open();
    QCOMPARE(e.screen->kind(), QStringLiteral("csv"));
    QCOMPARE(e.screen->map_name_combo()->currentText(), QStringLiteral("Teil"));
    QVERIFY(e.screen->mapping_card()->isVisible());

    // A file that vanished: a clear failure, the catalog untouched.
    QVERIFY(QFile::remove(path));
    e.screen->main_button()->click();
    // The mark and the space take two characters, so a size above 4 asks for at least three
    // characters of reason after them.
    QVERIFY2(e.status().startsWith(QStringLiteral("✗ ")) && e.status().size() > 4, qPrintable(e.status()));
    QVERIFY(bad_colored(e));
    QCOMPARE(e.items().size(), size_t(3));
  }

  // ---------------------------------------------------------------- SQL

  void sql_source_over_odbc_keeps_the_password_encrypted() {
    // The driver must be registered under exactly this name, because the connection string below
    // asks for it by that name. Without it the slot is skipped.
    const auto drivers = installed_odbc_drivers();
    if (std::find(drivers.begin(), drivers.end(), "SQLite3") == drivers.end()) QSKIP("no SQLite3 ODBC driver");
    QTemporaryDir tmp;
    const std::string db_file = tmp.filePath(QStringLiteral("catalog.db")).toStdString();
    sqlite3* db = nullptr;
    // The database file is written with the SQLite library itself and closed before the screen
    // reads it through ODBC, so the driver meets a finished file.
    sqlite3_open(db_file.c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE items (sku_number TEXT, item_name TEXT, price REAL);"
                 "INSERT INTO items VALUES ('B-1', 'Hex bolt', 12.5), ('N-1', 'Nut ø8', 0.2);",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    // The stored connection string decides where the query goes. That is why the form can say
    // MySQL with a database called catalog while the rows come from the SQLite file; the form's
    // own fields are checked here for visibility and for being saved.
    ScreenEnv e([&](Settings& s) { s.source.connection_string = "DRIVER={SQLite3};Database=" + db_file + ";"; });
    Answers answers;
    DataSourceScreen& s = *e.screen;
    s.set_kind(QStringLiteral("sql"));
    QVERIFY(!s.sql_browse()->isVisible());
    // Access is a file and not a server, so the browse button appears, the server and user fields
    // go away, and the database field asks for a path.
    s.sql_kind()->setCurrentText(QStringLiteral("Access (Windows only)"));
    QVERIFY(s.sql_browse()->isVisible() && !s.sql_server()->isVisible() && !s.sql_username()->isVisible());
    QCOMPARE(s.sql_database()->placeholderText(), QStringLiteral("Path to .accdb / .mdb file"));
    s.sql_kind()->setCurrentText(QStringLiteral("MySQL"));
    QVERIFY(s.sql_server()->isVisible() && !s.sql_browse()->isVisible());

    s.sql_database()->setText(QStringLiteral("catalog"));
    s.sql_password()->setText(QStringLiteral("pw-Zq81-secret"));
    // A table that does not exist makes the query itself fail although the connection works, and
    // this has to show as a failure too.
    s.sql_query()->setText(QStringLiteral("SELECT * FROM no_such_table"));
    s.test_button()->click();
    QVERIFY2(e.status().startsWith(QStringLiteral("✗ ")) && bad_colored(e), qPrintable(e.status()));

    s.sql_query()->setText(QStringLiteral("SELECT * FROM items"));
    s.test_button()->click();
    QCOMPARE(e.status(), QStringLiteral("✓ OK — 2 rows, columns: sku_number, item_name, price"));
    s.main_button()->click();
    QCOMPARE(e.status(), QStringLiteral("✓ Loaded 2 items."));
    QCOMPARE(e.items().size(), size_t(2));

    // The password is on disk only in its encrypted form, and comes back.
    QVERIFY(read_all(QString::fromStdString(e.ctx->settings.file_path)).find("pw-Zq81-secret") == std::string::npos);
    QCOMPARE(QString::fromStdString(e.ctx->settings.source.db_kind), QStringLiteral("MySQL"));
    // Reopening fills the form from the settings, so a matching password field shows that the
    // encrypted value can be decrypted again.
    e.open();
    QCOMPARE(e.screen->sql_password()->text(), QStringLiteral("pw-Zq81-secret"));
    QCOMPARE(e.screen->sql_kind()->currentText(), QStringLiteral("MySQL"));
  }

  // ---------------------------------------------------------------- HTTP sources

  void api_and_tallio_import_with_the_replace_question() {
    // The handler plays several services by path: /items has three records, /empty has none, /tl
    // checks a key and everything else is a 404. A refused key also comes with HTTP status 200, as
    // a list whose first element is 0, so the screen has to find the error in the body.
    HttpServer server([](const HttpRequest& r) -> HttpResponse {
      if (r.path == "/items")
        return {200, R"({"items": [{"sku": "A1", "name": "Bolt", "price": 1.5}, {"sku": "A2", "name": "Nut"},
                                   {"sku": "A3", "name": "Pin"}]})"};
      if (r.path == "/empty") return {200, R"({"items": []})"};
      if (r.path == "/tl") {
        // Header names are looked up in lower case. The count comes first because at() throws when
        // the header is absent.
        if (r.headers.count("x-api-key") == 0 || r.headers.at("x-api-key") != "tl-KEY-4711")
          return {200, R"([0, "Invalid key", null])"};
        // Records come as a list of column names plus one list of values per row, so the first row
        // means name Bolt, sku A1 and qty 4.
        return {200, R"([1, "", {"items": {"tlkeys": ["name", "sku", "qty"],
                        "tlvalues": [["Bolt", "A1", 4], ["Washer", "W1", 9]]}}])"};
      }
      return {404, "{}"};
    });
    ScreenEnv e;
    Answers answers;
    // 50 items from a CSV source first.
    std::string csv = "name,sku\n";
    // The SKUs C-0 to C-49 do not occur in the HTTP replies, so every one of these items is
    // missing from the next source.
    for (int i = 0; i < 50; ++i) csv += "Part " + std::to_string(i) + ",C-" + std::to_string(i) + "\n";
    write_text(e.path("fifty.csv"), csv);
    DataSourceScreen& s = *e.screen;
    s.set_kind(QStringLiteral("csv"));
    s.csv_path()->setText(e.path("fifty.csv"));
    s.main_button()->click();
    QCOMPARE(e.status(), QStringLiteral("✓ Loaded 50 items."));

    s.set_kind(QStringLiteral("api"));
    QCOMPARE(s.main_button()->text(), QStringLiteral("Save && Import items"));
    // A password in the address and a parameter the owner marked secret are
    // kept encrypted like the header's token.
    std::string with_password = server.url("/items");
    with_password.insert(std::string("http://").size(), "shop:pw-url-7@");
    s.api_url()->setText(QString::fromStdString(with_password));
    QTableWidget* params = s.api_params();
    QCOMPARE(params->rowCount(), 1);
    set_param(params, 0, QStringLiteral("GET"), QStringLiteral("q"), QStringLiteral("bolts"));
    set_param(params, 1, QStringLiteral("HEAD"), QStringLiteral("X-Token"), QStringLiteral("tok-secret-9"));
    // One row at the start and two filled rows make three, as each key typed into the last row
    // adds an empty one below.
    QCOMPARE(params->rowCount(), 3);
    // Marks the query parameter in row 0 as secret. The header in row 1 gets no mark.
    params->cellWidget(0, 5)->findChild<QCheckBox*>()->click();
    // The label in column 3 follows the method: HEAD sends the row as a header, GET as part of the
    // query.
    QCOMPARE(params->cellWidget(1, 3)->findChild<QLabel*>()->text(), QStringLiteral("header"));
    QCOMPARE(params->cellWidget(0, 3)->findChild<QLabel*>()->text(), QStringLiteral("query"));

    QString seen;
    // The answer is queued before the click, and seen receives the question's title and texts
    // joined with bars.
    answers.button(QStringLiteral("Merge"), &seen);
    s.main_button()->click();
    QCOMPARE(seen, QStringLiteral("Switching data source|The database already has 50 item(s) from the previous "
                                  "source.|Replace them with this source's items (also deletes their trained "
                                  "vectors), or merge this source into the existing items?"));
    // Merge keeps the 50 older items in the database but hides them, so the usual list holds just
    // the three new ones.
    QCOMPARE(e.status(), QStringLiteral("✓ Loaded 3 items.  50 item(s) no longer in the source were hidden "
                                        "(training kept)."));
    const auto reqs = server.requests();
    // The real values must go out with the request, however they are masked or stored. The last
    // request is taken because the server keeps a list of all it received.
    QVERIFY(!reqs.empty() && reqs.back().query == "q=bolts" && reqs.back().headers.at("x-token") == "tok-secret-9");
    // The user name and password from the address arrive as a Basic authorization header, which is
    // the Base64 form of both joined by a colon.
    QCOMPARE(reqs.back().headers.at("authorization"), std::string("Basic c2hvcDpwdy11cmwtNw=="));  // shop:pw-url-7
    QCOMPARE(e.items().size(), size_t(3));
    // The marked query value is searched for as well, so the mark has to work for an ordinary name
    // and not just for credentials.
    for (const char* secret : {"pw-url-7", "bolts"})
      QVERIFY2(read_all(QString::fromStdString(e.ctx->settings.file_path)).find(secret) == std::string::npos, secret);

    // No records: a mapping is needed and nothing changes.
    s.api_url()->setText(QString::fromStdString(server.url("/empty")));
    s.main_button()->click();
    QCOMPARE(e.status(), QStringLiteral("Field mapping required — set Item Name / SKU below."));
    QVERIFY(bad_colored(e) && s.mapping_card()->isVisible());
    QCOMPARE(e.items().size(), size_t(3));

    // The parameter rows and the header's secret after a restart.
    e.open();
    // The two filled rows plus the empty one at the end are there again.
    QCOMPARE(e.screen->api_params()->rowCount(), 3);
    QCOMPARE(e.screen->api_params()->item(1, 2)->text(), QStringLiteral("tok-secret-9"));
    // A credential's value is typed masked, like the password fields.
    e.screen->api_params()->editItem(e.screen->api_params()->item(1, 2));
    // editItem() opens the cell's editor as a child of the table, which is how the line edit can
    // be found here.
    auto* editor = e.screen->api_params()->findChild<QLineEdit*>();
    QVERIFY(editor && editor->echoMode() == QLineEdit::Password);

    // Tallio: a wrong key fails clearly; the key is never shown or stored in the clear.
    DataSourceScreen& t = *e.screen;
    t.set_kind(QStringLiteral("tallio"));
    t.tl_url()->setText(QString::fromStdString(server.url("/tl")));
    // The service's own message has to reach the status line, but without repeating the key that
    // was typed.
    t.tl_key()->setText(QStringLiteral("wrong-key-1"));
    t.test_button()->click();
    QVERIFY2(e.status().startsWith(QStringLiteral("✗ ")) && e.status().contains(QStringLiteral("Invalid key")),
             qPrintable(e.status()));
    QVERIFY(!e.status().contains(QStringLiteral("wrong-key-1")));
    t.tl_key()->setText(QStringLiteral("tl-KEY-4711"));
    t.test_button()->click();
    QCOMPARE(e.status(), QStringLiteral("✓ OK — 2 records returned"));
    // Replace deletes the old items, where Merge above only hid them. Counting with
    // list_items(true), which includes hidden items, tells the two apart.
    answers.button(QStringLiteral("Replace all"));
    t.main_button()->click();
    QCOMPARE(e.status(), QStringLiteral("✓ Replaced with 2 items."));
    QCOMPARE(e.items().size(), size_t(2));
    QCOMPARE(e.ctx->db().list_items(true).size(), size_t(2));  // the old ones are gone, not hidden

    const std::string config = read_all(QString::fromStdString(e.ctx->settings.file_path));
    const std::string log = read_all(QString::fromStdString(debuglog::active_log_path()));
    // Secrets of both HTTP kinds are searched for, since all of them were used in requests during
    // this slot and could have been logged.
    for (const char* secret : {"tl-KEY-4711", "wrong-key-1", "tok-secret-9", "bolts"}) {
      QVERIFY2(config.find(secret) == std::string::npos, secret);
      QVERIFY2(log.find(secret) == std::string::npos, secret);
    }
    QVERIFY(answers.unexpected.empty());
  }

  // Any parameter can be marked secret: masked on screen, sent as typed,
  // stored encrypted and marked again after a restart; a credential's name
  // is secret without a mark.
  void api_parameter_marked_secret() {
    // Each request gets the same single record, whatever its path, because only the request's
    // headers and the stored settings matter here.
    HttpServer server([](const HttpRequest&) -> HttpResponse { return {200, R"([{"sku": "A1", "name": "Bolt"}])"}; });
    ScreenEnv e;
    Answers answers;
    DataSourceScreen& s = *e.screen;
    s.set_kind(QStringLiteral("api"));
    s.api_url()->setText(QString::fromStdString(server.url("/items")));
    QTableWidget* params = s.api_params();
    // The three rows cover a plain header to be marked by hand, a query parameter that stays open,
    // and a header whose name alone makes it secret.
    set_param(params, 0, QStringLiteral("HEAD"), QStringLiteral("X-Shop"), QStringLiteral("shop-cookie-5521"));
    set_param(params, 1, QStringLiteral("GET"), QStringLiteral("page_size"), QStringLiteral("500"));
    set_param(params, 2, QStringLiteral("HEAD"), QStringLiteral("Authorization"), QStringLiteral("Bearer tok-77"));
    // The lambda captures params by reference. Once params points to the reopened screen's table
    // further down, mark() reads that table without being defined again.
    auto mark = [&](int row) {
      return params->cellWidget(row, 5)->findChild<QCheckBox*>(QStringLiteral("paramSecret"));
    };
    // The check box has logical column 5 but is shown at position 3, so code that reaches it
    // through the table keeps using 5.
    QCOMPARE(params->horizontalHeader()->visualIndex(5), 3);  // right after VALUE
    QVERIFY(!mark(0)->isChecked() && mark(0)->isEnabled());
    // Authorization is secret by name: its box is ticked and disabled, so the user cannot take the
    // mark away.
    QVERIFY(mark(2)->isChecked() && !mark(2)->isEnabled());

    // A masked value looks the same whatever it holds.
    auto value_shown = [&] { return params->viewport()->grab(params->visualItemRect(params->item(0, 2))).toImage(); };
    // Takes a picture of the cell, swaps in another value, compares and puts the first one back.
    // The values have 16 and 15 characters, so equal pictures also mean that the mask does not
    // give away the length.
    auto looks_the_same_with_another_value = [&] {
      const QImage before = value_shown();
      params->item(0, 2)->setText(QStringLiteral("another-value-0"));
      const bool same = value_shown() == before;
      // The original has to return, because this row is sent and saved below.
      params->item(0, 2)->setText(QStringLiteral("shop-cookie-5521"));
      return same;
    };
    // Checked before marking as well, to prove that the comparison does notice a change while the
    // value is readable.
    QVERIFY(!looks_the_same_with_another_value());
    mark(0)->click();
    QVERIFY(looks_the_same_with_another_value());

    s.main_button()->click();
    QCOMPARE(e.items().size(), size_t(1));
    // Masking concerns the display only, so the server must receive the value as it was typed.
    QCOMPARE(server.requests().back().headers.at("x-shop"), std::string("shop-cookie-5521"));
    const std::string config = read_all(QString::fromStdString(e.ctx->settings.file_path));
    QVERIFY(config.find("shop-cookie-5521") == std::string::npos && config.find("tok-77") == std::string::npos);
    const Json stored = Json::parse(config)["source"];
    // The list names just the row marked by hand. Authorization is missing from it because its
    // name already makes it secret, and its value was still not found in the file above.
    QCOMPARE(stored["secret_params"], Json::array({"X-Shop"}));
    QVERIFY(secret_store::is_encrypted(stored["params"][0]["value"].get<std::string>()));
    QCOMPARE(stored["params"][1]["value"], Json("500"));  // an unmarked row stays as typed

    e.open();
    // The table belongs to the reopened screen now, so the pointer has to be fetched again before
    // params or mark() is used.
    params = e.screen->api_params();
    QCOMPARE(params->item(0, 2)->text(), QStringLiteral("shop-cookie-5521"));
    // A mark set by hand comes back ticked but still enabled, unlike one forced by the name.
    QVERIFY(mark(0)->isChecked() && mark(0)->isEnabled() && !mark(1)->isChecked());
    params->editItem(params->item(0, 2));
    auto* editor = params->findChild<QLineEdit*>();
    QVERIFY(editor && editor->echoMode() == QLineEdit::Password);
    // Unmarked, it is an ordinary parameter again.
    mark(0)->click();
    // collect() reads the form as it stands, so the removed mark shows without saving. The
    // Authorization row does not appear in this list either.
    QVERIFY(e.screen->collect().secret_params.empty());
    QVERIFY(answers.unexpected.empty());
  }

  void slow_source_keeps_the_window_painting() {
    // The handler sleeps for 1200 ms, long enough for a blocked window to show up clearly in the
    // timings below.
    HttpServer server([](const HttpRequest&) -> HttpResponse {
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      return {200, R"([{"sku": "S1", "name": "Slow"}])"};
    });
    ScreenEnv e;
    DataSourceScreen& s = *e.screen;
    s.set_kind(QStringLiteral("api"));
    s.api_url()->setText(QString::fromStdString(server.url("/slow")));
    QElapsedTimer clock;
    // last is the time of the previous probe tick and worst the longest gap between two ticks. If
    // the request ran on the window's thread, one gap would grow to about 1200 ms.
    qint64 last = 0, worst = 0;
    bool saw_busy = false;
    QTimer probe;
    probe.setInterval(20);
    // A timer fires only while the event loop turns, so its ticks measure how responsive the
    // window is. The same tick looks at the busy state, which has to be caught while the request
    // is still running.
    connect(&probe, &QTimer::timeout, [&] {
      const qint64 now = clock.elapsed();
      worst = std::max(worst, now - last);
      last = now;
      if (s.busy() && !s.test_button()->isEnabled() && s.busy_bar()->isVisible() &&
          s.status_line()->text().startsWith(QStringLiteral("⏳ Testing connection…")))
        saw_busy = true;
    });
    clock.start();
    probe.start();
    s.test_button()->click();
    QVERIFY(e.settle());
    probe.stop();
    // Shows that the request really took its full time, without which the small gaps would prove
    // nothing.
    QVERIFY(clock.elapsed() >= 1200);
    // The probe ticks every 20 ms; the limit of 250 ms leaves room for a loaded machine but lies
    // far below the 1200 ms of a blocked one.
    QVERIFY2(worst < 250, qPrintable(QString::number(worst)));
    QVERIFY(saw_busy);
    QCOMPARE(e.status(), QStringLiteral("✓ OK — 1 records returned"));
    QVERIFY(s.test_button()->isEnabled() && !s.busy_bar()->isVisible());

    // A test changes nothing, so it can be cancelled without waiting for the source.
    QTimer::singleShot(150, &s, [&] { s.cancel_button()->click(); });
    // The clock starts again for the cancelled run. The click on Cancel comes after about 150 ms,
    // and finishing under 900 ms shows that the screen did not wait for the handler's 1200 ms.
    clock.restart();
    s.test_button()->click();
    QVERIFY(e.settle());
    QVERIFY2(clock.elapsed() < 900, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(e.status(), QStringLiteral("✗ Test cancelled — nothing was changed."));
    QVERIFY(!s.busy() && s.test_button()->isEnabled() && !s.cancel_button()->isVisible());
    // The abandoned request still runs out its time: a new test waits for it.
    s.test_button()->click();
    QCOMPARE(e.status(), QStringLiteral("⏳ The cancelled test is still ending — try again in a moment."));
    // The macro evaluates the lambda again and again, so each round is a new attempt until one
    // starts a test. A further click while that test runs does no harm, as the button is disabled
    // then. The 5000 ms leave plenty of time for the abandoned request to end.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          s.test_button()->click();
          return s.busy();
        }(),
        5000);
    QCOMPARE(e.status(), QStringLiteral("✓ OK — 1 records returned"));
  }

  // ---------------------------------------------------------------- built-in editor

  void browse_saves_at_once_and_save_catalog_switches_back() {
    ScreenEnv e;
    Answers answers;
    DataSourceScreen& s = *e.screen;
    // A fresh environment already has the built-in catalog as its saved source, so there is
    // nothing to switch to.
    QVERIFY(!s.main_button()->isVisible());
    s.set_kind(QStringLiteral("csv"));
    s.set_kind(QStringLiteral("builtin"));
    QVERIFY(!s.main_button()->isVisible());  // built-in is already the saved source

    write_text(e.path("parts.csv"), "Name,SKU\nBolt,B-1\n");
    // The file dialog's answer must be waiting before the click, as the click opens the dialog.
    answers.file(e.path("parts.csv"));
    s.findChild<QPushButton*>(QStringLiteral("csvBrowse"))->click();
    // Browse is clicked while the built-in page is chosen, so it is the picked file that moves the
    // screen to the CSV kind.
    QCOMPARE(s.kind(), QStringLiteral("csv"));
    // Loaded from disk and not taken from memory, to show that picking a file saves without any
    // further button.
    const SourceConfig saved = Settings::load(e.ctx->settings.file_path).source;
    QCOMPARE(saved.kind, std::string("csv"));
    QCOMPARE(QString::fromStdString(saved.file_path), e.path("parts.csv"));
    // In UTC the ISO text ends in Z, as in 2024-05-06T07:08:09Z. The first 19 characters drop it,
    // and the stored form has +00:00 in its place.
    const QString mtime = QFileInfo(e.path("parts.csv")).lastModified().toUTC().toString(Qt::ISODate);
    QCOMPARE(QString::fromStdString(saved.file_modified), mtime.left(19) + QStringLiteral("+00:00"));
    QCOMPARE(s.map_sku_combo()->currentText(), QStringLiteral("SKU"));  // from the header
    s.main_button()->click();
    QCOMPARE(e.status(), QStringLiteral("✓ Loaded 1 items."));

    // With another source saved, Built-in DB offers "Save catalog" as the switch back.
    s.set_kind(QStringLiteral("builtin"));
    QVERIFY(s.main_button()->isVisible());
    QCOMPARE(s.main_button()->text(), QStringLiteral("Save catalog"));
    // setText() does not emit editingFinished, so it is the Save catalog click that has to pick up
    // the new field list.
    s.fields_edit()->setText(QStringLiteral("Bin, Price"));
    s.main_button()->click();
    // The one item counted here came with the CSV load. Switching the source back leaves it in the
    // catalog.
    QCOMPARE(e.status(), QStringLiteral("✓ Built-in database active — 1 item(s), fields: Bin, Price."));
    QVERIFY(!s.main_button()->isVisible());
    QCOMPARE(Settings::load(e.ctx->settings.file_path).source.kind, std::string("builtin"));
    QVERIFY(answers.unexpected.empty());
  }


  void builtin_field_list_and_columns() {
    ScreenEnv e;
    DataSourceScreen& s = *e.screen;
    // Entries are trimmed, blank ones dropped, Name and SKU left out as fixed columns, and repeats
    // removed without regard to case, keeping the first spelling. So "Price, price, Name, ,
    // Colour" gives Price and Colour. The Größe case needs real case folding, where ß equals SS;
    // plain lower-casing would keep both.
    const std::vector<std::pair<QString, std::vector<std::string>>> cases = {
        {"Price, price, Name, , Colour", {"Price", "Colour"}},
        {" sku,NAME ,  ", {}},
        {"Größe, GRÖSSE, Bin", {"Größe", "Bin"}},
    };
    for (const auto& [text, want] : cases) {
      s.fields_edit()->setText(text);
      QCOMPARE(s._builtin_fields(), want);
    }
    e.ctx->db().upsert_item(std::string("Bolt"), std::string("B-1"), Json{{"E", "five"}});
    s.fields_edit()->setText(QStringLiteral("A, B, C, D, E"));
    // Called directly because setting the text from code does not trigger the step that follows a
    // user's edit.
    s._apply_builtin_fields();
    // Only the first four fields get columns. The fifth, E, is moved to the edit button's tooltip,
    // and the two empty headers belong to the edit and delete columns.
    QCOMPARE(headers(s.items_table()), (QStringList{"Name", "SKU", "A", "B", "C", "D", "", ""}));
    auto* edit = s.items_table()->findChild<QPushButton*>(QStringLiteral("editRow"));
    QVERIFY(edit);
    QCOMPARE(edit->toolTip(), QStringLiteral("Edit this item  ·  also: E"));
    // The cell's layout is settled in the event loop, so the width is read after pending events
    // have run.
    QCoreApplication::processEvents();
    QCOMPARE(edit->parentWidget()->width(), 48);  // the whole action column, room for the 28 px button
    // The settings keep all five fields, including the one without a column.
    QCOMPARE(Settings::load(e.ctx->settings.file_path).source.builtin_fields,
             (std::vector<std::string>{"A", "B", "C", "D", "E"}));
    QCOMPARE(s.count_line()->text(), QStringLiteral("1 item"));
  }

  void builtin_add_edit_delete_through_the_dialogs() {
    // The function changes the settings before the screen is built on them, so the form has its
    // Price field from the start.
    ScreenEnv e([](Settings& st) { st.source.builtin_fields = {"Price"}; });
    Answers answers;
    DataSourceScreen& s = *e.screen;
    QVERIFY(!s.main_button()->isVisible());  // built-in already saved: nothing to switch to
    QString suggested;
    // Each queued function answers one dialog and returns its result. The cast relies on the
    // queue's order matching the order in which the dialogs open.
    answers.queue.push_back([&](QDialog* d) {
      auto* dlg = static_cast<BuiltinItemDialog*>(d);
      suggested = dlg->sku_edit()->text();
      // The spaces around the name are there on purpose; the item must be stored as "Hex bolt".
      dlg->name_edit()->setText(QStringLiteral("  Hex bolt "));
      dlg->field_edits()[0]->setText(QStringLiteral("1.50"));
      return int(QDialog::Accepted);
    });
    s.add_button()->click();
    // With an empty catalog the form offers the first number. It is left as offered, so the item
    // is stored with SKU-001, which the delete question shows later.
    QCOMPARE(suggested, QStringLiteral("SKU-001"));
    QCOMPARE(e.status(), QStringLiteral("✓ Item saved."));
    auto items = e.items();
    QCOMPARE(items.size(), size_t(1));
    QCOMPARE(items[0].item_name, std::optional<std::string>("Hex bolt"));
    // Values from the form are stored as text, so the price stays the string 1.50 with its
    // trailing zero.
    QCOMPARE(Json::parse(*items[0].details), (Json{{"Price", "1.50"}}));

    // The same name in another case is refused, and the form comes back with what was typed.
    QString again;
    // Two answers are queued for one click: this one tries the taken name, and the next meets the
    // form when it reopens after the refusal, notes its text and cancels. Without the second the
    // reopened form would have no answer.
    answers.queue.push_back([](QDialog* d) {
      auto* dlg = static_cast<BuiltinItemDialog*>(d);
      dlg->name_edit()->setText(QStringLiteral(" HEX BOLT "));
      return int(QDialog::Accepted);
    });
    answers.queue.push_back([&](QDialog* d) {
      again = static_cast<BuiltinItemDialog*>(d)->name_edit()->text();
      return int(QDialog::Rejected);
    });
    s.add_button()->click();
    QCOMPARE(answers.messages.size(), size_t(1));
    QCOMPARE(answers.messages[0].title, QStringLiteral("Could not save item"));
    QCOMPARE(answers.messages[0].text, QStringLiteral("Item name “HEX BOLT” is already used by another item."));
    // The reopened form holds the trimmed name, so it shows what would have been stored.
    QCOMPARE(again, QStringLiteral("HEX BOLT"));
    QCOMPARE(e.items().size(), size_t(1));

    // Enter on the selected row edits it; Delete asks and removes it.
    QTableWidget* t = s.items_table();
    // Key events go to the table, so it gets the focus and a current row before Return is sent.
    t->setFocus();
    t->setCurrentCell(0, 0);
    answers.queue.push_back([](QDialog* d) {
      auto* dlg = static_cast<BuiltinItemDialog*>(d);
      dlg->field_edits()[0]->setText(QStringLiteral("2.00"));
      return int(QDialog::Accepted);
    });
    QTest::keyClick(t, Qt::Key_Return);
    QCOMPARE(Json::parse(*e.items()[0].details), (Json{{"Price", "2.00"}}));
    // Column 2 is the first field behind Name and SKU, so the table must have been refreshed after
    // the edit.
    QCOMPARE(t->item(0, 2)->text(), QStringLiteral("2.00"));
    // The edit leaves nothing selected, which is why the row is chosen again before Delete is
    // pressed.
    QVERIFY(t->selectedItems().isEmpty());

    t->setCurrentCell(0, 0);
    // The answer to the confirmation has to be queued before the key press that opens it.
    answers.message_answers.push_back(QMessageBox::Yes);
    QTest::keyClick(t, Qt::Key_Delete);
    QCOMPARE(answers.messages.back().title, QStringLiteral("Delete item"));
    QCOMPARE(answers.messages.back().text,
             QStringLiteral("Delete “SKU-001 — Hex bolt” and its trained vectors? This can't be undone."));
    QCOMPARE(e.status(), QStringLiteral("Item deleted."));
    QVERIFY(e.items().empty());
    QCOMPARE(s.count_line()->text(), QStringLiteral("No items"));
    QVERIFY(answers.unexpected.empty());
  }

  void builtin_edit_keeps_the_details_the_form_does_not_show() {
    ScreenEnv e([](Settings& st) { st.source.builtin_fields = {"Price", "Qty"}; });
    Answers answers;
    // Weight and Origin came with an API import and are no catalog fields.
    const Json stored = {{"Price", "1.50"}, {"Qty", 4}, {"Weight", 3.5}, {"Origin", "DE"}};
    // Price and Qty have form fields, Weight and Origin do not. Qty and Weight are stored as
    // numbers, so a change of type would be noticed as well.
    const ItemId id = e.ctx->db().upsert_item(std::string("Hex blot"), std::string("HB-1"), stored);
    DataSourceScreen& s = *e.screen;
    // The item went straight into the database, so the table has to be rebuilt before there is an
    // edit button to click.
    s._rebuild_builtin_table();
    // Queues one dialog answer, clicks the row's edit button and returns the details as stored
    // afterwards. An item without details comes back as JSON null, so the comparison fails instead
    // of the parser.
    auto edit = [&](const std::function<void(BuiltinItemDialog*)>& change) {
      answers.queue.push_back([change](QDialog* d) {
        change(static_cast<BuiltinItemDialog*>(d));
        return int(QDialog::Accepted);
      });
      s.items_table()->findChild<QPushButton*>(QStringLiteral("editRow"))->click();
      return Json::parse(e.ctx->item_by_id(id)->details.value_or("null"));
    };
    // Fixing a typo in the name leaves every detail as it was, types included.
    QCOMPARE(edit([](auto* d) { d->name_edit()->setText(QStringLiteral("Hex bolt")); }), stored);
    QCOMPARE(e.status(), QStringLiteral("✓ Item saved."));
    QCOMPARE(e.ctx->item_by_id(id)->item_name, std::optional<std::string>("Hex bolt"));
    // A changed or cleared field is written; the keys the form lacks stay.
    QCOMPARE(edit([](auto* d) {
               // The fields follow the order of the field list, so 0 is Price and 1 is Qty. A
               // cleared field is stored as an empty string and its key stays.
               d->field_edits()[0]->setText(QStringLiteral("2.00"));
               d->field_edits()[1]->clear();
             }),
             (Json{{"Price", "2.00"}, {"Qty", ""}, {"Weight", 3.5}, {"Origin", "DE"}}));
    QVERIFY(answers.unexpected.empty());
  }

  void builtin_sort_search_and_scroll_loading() {
    ScreenEnv e([](Settings& st) {
      st.source.builtin_fields = {"Size"};
      st.source.builtin_sort_key = "field:Gone";  // a field since removed from the list
    });
    Database& db = e.ctx->db();
    // Numbers sort by value and come before text, and text ignores case. Plain text order would
    // put 10 before 9 and Abd before abc.
    const std::vector<std::string> sizes = {"10", "9", "abc", "Abd"};
    for (size_t i = 0; i < sizes.size(); ++i)
      db.upsert_item("Item " + std::to_string(i), "S-" + std::to_string(i), Json{{"Size", sizes[i]}});
    DataSourceScreen& s = *e.screen;
    s.set_kind(QStringLiteral("csv"));
    s.set_kind(QStringLiteral("builtin"));  // switching back rebuilds the table
    QTableWidget* t = s.items_table();
    // An unknown sort field falls back to Name, and the stored key waits for a click.
    QCOMPARE(t->horizontalHeader()->sortIndicatorSection(), 0);
    QCOMPARE(column(t, 0), (QStringList{"Item 0", "Item 1", "Item 2", "Item 3"}));
    // The painted arrows live in the run's own image folder, not at a fixed name in the shared one.
    const QString up = theme::image_folder() + QStringLiteral("/sort_up_light.png");
    QVERIFY(t->styleSheet().contains(QStringLiteral("url(%1)").arg(up)));
    QCOMPARE(QImage(up).size(), QSize(24, 24));
    QCOMPARE(Settings::load(e.ctx->settings.file_path).source.builtin_sort_key, std::string("field:Gone"));
    // The header's signal is raised directly for column 2, Size. The first click sorts upwards and
    // a second on the same column turns the order round.
    t->horizontalHeader()->sectionClicked(2);
    QCOMPARE(column(t, 2), (QStringList{"9", "10", "abc", "Abd"}));
    t->horizontalHeader()->sectionClicked(2);
    QCOMPARE(column(t, 2), (QStringList{"Abd", "abc", "10", "9"}));
    const SourceConfig saved = Settings::load(e.ctx->settings.file_path).source;
    // Only now has the key of the removed field been replaced, since a click is a choice by the
    // user.
    QCOMPARE(saved.builtin_sort_key, std::string("field:Size"));
    QVERIFY(!saved.builtin_sort_asc);
    t->horizontalHeader()->sectionClicked(4);  // the delete column: ignored
    QCOMPARE(column(t, 2), (QStringList{"Abd", "abc", "10", "9"}));

    // The lower-case search finds S-1 and searches the SKU too. At this point there are just four
    // items, so S-10 and the like cannot match yet.
    s.search_edit()->setText(QStringLiteral("s-1"));
    QCOMPARE(column(t, 0), (QStringList{"Item 1"}));
    s.search_edit()->clear();

    // Adds 41 items to the four above, 45 in all.
    for (int i = 4; i < 45; ++i) db.upsert_item("Item " + std::to_string(i), "S-" + std::to_string(i));
    // The window's height limits how many rows are loaded at first, so a fixed size keeps the
    // count below 45.
    s.resize(900, 620);
    s._rebuild_builtin_table();
    QCoreApplication::processEvents();
    QCOMPARE(s.builtin_total(), 45);
    QVERIFY(s.builtin_placed() < 45);
    QCOMPARE(s.count_line()->text(), QStringLiteral("%1 of 45 loaded — scroll for more").arg(s.builtin_placed()));
    // Jumping to the end asks for the next batch of rows. The loop is limited to ten rounds, so a
    // table that stops loading fails at the count below instead of hanging.
    for (int i = 0; i < 10 && s.builtin_placed() < 45; ++i) {
      t->verticalScrollBar()->setValue(t->verticalScrollBar()->maximum());
      QCoreApplication::processEvents();
    }
    QCOMPARE(s.count_line()->text(), QStringLiteral("45 items"));
  }

  // ---------------------------------------------------------------- import / export

  void import_rules_and_messages() {
    ScreenEnv e;
    Answers answers;
    DataSourceScreen& s = *e.screen;
    Database& db = e.ctx->db();
    // The first item of a new database gets id 1, which item_by_id(1) relies on further down. Pin
    // has no SKU and can therefore be matched by name alone.
    db.upsert_item(std::string("Bolt"), std::string("B-1"), Json{{"Bin", "A-1"}});
    db.upsert_item(std::string("Nut"), std::string("N-1"));
    db.upsert_item(std::string("Pin"), std::nullopt);
    s.fields_edit()->setText(QStringLiteral("Bin"));
    s._apply_builtin_fields();

    // "Item Name" and "SKU Number" are understood as the identity columns. The second name column
    // is ignored and does not become a field. The last row has neither name nor SKU, so it is
    // skipped although its colour is filled in.
    write_text(e.path("new.csv"), "Item Name,SKU Number,Colour,item_name\nWasher,W-1,grey,ignored\n,,x,\n");
    answers.file(e.path("new.csv"));
    s.import_button()->click();
    QCOMPARE(e.status(), QStringLiteral("✓ Imported 1 item(s) — 1 new, 0 overwritten, 1 row(s) skipped. New fields "
                                        "added: Colour."));
    QCOMPARE(s._builtin_fields(), (std::vector<std::string>{"Bin", "Colour"}));
    QCOMPARE(headers(s.items_table()).mid(0, 4), (QStringList{"Name", "SKU", "Bin", "Colour"}));

    // Neither Title nor Code is accepted as a name or SKU column, so rows could not be matched and
    // the import stops with the reason.
    write_text(e.path("none.csv"), "Title,Code\nA,1\n");
    answers.file(e.path("none.csv"));
    s.import_button()->click();
    QCOMPARE(e.status(), QStringLiteral("✗ Import failed: no identity column found — the file's headers must include "
                                        "'Name' and/or 'SKU'"));
    QVERIFY(bad_colored(e));

    // Three rows match (by SKU, by name in another case, by name); skip keeps them.
    write_text(e.path("clash.csv"), "sku,name,Bin\nB-1,Other,Z\n,NUT,Z\n,pin,Z\nR-9,Rivet,Z\n");
    QString seen;
    answers.file(e.path("clash.csv"));
    // The choice applies to all three matches at once. Only Rivet, which matches nothing, is
    // written.
    answers.button(QStringLiteral("Skip existing"), &seen);
    s.import_button()->click();
    QVERIFY(e.settle());
    QCOMPARE(seen, QStringLiteral("Items already exist|3 item(s) in the file already exist in the catalog (matched "
                                  "by SKU or name).|Overwrite them with the file's values, or skip them and only "
                                  "add the new items?"));
    QCOMPARE(e.status(), QStringLiteral("✓ Imported 1 item(s) — 1 new; 3 existing kept."));
    // Item 1 matched by SKU and the file had Z for its Bin, so the old value proves that Skip left
    // it alone.
    QCOMPARE(Json::parse(*e.ctx->item_by_id(1)->details), (Json{{"Bin", "A-1"}}));

    // Overwrite: the file wins, stored keys it lacks stay, a blank SKU cell clears the SKU.
    write_text(e.path("over.csv"), "sku,name,Colour\nB-1,Bolt M8,black\n");
    answers.file(e.path("over.csv"));
    answers.button(QStringLiteral("Overwrite existing"));
    s.import_button()->click();
    QCOMPARE(e.status(), QStringLiteral("✓ Imported 1 item(s) — 0 new, 1 overwritten."));
    // The match by SKU allows the name to change. Bin is missing from the file and stays, while
    // Colour is added.
    const auto bolt = e.ctx->item_by_id(1);
    QCOMPARE(bolt->item_name, std::optional<std::string>("Bolt M8"));
    QCOMPARE(Json::parse(*bolt->details), (Json{{"Bin", "A-1"}, {"Colour", "black"}}));

    // Two rows with one new SKU: the first creates, the second updates.
    write_text(e.path("twice.csv"), "SKU,Name\nT-1,First\nT-1,Second\n");
    // The import reports through a callback, so the result is empty until that has run. Calling it
    // with the overwrite choice avoids the question.
    std::optional<JobResult<ImportResult>> got;
    QVERIFY(s._import_builtin_file(e.path("twice.csv").toStdString(), ExistingItems::overwrite,
                                   [&](JobResult<ImportResult> r) { got = std::move(r); }));
    // Keeps the event loop turning until the callback has delivered the result.
    QTRY_VERIFY(got);
    const ImportResult r = got->get();
    QCOMPARE(r.created, 1);
    QCOMPARE(r.updated, 1);
    // Counting the matches shows that the second row updated the new item and did not create
    // another with the same SKU.
    int found = 0;
    for (const auto& it : e.items())
      if (it.sku_number == std::optional<std::string>("T-1")) {
        ++found;
        QCOMPARE(it.item_name, std::optional<std::string>("Second"));
      }
    QCOMPARE(found, 1);
    QVERIFY(answers.unexpected.empty());
  }

  void import_stores_under_the_fields_own_spelling() {
    ScreenEnv e([](Settings& st) { st.source.builtin_fields = {"Colour"}; });
    Answers answers;
    DataSourceScreen& s = *e.screen;
    e.ctx->db().upsert_item(std::string("Bolt"), std::string("B-1"), Json{{"Colour", "red"}});
    // The item was written past the screen, so the table is rebuilt first.
    s._rebuild_builtin_table();
    // Other spellings of a known field, and one new field written twice.
    write_text(e.path("case.csv"), "SKU,colour,Finish,COLOUR,FINISH\nB-1,blue,matt,green,gloss\n");
    answers.file(e.path("case.csv"));
    answers.button(QStringLiteral("Overwrite existing"));
    s.import_button()->click();
    QCOMPARE(e.status(), QStringLiteral("✓ Imported 1 item(s) — 0 new, 1 overwritten. New fields added: Finish."));
    QCOMPARE(s._builtin_fields(), (std::vector<std::string>{"Colour", "Finish"}));
    // Where several columns mean one field, the first wins: blue over green and matt over gloss. A
    // known field keeps its own spelling, Colour, and a new one takes the spelling that comes
    // first, Finish.
    QCOMPARE(Json::parse(*e.items()[0].details), (Json{{"Colour", "blue"}, {"Finish", "matt"}}));
    QCOMPARE(column(s.items_table(), 2), QStringList{QStringLiteral("blue")});

    answers.file(e.path("out.csv"));
    s.export_button()->click();
    QVERIFY(e.settle());
    // Compared byte for byte: a UTF-8 byte order mark, the header, and line ends of carriage
    // return and line feed.
    QCOMPARE(read_all(e.path("out.csv")), std::string("\xEF\xBB\xBFName,SKU,Colour,Finish\r\nBolt,B-1,blue,matt\r\n"));
    QVERIFY(answers.unexpected.empty());
  }

  void csv_export_keeps_formula_like_cells_as_text() {
    // The text, and the cell the CSV file holds for it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"=1+1", "'=1+1"},
        {"+49 30 1234567", "'+49 30 1234567"},
        {"@SUM(A1:A9)", "'@SUM(A1:A9)"},
        {"-2+3+cmd|' /C calc'!A0", "'-2+3+cmd|' /C calc'!A0"},
        {"-", "'-"},
        {"-5", "-5"},  // a plain number is no formula and keeps its form
        {"+1.25", "+1.25"},
        {"-2.5e3", "-2.5e3"},
        {"'=already quoted", "''=already quoted"},
        {"''-x", "'''-x"},
        {"'plain", "'plain"},
        {"'", "'"},
        {"a=b", "a=b"},
    };
    // A text that begins like a formula gets an apostrophe in front unless it is a plain number,
    // so -5 stays and a lone minus does not. A text that already has apostrophes before such a
    // character gets one more: '=x becomes ''=x, and reading takes one off again. 'plain needs no
    // change in either direction.
    for (const auto& [text, cell] : cases) {
      QCOMPARE(guard_formula(text), cell);
      QCOMPARE(unguard_formula(cell), text);
    }

    // Through the screen: out as CSV and as a workbook, and back in unchanged.
    ScreenEnv e([](Settings& st) { st.source.builtin_fields = {"=Rate", "Note"}; });
    Answers answers;
    DataSourceScreen& s = *e.screen;
    // One field name starts with an equals sign too, so headers have to be guarded on export and
    // restored on import like the cells.
    std::vector<std::vector<std::string>> want{{"Name", "SKU", "=Rate", "Note"}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
      // The numbers run from F-10 to F-22, all with two digits, so order by SKU is also the order
      // of the cases.
      const std::string sku = "F-" + std::to_string(10 + i);
      e.ctx->db().upsert_item(cases[i].first, sku, Json{{"=Rate", cases[i].first}, {"Note", "n" + sku}});
      want.push_back({cases[i].first, sku, cases[i].first, "n" + sku});
    }
    // Both formats must read back to the same texts, although the CSV file holds guarded cells and
    // the workbook does not.
    for (const QString& name : {QStringLiteral("f.csv"), QStringLiteral("f.xlsx")}) {
      answers.file(e.path(name));
      s.export_button()->click();
      QCOMPARE(e.status(), QStringLiteral("✓ Exported %1 item(s) to %2.").arg(cases.size()).arg(e.path(name)));
      const CatalogFile back = read_catalog_file(e.path(name).toStdString());
      QCOMPARE(back.table.columns, want[0]);
      QCOMPARE(back.size(), cases.size());
      for (std::size_t r = 0; r < back.size(); ++r)
        for (std::size_t c = 0; c < 4; ++c) QCOMPARE(back.text(r, c), want[r + 1][c]);
    }
    // The workbook holds the texts as string cells: its reader gives them back as they are.
    QCOMPARE(read_table_file(e.path("f.xlsx").toStdString()).cell(0, 2), std::string_view("=1+1"));
    const std::string csv = read_all(e.path("f.csv"));
    // rfind() with position 0 asks whether the file starts with this text. It shows the guard in
    // the header, the name and the field value.
    QVERIFY(csv.rfind("\xEF\xBB\xBFName,SKU,'=Rate,Note\r\n'=1+1,F-10,'=1+1,nF-10\r\n", 0) == 0);

    answers.file(e.path("f.csv"));
    answers.button(QStringLiteral("Overwrite existing"));
    s.import_button()->click();
    // Each row finds its item again and no new field is reported, so the guarded header was read
    // as the field it came from.
    QCOMPARE(e.status(), QStringLiteral("✓ Imported %1 item(s) — 0 new, %1 overwritten.").arg(cases.size()));
    const auto items = e.items();
    QCOMPARE(items.size(), cases.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      QCOMPARE(items[i].item_name, std::optional<std::string>(cases[i].first));
      QCOMPARE(Json::parse(*items[i].details)["=Rate"], Json(cases[i].first));
    }
    QVERIFY(answers.unexpected.empty());
  }

  void xlsx_export_refuses_a_cell_longer_than_a_workbook_holds() {
    ScreenEnv e([](Settings& st) { st.source.builtin_fields = {"Note"}; });
    Answers answers;
    DataSourceScreen& s = *e.screen;
    e.ctx->db().upsert_item(std::string("Bolt"), std::string("B-1"), Json{{"Note", "short"}});
    // One character more than a workbook cell can hold. The item is third in the sheet, after the
    // header and B-1, which is the row number the message gives.
    const ItemId manual =
        e.ctx->db().upsert_item(std::string("Manual"), std::string("M-1"), Json{{"Note", std::string(32768, 'x')}});
    answers.file(e.path("long.xlsx"));
    s.export_button()->click();
    QCOMPARE(e.status(), QStringLiteral("✗ Export failed: the text in row 3, column “Note” is longer than the 32,767 "
                                        "characters an Excel cell holds — export as CSV to keep it whole"));
    QVERIFY(bad_colored(e));
    // The refusal must not leave a file behind that looks like a finished export.
    QVERIFY(!QFile::exists(e.path("long.xlsx")));
    // 32,767 characters fit.
    e.ctx->db().update_item(manual, std::string("Manual"), std::string("M-1"), Json{{"Note", std::string(32767, 'x')}});
    answers.file(e.path("long.xlsx"));
    s.export_button()->click();
    QCOMPARE(e.status(), QStringLiteral("✓ Exported 2 item(s) to %1.").arg(e.path("long.xlsx")));
    QVERIFY(answers.unexpected.empty());
  }

  void large_xlsx_import_then_export_round_trips() {
    ScreenEnv e;
    Answers answers;
    DataSourceScreen& s = *e.screen;
    // The awkward texts run through a workbook import, both exports and the command-line tool, so
    // a loss at one of these steps shows up.
    const auto source = awkward_catalog(5000);
    write_xlsx(e.path("big.xlsx"), source);
    answers.file(e.path("big.xlsx"));
    s.import_button()->click();
    QCOMPARE(e.status(), QStringLiteral("✓ Imported 5000 item(s) — 5000 new, 0 overwritten. New fields added: Colour, "
                                        "Note."));
    // The total counts what the catalog holds, the next check what has become table rows.
    QCOMPARE(s.builtin_total(), 5000);
    QVERIFY(s.builtin_placed() < 200);  // the table holds only what is near the view

    for (const QString& name : {QStringLiteral("out.csv"), QStringLiteral("out.xlsx")}) {
      answers.file(e.path(name));
      s.export_button()->click();
      QCOMPARE(e.status(), QStringLiteral("✓ Exported 5000 item(s) to %1.").arg(e.path(name)));
      const CatalogFile back = read_catalog_file(e.path(name).toStdString());
      QCOMPARE(back.table.columns, source[0]);
      QCOMPARE(back.size(), size_t(5000));
      // Database order is by SKU, which is the file's order here.
      for (size_t r = 0; r < back.size(); ++r)
        for (size_t c = 0; c < 4; ++c)
          if (back.text(r, c) != source[r + 1][c])
            QFAIL(qPrintable(QStringLiteral("%1 row %2 col %3: %4").arg(name).arg(r).arg(c).arg(
                QString::fromStdString(back.text(r, c)))));
    }
    QVERIFY(read_all(e.path("out.csv")).rfind("\xEF\xBB\xBF", 0) == 0);

    // The command-line tool, on a catalog of its own, imports the same file
    // into the same catalog: its exports equal the screen's.
    QVERIFY(QDir().mkpath(e.path("cli")));
    // The tool runs with its own data folder below the environment's, so it starts with an empty
    // catalog and cannot see the screen's items.
    const auto cli = [&](const std::vector<std::string>& args) {
      return run_process(bin_path("velmoidenta-cli"), args, {{"VELMOIDENTA_DATA_DIR", e.path("cli").toStdString()}});
    };
    auto run = cli({"items", "import", e.path("big.xlsx").toStdString()});
    QCOMPARE(run.exit_code, 0);
    // The exact text matters, as the counts and field names have to agree with the message the
    // screen gave.
    QCOMPARE(run.out, std::string("imported 5000 item(s): 5000 new, 0 overwritten; new fields: Colour, Note\n"));
    for (const QString& name : {QStringLiteral("cli.csv"), QStringLiteral("cli.xlsx")})
      QCOMPARE(cli({"items", "export", e.path(name).toStdString()}).exit_code, 0);
    // The CSV files must be equal byte for byte. The workbooks are compared by their columns and
    // cells instead.
    QVERIFY(read_all(e.path("cli.csv")) == read_all(e.path("out.csv")));
    const CatalogFile screen_book = read_catalog_file(e.path("out.xlsx").toStdString());
    const CatalogFile cli_book = read_catalog_file(e.path("cli.xlsx").toStdString());
    QCOMPARE(cli_book.table.columns, screen_book.table.columns);
    QCOMPARE(cli_book.size(), screen_book.size());
    for (size_t r = 0; r < cli_book.size(); ++r)
      for (size_t c = 0; c < 4; ++c)
        if (cli_book.text(r, c) != screen_book.text(r, c))
          QFAIL(qPrintable(QStringLiteral("xlsx row %1 col %2").arg(r).arg(c)));

    // Importing the export back with overwrite matches every row and adds no field.
    answers.file(e.path("out.csv"));
    // All 5000 items are in the catalog already, so the import asks, and the answer has to be
    // ready.
    answers.button(QStringLiteral("Overwrite existing"));
    s.import_button()->click();
    QCOMPARE(e.status(), QStringLiteral("✓ Imported 5000 item(s) — 0 new, 5000 overwritten."));
    QVERIFY(answers.unexpected.empty());
    // The tool asks which way before it writes, and then counts as the screen does.
    run = cli({"items", "import", e.path("out.csv").toStdString()});
    QCOMPARE(run.exit_code, 1);
    // Without a choice the tool ends with code 1 and says on its error output how many items
    // clash.
    QVERIFY(run.err.find("5000 item(s) in the file already exist") != std::string::npos);
    run = cli({"items", "import", "--overwrite", e.path("out.csv").toStdString()});
    QCOMPARE(run.exit_code, 0);
    QCOMPARE(run.out, std::string("imported 5000 item(s): 0 new, 5000 overwritten\n"));
    QCOMPARE(cli({"items", "export", e.path("cli.csv").toStdString()}).exit_code, 0);
    // The export still equals the screen's, so overwriting with the same data changed nothing.
    QVERIFY(read_all(e.path("cli.csv")) == read_all(e.path("out.csv")));
  }

  void import_can_be_cancelled_keeping_what_was_written() {
    ScreenEnv e;
    Answers answers;
    DataSourceScreen& s = *e.screen;
    std::string csv = "Name,SKU\n";
    // 20000 rows make the import last long enough for the poll below to catch it while it is
    // running.
    for (int i = 0; i < 20000; ++i) csv += "Part " + std::to_string(i) + ",P-" + std::to_string(i) + "\n";
    write_text(e.path("many.csv"), csv);
    // Cancel as soon as the import's Cancel button shows.
    QTimer poll;
    poll.setInterval(5);
    // Clicks Cancel as soon as it can be used. Testing for enabled as well as visible avoids
    // clicks once the button has been switched off.
    connect(&poll, &QTimer::timeout, [&] {
      if (s.cancel_button()->isVisible() && s.cancel_button()->isEnabled()) s.cancel_button()->click();
    });
    poll.start();
    answers.file(e.path("many.csv"));
    s.import_button()->click();
    QVERIFY(e.settle());
    poll.stop();
    QVERIFY2(e.status().startsWith(QStringLiteral("✗ Import cancelled")), qPrintable(e.status()));
    // Rows written before the cancel stay. The number in the message must equal what the database
    // holds, whatever point the import had reached.
    const size_t n = e.items().size();
    QVERIFY(n < 20000);
    QVERIFY2(e.status().contains(QStringLiteral("— %1 new and 0 overwritten").arg(n)), qPrintable(e.status()));
    // The table has to be refreshed after a cancelled import too, not just after a complete one.
    QCOMPARE(s.builtin_total(), int(n));
  }

  // ---------------------------------------------------------------- failures

  void failed_saves_and_database_errors_reach_the_status_line() {
    ScreenEnv e([](Settings& st) { st.source.builtin_fields = {"Bin"}; });
    Answers answers;
    DataSourceScreen& s = *e.screen;
    // The order of names and the order of SKUs differ: Bolt has B-2 and Nut has A-1. A sort by SKU
    // therefore changes the table visibly.
    e.ctx->db().upsert_item(std::string("Bolt"), std::string("B-2"));
    e.ctx->db().upsert_item(std::string("Nut"), std::string("A-1"));
    s._rebuild_builtin_table();
    // The settings file's folder is a plain file: every save fails.
    write_text(e.path("blocker"), "x");
    // A plain file stands where the folder would have to be, so writing the settings cannot
    // succeed. The database is already open and keeps working.
    e.ctx->settings.file_path = e.path("blocker/config.json").toStdString();
    write_text(e.path("parts.csv"), "Name,SKU\nBolt,B-1\n");
    // Empty when the status line shows a failure; else what it showed.
    const auto failed = [&](const char* what) {
      // Returns an empty string when a failure with a reason was shown in the failure colour, else
      // the step's name and the text found. Compared with an empty string, a failing check prints
      // that text.
      const QString text = e.status();
      const bool shown = text.startsWith(QStringLiteral("✗ ")) && text.size() > 4 && bad_colored(e);
      // Clears the line, so that an old message cannot satisfy the check after the next step.
      s._set_status(QString());
      return shown ? QString() : QStringLiteral("%1: \"%2\"").arg(QLatin1String(what), text);
    };

    // The screen still follows the choice; the status says it was not kept.
    s.fields_edit()->setText(QStringLiteral("Bin, Price"));
    // The signal is raised by hand because setText() does not send it, and it is what applies and
    // saves the list.
    emit s.fields_edit()->editingFinished();
    QCOMPARE(failed("field list"), QString());
    QCOMPARE(headers(s.items_table()).mid(0, 4), (QStringList{"Name", "SKU", "Bin", "Price"}));
    // Column 1 is the SKU. The order checked below shows that the table is sorted although the
    // choice could not be saved.
    s.items_table()->horizontalHeader()->sectionClicked(1);
    QCOMPARE(failed("header sort"), QString());
    QCOMPARE(column(s.items_table(), 1), (QStringList{"A-1", "B-2"}));
    answers.file(e.path("parts.csv"));
    s.findChild<QPushButton*>(QStringLiteral("csvBrowse"))->click();
    QCOMPARE(failed("browse"), QString());
    // The picked path stays in the form, so the user can still work with it in this run.
    QCOMPARE(s.csv_path()->text(), e.path("parts.csv"));

    // The catalog's database gone: switching back to it and searching say so.
    e.ctx->db().close();
    // Going back to the built-in catalog reads the items for the table, which now fails because
    // the database is closed.
    s.set_kind(QStringLiteral("builtin"));
    QCOMPARE(failed("source type switch"), QString());
    // Typing in the search field reads the database again, so this failure must be reported in its
    // own right.
    s.search_edit()->setText(QStringLiteral("bolt"));
    QCOMPARE(failed("search"), QString());
    QVERIFY(answers.unexpected.empty());
  }

  // ---------------------------------------------------------------- clear DB

  void clear_db_without_a_pin_clears_nothing() {
    ScreenEnv e;
    // Set before e.open(), so that the reopened screen is built with the button visible.
    e.ctx->show_clear_db = true;
    e.open();
    Answers answers;
    e.ctx->db().upsert_item(std::string("Bolt"), std::string("B-1"));
    QVERIFY(e.screen->clear_button()->isVisible());
    QString label;
    // The PIN must be typed hidden. If the field shows its text the dialog is cancelled, and then
    // the refusal message expected below does not come.
    answers.queue.push_back([&](QDialog* d) {
      auto* in = qobject_cast<QInputDialog*>(d);
      label = in->labelText();
      if (in->textEchoMode() != QLineEdit::Password) return int(QDialog::Rejected);
      in->setTextValue(QStringLiteral("1234"));
      return int(QDialog::Accepted);
    });
    e.screen->clear_button()->click();
    QCOMPARE(label, QStringLiteral("This deletes ALL items, their trained vectors, and archived\ntraining images. "
                                   "This cannot be undone.\n\nEnter your PIN to confirm:"));
    QCOMPARE(answers.messages.size(), size_t(1));
    // No PIN has been set at this point. An entry must then be refused and not accepted for lack
    // of something to compare it with.
    QCOMPARE(answers.messages[0].text, QStringLiteral("Incorrect PIN — nothing was cleared."));
    QCOMPARE(e.items().size(), size_t(1));

    // With a PIN set, the right one (spaces trimmed) clears everything.
    QVERIFY(e.ctx->set_pin("2468", SECURITY_QUESTIONS[0], "blue", SECURITY_QUESTIONS[1], "rex").first);
    // The spaces around the PIN are deliberate and have to be ignored.
    answers.queue.push_back([](QDialog* d) {
      static_cast<QInputDialog*>(d)->setTextValue(QStringLiteral(" 2468 "));
      return int(QDialog::Accepted);
    });
    e.screen->clear_button()->click();
    QCOMPARE(e.status(), QStringLiteral("Database and training images cleared."));
    // Hidden items are listed as well, so the catalog is really empty and not just out of view.
    QVERIFY(e.ctx->db().list_items(true).empty());
    QCOMPARE(e.screen->count_line()->text(), QStringLiteral("No items"));
  }

  // ---------------------------------------------------------------- screenshots

  void screenshots_in_light_and_dark() {
    // Palette and style sheet are made from the current theme, so the theme is set first and the
    // screen is built last.
    for (const QString& theme_name : {QStringLiteral("light"), QStringLiteral("dark")}) {
      theme::set_theme(theme_name);
      qApp->setPalette(theme::qpalette());
      qApp->setStyleSheet(theme::build_qss());
      // Five fields are one more than the table has columns for, so the picture also shows the
      // case with a field left over.
      ScreenEnv e([](Settings& st) { st.source.builtin_fields = {"Price", "Bin", "Colour", "Supplier", "Note"}; });
      for (int i = 0; i < 30; ++i)
        e.ctx->db().upsert_item("Hex bolt M" + std::to_string(i + 3) + " × 20 ø", "HB-" + std::to_string(100 + i),
                                Json{{"Price", std::to_string(i) + ".50"}, {"Bin", "A-" + std::to_string(i % 7)},
                                     {"Colour", i % 2 ? "zinc" : "black"}, {"Supplier", "Würth"}});
      DataSourceScreen& s = *e.screen;
      Answers answers;
      for (const QSize size : {QSize(1280, 720), QSize(1920, 1080)}) {
        s.resize(size);
        // Switching away and back rebuilds the table for the new window size, and the pending
        // events then finish the layout before the picture is taken.
        s.set_kind(QStringLiteral("csv"));
        s.set_kind(QStringLiteral("builtin"));
        QCoreApplication::processEvents();
        save_shot(&s, QStringLiteral("data_source_builtin_%1_%2").arg(theme_name).arg(size.width()));
      }
      s.resize(1280, 720);
      s.set_kind(QStringLiteral("csv"));
      // The path is only shown. Nothing is loaded from it, so the file need not exist.
      s.csv_path()->setText(QStringLiteral("C:/Data/parts catalog.xlsx"));
      // Status, colour and mapping card are set by hand to show the state after a test with
      // unknown headers, without running one.
      s._set_status(QStringLiteral("✓ OK — 3 rows, columns: Teil, Nummer, Preis  ⚠ couldn't auto-detect Item Name / "
                                   "SKU — set them below"),
                    true, theme::color(QStringLiteral("ON_TINT_WARN")));
      s.mapping_card()->show();
      save_shot(&s, QStringLiteral("data_source_csv_%1").arg(theme_name));
      s._set_status(QString());
      s.set_kind(QStringLiteral("sql"));
      s.sql_server()->setText(QStringLiteral("SHOP-PC\\SQLEXPRESS"));
      s.sql_database()->setText(QStringLiteral("parts"));
      s.sql_password()->setText(QStringLiteral("secret"));
      save_shot(&s, QStringLiteral("data_source_sql_%1").arg(theme_name));
      s.set_kind(QStringLiteral("api"));
      s.api_url()->setText(QStringLiteral("https://example.com/api/items"));
      // The rows cover all three methods. Authorization is masked by its name and the last row by
      // the box ticked below, so the picture has both kinds of secret next to an open value.
      set_param(s.api_params(), 0, QStringLiteral("HEAD"), QStringLiteral("Authorization"), QStringLiteral("Bearer x"));
      set_param(s.api_params(), 1, QStringLiteral("GET"), QStringLiteral("page_size"), QStringLiteral("500"));
      set_param(s.api_params(), 2, QStringLiteral("POST"), QStringLiteral("shop_id"), QStringLiteral("4711"));
      s.api_params()->cellWidget(2, 5)->findChild<QCheckBox*>()->click();
      save_shot(&s, QStringLiteral("data_source_api_%1").arg(theme_name));
      s.set_kind(QStringLiteral("tallio"));
      s.tl_url()->setText(QStringLiteral("https://shop.example.com/api/items"));
      s.tl_key()->setText(QStringLiteral("k"));
      save_shot(&s, QStringLiteral("data_source_tallio_%1").arg(theme_name));

      // The import's question over the screen.
      s.set_kind(QStringLiteral("builtin"));
      // HB-100 is the first item made above, so the import finds a match and has to ask.
      write_text(e.path("clash.csv"), "SKU,Name\nHB-100,Hex bolt\n");
      answers.file(e.path("clash.csv"));
      // Paints the question in the middle of a picture of the screen, since grabbing the screen
      // does not include a separate dialog. A box 400 pixels wide on a 1280 pixel image starts at
      // 440. Rejecting it afterwards ends the import at the question.
      answers.queue.push_back([&](QDialog* d) {
        d->adjustSize();
        QImage img = s.grab().toImage();
        QPainter p(&img);
        const QPixmap box = d->grab();
        p.drawPixmap((img.width() - box.width()) / 2, (img.height() - box.height()) / 2, box);
        // The painter has to let go of the image before it is saved.
        p.end();
        img.save(QStringLiteral(VELMO_SHOT_DIR "/data_source_import_question_%1.png").arg(theme_name));
        return int(QDialog::Rejected);
      });
      s.import_button()->click();
      QVERIFY(e.settle());
    }
    // Theme and style sheet belong to the whole process, so they are put back for whatever runs
    // after this slot.
    theme::set_theme(QStringLiteral("light"));
    qApp->setStyleSheet(QString());
  }
};

// Points the data folder at a temporary directory before the application starts, so settings,
// database and log of the run stay out of the user's own folder. The directory outlives the
// application and the test object, because it was created before them.
int main(int argc, char** argv) {
  QTemporaryDir data;
  qputenv("VELMOIDENTA_DATA_DIR", data.path().toLocal8Bit());
  QApplication app(argc, argv);
  TestDataSourceScreen t;
  return QTest::qExec(&t, argc, argv);
}

#include "test_data_source_screen.moc"
