#pragma once
// The one gate every protected action of the interface asks before it runs.
#include <QString>
#include <QWidget>

namespace velmo {

class AppContext;

// True when the action may proceed: the gate is off, the context is already
// unlocked, or the user unlocked it just now through the PIN prompt, which
// names what is protected (`screen`).
bool require_unlocked(QWidget* parent, AppContext& ctx,
                      const QString& screen = QStringLiteral("Adding to training"));

}  // namespace velmo
