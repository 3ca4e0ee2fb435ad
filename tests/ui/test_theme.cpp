// Theme: palettes, stylesheet generation, widget kit and window sizing.
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleHints>
#include <QSet>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <optional>

#include "ui/widgets/desktop_scheme.h"
#include "ui/widgets/theme.h"

using namespace velmo;

namespace {

// Readers that answer from fixed texts and count how often gsettings was run.
struct FakeDesktop {
  // In the cases below 1 means dark, 2 light and 0 no preference; an empty optional means the
  // portal gave no answer.
  std::optional<unsigned> portal;
  QString gtk_env, desktop, scheme, gtk, kde;
  int gsettings_runs = 0;
  // The readers keep a pointer to this object, so it must outlive them and stay where it is. They
  // read the fields when called, so a later change to a field shows in the next answer.
  theme::DesktopReaders readers() {
    theme::DesktopReaders r;
    r.portal = [this] { return portal; };
    r.gtk_theme_env = [this] { return gtk_env; };
    r.current_desktop = [this] { return desktop; };
    // The comma operator counts the run first and then yields the text; both gsettings readers
    // share one counter.
    r.gnome_color_scheme = [this] { return ++gsettings_runs, scheme; };
    r.gtk_theme = [this] { return ++gsettings_runs, gtk; };
    r.kde_color_scheme = [this] { return kde; };
    return r;
  }
};

// Relative luminance as WCAG defines it: each sRGB channel is made linear, then weighted by how
// bright it looks. Black gives 0 and white gives 1.
double luminance(const QColor& c) {
  auto ch = [](double v) {
    v /= 255.0;
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * ch(c.red()) + 0.7152 * ch(c.green()) + 0.0722 * ch(c.blue());
}

// The WCAG contrast ratio, the same whichever colour comes first because the lighter one is moved
// to the top. Equal colours give 1; white on black gives (1 + 0.05) / (0 + 0.05) = 21.
double contrast(const QColor& a, const QColor& b) {
  double la = luminance(a), lb = luminance(b);
  if (la < lb) std::swap(la, lb);
  return (la + 0.05) / (lb + 0.05);
}

QSet<QString> hex_colours(const QString& text) {
  QSet<QString> out;
  // The word boundary keeps an eight-digit colour from being taken for its first six digits. Short
  // forms such as #fff and rgba() values are not collected.
  static const QRegularExpression re(QStringLiteral("#[0-9a-fA-F]{6}\\b"));
  for (auto it = re.globalMatch(text); it.hasNext();) out.insert(it.next().captured(0).toLower());
  return out;
}

// A sample page of the kit: the widgets every screen is built from.
QWidget* kit_page() {
  // The page has no parent, so the caller must delete it; that also deletes the widgets, which the
  // layouts hand to the page.
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("page"));
  page->setAttribute(Qt::WA_StyledBackground, true);
  // The colour is read from the current palette here, so the theme has to be set before the page
  // is built. The id selector keeps the background off the child widgets.
  page->setStyleSheet(QStringLiteral("QWidget#page{background:%1;}").arg(theme::color("PAGE")));
  auto* v = new QVBoxLayout(page);
  v->addWidget(theme::page_title(QStringLiteral("🎯  Item Training")));
  v->addWidget(theme::page_sub(QStringLiteral("Teach the program what each part looks like.")));
  QFrame* c = theme::card(QStringLiteral("violet"));
  // The cast is unchecked and relies on card() giving its frame a vertical box layout.
  auto* cl = static_cast<QVBoxLayout*>(c->layout());
  cl->addWidget(theme::group_title(QStringLiteral("📂 Data source")));
  cl->addWidget(theme::caption(QStringLiteral("Item name")));
  auto* edit = new QLineEdit(QStringLiteral("Hex bolt M8 × 40"));
  cl->addWidget(edit);
  cl->addWidget(theme::hint(QStringLiteral("✓ Connected · 1,204 items")));
  auto [row, box] = theme::check_row(QStringLiteral("Copy to clipboard"), QStringLiteral("After each confident match"), true);
  box->setChecked(true);
  cl->addWidget(row);
  cl->addWidget(theme::banner(QStringLiteral("⚠️ Markers not found — working appearance-only.")));
  cl->addWidget(theme::detail_grid({{"SKU", "HB-M8-40"}, {"Bin", "A-12"}, {"Weight", "21 g"}}));
  auto* buttons = new QHBoxLayout;
  auto* primary = new QPushButton(QStringLiteral("🔍 Scan now"));
  primary->setObjectName(theme::PRIMARY);
  buttons->addWidget(primary);
  buttons->addWidget(new QPushButton(QStringLiteral("Cancel")));
  cl->addLayout(buttons);
  v->addWidget(c);
  auto* radios = new QHBoxLayout;
  auto* r1 = new theme::RadioCard(QStringLiteral("Built-in"), QStringLiteral("Edit here"));
  r1->setChecked(true);
  radios->addWidget(r1);
  radios->addWidget(new theme::RadioCard(QStringLiteral("CSV / Excel"), QStringLiteral("Live lookup")));
  v->addLayout(radios);
  page->resize(520, 640);
  return page;
}

}  // namespace

