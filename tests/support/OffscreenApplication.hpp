#pragma once
// A QApplication on the offscreen platform for tests of widgets that are never shown; made once
// per process, before the first test that needs it.
#include <QApplication>

namespace tevorin::test_support {

inline void ensureOffscreenApplication() {
    if (QCoreApplication::instance() != nullptr) return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "tevorin-shell-tests";
    static char* argv[] = {name, nullptr};
    // Never destroyed: Qt Quick Controls' theme must not be torn down after the libraries' own
    // statics at exit; the process ends with the application still alive, as a real one does.
    static QApplication* application = new QApplication(argc, argv);
    (void)application;
}

} // namespace tevorin::test_support
