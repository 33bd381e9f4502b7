import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tevorin

// A switch with its label and an optional explanation under it.
RowLayout {
    id: row
    property alias text: label.text
    property string subtitle: ""
    property alias checked: toggle.checked
    signal toggled(bool checked)

    Layout.fillWidth: true
    spacing: 12

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 4
        Text {
            id: label
            color: TevorinTheme.studioTextPrimary
            font.pixelSize: 13
            Layout.fillWidth: true
            wrapMode: Text.Wrap
        }
        Text {
            visible: row.subtitle.length > 0
            text: row.subtitle
            color: TevorinTheme.studioTextSecondary
            font.pixelSize: 12
            Layout.fillWidth: true
            wrapMode: Text.Wrap
        }
    }
    Switch {
        id: toggle
        onToggled: row.toggled(checked)
        indicator: Rectangle {
            implicitWidth: 44
            implicitHeight: 24
            x: toggle.leftPadding
            y: parent.height / 2 - height / 2
            radius: 12
            color: toggle.checked ? TevorinTheme.studioGreen : TevorinTheme.studioLine
            Rectangle {
                x: toggle.checked ? parent.width - width - 3 : 3
                y: 3
                width: 18; height: 18; radius: 9
                color: TevorinTheme.studioTextPrimary
                Behavior on x { NumberAnimation { duration: 120 } }
            }
        }
    }
}
