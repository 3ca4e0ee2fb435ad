#pragma once
// A job runner's results delivered through a widget's event loop, so they
// arrive on the window's thread (and never after the widget is gone: the
// runner is its member and waits for its job first).
#include <QMetaObject>
#include <QObject>
#include <functional>
#include <utility>

#include "core/context/job_runner.h"

namespace velmo {

inline JobRunner::Post post_to(QObject* receiver) {
  return [receiver](std::function<void()> call) {
    QMetaObject::invokeMethod(receiver, std::move(call), Qt::QueuedConnection);
  };
}

}  // namespace velmo
