#pragma once
// The add/edit form of a built-in item, shared by the Data Source screen's
// catalog panel and the Item Training screen's "Add new item…" entry; the
// rules it is checked against (SKU suggestion, uniqueness) are the catalog's.
#include <QDialog>
#include <QLineEdit>
#include <QString>
#include <QVector>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/store/catalog_rules.h"

class QScrollArea;

namespace velmo {

// The add/edit form of one built-in item: name, SKU and one line per catalog
// field. Writes nothing; the caller saves values().
class BuiltinItemDialog : public QDialog {
  Q_OBJECT
 public:
  BuiltinItemDialog(const std::vector<std::string>& fields, const std::string& name, const std::string& sku,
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
