#pragma once
// Item Training: pick an item from the catalog, photograph it from several
// directions, prune bad shots and store the rest through the enrollment flow.
// A gallery beside the live preview shows the item's saved images and the
// captures of this session, told apart by tile colour; a capture training
// would refuse as a repeat is marked as soon as it is taken. Building the
// screen syncs the catalog from the data source. Keyboard-first: Enter /
// Space capture wherever the focus is while the screen is shown. The
// capture and save buttons sit in a bar below the scrolling page, so they
// stay in sight on a small screen.
#include <QComboBox>
#include <QFrame>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/context/app_context.h"
#include "core/context/job_runner.h"
#include "ui/widgets/job_post.h"
#include "core/context/training_session.h"
#include "ui/widgets/camera_widget.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;

namespace velmo {

class CameraWidget;
class ElidedLabel;

inline constexpr int THUMB_PX = 84;
inline constexpr int CAPTION_H = 20;
inline constexpr ItemId ADD_ITEM_SENTINEL = -1;
inline constexpr const char* ADD_ITEM_BASE_LABEL = "➕  Add new item…";
inline constexpr int TILE_IMAGE_PX = THUMB_PX - 30;
inline constexpr int CAPTURE_THUMB_PX = 72;
// A gallery tile's codes read on its capture, escaped for showing (QStringList).
inline constexpr int GALLERY_CODES_ROLE = Qt::UserRole + 3;

// The selected item's SKU line, name and fields line.
class DetailsCard : public QFrame {
  Q_OBJECT
 public:
  explicit DetailsCard(QWidget* parent = nullptr);
  void set_header(const QString& name, const QString& sku_line, const QString& fields_line);
  QLabel* name_label() const { return name_; }

 private:
  QLabel* sku_;
  QLabel* name_;
  ElidedLabel* fields_;
};

// The drop-down's editor: its whole text is selected when the user moves the
// focus into it (mouse, Tab, shortcut), never when the completer popup hands
// the focus back while typing.
class SelectOnFocusLineEdit : public QLineEdit {
  Q_OBJECT
 public:
  using QLineEdit::QLineEdit;

 protected:
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  bool select_on_release_ = false;
};

// Paints a gallery tile: saved images on TILE, this session's captures on
// TINT with a BRAND outline, the caption under the image.
class GalleryTileDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class TrainingScreen : public QWidget {
  Q_OBJECT
 public:
  explicit TrainingScreen(AppContext& ctx, QWidget* parent = nullptr);
  ~TrainingScreen() override;

  // Syncs the catalog from the data source, then refills the drop-down. The
  // interactive form (the Refresh button) explains a broken field mapping.
  void reload_items(bool interactive = false);
  // The selected item; absent for the add-new entry or an empty catalog.
  std::optional<ItemId> current_item_id() const;
  // Appends a pending capture: the raw frame (what training embeds), the
  // tile image (the RGB crop when given, else the frame) and its footprint;
  // marks it when training would refuse it as a repeat. Its codes are read
  // in `frame_box` (the measured part's box, where training reads them) or
  // the tray region.
  void capture_frame(const cv::Mat& frame, const std::optional<cv::Mat>& crop_rgb = std::nullopt,
                     const std::optional<Footprint2D>& footprint = std::nullopt,
                     const std::optional<cv::Rect>& frame_box = std::nullopt);
  // The add-item dialog loop prefilled with `name`; the new item's id.
  std::optional<ItemId> add_new_item(const QString& name);
  // Addable form of a typed text: trimmed, built-in catalog only, and no
  // active item has it as its name or SKU.
  std::optional<QString> addable_name(const QString& text);

  // ---- what tests and the window look at ---------------------------------
  CameraWidget* preview() const { return preview_; }
  QComboBox* item_combo() const { return combo_; }
  SelectOnFocusLineEdit* item_editor() const { return editor_; }
  QListWidget* gallery() const { return gallery_; }
  QLabel* legend() const { return legend_; }
  QLabel* trained_chip() const { return chip_; }
  QLabel* lock_chip() const { return lock_chip_; }
  QLabel* count_chip() const { return count_chip_; }
  QLabel* source_note() const { return source_note_; }
  DetailsCard* details_card() const { return card_; }
  QPushButton* capture_button() const { return capture_btn_; }
  QPushButton* train_button() const { return train_btn_; }
  QPushButton* cancel_button() const { return cancel_btn_; }
  QPushButton* refresh_button() const { return refresh_btn_; }
  QProgressBar* progress() const { return progress_; }
  QWidget* action_bar() const { return action_bar_; }
  // Shown instead of the details card while the catalog has no item.
  QFrame* empty_note() const { return empty_note_; }
  QPushButton* open_source_button() const { return open_source_btn_; }
  QLabel* refusal_note() const { return refusal_note_; }
  int pending_count() const { return static_cast<int>(session_.size()); }
  // Why training would refuse pending capture i; empty when it would not.
  QString pending_refusal(int index) const;
  bool is_shown() const { return shown_; }
  // The window waits while Training & Save stores captures.
  Q_INVOKABLE bool job_running() const { return busy_; }
  // Called after each capture is stored while training (tests watch the
  // window keep painting).
  std::function<void(int done, int total)> on_progress;

