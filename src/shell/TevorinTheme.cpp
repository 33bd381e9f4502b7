/*
 * Hands out one shared palette, built on first use and never changed.
 */
#include "shell/TevorinTheme.hpp"

namespace tevorin::shell {

const TevorinTheme& TevorinTheme::palette() {
    static const TevorinTheme theme;
    return theme;
}

} // namespace tevorin::shell
