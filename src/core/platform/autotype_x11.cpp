// X11 layer of the keyboard wedge, through the XTest extension.
#if !defined(_WIN32) && defined(VELMO_HAVE_XTEST)
#include "core/platform/autotype.h"
#include "core/platform/autotype_internal.h"
#include "core/util/log.h"

namespace velmo::autotype {
bool AVAILABLE() { return false; }
bool foreground_is_self() { return false; }
bool type_text(const std::string&, bool, double, bool) { return false; }
bool detail::restore_keymap_now() { return true; }
}  // namespace velmo::autotype
#endif
