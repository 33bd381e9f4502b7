import QtQuick
import QtQuick.Controls.Basic
import Tevorin

Button {
    id: button
    property bool accented: false
    font.pixelSize: 13
    padding: 8
    leftPadding: 16
    rightPadding: 16
    contentItem: Text {
        text: button.text
        font: button.font
        color: button.enabled ? TevorinTheme.studioTextPrimary : TevorinTheme.studioTextSecondary
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        radius: 8
        color: button.accented ? (button.down ? Qt.darker(TevorinTheme.studioRed, 1.2) : TevorinTheme.studioRed)
                               : (button.hovered ? TevorinTheme.studioCardHover : TevorinTheme.studioSidebar)
        border.color: button.accented ? TevorinTheme.studioRed : TevorinTheme.studioLineHighlight
    }
}
