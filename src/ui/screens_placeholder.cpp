#include "ui/screens_placeholder.h"

#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

#include "core/context/app_context.h"
#include "core/util/log.h"
#include "ui/camera_widget.h"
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

ScanPlaceholder::ScanPlaceholder(AppContext* ctx, QWidget* parent)
    : PlaceholderScreen(QStringLiteral("🔍  Scan & Find"), QStringLiteral("scanning"), parent), ctx_(ctx) {
  preview_ = new CameraWidget(PREVIEW_W, 20, true, PREVIEW_H);
  preview_->setObjectName(QStringLiteral("scan_preview"));
  if (ctx_) {
    AppContext* c = ctx_;
    preview_->zone_provider = [c](const cv::Mat& frame) -> std::optional<ZoneResult> {
      auto z = c->zone_overlay(frame);
      if (!z) return std::nullopt;
      return ZoneResult{z->first, z->second};
    };
  }
  QFrame* card = theme::card();
  static_cast<QVBoxLayout*>(card->layout())->addWidget(preview_, 0, Qt::AlignHCenter);
  // Title, the "on its way" card, the stretch: the preview goes under the title.
  static_cast<QVBoxLayout*>(layout())->insertWidget(1, card);
}

void ScanPlaceholder::on_hidden() {
  PlaceholderScreen::on_hidden();
  visible_ = false;
  preview_->stop();
}

void ScanPlaceholder::on_shown() {
  PlaceholderScreen::on_shown();
  visible_ = true;
  // Opening a camera can take a moment; start it once the window is up.
  if (ctx_)
    QTimer::singleShot(0, this, [this] {
      if (visible_ && !preview_->is_live())
        preview_->start(ctx_->settings.camera_index, ctx_->settings.camera_focus);
    });
  // The model's first inference is slow; pay it off the interface thread the
  // first time the scan screen appears, so the window opens at once.
  if (ctx_ && !warm_up_started_) {
    warm_up_started_ = true;
    AppContext* ctx = ctx_;
    QThreadPool::globalInstance()->start([ctx] {
      try {
        log_errors("ScanningScreen.warm_up", [&] { ctx->warm_up(); });
      } catch (...) {
        // logged; the first scan builds the embedder again and reports it
      }
    });
  }
}

void ScanPlaceholder::do_scan() { ++scans; }

TrainingPlaceholder::TrainingPlaceholder(QWidget* parent)
    : PlaceholderScreen(QStringLiteral("🎯  Item Training"), QStringLiteral("training"), parent) {}

void TrainingPlaceholder::capture_current() { ++captures; }

}  // namespace velmo
