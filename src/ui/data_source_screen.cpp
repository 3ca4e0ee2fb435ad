/*
 * Suggests the next SKU, checks a built-in item for clashes and shows its add/edit form. The three
 * parts don't call one another: a caller can prefill the form with next_sku, run the dialog, pass
 * values() to validate_builtin_item and then save. Numbers in SKUs are handled as digit strings
 * throughout, so their length isn't bound by an integer type.
 */
#include "ui/data_source_screen.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

#include "core/util/log.h"
#include "core/util/text.h"
#include "ui/theme.h"

namespace velmo {

namespace {

// Digit runs compare by value: without leading zeros, the longer is larger.
std::string significant(const std::string& digits) {
  // "007" becomes "7" and "000" becomes an empty string, which then ranks below any non-zero
  // number.
  const size_t nz = digits.find_first_not_of('0');
  return nz == std::string::npos ? std::string() : digits.substr(nz);
}

bool greater_value(const std::string& a, const std::string& b) {
  const std::string x = significant(a), y = significant(b);
  if (x.size() != y.size()) return x.size() > y.size();
  // At equal length, text order is the same as numeric order for digits.
  return x > y;
}

// Carries from the right: in "199" both nines turn to 0 and the 1 becomes 2, giving "200". Leading
// zeros stay, so "009" gives "010".
std::string plus_one(std::string digits) {
  int i = static_cast<int>(digits.size()) - 1;
  for (; i >= 0; --i) {
    if (digits[static_cast<size_t>(i)] != '9') {
      ++digits[static_cast<size_t>(i)];
      return digits;
    }
    digits[static_cast<size_t>(i)] = '0';
  }
  return "1" + digits;  // 999 -> 1000: longer than the run
}

}  // namespace

std::string next_sku(const std::vector<std::optional<std::string>>& skus) {
  return log_errors("data_source_screen.next_sku", [&] {
    std::optional<std::pair<std::string, std::string>> best;  // prefix, digits
    for (const auto& s : skus) {
      const std::string t = trim(s.value_or(""));
      // Walks back over the trailing digits; t[start..] is the number and what precedes it the
      // prefix. A missing SKU reads as empty and is skipped below.
      size_t start = t.size();
      while (start > 0 && t[start - 1] >= '0' && t[start - 1] <= '9') --start;
      if (start == t.size()) continue;
      std::string digits = t.substr(start);
      // The winner's own prefix is kept with it: "A-7" and "B-012" lead to "B-013". On equal
      // values the earlier SKU stays.
      if (!best || greater_value(digits, best->second)) best = std::make_pair(t.substr(0, start), digits);
    }
    if (!best) return std::string("SKU-001");
    std::string next = plus_one(best->second);
    if (next.size() < best->second.size()) next.insert(0, best->second.size() - next.size(), '0');
    return best->first + next;
  });
}

std::optional<std::string> validate_builtin_item(Database& db, std::optional<ItemId> item_id, const std::string& name,
                                                 const std::string& sku) {
  return log_errors("data_source_screen.validate_builtin_item", [&]() -> std::optional<std::string> {
    const std::string n = trim(name), s = trim(sku);
    // One of the two is enough, and the one left blank is not compared below, so several items may
    // lack a SKU or a name.
    if (n.empty() && s.empty()) return std::string("Enter at least an Item Name or a SKU.");
    const std::string nf = case_fold(n), sf = case_fold(s);
    for (const ItemRow& row : db.list_items()) {
      // An item being edited would otherwise clash with its own stored row.
      if (item_id && row.item_id == *item_id) continue;
      // The stored value is trimmed and folded like the typed one, so " ab-1" clashes with "AB-1".
      // The first clashing row decides the message, and its SKU is tested before its name.
      if (!s.empty() && case_fold(trim(row.sku_number.value_or(""))) == sf)
        return "SKU \u201c" + s + "\u201d is already used by another item.";
      if (!n.empty() && case_fold(trim(row.item_name.value_or(""))) == nf)
        return "Item name \u201c" + n + "\u201d is already used by another item.";
    }
    return std::nullopt;
  });
}

// ------------------------------------------------------------ _BuiltinItemDialog

_BuiltinItemDialog::_BuiltinItemDialog(const std::vector<std::string>& fields, const std::string& name,
                                       const std::string& sku, const std::map<std::string, std::string>& details,
                                       QWidget* parent, bool editing)
    : QDialog(parent), fields_(fields) {
  setWindowTitle(editing ? QStringLiteral("Edit item") : QStringLiteral("Add item"));
  setModal(true);
  setMinimumWidth(460);
  setStyleSheet(QStringLiteral("QLabel{font-size:14px;}"
                               "QLineEdit{font-size:14px;min-height:26px;padding:4px 9px;}"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  const theme::ScrollBody body = theme::scroll_body(QMargins(22, 20, 22, 8), 0);
  scroll_ = body.scroll;
  content_ = body.content;
  auto* form = new QFormLayout;
  form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  form->setHorizontalSpacing(14);
  form->setVerticalSpacing(12);
  auto line = [&](const std::string& text, const QString& object) {
    auto* e = new QLineEdit(QString::fromStdString(text));
    e->setObjectName(object);
    return e;
  };
  name_ = line(name, QStringLiteral("itemName"));
  sku_ = line(sku, QStringLiteral("itemSku"));
  form->addRow(QStringLiteral("Item Name:"), name_);
  form->addRow(QStringLiteral("SKU:"), sku_);
  // Adds one edit per field, in the order of fields_, so that field_edits_[i] belongs to
  // fields_[i]; values() relies on that pairing. Details under a key that isn't in fields are
  // neither shown nor returned.
  for (const std::string& f : fields_) {
    auto it = details.find(f);
    QLineEdit* e = line(it == details.end() ? std::string() : it->second, QStringLiteral("field"));
    field_edits_.push_back(e);
    form->addRow(QString::fromStdString(f) + QStringLiteral(":"), e);
  }
  body.layout->addLayout(form);
  // The stretch of 1 gives spare height to the scroll area, while the buttons below stay outside
  // it and remain visible with many fields.
  outer->addWidget(body.scroll, 1);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
  // Save only closes the dialog as accepted; no check runs here, so the caller has to validate the
  // values.
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* button_row = new QVBoxLayout;
  button_row->setContentsMargins(22, 4, 22, 16);
  button_row->addWidget(buttons);
  outer->addLayout(button_row);
}

std::tuple<std::string, std::string, FieldValues> _BuiltinItemDialog::values() const {
  FieldValues out;
  // Blank fields are included with empty text, so a caller can tell that a value was cleared.
  for (size_t i = 0; i < fields_.size(); ++i)
    out.emplace_back(fields_[i], trim(field_edits_[static_cast<int>(i)]->text().toStdString()));
  return {trim(name_->text().toStdString()), trim(sku_->text().toStdString()), out};
}

void _BuiltinItemDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A dialog can be shown more than once; fitting it just the first time leaves a size the user
  // chose later alone.
  if (fitted_) return;
  fitted_ = true;
  theme::fit_dialog(this, scroll_, content_, 72, true);
}

}  // namespace velmo
