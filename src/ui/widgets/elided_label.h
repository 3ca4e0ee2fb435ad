#pragma once
#include <QColor>
#include <QString>
#include <QWidget>

namespace velmo {

// One line of text, elided with "…" at the right end to the current width.
class ElidedLabel : public QWidget {
  Q_OBJECT
 public:
  ElidedLabel(const QString& text, const QString& color, double font_px, bool bold, QWidget* parent = nullptr);
  QString text() const { return text_; }
  void setText(const QString& text);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  QColor color_;
};

}  // namespace velmo
