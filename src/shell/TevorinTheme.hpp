/*
 * Holds the window's colours and corner radius as plain fields, each published to QML as a
 * read-only property. palette() returns the one shared instance that C++ code reads directly, as
 * the tray icon does when it draws itself. Fields are initialised in declaration order, which the
 * aliases canvas, card and line rely on.
 */
#pragma once
// The one palette of the main window, for QML (the TevorinTheme singleton) and for C++ colour rules.
// Thread-safety: immutable.
#include <QColor>
#include <QObject>

namespace tevorin::shell {

class TevorinTheme final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QColor studioCanvas MEMBER studioCanvas CONSTANT)
    Q_PROPERTY(QColor studioSidebar MEMBER studioSidebar CONSTANT)
    Q_PROPERTY(QColor studioCard MEMBER studioCard CONSTANT)
    Q_PROPERTY(QColor studioCardHover MEMBER studioCardHover CONSTANT)
    Q_PROPERTY(QColor studioLine MEMBER studioLine CONSTANT)
    Q_PROPERTY(QColor studioLineHighlight MEMBER studioLineHighlight CONSTANT)
    Q_PROPERTY(QColor studioRed MEMBER studioRed CONSTANT)
    Q_PROPERTY(QColor studioRedSoft MEMBER studioRedSoft CONSTANT)
    Q_PROPERTY(QColor studioGreen MEMBER studioGreen CONSTANT)
    Q_PROPERTY(QColor studioTextPrimary MEMBER studioTextPrimary CONSTANT)
    Q_PROPERTY(QColor studioTextSecondary MEMBER studioTextSecondary CONSTANT)
    Q_PROPERTY(QColor canvas MEMBER canvas CONSTANT)
    Q_PROPERTY(QColor card MEMBER card CONSTANT)
    Q_PROPERTY(QColor line MEMBER line CONSTANT)
    Q_PROPERTY(QColor accent MEMBER accent CONSTANT)
    Q_PROPERTY(QColor dark MEMBER dark CONSTANT)
    Q_PROPERTY(QColor logInfo MEMBER logInfo CONSTANT)
    Q_PROPERTY(int radius MEMBER radius CONSTANT)

public:
    using QObject::QObject;

    // A function-local static: it is built on the first call and the same object is returned on
    // every later call. C++ runs that construction once, even if two threads make the first call
    // together.
    static const TevorinTheme& palette();

    // Each colour is given as 8-bit red, green and blue components and is fully opaque.
    QColor studioCanvas{0x0E, 0x10, 0x14};
    QColor studioSidebar{0x13, 0x16, 0x1C};
    QColor studioCard{0x19, 0x1D, 0x25};
    QColor studioCardHover{0x21, 0x26, 0x30};
    QColor studioLine{0x2A, 0x30, 0x3B};
    QColor studioLineHighlight{0x3B, 0x43, 0x52};
    QColor studioRed{0xE5, 0x48, 0x4D};
    QColor studioRedSoft{0xFF, 0x7A, 0x7A};
    QColor studioGreen{0x3D, 0xD6, 0x8C};
    QColor studioTextPrimary{0xEC, 0xEE, 0xF2};
    QColor studioTextSecondary{0x9A, 0xA3, 0xB2};
    // This copies studioCanvas at construction, so it must stay declared after it, or it would
    // read a colour not yet constructed.
    QColor canvas = studioCanvas;
    QColor card = studioCard;
    QColor line = studioLine;
    QColor accent{0x4D, 0xA3, 0xFF};
    QColor dark{0x08, 0x09, 0x0C};
    // Lines about broadcasts, commands and the lock.
    QColor logInfo = QColor::fromRgbF(0.4f, 0.75f, 1.0f);
    int radius = 12;
};

} // namespace tevorin::shell
