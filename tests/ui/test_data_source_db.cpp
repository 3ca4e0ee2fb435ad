// The Data Source screen against a private MariaDB server: the SQL form with
// the MySQL kind tests and loads, and a wrong password or an unreachable
// server fails with the client's reason, no secret on screen or in the log.
#include "core/sources/mariadb_server.h"
#include "core/util/log.h"
#include "ui/data_source_fixture.h"

using namespace velmo;
using namespace velmo::test;

// Runs the SQL form of the Data Source screen against a real MariaDB server that lives for the
// whole class. initTestCase() starts it and creates the catalog, a user with read rights only and
// three rows; cleanupTestCase() drops it. The one test slot writes the form through fill() and
// moves from a wrong password, through a dead port, to a good login, so the catalog has to stay
// empty until the last stage.
class TestDataSourceDb : public QObject {
  Q_OBJECT

  std::unique_ptr<MariaDbServer> server_;

  // Every call rewrites the whole form, so two attempts differ only in the port and password
  // passed in.
  void fill(DataSourceScreen& s, int port, const QString& password) {
    s.set_kind(QStringLiteral("sql"));
    s.sql_kind()->setCurrentText(QStringLiteral("MySQL"));
    s.sql_server()->setText(QStringLiteral("127.0.0.1:%1").arg(port));
    s.sql_database()->setText(QStringLiteral("catalog"));
    s.sql_username()->setText(QStringLiteral("reader"));
    s.sql_password()->setText(password);
    s.sql_query()->setText(QStringLiteral("SELECT sku_number, item_name, price FROM items"));
  }

 private slots:
  void initTestCase() {
    server_ = std::make_unique<MariaDbServer>();
    // QSKIP here skips the test slots too, so a machine that cannot start the server reports a
    // skip and not a failure.
    if (!server_->running()) QSKIP(server_->error().c_str());
    // Both the database and the table are utf8mb4, because a later check compares the ø in a
    // loaded name.
    server_->root_sql(R"(
      CREATE DATABASE catalog CHARACTER SET utf8mb4;
      CREATE USER 'reader'@'%' IDENTIFIED BY 'Rd-pass-7731';
      GRANT SELECT ON catalog.* TO 'reader'@'%';
      USE catalog;
      CREATE TABLE items (sku_number VARCHAR(64), item_name VARCHAR(200), price DECIMAL(10,2)) CHARACTER SET utf8mb4;
      INSERT INTO items VALUES ('B-1', 'Hex bolt', 12.50), ('N-1', 'Nut ø8', 0.20), ('W-1', 'Washer', 0.05);
    )");
  }
  void cleanupTestCase() { server_.reset(); }

  void mysql_form_tests_loads_and_fails_clearly() {
    ScreenEnv e;
    Answers answers;
    DataSourceScreen& s = *e.screen;

    fill(s, server_->port(), QStringLiteral("Wrong-pw-5512"));
    s.test_button()->click();
    QVERIFY2(e.status().startsWith(QStringLiteral("✗ ")) && e.status().contains(QStringLiteral("denied")),
             qPrintable(e.status()));
    s.main_button()->click();
    QVERIFY2(e.status().startsWith(QStringLiteral("✗ ")), qPrintable(e.status()));
    QVERIFY(e.items().empty());
    QCOMPARE(e.ctx->settings.source.kind, std::string("sql"));  // saved before the load

    // Nothing listens on this port: unreachable, the catalog untouched.
    fill(s, 1, QStringLiteral("Rd-pass-7731"));
    s.main_button()->click();
    QVERIFY2(e.status().startsWith(QStringLiteral("✗ ")), qPrintable(e.status()));
    QVERIFY(e.items().empty());

    fill(s, server_->port(), QStringLiteral("Rd-pass-7731"));
    s.test_button()->click();
    QCOMPARE(e.status(), QStringLiteral("✓ OK — 3 rows, columns: sku_number, item_name, price"));
    // The SKU column is set by hand so that reopening the screen below has a saved mapping to
    // bring back.
    s.map_sku_combo()->setEditText(QStringLiteral("sku_number"));
    s.main_button()->click();
    QCOMPARE(e.status(), QStringLiteral("✓ Loaded 3 items."));
    QCOMPARE(e.items().size(), size_t(3));
    // Index 1 is N-1, the second row both in insert order and in SKU order.
    QCOMPARE(QString::fromStdString(e.ctx->details_for_row(e.items()[1])["item_name"]), QStringLiteral("Nut ø8"));

    e.open();
    QCOMPARE(e.screen->map_sku_combo()->currentText(), QStringLiteral("sku_number"));
    QCOMPARE(e.screen->sql_password()->text(), QStringLiteral("Rd-pass-7731"));
    QFile cfg(QString::fromStdString(e.ctx->settings.file_path));
    QVERIFY(cfg.open(QIODevice::ReadOnly));
    const QByteArray config = cfg.readAll();
    QFile logf(QString::fromStdString(debuglog::active_log_path()));
    // The settings file must open, but a log that cannot be opened counts as empty.
    const QByteArray log = logf.open(QIODevice::ReadOnly) ? logf.readAll() : QByteArray();
    for (const char* secret : {"Rd-pass-7731", "Wrong-pw-5512"}) {
      QVERIFY2(!config.contains(secret), secret);
      QVERIFY2(!log.contains(secret), secret);
    }
    QVERIFY(answers.unexpected.empty());
  }
};

// The data folder goes into the environment before the application and the test object exist, so
// nothing they do can read an earlier value. Being declared first, it is also removed last.
int main(int argc, char** argv) {
  QTemporaryDir data;
  qputenv("VELMOIDENTA_DATA_DIR", data.path().toLocal8Bit());
  QApplication app(argc, argv);
  TestDataSourceDb t;
  return QTest::qExec(&t, argc, argv);
}

#include "test_data_source_db.moc"
