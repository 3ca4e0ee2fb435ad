/*
 * Settles dark or light by asking ranked sources in turn and stopping at the first clear answer.
 * The ranking sits apart from the machine: desktop_scheme sees its sources only as the callbacks
 * in DesktopReaders, which system_desktop_readers fills with D-Bus, environment, gsettings and
 * file lookups. system_scheme joins the two; readers set for testing win first, then Windows reads
 * its registry value and other systems run the ranking. Empty text means "unknown" throughout and
 * is passed up for the caller to settle.
 */
#include "ui/widgets/desktop_scheme.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTextStream>

#ifdef _WIN32
#include <QSettings>
#endif
#ifdef VELMO_HAVE_QTDBUS
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#endif

namespace velmo::theme {
namespace {

// "Adwaita-dark" and "BreezeDark" both give dark; a name without the word, such as "Adwaita",
// gives light. Empty text would give light too, so callers test for it first.
QString from_name(const QString& name) {
  return name.contains(QLatin1String("dark"), Qt::CaseInsensitive) ? QStringLiteral("dark") : QStringLiteral("light");
}

#ifndef _WIN32
QString env(const char* name) { return qEnvironmentVariable(name).trimmed(); }

// gsettings prints a text value in single quotes; empty when the key or the
// program is missing.
QString gsettings(const QString& key) {
  // Looked up once per process; a gsettings installed later is noticed after a restart.
  static const QString program = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
  if (program.isEmpty()) return QString();
  QProcess p;
  p.start(program, {QStringLiteral("get"), QStringLiteral("org.gnome.desktop.interface"), key});
  // A failed start, a timeout or an error exit all count as no answer. The process is killed and
  // briefly waited for, so that p is not destroyed while it still runs.
  if (!p.waitForFinished(500) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    p.kill();
    p.waitForFinished(100);
    return QString();
  }
  QString out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
  // The size test keeps a lone quote from matching as both ends. 'prefer-dark' is 13 characters
  // with its quotes, and mid(1, 11) leaves the bare word.
  if (out.size() >= 2 && out.startsWith(QLatin1Char('\'')) && out.endsWith(QLatin1Char('\'')))
    out = out.mid(1, out.size() - 2);
  return out;
}

std::optional<unsigned> portal_color_scheme() {
#ifdef VELMO_HAVE_QTDBUS
  // Without a running session bus libdbus may try to launch one: not at
  // start-up, not for a colour.
  const QString runtime = env("XDG_RUNTIME_DIR");
  if (env("DBUS_SESSION_BUS_ADDRESS").isEmpty() &&
      (runtime.isEmpty() || !QFileInfo::exists(QDir(runtime).filePath(QStringLiteral("bus")))))
    return std::nullopt;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return std::nullopt;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
      QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
  call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
  // Blocks the calling thread, for 300 ms at most.
  const QDBusMessage reply = bus.call(call, QDBus::Block, 300);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  // Read answers a variant; portals before version 2 wrap it in a second one.
  QVariant v = reply.arguments().constFirst();
  // A plain answer is unwrapped in one pass and a doubly wrapped one in two; the bound stops
  // deeper nesting, which then fails toUInt.
  for (int i = 0; i < 3 && v.canConvert<QDBusVariant>(); ++i) v = qvariant_cast<QDBusVariant>(v).variant();
  bool ok = false;
  const unsigned value = v.toUInt(&ok);
  if (!ok) return std::nullopt;
  return value;
#else
  return std::nullopt;
#endif
}
#endif

}  // namespace

// A portal value other than 1 or 2 counts as silence. With portal 0, no GTK_THEME, desktop
// "ubuntu:GNOME", preference "default" and theme "Yaru-dark", the result comes from the theme
// name: dark.
QString desktop_scheme(const DesktopReaders& r) {
  if (const auto portal = r.portal()) {
    if (*portal == 1) return QStringLiteral("dark");
    if (*portal == 2) return QStringLiteral("light");
  }
  // Set by hand for one session; it outranks the stored desktop settings.
  if (const QString gtk = r.gtk_theme_env(); !gtk.isEmpty()) return from_name(gtk);
  // The variable may hold a colon-separated list, hence contains. KDE's own file is read before
  // the GNOME keys on KDE and after them elsewhere.
  const bool kde = r.current_desktop().contains(QLatin1String("KDE"), Qt::CaseInsensitive);
  if (kde)
    if (const QString scheme = r.kde_color_scheme(); !scheme.isEmpty()) return from_name(scheme);
  const QString preference = r.gnome_color_scheme();
  if (preference == QLatin1String("prefer-dark")) return QStringLiteral("dark");
  if (preference == QLatin1String("prefer-light")) return QStringLiteral("light");
  // Before GNOME 42 the theme's name was the only sign.
  if (const QString gtk = r.gtk_theme(); !gtk.isEmpty()) return from_name(gtk);
  if (!kde)
    if (const QString scheme = r.kde_color_scheme(); !scheme.isEmpty()) return from_name(scheme);
  return QString();
}

QString kde_color_scheme(const QString& config_home) {
  QFile f(QDir(config_home).filePath(QStringLiteral("kdeglobals")));
  if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return QString();
  QTextStream in(&f);
  bool general = false;
  while (!in.atEnd()) {
    const QString line = in.readLine().trimmed();
    if (line.startsWith(QLatin1Char('['))) {
      // Any other header closes the group, so a ColorScheme entry elsewhere is ignored.
      general = line == QLatin1String("[General]");
      continue;
    }
    if (!general) continue;
    // No '=' gives -1 and an empty key gives 0; both are skipped. "ColorScheme[$e]=BreezeDark"
    // yields "BreezeDark".
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    // KDE marks entries with flags such as ColorScheme[$e]; the name counts.
    if (eq > 0 && line.left(eq).trimmed().section(QLatin1Char('['), 0, 0) == QLatin1String("ColorScheme"))
      return line.mid(eq + 1).trimmed();
  }
  return QString();
}

// Only stores the callbacks; nothing is read until desktop_scheme calls one.
DesktopReaders system_desktop_readers() {
  DesktopReaders r;
#ifdef _WIN32
  r.portal = [] { return std::optional<unsigned>(); };
  r.gtk_theme_env = r.current_desktop = r.gnome_color_scheme = r.gtk_theme = r.kde_color_scheme = [] {
    return QString();
  };
#else
  r.portal = portal_color_scheme;
  r.gtk_theme_env = [] { return env("GTK_THEME"); };
  r.current_desktop = [] { return env("XDG_CURRENT_DESKTOP"); };
  r.gnome_color_scheme = [] { return gsettings(QStringLiteral("color-scheme")); };
  r.gtk_theme = [] { return gsettings(QStringLiteral("gtk-theme")); };
  r.kde_color_scheme = [] {
    return kde_color_scheme(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
  };
#endif
  return r;
}

namespace {
std::optional<DesktopReaders>& readers_for_testing() {
  static std::optional<DesktopReaders> r;
  return r;
}
}  // namespace

void use_desktop_readers_for_testing(std::optional<DesktopReaders> readers) {
  readers_for_testing() = std::move(readers);
}

QString system_scheme() {
  if (const auto& r = readers_for_testing()) return desktop_scheme(*r);
#ifdef _WIN32
  const QSettings personalize(
      QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize"),
      QSettings::NativeFormat);
  const QVariant light = personalize.value(QStringLiteral("AppsUseLightTheme"));
  // A missing value means unknown, not light.
  if (!light.isValid()) return QString();
  return light.toInt() == 0 ? QStringLiteral("dark") : QStringLiteral("light");
#else
  return desktop_scheme(system_desktop_readers());
#endif
}

QString auto_theme_label() {
#ifdef _WIN32
  return QStringLiteral("Auto (follow Windows)");
#else
  return QStringLiteral("Auto (follow desktop)");
#endif
}

QString auto_theme_hint() {
#ifdef _WIN32
  return QStringLiteral(" Auto follows the Windows dark-mode setting.");
#else
  return QStringLiteral(" Auto follows the desktop's light or dark setting.");
#endif
}

}  // namespace velmo::theme
