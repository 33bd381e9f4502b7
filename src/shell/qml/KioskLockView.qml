import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tevorin

// The content of every lock window: the broadcast, or the lock artwork while no picture has
// arrived; over it the unlock panel, hints, the warning when input is not blocked, and the status
// capsule. It never changes the lock itself: it asks the controller.
Item {
    id: root
    required property KioskViewModel kiosk
    property string password: ""
    property bool showError: false

    implicitWidth: 800
    implicitHeight: 600

    function submit() {
        if (!kiosk.isLocked)
            return
        const typed = password
        password = ""
        passwordField.text = ""
        kiosk.submitUnlock(typed)
    }

    Connections {
        target: root.kiosk
        function onUnlockFinished(unlocked) { root.showError = !unlocked }
    }

    Rectangle {
        anchors.fill: parent
        color: Qt.rgba(0.05, 0.05, 0.07, 1)
    }

    // Glow behind the artwork.
    Item {
        visible: !kiosk.hasBroadcastFrame
        anchors.centerIn: parent
        width: 840; height: 840
        Canvas {
            anchors.fill: parent
            onPaint: {
                const ctx = getContext("2d")
                const g = ctx.createRadialGradient(width / 2, height / 2, 20, width / 2, height / 2, 420)
                g.addColorStop(0, Qt.rgba(0.843, 0.098, 0.125, 0.18))
                g.addColorStop(0.5, Qt.rgba(0.54, 0.24, 0.99, 0.06))
                g.addColorStop(1, Qt.rgba(0, 0, 0, 0))
                ctx.fillStyle = g
                ctx.fillRect(0, 0, width, height)
            }
        }
    }

    BroadcastVideoSurface {
        objectName: "lockVideoSurface"
        anchors.fill: parent
        visible: kiosk.hasBroadcastFrame
        source: kiosk
    }

    ColumnLayout {
        visible: !kiosk.hasBroadcastFrame
        anchors.centerIn: parent
        spacing: 20

        Item {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 82; implicitHeight: 82
            Rectangle {
                anchors.fill: parent
                radius: 41
                color: Qt.rgba(1, 1, 1, 0.08)
                border.color: Qt.rgba(1, 1, 1, 0.25)
                border.width: 1.5
            }
            // The padlock, drawn so it needs no symbol font.
            Rectangle {
                x: 29; y: 18; width: 24; height: 26; radius: 12
                color: "transparent"; border.color: "white"; border.width: 5
            }
            Rectangle { x: 24; y: 34; width: 34; height: 28; radius: 5; color: "white" }
        }

        ColumnLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 8
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: "Locked by Tevorin"
                color: "white"
                font.pixelSize: 34
                font.bold: true
            }
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: "Focus on the lesson."
                color: Qt.rgba(1, 1, 1, 0.65)
                font.pixelSize: 17
                font.weight: Font.Medium
            }
        }

        AbstractButton {
            id: unlockButton
            objectName: "emergencyUnlockButton"
            Layout.alignment: Qt.AlignHCenter
            onClicked: kiosk.requestEmergencyUnlock()
            contentItem: RowLayout {
                spacing: 6
                Repeater {
                    model: ["Super", "Shift", "U"]
                    Rectangle {
                        implicitWidth: keyText.implicitWidth + 14
                        implicitHeight: 24
                        radius: 5
                        color: Qt.rgba(1, 1, 1, 0.12)
                        border.color: Qt.rgba(1, 1, 1, 0.3)
                        Text {
                            id: keyText
                            anchors.centerIn: parent
                            text: modelData
                            color: "white"
                            font.family: "monospace"
                            font.bold: true
                            font.pixelSize: 13
                        }
                    }
                }
                Text {
                    text: "Emergency Unlock"
                    color: Qt.rgba(1, 1, 1, unlockButton.hovered ? 1 : 0.8)
                    font.pixelSize: 14
                    leftPadding: 4
                }
            }
            background: Item {}
        }
    }

    // Warning and hints, while the unlock panel is closed.
    ColumnLayout {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        spacing: 10
        visible: !kiosk.unlockRequested && (!kiosk.isInputBlocked || kiosk.unlockHint !== "")

        Rectangle {
            objectName: "inputWarning"
            visible: !kiosk.isInputBlocked
            Layout.alignment: Qt.AlignHCenter
            color: Qt.rgba(0, 0, 0, 0.55)
            radius: 10
            implicitWidth: warningRow.implicitWidth + 32
            implicitHeight: warningRow.implicitHeight + 20
            RowLayout {
                id: warningRow
                anchors.centerIn: parent
                spacing: 12
                Canvas {
                    implicitWidth: 22; implicitHeight: 20
                    onPaint: {
                        const ctx = getContext("2d")
                        ctx.fillStyle = "#ffcc00"
                        ctx.beginPath(); ctx.moveTo(11, 0); ctx.lineTo(22, 20); ctx.lineTo(0, 20); ctx.closePath(); ctx.fill()
                        ctx.fillStyle = "black"
                        ctx.fillRect(10, 6, 2, 8); ctx.fillRect(10, 16, 2, 2)
                    }
                }
                ColumnLayout {
                    spacing: 4
                    Text {
                        text: "緊急解鎖（Super+Shift+U）需要獨佔鍵盤與滑鼠，目前無法取得"
                        color: "white"; font.bold: true; font.pixelSize: 14
                    }
                    Text {
                        text: "請改用 X11 桌面工作階段（Wayland 不允許），並關閉正在佔用鍵盤的程式後重新鎖定"
                        color: Qt.rgba(1, 1, 1, 0.75); font.pixelSize: 12
                    }
                }
            }
        }

        Rectangle {
            objectName: "hintBox"
            visible: kiosk.unlockHint !== ""
            Layout.alignment: Qt.AlignHCenter
            color: Qt.rgba(0, 0, 0, 0.55)
            radius: 8
            implicitWidth: hintText.implicitWidth + 28
            implicitHeight: hintText.implicitHeight + 14
            Text {
                id: hintText
                anchors.centerIn: parent
                text: kiosk.unlockHint
                color: "white"
                font.pixelSize: 14
            }
        }
    }

    // The unlock panel.
    Rectangle {
        id: panel
        objectName: "unlockPanel"
        visible: kiosk.unlockRequested
        anchors.centerIn: parent
        radius: 14
        color: Qt.rgba(0.16, 0.16, 0.19, 0.92)
        border.color: Qt.rgba(1, 1, 1, 0.12)
        implicitWidth: panelColumn.implicitWidth + 48
        implicitHeight: panelColumn.implicitHeight + 48
        onVisibleChanged: if (visible) passwordField.forceActiveFocus()

        ColumnLayout {
            id: panelColumn
            anchors.centerIn: parent
            spacing: 12

            TextField {
                id: passwordField
                objectName: "passwordField"
                Layout.preferredWidth: 240
                Layout.alignment: Qt.AlignHCenter
                echoMode: TextInput.Password
                placeholderText: "管理員密碼"
                onTextChanged: root.password = text
                onAccepted: root.submit()
            }
            Text {
                visible: root.showError
                Layout.alignment: Qt.AlignHCenter
                text: "密碼錯誤"
                color: "#ff453a"
                font.pixelSize: 12
            }
            Text {
                visible: kiosk.unlockHint !== ""
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: 260
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: kiosk.unlockHint
                color: "white"
                font.pixelSize: 13
            }
            Button {
                Layout.alignment: Qt.AlignHCenter
                text: "解鎖"
                highlighted: true
                onClicked: root.submit()
            }
        }
    }

    // Status capsule.
    Rectangle {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.rightMargin: 20
        anchors.bottomMargin: 14
        radius: height / 2
        color: Qt.rgba(0, 0, 0, 0.45)
        implicitWidth: capsuleRow.implicitWidth + 18
        implicitHeight: capsuleRow.implicitHeight + 8
        RowLayout {
            id: capsuleRow
            anchors.centerIn: parent
            spacing: 6
            Rectangle {
                implicitWidth: 6; implicitHeight: 6; radius: 3
                color: kiosk.isInputBlocked ? "#30d158" : "#ffcc00"
            }
            Text {
                text: "Input blocked"
                color: "white"
                font.pixelSize: 11
                font.weight: Font.DemiBold
            }
        }
    }
}
