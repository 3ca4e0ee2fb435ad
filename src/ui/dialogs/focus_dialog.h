#pragma once
// One manual focus value (or autofocus) for every camera open: webcams
// otherwise re-focus on each open, and the screens would settle on
// different focus planes. Saved as camera_focus.
#include <optional>

#include "ui/dialogs/calibration_check_dialog.h"

class QCheckBox;
class QSlider;

namespace velmo {

inline constexpr int FOCUS_MIN = 0;
inline constexpr int FOCUS_MAX = 255;

class FocusDialog : public LiveViewDialog {
  Q_OBJECT
 public:
  explicit FocusDialog(AppContext& ctx, QWidget* parent = nullptr);
  void accept() override;

  QCheckBox* autofocus_box() const { return auto_; }
  QSlider* slider() const { return slider_; }
  QLabel* value_label() const { return value_; }

 private:
  void _on_toggled(bool checked);
  void _on_slider(int value);
  void _refresh_value();

  QCheckBox* auto_ = nullptr;
  QSlider* slider_ = nullptr;
  QLabel* value_ = nullptr;
  std::optional<int> focus_;  // the value Save stores: absent for autofocus
};

}  // namespace velmo
