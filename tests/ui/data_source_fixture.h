#pragma once
// Shared pieces of the Data Source screen tests: a context over a temporary
// data folder, waiting for the screen's jobs, modal answers queued for the
// dialog hook, catalog files.
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <xlsxwriter.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context/app_context.h"
#include "ui/dialogs/dialogs.h"
#include "ui/screens/source_screen.h"
#include "ui/widgets/theme.h"

namespace velmo::test {

// Modal dialogs are answered in the order they open; one that opens with no
// answer queued is rejected and counted, so a test sees an unexpected box.
struct Answers {
  std::deque<std::function<int(QDialog*)>> queue;
  std::vector<QString> unexpected;
  std::vector<dialogs::MessageRequest> messages;
  std::deque<QMessageBox::StandardButton> message_answers;

  Answers() {
    dialogs::set_exec_hook([this](QDialog* d) {
      if (queue.empty()) {
        unexpected.push_back(d->windowTitle());
        return int(QDialog::Rejected);
      }
      auto f = std::move(queue.front());
      queue.pop_front();
      return f(d);
    });
    dialogs::set_message_hook([this](const dialogs::MessageRequest& r) {
      messages.push_back(r);
      if (message_answers.empty()) return QMessageBox::Ok;
      auto a = message_answers.front();
      message_answers.pop_front();
      return a;
    });
  }
  ~Answers() {
    dialogs::set_exec_hook({});
    dialogs::set_message_hook({});
  }
  void file(const QString& path) {
    queue.push_back([path](QDialog* d) {
      auto* fd = qobject_cast<QFileDialog*>(d);
      if (!fd) return int(QDialog::Rejected);
      fd->selectFile(path);
      return int(QDialog::Accepted);
    });
  }
  // Clicks the message box button with this text; records the box's texts.
  void button(const QString& text, QString* seen = nullptr) {
    queue.push_back([text, seen](QDialog* d) {
      auto* box = qobject_cast<QMessageBox*>(d);
      if (!box) return int(QDialog::Rejected);
      if (seen) *seen = box->windowTitle() + "|" + box->text() + "|" + box->informativeText();
      for (QAbstractButton* b : box->buttons())
        if (b->text() == text || (text == "Cancel" && box->standardButton(b) == QMessageBox::Cancel)) {
          b->click();
          return int(QDialog::Accepted);
        }
      return int(QDialog::Rejected);
    });
  }
};

struct ScreenEnv {
  QTemporaryDir dir;
  std::unique_ptr<AppContext> ctx;
  std::unique_ptr<DataSourceScreen> screen;

  explicit ScreenEnv(const std::function<void(Settings&)>& tweak = {}) {
    Settings s;
    s.file_path = path("config.json").toStdString();
    if (tweak) tweak(s);
    s.save();
    ctx = std::make_unique<AppContext>(s, std::make_unique<Database>(path("velmo.sqlite3").toStdString()));
    open();
  }
  // A fresh screen over the saved settings, as after a restart.
  void open() {
    screen.reset();
    ctx->settings = Settings::load(ctx->settings.file_path);
    screen = std::make_unique<DataSourceScreen>(*ctx);
    screen->resize(1100, 760);
    screen->show();
  }
  QString path(const QString& name) const { return dir.filePath(name); }
  // Waits until the screen's job, and any job it starts on its way, has ended.
  bool settle() const { return QTest::qWaitFor([this] { return !screen->busy(); }, 60000); }
  // What the status line, and the catalog, hold once the job has ended.
  QString status() const {
    settle();
    return screen->status_line()->text();
  }
  QString status_color() const { return screen->status_line()->styleSheet(); }
  std::vector<ItemRow> items() {
    settle();
    return ctx->db().list_items();
  }
};

inline void write_text(const QString& path, const std::string& text) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(text.data(), static_cast<qint64>(text.size()));
}

inline void write_xlsx(const QString& path, const std::vector<std::vector<std::string>>& rows) {
  lxw_workbook* wb = workbook_new(path.toStdString().c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t c = 0; c < rows[r].size(); ++c)
      worksheet_write_string(ws, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c), rows[r][c].c_str(), nullptr);
  QCOMPARE(int(workbook_close(wb)), int(LXW_NO_ERROR));
}

inline void save_shot(QWidget* w, const QString& name) {
  QDir().mkpath(QStringLiteral(VELMO_SHOT_DIR));
  QVERIFY(w->grab().save(QStringLiteral(VELMO_SHOT_DIR "/%1.png").arg(name)));
}

}  // namespace velmo::test
