/*
 * Lets one process per key run and lets later launches bring it to the front. A lock file decides
 * who is first, and a local socket endpoint under the same name carries the request to show up.
 * acquire() either takes the lock and starts listening or pings the holder through _notify(),
 * which surfaces there as the activated() signal. raise_window() and activate_ui() do the actual
 * raising.
 */
#include "ui/shell/single_instance.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>
#include <QWidget>
#include <QWindow>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include "core/util/log.h"
#include "core/util/paths.h"

namespace velmo {
namespace {

// Log text only. The return after the switch covers values outside the enum.
const char* lock_error_name(QLockFile::LockError e) {
  switch (e) {
    case QLockFile::NoError:
      return "NoError";
    case QLockFile::LockFailedError:
      return "LockFailedError";
    case QLockFile::PermissionError:
      return "PermissionError";
    case QLockFile::UnknownError:
      return "UnknownError";
  }
  return "UnknownError";
}

#ifdef _WIN32
// Windows hands the foreground only to a window of the foreground process;
// a request from another process often leaves the window merely flashing.
void force_foreground(QWidget* window) {
  HWND hwnd = reinterpret_cast<HWND>(window->winId());
  if (!hwnd) return;
  if (IsIconic(hwnd)) ShowWindow(hwnd, 9 /* SW_RESTORE */);
  // The plain request is tried first; the thread attachment below is only the fallback.
  if (SetForegroundWindow(hwnd)) return;
  HWND fg = GetForegroundWindow();
  DWORD fg_thread = fg ? GetWindowThreadProcessId(fg, nullptr) : 0;
  DWORD our_thread = GetWindowThreadProcessId(hwnd, nullptr);
  if (fg_thread != 0 && our_thread != 0 && fg_thread != our_thread) {
    // While attached, our window's thread shares input state with the foreground thread, which
    // lets the second request through. It must be detached again, or the two threads would go on
    // sharing keyboard and focus state.
    if (AttachThreadInput(fg_thread, our_thread, TRUE)) {
      SetForegroundWindow(hwnd);
      AttachThreadInput(fg_thread, our_thread, FALSE);
    }
  }
}

// Passes on this process's own right to set the foreground, so it has an effect only while the
// caller holds that right, as a program the user has just launched normally does.
void allow_any_foreground() { AllowSetForegroundWindow(static_cast<DWORD>(-1) /* ASFW_ANY */); }
#endif

}  // namespace

// Outside Windows the account comes from the effective user id, and the USER variable is only the
// fallback when there is no usable entry.
QString _current_user() {
#ifdef _WIN32
  return qEnvironmentVariable("USERNAME");
#else
  if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_name) return QString::fromLocal8Bit(pw->pw_name);
  return qEnvironmentVariable("USER");
#endif
}

// Both launches must compute the same text, so changing this format would hide an already running
// instance. Lowercasing makes C:\Data and c:\data one key. The 40 hex digits are cut to 16, which
// gives a 28-character name without path separators, fit for a file and an endpoint.
QString _instance_key_for(const QString& folder, const QString& user) {
  // QString -> UTF-8 replaces what cannot be encoded (lone surrogates).
  const QByteArray text = (folder.toLower() + QLatin1Char('|') + user).toUtf8();
  const QByteArray digest = QCryptographicHash::hash(text, QCryptographicHash::Sha1).toHex();
  return QStringLiteral("VelmoIdenta-") + QString::fromLatin1(digest.left(16));
}

QString instance_key() {
  QString folder;
  try {
    // If the folder cannot be found, the key rests on the user alone, so such runs still exclude
    // each other.
    folder = QString::fromStdString(paths::config_dir());
  } catch (...) {
    folder.clear();
  }
  return _instance_key_for(folder, _current_user());
}

SingleInstance::SingleInstance(const QString& name, QObject* parent)
    : QObject(parent), name_(name.isEmpty() ? instance_key() : name) {}

