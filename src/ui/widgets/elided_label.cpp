/*
 * Paints one line of text cut to the widget's width, with the full text kept in text_ and in the
 * tool tip.
 */
#include "ui/widgets/elided_label.h"
#include <QFontMetrics>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace velmo {

ElidedLabel::ElidedLabel(const QString& text, const QString& color, double font_px, bool bold, QWidget* parent)
    : QWidget(parent), text_(text), color_(color) {
  QFont f = font();
  // Rounded to whole pixels, 13.5 to 14, and kept at 1 or more because Qt rejects a pixel size of
  // zero.
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(font_px))));
  f.setWeight(bold ? QFont::ExtraBold : QFont::Normal);
  setFont(f);
  setAttribute(Qt::WA_TranslucentBackground, true);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setToolTip(text);
}

void ElidedLabel::setText(const QString& text) {
  text_ = text;
  setToolTip(text);
  // sizeHint depends on the text, so the layout has to ask again.
  updateGeometry();
  update();
}

QSize ElidedLabel::sizeHint() const {
  const QFontMetrics fm(font());
  return {fm.horizontalAdvance(text_) + 2, fm.height()};
}

// Narrower than most text on purpose: a layout may squeeze the label, and paintEvent then elides.
QSize ElidedLabel::minimumSizeHint() const { return {24, QFontMetrics(font()).height()}; }

void ElidedLabel::paintEvent(QPaintEvent*) {
  if (width() <= 0 || height() <= 0) return;
  QPainter p(this);
  p.setPen(color_);
  p.setFont(font());
  const QString shown = QFontMetrics(font()).elidedText(text_, Qt::ElideRight, width());
  p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shown);
}

}  // namespace velmo
