#include "shell/QtMainExecutor.hpp"

#include <QMetaObject>

namespace tevorin::shell {

void QtMainExecutor::post(platform::Task task) {
    // A queued call only posts an event, so holding the mutex across it is cheap; it keeps the
    // context from being detached (and destroyed) halfway.
    std::lock_guard lock(mutex_);
    if (!context_) return;
    QMetaObject::invokeMethod(context_, std::move(task), Qt::QueuedConnection);
}

void QtMainExecutor::detach() {
    std::lock_guard lock(mutex_);
    context_ = nullptr;
}

} // namespace tevorin::shell
