import QtQuick
import QtQuick.Layouts
import Tevorin

// Product, version, what it is built on, and the emergency shortcut.
Item {
    id: tab
    required property StudentWindowModel model

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 16

        StudioCard {
            RowLayout {
                spacing: 16
                TevorinLogoView { size: 64 }
                ColumnLayout {
                    spacing: 4
                    Text {
                        text: "Tevorin 學生端"
                        color: TevorinTheme.studioTextPrimary
                        font.pixelSize: 22
                        font.bold: true
                    }
                    Text {
                        text: "版本 " + tab.model.version
                        color: TevorinTheme.studioTextSecondary
                        font.pixelSize: 13
                    }
                }
            }
        }

        StudioCard {
            title: "底層核心架構"
            Flow {
                Layout.fillWidth: true
                spacing: 8
                Repeater {
                    model: ["Boost.Asio / Beast", "OpenSSL TLS-PSK", "FFmpeg H.264 / AAC", "Avahi DNS-SD", "Qt Quick",
                            "PulseAudio", "X11 輸入獨佔"]
                    delegate: Rectangle {
                        required property string modelData
                        implicitWidth: pillText.implicitWidth + 24
                        implicitHeight: 28
                        radius: 14
                        color: TevorinTheme.studioSidebar
                        border.color: TevorinTheme.studioLineHighlight
                        Text {
                            id: pillText
                            anchors.centerIn: parent
                            text: modelData
                            color: TevorinTheme.studioTextPrimary
                            font.pixelSize: 12
                        }
                    }
                }
            }
        }

        StudioCard {
            Text {
                text: "Super+Shift+U: 緊急解鎖"
                color: TevorinTheme.studioTextPrimary
                font.pixelSize: 13
            }
        }

        Item { Layout.fillHeight: true }
    }
}
