#pragma once
// One running copy per installation and user. A lock file decides who is
// first (and recognises a lock left by a crashed run, whose owner is dead);
// a local server that only the lock holder opens carries the request of a
// turned-away launch to come to the front. Everything fails open.
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class QWidget;

namespace velmo {

inline constexpr int TIMEOUT_MS = 1500;
inline constexpr const char* ACTIVATE_MESSAGE = "activate";

// "VelmoIdenta-" + the first 16 hex digits of SHA-1("{settings folder, lower case}|{user}").
QString instance_key();
// The same from explicit parts (tests).
QString _instance_key_for(const QString& folder, const QString& user);
// Login name of the current user, empty when it cannot be determined.
QString _current_user();

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  explicit SingleInstance(const QString& name = QString(), QObject* parent = nullptr);
  ~SingleInstance() override;

  // True: this process is the one running copy (or the guard failed open).
  // False: another copy runs and was asked to come forward; exit.
  bool acquire();
  // After a false acquire(): whether the running copy was reached.
  bool notified = false;

  const QString& name() const { return name_; }
  QString lock_path() const;
  bool listening() const { return server_ && server_->isListening(); }

 signals:
  // Once per turned-away launch.
  void activated();

 private:
  bool _notify();
  void _on_connection();

  QString name_;
  std::unique_ptr<QLockFile> lock_;
  QPointer<QLocalServer> server_;
};

// Brings a window to the front: un-minimises, shows, raises and activates it
// (on Windows also past the foreground lock).
void raise_window(QWidget* window);
// Raises the preferred window (else the active window, else the first
// visible top-level window), then the active modal dialog on top of it.
void activate_ui(QWidget* preferred = nullptr);

}  // namespace velmo
