#pragma once
// Text read off a part, shown in a tool tip. The core escapes a code's bytes,
// but what is left may still look like markup ("<b>", "<img src=…>") to Qt,
// which guesses the format of every tool tip; such a text is handed over as
// HTML that shows it literally.
#include <QString>
#include <QTextDocument>

namespace velmo {

inline QString plain_tip(const QString& text) {
  return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) : text;
}

}  // namespace velmo
