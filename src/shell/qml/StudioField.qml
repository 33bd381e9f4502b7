import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tevorin

// A labelled text field.
ColumnLayout {
    id: field
    property alias label: caption.text
    property alias text: input.text
    property alias placeholderText: input.placeholderText
    property bool secret: false
    signal accepted()

    Layout.fillWidth: true
    spacing: 6

    Text {
        id: caption
        color: TevorinTheme.studioTextSecondary
        font.pixelSize: 12
        Layout.fillWidth: true
        wrapMode: Text.Wrap
    }
    TextField {
        id: input
        Layout.fillWidth: true
        echoMode: field.secret ? TextInput.Password : TextInput.Normal
        color: TevorinTheme.studioTextPrimary
        placeholderTextColor: TevorinTheme.studioTextSecondary
        font.pixelSize: 13
        selectByMouse: true
        onAccepted: field.accepted()
        background: Rectangle {
            implicitHeight: 34
            radius: 8
            color: TevorinTheme.dark
            border.color: input.activeFocus ? TevorinTheme.accent : TevorinTheme.studioLine
        }
    }
}
