import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tevorin

// The student's main window: the broadcast or standby face, security settings, diagnostics and
// version. It keeps nothing beyond form fields; every change goes through the model. Closing it
// only hides it: the student keeps running in the tray.
ApplicationWindow {
    id: window
    required property StudentWindowModel model
    required property KioskViewModel kiosk
    property int selectedTab: 0

    width: 1080
    height: 700
    minimumWidth: 860
    minimumHeight: 580
    title: "Tevorin 學生端"
    color: TevorinTheme.studioCanvas

    // The tray's "advanced settings" lands on the security tab once; later choices stick.
    function applyMenuRequest() {
        if (model.takeAdvancedTabRequest())
            selectedTab = 1
    }

    onClosing: (close) => {
        close.accepted = false
        window.hide()
    }
    onVisibleChanged: applyMenuRequest()
    Component.onCompleted: applyMenuRequest()

    Connections {
        target: window.model
        function onAdvancedTabRequestedChanged() { window.applyMenuRequest() }
    }

    Shortcut {
        sequence: "Ctrl+Q"
        context: Qt.ApplicationShortcut
        onActivated: window.model.requestQuit()
    }

    header: Rectangle {
        implicitHeight: 64
        color: TevorinTheme.studioSidebar
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: TevorinTheme.studioLine }

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 20
            anchors.rightMargin: 20
            spacing: 12

            TevorinLogoView { size: 34 }
            ColumnLayout {
                spacing: 2
                Text {
                    text: "Tevorin 學生端"
                    color: TevorinTheme.studioTextPrimary
                    font.pixelSize: 16
                    font.bold: true
                }
                Text {
                    text: window.model.deviceName
                    color: TevorinTheme.studioTextSecondary
                    font.pixelSize: 12
                }
            }
            Item { Layout.fillWidth: true }
            Badge {
                visible: window.model.isRelayMode
                text: "中繼運行中 (" + window.model.relayDownstreamCount + ")"
                tint: TevorinTheme.accent
            }
            Badge {
                visible: !window.model.isRelayMode
                text: window.model.connectionCount > 0 ? window.model.connectionCount + " 位教師已連線" : "等待教師連線"
                tint: window.model.connectionCount > 0 ? TevorinTheme.studioGreen : TevorinTheme.studioTextSecondary
            }
            Badge {
                text: window.model.isBroadcasting ? "廣播中" : "待機"
                tint: window.model.isBroadcasting ? TevorinTheme.studioRed : TevorinTheme.studioTextSecondary
            }
        }
    }

    component Badge: Rectangle {
        property alias text: badgeText.text
        property color tint: TevorinTheme.studioTextSecondary
        implicitWidth: badgeText.implicitWidth + 26
        implicitHeight: 26
        radius: 13
        color: Qt.rgba(tint.r, tint.g, tint.b, 0.14)
        border.color: Qt.rgba(tint.r, tint.g, tint.b, 0.5)
        Rectangle {
            x: 9; anchors.verticalCenter: parent.verticalCenter
            width: 6; height: 6; radius: 3
            color: parent.tint
        }
        Text {
            id: badgeText
            x: 19; anchors.verticalCenter: parent.verticalCenter
            color: TevorinTheme.studioTextPrimary
            font.pixelSize: 12
        }
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            Layout.fillHeight: true
            Layout.preferredWidth: 200
            color: TevorinTheme.studioSidebar
            Rectangle { anchors.right: parent.right; width: 1; height: parent.height; color: TevorinTheme.studioLine }

            ColumnLayout {
                anchors.fill: parent
                anchors.margins: 12
                spacing: 4

                Repeater {
                    model: [
                        { title: "實時串流", detail: "STREAM" },
                        { title: "安全設定", detail: "SECURITY" },
                        { title: "診斷資訊", detail: "DIAGNOSTICS" },
                        { title: "關於", detail: "ABOUT" }
                    ]
                    delegate: Rectangle {
                        required property var modelData
                        required property int index
                        objectName: "tab-" + modelData.detail.toLowerCase()
                        Layout.fillWidth: true
                        implicitHeight: 48
                        radius: 10
                        color: window.selectedTab === index ? TevorinTheme.studioCardHover
                                                            : (area.containsMouse ? TevorinTheme.studioCard : "transparent")
                        border.color: window.selectedTab === index ? TevorinTheme.studioLineHighlight : "transparent"
                        Rectangle {
                            visible: window.selectedTab === index
                            x: 0; y: 12; width: 3; height: parent.height - 24; radius: 2
                            color: TevorinTheme.studioRed
                        }
                        Column {
                            anchors.verticalCenter: parent.verticalCenter
                            x: 16
                            Text { text: modelData.title; color: TevorinTheme.studioTextPrimary; font.pixelSize: 14 }
                            Text { text: modelData.detail; color: TevorinTheme.studioTextSecondary; font.pixelSize: 10 }
                        }
                        MouseArea {
                            id: area
                            anchors.fill: parent
                            hoverEnabled: true
                            onClicked: window.selectedTab = index
                        }
                    }
                }
                Item { Layout.fillHeight: true }
                Text {
                    text: "Super+Shift+U: 緊急解鎖"
                    color: TevorinTheme.studioTextSecondary
                    font.pixelSize: 11
                    Layout.leftMargin: 8
                }
            }
        }

        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: window.selectedTab

            StreamTab { model: window.model; kiosk: window.kiosk }
            SecurityTab { model: window.model }
            DiagnosticsTab { model: window.model }
            AboutTab { model: window.model }
        }
    }
}
