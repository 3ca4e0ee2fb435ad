#pragma once
// Picks the catalog item that a scanned frame is trained onto, from the Scan
// & Find screen: an editable drop-down whose completer finds entries by any
// part of their text.
#include <QDialog>

#include <optional>

#include "core/types.h"

class QComboBox;
class QPushButton;

namespace velmo {

class AppContext;

class AddToTrainingDialog : public QDialog {
  Q_OBJECT
 public:
  AddToTrainingDialog(AppContext& ctx, QWidget* parent = nullptr);

  // The chosen item once the dialog was accepted; nothing otherwise.
  std::optional<ItemId> result_item_id;
  QComboBox* combo() const { return combo_; }

  // "{SKU} — {Name}", the SKU, the name or "(unnamed)", then " ✓" for a
  // trained item or " •" for one without vectors.
  static QString entry_text(const std::optional<std::string>& sku, const std::optional<std::string>& name,
                            bool trained);

 public slots:
  // OK: accepts with the selected entry, or says that none is selected and
  // stays open. True when the dialog was accepted. The button itself is
  // enabled only while an entry is selected.
  bool _on_ok();

 private:
  int _selected_index() const;
  void _update_ok();

  AppContext& ctx_;
  QComboBox* combo_ = nullptr;
  QPushButton* ok_ = nullptr;
};

}  // namespace velmo
