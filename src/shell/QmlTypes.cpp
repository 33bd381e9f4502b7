#include "shell/QmlTypes.hpp"

#include "shell/BroadcastVideoSurface.hpp"
#include "shell/KioskViewModel.hpp"

#include <QtQml/qqml.h>

namespace tevorin::shell {

void registerQmlTypes() {
    qmlRegisterType<BroadcastVideoSurface>("Tevorin", 1, 0, "BroadcastVideoSurface");
    qmlRegisterUncreatableType<KioskViewModel>("Tevorin", 1, 0, "KioskViewModel", QStringLiteral("made by the shell"));
}

} // namespace tevorin::shell
