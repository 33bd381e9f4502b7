#pragma once
// The core's main thread on the desktop: tasks run on the Qt event loop of the GUI thread.
// Thread-safety: post() from any thread. After detach() (GUI thread, before the context object
// goes away) posted tasks are dropped.
#include "platform/Executor.hpp"

#include <QObject>

#include <mutex>

namespace tevorin::shell {

class QtMainExecutor final : public platform::Executor {
public:
    // `context` lives on the GUI thread; tasks run on its thread.
    explicit QtMainExecutor(QObject* context) : context_(context) {}
    void post(platform::Task task) override;
    void detach();

private:
    std::mutex mutex_;
    QObject* context_;
};

} // namespace tevorin::shell
