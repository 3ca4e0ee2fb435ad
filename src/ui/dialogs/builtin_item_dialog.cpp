/*
 * Shows a modal form for one built-in item, with name and SKU on top and a line for each catalog
 * field below. The constructor builds the edits from the values passed in, values() reads them
 * back trimmed, and showEvent sizes the window on first display. Closing with Save only sets the
 * dialog's result; checking and storing are left to the caller.
 */
#include "ui/dialogs/builtin_item_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

#include "core/util/text.h"
#include "ui/widgets/theme.h"

namespace velmo {

// ------------------------------------------------------------ BuiltinItemDialog

BuiltinItemDialog::BuiltinItemDialog(const std::vector<std::string>& fields, const std::string& name,
                                       const std::string& sku, const std::map<std::string, std::string>& details,
                                       QWidget* parent, bool editing)
    : QDialog(parent), fields_(fields) {
  setWindowTitle(editing ? QStringLiteral("Edit item") : QStringLiteral("Add item"));
  setModal(true);
  setMinimumWidth(460);
  // Set on the dialog, the style reaches the child labels and edits, so new lines need no styling
  // of their own.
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
  // Creates an edit without a parent; it gets one when its layout is attached to the scroll body.
  auto line = [&](const std::string& text, const QString& object) {
    auto* e = new QLineEdit(QString::fromStdString(text));
    e->setObjectName(object);
    return e;
  };
  name_ = line(name, QStringLiteral("itemName"));
  sku_ = line(sku, QStringLiteral("itemSku"));
  form->addRow(QStringLiteral("Item Name:"), name_);
  form->addRow(QStringLiteral("SKU:"), sku_);
  // Edits are appended in the order of fields_, which lets values() pair them by index. A field
  // with no entry in details starts blank, and all field edits share the object name "field".
  for (const std::string& f : fields_) {
    auto it = details.find(f);
    QLineEdit* e = line(it == details.end() ? std::string() : it->second, QStringLiteral("field"));
    field_edits_.push_back(e);
    form->addRow(QString::fromStdString(f) + QStringLiteral(":"), e);
  }
  body.layout->addLayout(form);
  // Only the form scrolls; the button row is added to the outer layout and stays in view.
  outer->addWidget(body.scroll, 1);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* button_row = new QVBoxLayout;
  button_row->setContentsMargins(22, 4, 22, 16);
  button_row->addWidget(buttons);
  outer->addLayout(button_row);
}

std::tuple<std::string, std::string, FieldValues> BuiltinItemDialog::values() const {
  FieldValues out;
  // Reads from fields_, the copy taken at construction, so later changes to the caller's list
  // can't shift the pairing.
  for (size_t i = 0; i < fields_.size(); ++i)
    out.emplace_back(fields_[i], trim(field_edits_[static_cast<int>(i)]->text().toStdString()));
  return {trim(name_->text().toStdString()), trim(sku_->text().toStdString()), out};
}

void BuiltinItemDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Guards the fit against repeated show events, which would undo a manual resize.
  if (fitted_) return;
  fitted_ = true;
  theme::fit_dialog(this, scroll_, content_, 72, true);
}

}  // namespace velmo
