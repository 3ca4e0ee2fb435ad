#pragma once
// The built-in catalog's shared pieces: the SKU suggestion, the uniqueness
// check and the add/edit form. The Data Source screen's catalog panel and the
// Item Training screen's "Add new item…" entry both use them.
#include <QDialog>
#include <QLineEdit>
#include <QString>
#include <QVector>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/store/db.h"

class QScrollArea;

namespace velmo {

// Suggested SKU for a new item: the SKU with the highest trailing number,
// that number plus one (zero-padded to its width); "SKU-001" when no SKU ends
// in a digit. Pass the SKUs of all items, hidden ones included, so a retired
// SKU is never issued again.
std::string next_sku(const std::vector<std::optional<std::string>>& skus);

// Absent when the item may be saved, else the message to show. Compared
// against the active items other than `item_id`, ignoring case.
std::optional<std::string> validate_builtin_item(Database& db, std::optional<ItemId> item_id,
                                                 const std::string& name, const std::string& sku);

using FieldValues = std::vector<std::pair<std::string, std::string>>;

// The add/edit form of one built-in item: name, SKU and one line per catalog
// field. Writes nothing; the caller saves values().
class _BuiltinItemDialog : public QDialog {
  Q_OBJECT
 public:
  _BuiltinItemDialog(const std::vector<std::string>& fields, const std::string& name, const std::string& sku,
                     const std::map<std::string, std::string>& details, QWidget* parent = nullptr,
                     bool editing = false);
  // Trimmed name, trimmed SKU and every catalog field with its trimmed text.
  std::tuple<std::string, std::string, FieldValues> values() const;

  QLineEdit* name_edit() const { return name_; }
  QLineEdit* sku_edit() const { return sku_; }
  const QVector<QLineEdit*>& field_edits() const { return field_edits_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  std::vector<std::string> fields_;
  QLineEdit* name_ = nullptr;
  QLineEdit* sku_ = nullptr;
  QVector<QLineEdit*> field_edits_;
  QScrollArea* scroll_ = nullptr;
  QWidget* content_ = nullptr;
  bool fitted_ = false;
};

}  // namespace velmo
