import QtQuick
import QtQuick.Layouts
import Tevorin

// A titled card of the main window; children stack in a column.
Rectangle {
    id: card
    property string title: ""
    property string subtitle: ""
    default property alias content: column.data

    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 40
    radius: TevorinTheme.radius
    color: TevorinTheme.studioCard
    border.color: TevorinTheme.studioLine

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 20
        spacing: 12

        Text {
            visible: card.title.length > 0
            text: card.title
            color: TevorinTheme.studioTextPrimary
            font.pixelSize: 15
            font.bold: true
            Layout.fillWidth: true
            wrapMode: Text.Wrap
        }
        Text {
            visible: card.subtitle.length > 0
            text: card.subtitle
            color: TevorinTheme.studioTextSecondary
            font.pixelSize: 12
            Layout.fillWidth: true
            wrapMode: Text.Wrap
        }
    }
}
