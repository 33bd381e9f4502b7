#pragma once
// Makes the shell's C++ types known to QML as the module "Tevorin". Call once, before loading QML.
namespace tevorin::shell {
void registerQmlTypes();
}
