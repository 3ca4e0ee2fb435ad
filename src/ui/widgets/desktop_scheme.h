#pragma once
// Which of light and dark the desktop asks programs to use, for the "auto"
// theme. Qt 6.4 has no colour-scheme query of its own, so each desktop is
// asked where it keeps the choice: Windows in the registry; on Linux the
// freedesktop appearance setting (the settings portal over D-Bus), then the
// GNOME/GTK settings or KDE's kdeglobals.
#include <QString>

#include <functional>
#include <optional>

namespace velmo::theme {

// The Linux sources, each read only when those before it had nothing to
// say; tests hand in their own.
struct DesktopReaders {
  // org.freedesktop.appearance color-scheme: 0 no preference, 1 dark, 2 light.
  std::function<std::optional<unsigned>()> portal;
  std::function<QString()> gtk_theme_env;       // GTK_THEME
  std::function<QString()> current_desktop;     // XDG_CURRENT_DESKTOP, e.g. "KDE" or "ubuntu:GNOME"
  std::function<QString()> gnome_color_scheme;  // "prefer-dark", "prefer-light" or "default"
  std::function<QString()> gtk_theme;           // GNOME's gtk-theme, e.g. "Adwaita-dark"
  std::function<QString()> kde_color_scheme;    // kdeglobals [General] ColorScheme, e.g. "BreezeDark"
};

// "dark" or "light", or empty when no source says.
QString desktop_scheme(const DesktopReaders& readers);

// The readers of this machine. The portal is asked only over a session bus
// that exists already and answers within a short wait, and gsettings only
// when it is installed, so a desktop without either costs next to nothing.
DesktopReaders system_desktop_readers();

// The ColorScheme entry of [General] in `config_home`/kdeglobals; empty
// when the file or the entry is missing.
QString kde_color_scheme(const QString& config_home);

// "dark" or "light" as the system asks (Windows: "apps use dark mode"), or
// empty when it cannot tell.
QString system_scheme();
// Tests put their own readers in place of the system's; nullopt restores it.
void use_desktop_readers_for_testing(std::optional<DesktopReaders> readers);

// Wording of the "auto" theme on this system.
QString auto_theme_label();
QString auto_theme_hint();

}  // namespace velmo::theme
