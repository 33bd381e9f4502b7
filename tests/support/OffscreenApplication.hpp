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
    static QApplication application(argc, argv);
}

} // namespace tevorin::test_support
