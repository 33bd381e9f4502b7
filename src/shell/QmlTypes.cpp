/*
 * Registers the shell's types with QML under the module "Tevorin" 1.0: a creatable video surface,
 * two models that QML may use but not create, and a theme singleton.
 */
#include "shell/QmlTypes.hpp"

#include "shell/BroadcastVideoSurface.hpp"
#include "shell/KioskViewModel.hpp"
#include "shell/StudentWindowModel.hpp"
#include "shell/TevorinTheme.hpp"

#include <QtQml/qqml.h>

namespace tevorin::shell {

void registerQmlTypes() {
    qmlRegisterType<BroadcastVideoSurface>("Tevorin", 1, 0, "BroadcastVideoSurface");
    qmlRegisterUncreatableType<KioskViewModel>("Tevorin", 1, 0, "KioskViewModel", QStringLiteral("made by the shell"));
    qmlRegisterUncreatableType<StudentWindowModel>("Tevorin", 1, 0, "StudentWindowModel",
                                                   QStringLiteral("made by the shell"));
    // The engine calls this factory when the singleton is first used and owns the returned theme.
    qmlRegisterSingletonType<TevorinTheme>("Tevorin", 1, 0, "TevorinTheme",
                                           [](QQmlEngine*, QJSEngine*) -> QObject* { return new TevorinTheme; });
}

} // namespace tevorin::shell
