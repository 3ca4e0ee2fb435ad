#include "ui/shell/pin_gate.h"

#include "core/context/app_context.h"
#include "ui/dialogs/dialogs.h"
#include "ui/dialogs/pin_dialog.h"

namespace velmo {

bool require_unlocked(QWidget* parent, AppContext& ctx, const QString& screen) {
  if (ctx.unlocked || !ctx.pin_enabled()) return true;
  PinPromptDialog dialog(ctx, screen, parent);
  dialogs::exec(&dialog);
  // Whatever the dialog answered, only the context's state lets anyone in.
  return ctx.unlocked;
}

}  // namespace velmo
