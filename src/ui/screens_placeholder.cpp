/*
 * Builds a page with a title above one hint card, and records each show and hide twice: in the
 * page's own counters and in one list common to the process, so call order across several pages
 * can be read back.
 */
#include "ui/screens_placeholder.h"

#include <QVBoxLayout>

#include "ui/theme.h"

namespace velmo {

PlaceholderScreen::PlaceholderScreen(const QString& title, const QString& key_, QWidget* parent)
    : QWidget(parent), key(key_) {
  setObjectName(key_);
  setAttribute(Qt::WA_StyledBackground, true);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(28, 24, 28, 24);
  v->setSpacing(14);
  v->addWidget(theme::page_title(title));
  QFrame* c = theme::card();
  static_cast<QVBoxLayout*>(c->layout())->addWidget(theme::hint(QStringLiteral("⏳ This screen is on its way."), 13));
  v->addWidget(c);
  v->addStretch(1);
}

// Created on first use and not emptied here, so entries from pages already destroyed stay in it.
QStringList& PlaceholderScreen::events() {
  static QStringList e;
  return e;
}

void PlaceholderScreen::on_shown() {
  ++shown;
  events() << QStringLiteral("shown:") + key;
}

void PlaceholderScreen::on_hidden() {
  ++hidden;
  events() << QStringLiteral("hidden:") + key;
}

TrainingPlaceholder::TrainingPlaceholder(QWidget* parent)
    : PlaceholderScreen(QStringLiteral("🎯  Item Training"), QStringLiteral("training"), parent) {}

void TrainingPlaceholder::capture_current() { ++captures; }

}  // namespace velmo
