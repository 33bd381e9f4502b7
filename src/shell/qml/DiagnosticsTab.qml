import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tevorin

// Permissions, addresses and the in-app log.
Item {
    id: tab
    required property StudentWindowModel model

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 16

        StudioCard {
            title: "系統設定與權限 (PREFERENCES & PERMISSIONS)"

            RowLayout {
                spacing: 12
                Text {
                    text: "X11 鍵盤與滑鼠獨佔 (Input Grab)"
                    color: TevorinTheme.studioTextPrimary
                    font.pixelSize: 13
                }
                Rectangle {
                    implicitWidth: grantText.implicitWidth + 20
                    implicitHeight: 22
                    radius: 11
                    color: tab.model.canBlockInput ? Qt.rgba(0.24, 0.84, 0.55, 0.15) : Qt.rgba(1, 0.48, 0.48, 0.15)
                    Text {
                        id: grantText
                        anchors.centerIn: parent
                        text: tab.model.canBlockInput ? "已授權" : "未授權"
                        color: tab.model.canBlockInput ? TevorinTheme.studioGreen : TevorinTheme.studioRedSoft
                        font.pixelSize: 12
                    }
                }
            }
            Text {
                text: "鎖屏全域鍵盤攔截與 Super+Shift+U 緊急解鎖必須依賴 X11 工作階段的鍵盤與滑鼠獨佔"
                color: TevorinTheme.studioTextSecondary
                font.pixelSize: 12
                Layout.fillWidth: true
                wrapMode: Text.Wrap
            }
            Text {
                text: "Linux 沒有對應的授權設定頁：請以 X11 工作階段登入（Wayland 不允許獨佔輸入），並關閉正在佔用鍵盤的程式。"
                color: TevorinTheme.studioTextSecondary
                font.pixelSize: 12
                Layout.fillWidth: true
                wrapMode: Text.Wrap
            }
        }

        GridLayout {
            Layout.fillWidth: true
            columns: 4
            columnSpacing: 12
            InfoBlock { title: "本機主機名稱"; value: tab.model.hostName }
            InfoBlock { title: "目前 Wi-Fi"; value: tab.model.wiFiName }
            InfoBlock { title: "區域網路 IP"; value: tab.model.localIP + ":" + tab.model.listeningPort }
            InfoBlock { title: "通訊協議"; value: "WebSocket / H.264" }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            radius: TevorinTheme.radius
            color: TevorinTheme.studioCard
            border.color: TevorinTheme.studioLine

            ColumnLayout {
                anchors.fill: parent
                anchors.margins: 16
                spacing: 10

                RowLayout {
                    spacing: 8
                    Text {
                        text: "診斷記錄"
                        color: TevorinTheme.studioTextPrimary
                        font.pixelSize: 15
                        font.bold: true
                    }
                    Text {
                        text: "(" + tab.model.logLines.length + " 條記錄)"
                        color: TevorinTheme.studioTextSecondary
                        font.pixelSize: 12
                    }
                    Item { Layout.fillWidth: true }
                    Text {
                        text: tab.model.exportStatus
                        color: TevorinTheme.studioTextSecondary
                        font.pixelSize: 11
                        elide: Text.ElideMiddle
                        Layout.maximumWidth: 260
                    }
                    StudioButton { text: tab.model.copiedLog ? "已複製" : "複製全部"; onClicked: tab.model.copyLog() }
                    StudioButton { text: "匯出記錄"; onClicked: tab.model.exportLog() }
                    StudioButton { text: "清空"; onClicked: tab.model.clearLog() }
                }

                Rectangle {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    radius: 8
                    color: TevorinTheme.dark
                    clip: true

                    Text {
                        visible: tab.model.logLines.length === 0
                        x: 12; y: 12
                        text: "// 尚無診斷記錄，系統正常監聽中…"
                        color: TevorinTheme.studioTextSecondary
                        font.family: "monospace"
                        font.pixelSize: 12
                    }
                    ListView {
                        id: logView
                        anchors.fill: parent
                        anchors.margins: 12
                        model: tab.model.logLines
                        spacing: 3
                        ScrollBar.vertical: ScrollBar {}
                        onCountChanged: positionViewAtEnd()
                        delegate: Text {
                            required property string modelData
                            required property int index
                            width: logView.width - 12
                            text: String(index + 1).padStart(3, "0") + "  " + modelData
                            color: tab.model.colorOfLogLine(modelData)
                            // Lines carry names other nodes sent: never read as markup.
                            textFormat: Text.PlainText
                            font.family: "monospace"
                            font.pixelSize: 12
                            wrapMode: Text.Wrap
                        }
                    }
                }
            }
        }
    }

    component InfoBlock: Rectangle {
        property string title
        property string value
        Layout.fillWidth: true
        implicitHeight: 64
        radius: 10
        color: TevorinTheme.studioCard
        border.color: TevorinTheme.studioLine
        Column {
            anchors.fill: parent
            anchors.margins: 12
            spacing: 6
            Text { text: title; color: TevorinTheme.studioTextSecondary; font.pixelSize: 11 }
            Text {
                text: value
                width: parent.width
                elide: Text.ElideRight
                color: TevorinTheme.studioTextPrimary
                font.pixelSize: 14
            }
        }
    }
}
