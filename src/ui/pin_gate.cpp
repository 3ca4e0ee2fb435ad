#include "ui/pin_gate.h"

#include "core/context/app_context.h"

namespace velmo {

bool require_unlocked(QWidget*, AppContext&) {
  // No PIN prompt exists yet, so nothing is held back; the prompt replaces
  // this body and every caller is gated at once.
  return true;
}

}  // namespace velmo
