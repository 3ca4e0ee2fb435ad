/*
 * Runs a modal live camera preview and, on top of it, a check that the tray's corner markers are
 * visible. A timer drives the base dialog: _tick reads a frame, feed passes it to _present for
 * drawing and status, and _show scales the result into the label. CalibrationCheckDialog supplies
 * the _present step and places the label made by _make_view. The camera is held from construction
 * until the dialog is done or destroyed.
 */
#include "ui/dialogs/calibration_check_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "core/context/app_context.h"
#include "core/util/log.h"
#include "core/vision/calibrate.h"
#include "core/vision/camera.h"
#include "ui/widgets/camera_widget.h"
#include "ui/widgets/qt_convert.h"
#include "ui/widgets/theme.h"

namespace velmo {

// ------------------------------------------------------------ LiveViewDialog

LiveViewDialog::LiveViewDialog(AppContext& ctx, QWidget* parent) : QDialog(parent), ctx_(ctx) {
  setModal(true);
  camera_ = std::make_unique<Camera>(ctx_.settings.camera_index, ctx_.settings.camera_focus);
  timer_.setInterval(LIVE_VIEW_MS);
  connect(&timer_, &QTimer::timeout, this, &LiveViewDialog::_tick);
  // Ticks arrive through the event loop, so a derived constructor finishes building its widgets
  // before the first one calls _present.
  timer_.start();
}

LiveViewDialog::~LiveViewDialog() {
  // Covers a dialog destroyed without having been closed through done().
  timer_.stop();
  if (camera_) camera_->release();
}

// The derived dialog calls this once and puts the label in its layout; until then view_ is unset
// and _show drops frames. The fixed size keeps the window from jumping as pictures arrive.
QLabel* LiveViewDialog::_make_view() {
  view_ = new QLabel(QStringLiteral("📷 starting…"));
  view_->setObjectName(QStringLiteral("liveView"));
  view_->setFixedSize(PREVIEW_W, PREVIEW_H);
  view_->setAlignment(Qt::AlignCenter);
  view_->setStyleSheet(QStringLiteral("background:%1; color:%2; border-radius:8px;")
                           .arg(QString::fromLatin1(theme::VIDEO_BG), QString::fromLatin1(theme::VIDEO_PLACEHOLDER)));
  return view_;
}

// Accepting, rejecting and closing the window all end up here, so the camera is freed at once even
// if the dialog object lives on. The timer stops first so that no tick reads a released camera.
void LiveViewDialog::done(int result) {
  timer_.stop();
  if (camera_) camera_->release();
  QDialog::done(result);
}

void LiveViewDialog::_tick() {
  // An exception must not escape from a slot into Qt's event loop, and one bad frame shouldn't end
  // the preview.
  try {
    log_errors("LiveViewDialog._tick", [&] {
      if (!camera_) return;
      std::optional<cv::Mat> frame = camera_->read();
      // If no frame came, the last picture stays on screen.
      if (frame && !frame->empty()) feed(*frame);
    });
  } catch (...) {
    // logged; the next tick tries again
  }
}

void LiveViewDialog::feed(const cv::Mat& frame) { _show(_present(frame)); }

void LiveViewDialog::_show(const cv::Mat& frame) {
  if (frame.empty() || !view_) return;
  // The smaller ratio fits the whole frame without distortion. In a 640x480 view, a 1280x720 frame
  // gets min(0.5, 0.67) = 0.5 and is drawn at 640x360.
  const double scale = std::min(double(PREVIEW_W) / frame.cols, double(PREVIEW_H) / frame.rows);
  // At least one pixel, because cv::resize rejects a zero size and a very narrow frame could round
  // down to it.
  const int w = std::max(1, static_cast<int>(std::floor(frame.cols * scale)));
  const int h = std::max(1, static_cast<int>(std::floor(frame.rows * scale)));
  cv::Mat small;
  cv::resize(frame, small, cv::Size(w, h), 0, 0, cv::INTER_AREA);
  view_->setPixmap(QPixmap::fromImage(bgr_to_qimage(small)));
}

// ------------------------------------------------------------ CalibrationCheckDialog

CalibrationCheckDialog::CalibrationCheckDialog(AppContext& ctx, QWidget* parent) : LiveViewDialog(ctx, parent) {
  setObjectName(QStringLiteral("calibrationCheck"));
  setWindowTitle(QStringLiteral("Calibration check"));
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(16, 14, 16, 14);
  v->setSpacing(10);
  auto* top = new QLabel(QStringLiteral(
      "Place the empty tray in view. All four corner markers must be outlined for full (measured) mode."));
  top->setWordWrap(true);
  v->addWidget(top);
  v->addWidget(_make_view(), 0, Qt::AlignHCenter);
  status_ = new QLabel(QStringLiteral("…"));
  status_->setObjectName(QStringLiteral("calibrationStatus"));
  status_->setStyleSheet(QStringLiteral("font-size:12px;"));
  v->addWidget(status_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
  // Close has the reject role, so it leads through reject() to done() and frees the camera.
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  v->addWidget(buttons);
}

// Updates the status line from the report and returns the annotated picture, so the preview shows
// the outlines instead of the raw frame.
cv::Mat CalibrationCheckDialog::_present(const cv::Mat& frame) {
  auto [annotated, report] = annotate_calibration(frame, ctx_.settings.calibration);
  // Restyling re-polishes the label: only when the colour changes, not every frame.
  auto colour = [this](const char* key) {
    const QString sheet = QStringLiteral("font-size:12px; color:%1;").arg(theme::color(QString::fromLatin1(key)));
    if (status_->styleSheet() != sheet) status_->setStyleSheet(sheet);
  };
  if (report.mode == "full") {
    status_->setText(QStringLiteral("✓ Full mode — 4 markers detected · %1 px/mm").arg(report.px_per_mm, 0, 'f', 2));
    colour("OK");
  } else {
    // Stays "all" when the mode isn't full but the report lists no ids; otherwise ids 1 and 3 read
    // "[1, 3]".
    QString missing = QStringLiteral("all");
    if (!report.missing.empty()) {
      QStringList ids;
      for (int id : report.missing) ids << QString::number(id);
      missing = QStringLiteral("[") + ids.join(QStringLiteral(", ")) + QStringLiteral("]");
    }
    status_->setText(QStringLiteral("Appearance-only — missing marker IDs ") + missing);
    colour("BAD");
  }
  return annotated;
}

}  // namespace velmo
