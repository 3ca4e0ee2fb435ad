#include "ui/dialogs/add_to_training_dialog.h"

#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <set>

#include "core/context/app_context.h"
#include "core/util/log.h"
#include "ui/dialogs/dialogs.h"

namespace velmo {

namespace {
// A stored empty string counts as missing, so entry_text falls back to the other value.
bool filled(const std::optional<std::string>& s) { return s && !s->empty(); }
}  // namespace

QString AddToTrainingDialog::entry_text(const std::optional<std::string>& sku, const std::optional<std::string>& name,
                                        bool trained) {
  QString text;
  if (filled(sku) && filled(name))
    text = QString::fromStdString(*sku) + QStringLiteral(" — ") + QString::fromStdString(*name);
  else if (filled(sku))
    text = QString::fromStdString(*sku);
  else if (filled(name))
    text = QString::fromStdString(*name);
  else
    text = QString::fromStdString(AppContext::UNNAMED);
  return text + (trained ? QStringLiteral(" ✓") : QStringLiteral(" •"));
}

AddToTrainingDialog::AddToTrainingDialog(AppContext& ctx, QWidget* parent) : QDialog(parent), ctx_(ctx) {
  log_errors("AddToTrainingDialog.__init__", [&] {
    setObjectName(QStringLiteral("addToTrainingDialog"));
    setWindowTitle(QStringLiteral("Add to training"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(18, 16, 18, 16);
    v->setSpacing(10);
    v->addWidget(new QLabel(QStringLiteral("Add the scanned image to training as:")));

    combo_ = new QComboBox;
    combo_->setObjectName(QStringLiteral("itemCombo"));
    combo_->setEditable(true);
    combo_->setInsertPolicy(QComboBox::NoInsert);
    combo_->setMinimumWidth(360);
    // One query for the trained marks, not one per item: catalogs run to thousands.
    const std::set<ItemId> trained = ctx_.trained_item_ids();
    for (const ItemRow& row : ctx_.list_items())
      combo_->addItem(entry_text(row.sku_number, row.item_name, trained.count(row.item_id) > 0),
                      QVariant::fromValue<qlonglong>(row.item_id));
    // Filling the list made its first entry current; Enter would then train
    // the scan onto whatever item sorts first. Nothing is chosen until the
    // clerk chooses.
    combo_->setCurrentIndex(-1);
    auto* completer = new QCompleter(combo_->model(), combo_);
    completer->setFilterMode(Qt::MatchContains);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    completer->setCompletionMode(QCompleter::PopupCompletion);
    combo_->setCompleter(completer);
    v->addWidget(combo_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    ok_ = buttons->button(QDialogButtonBox::Ok);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { _on_ok(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    v->addWidget(buttons);
    connect(combo_, &QComboBox::currentTextChanged, this, &AddToTrainingDialog::_update_ok);
    _update_ok();
  });
}

void AddToTrainingDialog::_update_ok() { ok_->setEnabled(_selected_index() >= 0); }

int AddToTrainingDialog::_selected_index() const {
  // Typed text counts only when it is exactly one of the entries: a half
  // typed search must not train the frame onto whatever was current before.
  const QString text = combo_->currentText();
  const int current = combo_->currentIndex();
  // Two items can have the same text, for instance two unnamed ones. The current index keeps the
  // one that was picked, where a search by text would return the first.
  if (current >= 0 && combo_->itemText(current) == text) return current;
  // Gives -1 for text that matches no entry. Empty text can't match either, since entry_text puts
  // a mark at the end of each one.
  return combo_->findText(text, Qt::MatchExactly);
}

bool AddToTrainingDialog::_on_ok() {
  return log_errors("AddToTrainingDialog._on_ok", [&] {
    const int index = _selected_index();
    // Checked again because this is a public slot and can be called without going through the
    // button.
    if (index < 0) {
      dialogs::information(this, QStringLiteral("No item"), QStringLiteral("No item selected."));
      return false;
    }
    // Set before accept(), so the id is already there for whoever reacts to the dialog closing.
    result_item_id = static_cast<ItemId>(combo_->itemData(index).toLongLong());
    accept();
    return true;
  });
}

}  // namespace velmo