// The tests run in one process and share its theme, application style sheet, image folder and
// TMPDIR, so a test that changes one of these must not rely on what the previous test left, beyond
// what cleanup() resets.
class TestTheme : public QObject {
  Q_OBJECT

 private slots:
  // QtTest calls this after each test function and each data row, even a failed one, so the next
  // test starts with the light theme and no style sheet.
  void cleanup() {
    theme::set_theme(QStringLiteral("light"));
    qApp->setStyleSheet(QString());
  }

  void palettes_have_identical_keys_and_valid_colours() {
    const auto& light = theme::LIGHT();
    const auto& dark = theme::DARK();
    QCOMPARE(light.size(), dark.size());
    QCOMPARE(light.size(), size_t(67));
    // Keys are compared by position, so both palettes must list them in the same order. qcolor()
    // looks in the current theme, hence the switch before each lookup.
    for (size_t i = 0; i < light.size(); ++i) {
      QCOMPARE(light[i].first, dark[i].first);
      theme::set_theme(QStringLiteral("light"));
      QVERIFY2(theme::qcolor(light[i].first).isValid(), qPrintable(light[i].first));
      theme::set_theme(QStringLiteral("dark"));
      QVERIFY2(theme::qcolor(dark[i].first).isValid(), qPrintable(dark[i].first));
    }
    // The loop ends with the dark theme set, so this reads the dark shadow, whose alpha of 110
    // must survive the conversion from text.
    QCOMPARE(theme::qcolor("SHADOW"), QColor(0, 0, 0, 110));
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, theme::color("NO_SUCH_KEY"));
  }

  void set_theme_and_resolve() {
    QCOMPARE(theme::set_theme(QStringLiteral("dark")), QStringLiteral("dark"));
    QCOMPARE(theme::current(), QStringLiteral("dark"));
    QCOMPARE(theme::color("SURFACE"), QStringLiteral("#1a1d27"));
    QVERIFY(theme::APP_QSS().contains(QStringLiteral("#1a1d27")));
    // An unknown name falls back to light, and the return value is the theme really set, not the
    // one asked for.
    QCOMPARE(theme::set_theme(QStringLiteral("solarized")), QStringLiteral("light"));
    QCOMPARE(theme::color("SURFACE"), QStringLiteral("#ffffff"));
    QCOMPARE(theme::resolve(QStringLiteral("dark")), QStringLiteral("dark"));
    QCOMPARE(theme::resolve(QStringLiteral("light")), QStringLiteral("light"));
    // Auto asks the desktop first.
    FakeDesktop desk;
    // desk must stay alive until the readers are taken out at the end of this test, because they
    // point into it.
    desk.portal = 1;
    theme::use_desktop_readers_for_testing(desk.readers());
    QCOMPARE(theme::resolve(QStringLiteral("auto")), QStringLiteral("dark"));
    // A desktop that says nothing: the offscreen platform runs light; a dark
    // system palette reads as dark.
    desk.portal.reset();
    theme::use_desktop_readers_for_testing(desk.readers());
    QCOMPARE(theme::resolve(QStringLiteral("auto")), QStringLiteral("light"));
#if QT_VERSION < QT_VERSION_CHECK(6, 5, 0)
    // Compiled only before Qt 6.5, the release that added QStyleHints::colorScheme(). Here a
    // window colour darker than its text has to be read as a dark system. The palette belongs to
    // the whole application, so the old one is put back.
    const QPalette old = QGuiApplication::palette();
    QPalette dark = old;
    dark.setColor(QPalette::Window, QColor("#202020"));
    dark.setColor(QPalette::WindowText, QColor("#f0f0f0"));
    QGuiApplication::setPalette(dark);
    QCOMPARE(theme::resolve(QStringLiteral("auto")), QStringLiteral("dark"));
    QGuiApplication::setPalette(old);
#endif
    theme::use_desktop_readers_for_testing(std::nullopt);
  }

  void desktop_scheme_asks_each_source_in_turn() {
    // Each row fills all the sources, often with contradicting answers, to show which one wins; an
    // empty want means that none decided. In the third row the portal has no preference and
    // GTK_THEME is empty, so GNOME's own prefer-dark decides, at the cost of running gsettings. In
    // the first KDE row BreezeDark answers before gsettings is needed.
    struct Case {
      const char* name;
      std::optional<unsigned> portal;
      const char *gtk_env, *desktop, *scheme, *gtk, *kde, *want;
      bool runs_gsettings;
    } cases[] = {
        {"portal: dark", 1u, "", "GNOME", "prefer-light", "Adwaita", "", "dark", false},
        {"portal: light over a dark GTK theme", 2u, "", "", "", "Adwaita-dark", "", "light", false},
        {"portal without preference, GNOME's own", 0u, "", "GNOME", "prefer-dark", "Adwaita", "", "dark", true},
        {"GTK_THEME set for the session", std::nullopt, "Adwaita:dark", "", "prefer-light", "", "", "dark", false},
        {"GNOME before 42: the theme's name", std::nullopt, "", "GNOME", "default", "Yaru-dark", "", "dark", true},
        {"GNOME light", std::nullopt, "", "GNOME", "prefer-light", "Adwaita-dark", "", "light", true},
        {"KDE: its colour scheme first", std::nullopt, "", "KDE", "prefer-dark", "Breeze", "BreezeDark", "dark",
         false},
        {"KDE: light scheme", std::nullopt, "", "KDE", "", "Adwaita-dark", "BreezeLight", "light", false},
        {"other desktop with a kdeglobals", std::nullopt, "", "XFCE", "", "", "BreezeDark", "dark", true},
        {"nothing said", std::nullopt, "", "", "", "", "", "", true},
    };
    for (const auto& c : cases) {
      // A new object for each case starts the gsettings counter at zero.
      FakeDesktop desk;
      desk.portal = c.portal;
      desk.gtk_env = QString::fromLatin1(c.gtk_env);
      desk.desktop = QString::fromLatin1(c.desktop);
      desk.scheme = QString::fromLatin1(c.scheme);
      desk.gtk = QString::fromLatin1(c.gtk);
      desk.kde = QString::fromLatin1(c.kde);
      QCOMPARE(theme::desktop_scheme(desk.readers()), QString::fromLatin1(c.want));
      // gsettings is a program to start: not run once an earlier source said.
      QVERIFY2((desk.gsettings_runs > 0) == c.runs_gsettings, c.name);
    }

    QTemporaryDir home;
    // With no kdeglobals in the folder the answer is an empty string, not an error.
    QCOMPARE(theme::kde_color_scheme(home.path()), QString());
    QFile f(QDir(home.path()).filePath(QStringLiteral("kdeglobals")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The first ColorScheme is a decoy in another group. The real one carries a [$e] marker after
    // its key and spaces around its value, so the reader has to keep to [General], accept the
    // marker and trim the value.
    f.write("[Colors:View]\nColorScheme=NotThisOne\n\n[General]\nfixed=Hack,10\nColorScheme[$e]= BreezeDark \n");
    f.close();
    QCOMPARE(theme::kde_color_scheme(home.path()), QStringLiteral("BreezeDark"));
  }

  void dark_stylesheet_uses_only_dark_colours() {
    theme::set_theme(QStringLiteral("dark"));
    const QString qss = theme::build_qss();
    // Read after build_qss(), the call that draws the images into this folder.
    const QString chevron = theme::image_folder() + QStringLiteral("/velmoidenta_chevron_dark.png");
    QVERIFY(QFile::exists(chevron));
    QVERIFY(qss.contains(QDir::fromNativeSeparators(chevron)));
    QVERIFY(qss.contains(QStringLiteral("velmoidenta_spin_up_dark.png")));
    QVERIFY(qss.contains(QStringLiteral("velmoidenta_check.png")));
    // Everything the style sheet may use: the dark palette and the brand constants that are the
    // same in both themes. A light colour written straight into the style sheet would show up as a
    // stranger.
    QSet<QString> allowed;
    for (const auto& [k, v] : theme::DARK()) allowed.insert(v.toLower());
    for (const char* c : {theme::BRAND_GRAD_0, theme::VIOLET, theme::PINK, theme::BRAND_L, theme::VIOLET_L,
                          theme::PINK_L, theme::ON_BRAND, theme::ON_BRAND_SOFT, theme::ON_BRAND_DIM,
                          theme::BRAND_ON_LIGHT})
      allowed.insert(QString::fromLatin1(c));
    for (const QString& c : hex_colours(qss + theme::NAV_QSS()))
      QVERIFY2(allowed.contains(c), qPrintable(QStringLiteral("colour not from the dark palette: ") + c));
    QImage img(chevron);
    QCOMPARE(img.size(), QSize(28, 28));
    // A clear corner together with a painted point just below the centre rules out both a blank
    // image and a filled square.
    QCOMPARE(img.pixelColor(0, 0).alpha(), 0);
    QVERIFY(img.pixelColor(14, 17).alpha() > 0);
  }

  void unusable_temp_folder_gives_the_base_stylesheet() {
    QTemporaryDir dir;
    const QString file = QDir(dir.path()).filePath(QStringLiteral("a-file"));
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    // A file where the folder should be fails even as root; a missing folder
    // must not send the images into the working folder instead.
    for (const QString& temp : {file, QDir(dir.path()).filePath(QStringLiteral("missing"))}) {
      // Building first makes sure that the image folder exists, so that there is something to take
      // away in each round.
      QVERIFY(!theme::build_qss().isEmpty());
      // Taken away as a temp cleaner would, and never more than the run's
      // own folder: its images, then the folder once empty.
      const QString made = theme::image_folder();
      // The prefix is checked before anything is deleted, so a wrong path stops the test instead
      // of emptying some other folder.
      QVERIFY2(QFileInfo(made).fileName().startsWith(QLatin1String("velmoidenta-")), qPrintable(made));
      QDir folder(made);
      for (const QString& png : folder.entryList({QStringLiteral("*.png")}, QDir::Files)) QVERIFY(folder.remove(png));
      // rmdir() succeeds only on an empty folder, so this also shows that nothing but PNG files
      // was in it.
      QVERIFY(QDir().rmdir(made));
      const QByteArray old = qgetenv("TMPDIR");
      qputenv("TMPDIR", temp.toLocal8Bit());
      const QString qss = theme::build_qss();
      // Restored before the comparisons, since a failing one returns at once and would leave later
      // tests with a broken temp folder.
      qputenv("TMPDIR", old);
      // With nowhere to put the images the result is the plain style sheet, with no links to files
      // that do not exist.
      QCOMPARE(qss, theme::APP_QSS());
      QVERIFY(QDir::current().entryList({QStringLiteral("velmoidenta*")}, QDir::AllEntries).isEmpty());
      // Once the temporary folder works again the images come back.
      QVERIFY(theme::build_qss().contains(theme::image_folder() + QStringLiteral("/velmoidenta_check.png")));
      QVERIFY(QFileInfo(theme::image_folder()).isDir());
    }
  }

  // Also run on its own in a child process by the test below.
  void generated_images_are_private_readable_and_drawn() {
    qApp->setStyleSheet(theme::build_qss());
    const QString folder = theme::image_folder();
    // absolutePath() of the folder is its parent, so the folder must lie directly in the temp
    // folder.
    QCOMPARE(QFileInfo(folder).absolutePath(), QDir::fromNativeSeparators(QDir::tempPath()));
#ifdef Q_OS_UNIX
    const auto others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                        QFile::WriteOther | QFile::ExeOther;
    // Masking with the group and other bits leaves nothing when only the owner has access.
    QCOMPARE(QFile::permissions(folder) & others, QFileDevice::Permissions());
#endif
    // The _light names need the light theme to be current. cleanup() sees to that in a full run;
    // in the child process no test has set a theme before, so the starting theme has to be light
    // too. The tick has one file for both themes.
    const struct {
      const char* name;
      int side;
    } images[] = {{"velmoidenta_chevron_light.png", 28}, {"velmoidenta_spin_up_light.png", 20},
                  {"velmoidenta_spin_down_light.png", 20}, {"velmoidenta_check.png", 18}};
    for (const auto& i : images) {
      const QString path = folder + QLatin1Char('/') + QLatin1String(i.name);
      // The style sheet must name the full path of each image, and the file behind it must load at
      // the expected size; an unreadable file would give an empty size.
      QVERIFY2(qApp->styleSheet().contains(QStringLiteral("url(%1)").arg(path)), i.name);
      QCOMPARE(QImage(path).size(), QSize(i.side, i.side));
    }
    // The tick is the only white on a checked box's brand fill.
    QCheckBox box;
    box.setChecked(true);
    box.resize(box.sizeHint());
    // grab() draws the box without showing it. It has no text, so only the indicator at its left
    // edge matters, and the scan covers at most 24 columns and stops at the first bright pixel.
    const QImage shot = box.grab().toImage();
    bool white = false;
    for (int y = 0; y < shot.height() && !white; ++y)
      for (int x = 0; x < std::min(shot.width(), 24) && !white; ++x) white = shot.pixelColor(x, y).lightness() > 230;
    QVERIFY(white);
  }

  void generated_images_follow_no_planted_link_and_leave_nothing_behind() {
    // shared becomes the child's temp folder; victim lies outside it and holds the file the
    // planted links point to. Writing through a link would change that file.
    QTemporaryDir shared, victim;
    const QString target = QDir(victim.path()).filePath(QStringLiteral("victim.txt"));
    QFile f(target);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("not yours");
    f.close();
    // Links where the images once went; the spin arrows' names are left free.
    const QStringList planted{QStringLiteral("velmoidenta_check.png"), QStringLiteral("velmoidenta_chevron_light.png")};
    for (const QString& name : planted) QVERIFY(QFile::link(target, QDir(shared.path()).filePath(name)));

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Only the child gets the changed variable, so this process keeps its own temp folder. A
    // separate process is also needed to see what remains after exit.
    env.insert(QStringLiteral("TMPDIR"), shared.path());
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // QtTest takes the name of a test function as an argument and runs just that one, so the child
    // does not start further children.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("generated_images_are_private_readable_and_drawn")});
    QVERIFY(child.waitForFinished(60000));

    // The same file is opened again to show that its content is untouched; the listing after it
    // shows that nothing was added beside it.
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("not yours"));
    QCOMPARE(QDir(victim.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("victim.txt")});
    // Qt may leave its own runtime folder there; ours are all named so.
    QStringList left = QDir(shared.path()).entryList({QStringLiteral("velmoidenta*")},
                                                     QDir::AllEntries | QDir::Hidden | QDir::System);
    // Only the two planted links may remain, so the child's own image folder must be gone by the
    // time it has exited. Both lists are sorted so that the listing order does not matter.
    QStringList want = planted;
    left.sort();
    want.sort();
    QCOMPARE(left, want);
    // The child found its images private, readable and drawn.
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, child.readAll().constData());
  }

  void card_accent_draws_its_top_border() {
    qApp->setStyleSheet(theme::build_qss());
    // The second row checks the fallback: an unknown accent is stored as brand and drawn in the
    // brand colour.
    struct Case {
      const char* accent;
      const char* expect_property;
      const char* colour_key;
    } cases[] = {{"amber", "amber", "AMBER"}, {"nonsense", "brand", "BRAND"}, {"ok", "ok", "OK"}};
    for (const auto& c : cases) {
      QFrame* f = theme::card(QString::fromLatin1(c.accent), false);
      QCOMPARE(f->property("accent").toString(), QString::fromLatin1(c.expect_property));
      f->resize(200, 80);
      const QImage img = f->grab().toImage();
      // Halfway along the 200 pixel width and one pixel down, the point lies in the top border,
      // well away from the corners. Comparing names leaves the alpha value out.
      QCOMPARE(img.pixelColor(100, 1).name(), theme::qcolor(QString::fromLatin1(c.colour_key)).name());
      delete f;
    }
  }

  void detail_grid_stripes_and_pads_the_last_row() {
    // Five pairs at two to a row give three rows, the last with a single pair.
    QWidget* grid = theme::detail_grid({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}}, 2);
    // Only direct children are counted, so a frame nested inside a row cannot pass for a row.
    const auto rows = grid->findChildren<QFrame*>(QStringLiteral("dgridRow"), Qt::FindDirectChildrenOnly);
    QCOMPARE(rows.size(), 3);
    // The stripes alternate from the plain surface: rows 0 and 2 use SURFACE, row 1 uses
    // ZEBRA_ROW.
    QVERIFY(rows[0]->styleSheet().contains(theme::color("SURFACE")));
    QVERIFY(rows[1]->styleSheet().contains(theme::color("ZEBRA_ROW")));
    QVERIFY(rows[2]->styleSheet().contains(theme::color("SURFACE")));
    auto* last = static_cast<QHBoxLayout*>(rows[2]->layout());
    QCOMPARE(last->count(), 2);  // one cell and the stretch
    QVERIFY(last->itemAt(1)->spacerItem() != nullptr);
    QCOMPARE(last->stretch(1), 1);
    delete grid;
  }

  void place_in_work_area_fits_frame_on_screen() {
    QScreen* s = QGuiApplication::primaryScreen();
    QVERIFY(s);
    const QRect work = s->availableGeometry();
    QWidget w;
    // The window starts three work areas high, above the top edge and past the right one, so it
    // has to be both shrunk and moved.
    w.resize(work.width() / 2, work.height() * 3);
    w.move(work.right() - 50, work.top() - 200);
    w.show();
    // The window system adds the frame when the window is shown, so frameGeometry() is meaningful
    // only after this wait.
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    theme::place_in_work_area(&w);
    QVERIFY2(work.contains(w.frameGeometry()), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                               .arg(w.frameGeometry().x())
                                                               .arg(w.frameGeometry().y())
                                                               .arg(w.frameGeometry().width())
                                                               .arg(w.frameGeometry().height())));
    // The width already fitted, so it must stay as it was; only the height may be cut.
    QCOMPARE(w.width(), work.width() / 2);
  }

  void fit_dialog_caps_tall_content_at_work_area_minus_margin() {
    QScreen* s = QGuiApplication::primaryScreen();
    const QRect work = s->availableGeometry();
    QDialog dlg;
    auto* root = new QVBoxLayout(&dlg);
    root->setContentsMargins(0, 0, 0, 0);
    auto body = theme::scroll_body();
    root->addWidget(body.scroll);
    // Eighty rows are meant to be taller than the screen, so that the cap and not the content
    // decides the height.
    for (int i = 0; i < 80; ++i) body.layout->addWidget(theme::caption(QStringLiteral("Row %1").arg(i)));
    theme::fit_dialog(&dlg, body.scroll, body.content);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    // The dialog stops 72 pixels short of the work area: 1008 on one that is 1080 high.
    QCOMPARE(dlg.height(), work.height() - 72);
    // A positive maximum means that the rows which do not fit can still be reached by scrolling.
    QVERIFY(body.scroll->verticalScrollBar()->maximum() > 0);
    // No minimum height may stay on the scroll area, or the dialog could not be made smaller
    // afterwards.
    QCOMPARE(body.scroll->minimumHeight(), 0);
  }

  // Every text of the kit stays readable in both palettes: the colour the
  // stylesheet gives each label, button and input contrasts with its surface.
  void corner_markers_and_radio_card() {
    QLabel video;
    video.setFixedSize(480, 320);
    const auto marks = theme::corner_markers(&video);
    QCOMPARE(marks.size(), 4);
    // Clockwise from the top left, each 12 pixels from the edges. With markers 18 wide the far
    // positions are 480 - 18 - 12 = 450 and 320 - 18 - 12 = 290.
    const QPoint expect[4] = {{12, 12}, {450, 12}, {450, 290}, {12, 290}};
    for (int i = 0; i < 4; ++i) {
      QCOMPARE(marks[i]->text(), QString::number(i));
      QCOMPARE(marks[i]->pos(), expect[i]);
      QCOMPARE(marks[i]->size(), QSize(18, 18));
    }
    // A click anywhere on the pill card, even over its subtitle, selects it.
    QWidget host;
    auto* l = new QHBoxLayout(&host);
    auto* a = new theme::RadioCard(QStringLiteral("Built-in"), QStringLiteral("Edit here"));
    auto* b = new theme::RadioCard(QStringLiteral("CSV / Excel"), QStringLiteral("Live lookup"));
    l->addWidget(a);
    l->addWidget(b);
    a->setChecked(true);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    QCOMPARE(b->objectName(), QString::fromLatin1(theme::RADIO_CARD));
    // The click lands 4 pixels from the right edge at the height of the subtitle, where a button
    // reacting only to its indicator and label would miss it.
    QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(b->width() - 4, b->sub_label()->geometry().center().y()));
    QVERIFY(b->isChecked());
    // Both cards sit in one host, and choosing one must clear the other without an explicit button
    // group.
    QVERIFY(!a->isChecked());
  }

  // QtTest pairs this with the function of the same name without _data and runs that once per row,
  // with cleanup() in between.
  void kit_text_is_readable_in_both_themes_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("light") << QStringLiteral("light");
    QTest::newRow("dark") << QStringLiteral("dark");
  }
  void kit_text_is_readable_in_both_themes() {
    QFETCH(QString, name);
    // The order matters: the palette, the style sheet and the page all take their colours from the
    // theme that is current when they are made.
    theme::set_theme(name);
    qApp->setPalette(theme::qpalette());
    qApp->setStyleSheet(theme::build_qss());
    QWidget* page = kit_page();
    // Showing the page applies the style sheet, which writes the text colours into the widgets'
    // palettes; the checks below read them from there.
    page->show();
    QVERIFY(QTest::qWaitForWindowExposed(page));
    const QColor surface = theme::qcolor("SURFACE");
    for (QLabel* l : page->findChildren<QLabel*>()) {
      if (l->text().isEmpty()) continue;
      QColor bg = surface;
      if (l->objectName() == QLatin1String("banner")) bg = theme::qcolor("BANNER_BG");
      if (l->objectName() == QLatin1String("pageTitle") || l->objectName() == QLatin1String("pageSub"))
        bg = theme::qcolor("PAGE");
      // A label inside a striped grid row has that row as its grandparent, recognised by the
      // stripe colour in its style sheet. This test comes last and so overrides the surface chosen
      // before.
      if (l->parentWidget() && l->parentWidget()->parentWidget() &&
          l->parentWidget()->parentWidget()->styleSheet().contains(theme::color("ZEBRA_ROW")))
        bg = theme::qcolor("ZEBRA_ROW");
      const QColor fg = l->palette().color(QPalette::WindowText);
      // 3.0 is the WCAG minimum for large text and is used for labels and buttons; input text has
      // to reach 4.5, the minimum for normal text.
      QVERIFY2(contrast(fg, bg) >= 3.0, qPrintable(QStringLiteral("%1 '%2': %3 on %4")
                                                       .arg(l->objectName(), l->text(), fg.name(), bg.name())));
    }
    for (QPushButton* b : page->findChildren<QPushButton*>()) {
      const QColor fg = b->palette().color(QPalette::ButtonText);
      // The primary button is measured against the violet brand colour, the others against the
      // card surface.
      const QColor bg = b->objectName() == QLatin1String(theme::PRIMARY) ? QColor(theme::VIOLET) : surface;
      QVERIFY2(contrast(fg, bg) >= 3.0, qPrintable(b->text() + QStringLiteral(": ") + fg.name()));
    }
    for (QLineEdit* e : page->findChildren<QLineEdit*>())
      QVERIFY(contrast(e->palette().color(QPalette::Text), theme::qcolor("INPUT_BG")) >= 4.5);
    // VELMO_SHOT_DIR has to be a string literal, since it is joined to the file name at compile
    // time. Each theme leaves its own picture, kit_light.png and kit_dark.png.
    QDir().mkpath(QStringLiteral(VELMO_SHOT_DIR));
    QVERIFY(page->grab().save(QStringLiteral(VELMO_SHOT_DIR "/kit_%1.png").arg(name)));
    delete page;
  }
};

QTEST_MAIN(TestTheme)
#include "test_theme.moc"