 signals:
  // The empty catalog's button: the window shows Data Source.
  void data_source_requested();

 public slots:
  void on_shown();
  void on_hidden();
  // Ctrl+Shift+C: captures only when the preview already has a frame.
  void capture_current();
  // The capture button, Enter and Space.
  void capture();
  // Training & Save: stores the pending captures on the selected item
  // through the training session, one capture at a time (each whole or not
  // at all), each prepared as a job while the window stays live; the
  // outcome is told when the last job's result is back. Captures not
  // stored stay.
  void train();
  void cancel();
  void focus_item_dropdown();
  void view_saved(int index);
  void remove_saved(int index);
  void remove_capture(int index);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _build();
  QWidget* _build_selection();
  QWidget* _build_camera_card();
  QWidget* _build_action_bar();
  void _fit_page();
  void _populate();
  void _refresh_display();
  void _set_chip(const QString& text, const QString& bg, const QString& fg);
  void _on_search_edited(const QString& text);
  void _relabel_add_entry();
  void _on_activated(int index);
  void _choose_add_entry();
  bool _accept_completion();
  bool _handle_key(QKeyEvent* event);
  void _set_locked(bool locked);
  void _rebuild_gallery();
  void _refresh_legend();
  void _update_count();
  void _gallery_menu(const QPoint& pos);
  void _remove_tile(QListWidgetItem* item);
  // `diag` is what the measuring saw, shown beside the text when there is one.
  void _reject_capture(const QString& text, const std::optional<cv::Mat>& diag);
  void _set_busy(bool on);
  // Prepares the next capture of a running save as a job; stores it when it is back.
  void _save_next();
  void _finish_train(const TrainingOutcome& out);
  // While the first capture waits for the picture to settle.
  void _set_capturing(bool on);
  bool _busy() const { return busy_ || capturing_; }
  void _refresh_refusal_note();
  // Drops the tiles of captures the session no longer holds.
  void _sync_tiles();
  void _watch_frames();
  bool _camera_stalled() const;
  int _add_index() const;
  void _select_id(ItemId id);
  // A failed save in the operator's words.
  static QString _failure_text(const TrainingOutcome& out);

  AppContext& ctx_;
  CameraWidget* preview_ = nullptr;
  QVector<QLabel*> corners_;
  QComboBox* combo_ = nullptr;
  SelectOnFocusLineEdit* editor_ = nullptr;
  QPushButton* refresh_btn_ = nullptr;
  QLabel* chip_ = nullptr;
  QLabel* lock_chip_ = nullptr;
  QLabel* source_note_ = nullptr;
  DetailsCard* card_ = nullptr;
  QListWidget* gallery_ = nullptr;
  QLabel* legend_ = nullptr;
  QPushButton* capture_btn_ = nullptr;
  QLabel* count_chip_ = nullptr;
  QPushButton* cancel_btn_ = nullptr;
  QPushButton* train_btn_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QWidget* page_ = nullptr;
  QScrollArea* page_scroll_ = nullptr;
  QWidget* action_bar_ = nullptr;
  QFrame* empty_note_ = nullptr;
  QLabel* empty_text_ = nullptr;
  QPushButton* open_source_btn_ = nullptr;
  QLabel* refusal_note_ = nullptr;

  // The captures waiting for Training & Save, and their tile images in
  // the same order.
  TrainingSession session_{ctx_};
  std::vector<QImage> tiles_;
  // Results come back through this screen's event loop.
  JobRunner jobs_{post_to(this)};
  std::optional<ItemId> saved_item_id_;
  std::vector<QImage> saved_images_;
  QString search_text_;
  bool populating_ = false;
  bool shown_ = false;
  bool busy_ = false;
  bool capturing_ = false;
  int saving_count_ = 0;    // captures the running save began with
  ZoneProvider held_zone_;  // the preview's zone overlay, set aside while a save runs
  bool filter_installed_ = false;

  // Frame freshness of the live camera.
  QTimer frame_watch_;
  FrameStallWatch stall_;
  bool camera_was_live_ = false;  // since the last showing
};

}  // namespace velmo
