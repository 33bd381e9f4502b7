import QtQuick
import Tevorin

// The product mark: a screen with a broadcast dot, drawn at any size.
Item {
    id: logo
    property real size: 32
    width: size
    height: size

    Rectangle {
        anchors.fill: parent
        radius: logo.size * 0.24
        gradient: Gradient {
            GradientStop { position: 0; color: TevorinTheme.studioRed }
            GradientStop { position: 1; color: Qt.darker(TevorinTheme.studioRed, 1.6) }
        }
    }
    Rectangle {
        anchors.centerIn: parent
        anchors.verticalCenterOffset: -logo.size * 0.04
        width: logo.size * 0.6
        height: logo.size * 0.4
        radius: logo.size * 0.06
        color: "transparent"
        border.color: "white"
        border.width: Math.max(1.5, logo.size * 0.06)
        Rectangle {
            anchors.centerIn: parent
            width: logo.size * 0.14; height: width; radius: width / 2
            color: "white"
        }
    }
    Rectangle {
        anchors.horizontalCenter: parent.horizontalCenter
        y: logo.size * 0.74
        width: logo.size * 0.3
        height: Math.max(1.5, logo.size * 0.06)
        radius: height / 2
        color: "white"
    }
}
