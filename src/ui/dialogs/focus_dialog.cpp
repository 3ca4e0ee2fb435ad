/*
 * Lets the user pick a fixed focus or autofocus while watching the live view. The checkbox and
 * slider write to focus_ and pass it straight to the camera, so the picture shows the effect
 * before anything is stored. Only accept() copies focus_ into the settings, so Cancel leaves the
 * saved value alone.
 */
#include "ui/dialogs/focus_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include "core/context/app_context.h"
#include "core/util/log.h"
#include "core/vision/camera.h"
#include "ui/dialogs/dialogs.h"

namespace velmo {

FocusDialog::FocusDialog(AppContext& ctx, QWidget* parent) : LiveViewDialog(ctx, parent) {
  setObjectName(QStringLiteral("focusDialog"));
  setWindowTitle(QStringLiteral("Adjust focus"));
  focus_ = ctx_.settings.camera_focus;
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(16, 14, 16, 14);
  v->setSpacing(10);
  auto* top = new QLabel(QStringLiteral("Place the tray/part as it will sit during scanning, then drag until the image "
                                        "is sharp. This focus is saved and used on every screen."));
  top->setWordWrap(true);
  v->addWidget(top);
  v->addWidget(_make_view(), 0, Qt::AlignHCenter);
  auto_ = new QCheckBox(QStringLiteral("Autofocus (let the camera focus automatically)"));
  auto_->setObjectName(QStringLiteral("autofocus"));
  v->addWidget(auto_);
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(QStringLiteral("Focus:")));
  slider_ = new QSlider(Qt::Horizontal);
  slider_->setObjectName(QStringLiteral("focusSlider"));
  slider_->setRange(FOCUS_MIN, FOCUS_MAX);
  row->addWidget(slider_, 1);
  value_ = new QLabel;
  value_->setObjectName(QStringLiteral("focusValue"));
  value_->setFixedWidth(40);
  row->addWidget(value_);
  v->addLayout(row);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
  connect(buttons, &QDialogButtonBox::accepted, this, &FocusDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  v->addWidget(buttons);

  {
    const QSignalBlocker b1(auto_), b2(slider_);
    // The test is whether a value is present, not whether it is zero: a saved focus of 0 is manual
    // focus and leaves the box clear. With no saved value the slider rests at (0 + 255) / 2 = 127.
    auto_->setChecked(!focus_);
    slider_->setValue(focus_ ? *focus_ : (FOCUS_MIN + FOCUS_MAX) / 2);
  }
  slider_->setEnabled(!auto_->isChecked());
  _refresh_value();
  connect(auto_, &QCheckBox::toggled, this, &FocusDialog::_on_toggled);
  connect(slider_, &QSlider::valueChanged, this, &FocusDialog::_on_slider);
}

// Reads the widgets rather than focus_, so call it after they have changed.
void FocusDialog::_refresh_value() {
  value_->setText(auto_->isChecked() ? QStringLiteral("auto") : QString::number(slider_->value()));
}

void FocusDialog::_on_toggled(bool checked) {
  try {
    log_errors("FocusDialog._on_toggled", [&] {
      slider_->setEnabled(!checked);
      // Leaving autofocus takes over the slider's position, for example 127 if the dialog opened
      // on autofocus. focus_ is set before the camera is called, so Save has the choice even if
      // the camera call throws.
      focus_ = checked ? std::nullopt : std::optional<int>(slider_->value());
      if (camera_) camera_->set_focus(focus_);
      _refresh_value();
    });
  } catch (...) {
  }
}

void FocusDialog::_on_slider(int value) {
  try {
    log_errors("FocusDialog._on_slider", [&] {
      _refresh_value();
      // Under autofocus a slider change must not put a number into focus_, or Save would store
      // manual focus.
      if (auto_->isChecked()) return;
      focus_ = value;
      if (camera_) camera_->set_focus(focus_);
    });
  } catch (...) {
  }
}

void FocusDialog::accept() {
  // Kept for the rollback, because the shared settings have to be changed before save() can write
  // them.
  const std::optional<int> before = ctx_.settings.camera_focus;
  try {
    log_errors("FocusDialog.accept", [&] {
      ctx_.settings.camera_focus = focus_;
      ctx_.settings.save();
    });
  } catch (const std::exception& e) {
    // Not stored means not set: the screens keep the focus they had, and the
    // dialog stays open for another try or Cancel.
    ctx_.settings.camera_focus = before;
    dialogs::warning(this, QStringLiteral("Adjust focus"),
                     QStringLiteral("The focus setting could not be saved, so it was not changed.\n\n%1")
                         .arg(QString::fromUtf8(e.what())));
    return;
  }
  // Reached only after a successful save. It ends in done(), which releases the camera.
  LiveViewDialog::accept();
}

}  // namespace velmo