SingleInstance::~SingleInstance() {
  // The endpoint closes before the lock is released, so a process that then gets the lock does not
  // meet our listener under the same name.
  if (server_) server_->close();
  if (lock_) lock_->unlock();
}

QString SingleInstance::lock_path() const { return QDir(QDir::tempPath()).filePath(name_ + QStringLiteral(".lock")); }

// True means this process may go on, false that another one holds the lock.
bool SingleInstance::acquire() {
  return log_errors("SingleInstance.acquire", [&] {
    lock_ = std::make_unique<QLockFile>(lock_path());
    // Never stale by age: only a lock whose owner process is gone is taken over.
    lock_->setStaleLockTime(0);
    if (lock_->tryLock(200)) {
      // Done only with the lock held; otherwise it could remove the endpoint of a live instance.
      QLocalServer::removeServer(name_);  // endpoint left by a crashed run
      server_ = new QLocalServer(this);
      // Access options take effect only when set before listen().
      server_->setSocketOptions(QLocalServer::UserAccessOption);
      connect(server_, &QLocalServer::newConnection, this, &SingleInstance::_on_connection);
      if (!server_->listen(name_))
        debuglog::error("Instance endpoint unavailable — a second launch will be refused but can't raise this window.");
      return true;
    }
    const auto err = lock_->error();
    // Anything but LockFailedError means the lock could not be used at all, for example in an
    // unwritable temp folder. Starting without protection is preferred to not starting, and no
    // endpoint is opened then.
    if (err != QLockFile::LockFailedError) {
      debuglog::error(std::string("Instance lock unavailable (") + lock_error_name(err) + ") — starting unguarded.");
      lock_.reset();
      return true;
    }
    lock_.reset();
    notified = _notify();
    debuglog::debug(notified ? "Another instance is already running — asked it to show itself."
                             : "Another instance is already running — it did not answer the activate ping.");
    return false;
  });
}

// True means that the endpoint accepted the connection, not that a window was raised. Each wait is
// bounded by TIMEOUT_MS, so a hung instance cannot block this launch for long.
bool SingleInstance::_notify() {
  QLocalSocket sock;
  sock.connectToServer(name_);
  if (!sock.waitForConnected(TIMEOUT_MS)) return false;
#ifdef _WIN32
  allow_any_foreground();
#endif
  sock.write(ACTIVATE_MESSAGE, 8);
  sock.flush();
  sock.waitForBytesWritten(TIMEOUT_MS);
  sock.disconnectFromServer();
  return true;
}

void SingleInstance::_on_connection() {
  // One signal may stand for several queued connections, so the queue is drained. Each socket
  // deletes itself on disconnect instead of piling up under the server.
  while (server_ && server_->hasPendingConnections()) {
    QLocalSocket* conn = server_->nextPendingConnection();
    if (!conn) break;
    // The connection itself is the request; its bytes are read and dropped.
    connect(conn, &QLocalSocket::readyRead, conn, [conn] { conn->readAll(); });
    connect(conn, &QLocalSocket::disconnected, conn, &QObject::deleteLater);
    emit activated();
  }
}

void raise_window(QWidget* window) {
  log_errors("single_instance.raise_window", [&] {
    if (!window) return;
    // Clears just the minimized bit, so a window that was maximized before comes back maximized.
    if (window->windowState() & Qt::WindowMinimized)
      window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->show();
    window->raise();
    window->activateWindow();
#ifdef _WIN32
    force_foreground(window);
#endif
  });
}

// The base is the preferred window, else the active one, else the first visible top-level window.
// An open modal dialog is raised after it so that it ends up on top, since it blocks input to the
// window beneath.
void activate_ui(QWidget* preferred) {
  log_errors("single_instance.activate_ui", [&] {
    QWidget* base = preferred;
    if (!base) base = QApplication::activeWindow();
    if (!base) {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && w->isWindow()) {
          base = w;
          break;
        }
      }
    }
    if (base) raise_window(base);
    QWidget* modal = QApplication::activeModalWidget();
    if (modal && modal->isVisible() && modal != base) raise_window(modal);
  });
}

}  // namespace velmo
