import QtQuick
import QtQuick.Layouts
import QtQuick.Window
import Tevorin

// The broadcast viewport (the teacher's picture, the wait for its first keyframe, the relay-only
// face, or the standby face) and the relay card under it.
Item {
    id: tab
    required property StudentWindowModel model
    required property KioskViewModel kiosk
    readonly property bool relayOnly: model.isRelayMode && !model.isRelayDualDisplay
    readonly property bool showsPicture: !relayOnly && model.isBroadcasting && model.hasBroadcastFrame
    // Under the lock nobody sees this window: it draws nothing new meanwhile.
    readonly property bool covered: kiosk.isLocked
    // Only while someone can see it: a hidden window spends nothing on the standby animation.
    readonly property bool animating: visible && !relayOnly && !model.isBroadcasting && !covered
                                      && Window.window !== null && Window.window.visible

    // Counters grow past what a tile shows readably without separators.
    function count(value) { return Number(value).toLocaleString(Qt.locale("en_US"), "f", 0) }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 14

        Text {
            text: "課堂實時畫面接收 (STREAM VIEWPORT)"
            color: TevorinTheme.studioTextPrimary
            font.pixelSize: 18
            font.bold: true
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            radius: TevorinTheme.radius
            color: TevorinTheme.dark
            border.color: TevorinTheme.studioLine
            clip: true

            BroadcastVideoSurface {
                objectName: "windowVideoSurface"
                anchors.fill: parent
                anchors.margins: 1
                source: tab.kiosk
                visible: tab.showsPicture && !tab.covered
            }

            Rectangle {
                visible: tab.showsPicture
                x: 16; y: 16
                implicitWidth: liveText.implicitWidth + 30
                implicitHeight: 28
                radius: 14
                color: TevorinTheme.studioRed
                Rectangle {
                    x: 10; anchors.verticalCenter: parent.verticalCenter
                    width: 8; height: 8; radius: 4; color: "white"
                    SequentialAnimation on opacity {
                        running: tab.showsPicture && !tab.covered
                        loops: Animation.Infinite
                        NumberAnimation { to: 0.3; duration: 700 }
                        NumberAnimation { to: 1; duration: 700 }
                    }
                }
                Text {
                    id: liveText
                    x: 24; anchors.verticalCenter: parent.verticalCenter
                    text: "LIVE 實時串流中"
                    color: "white"
                    font.pixelSize: 12
                    font.bold: true
                }
            }

            // The teacher's sound: level and packet count, so a silent room can tell "no audio sent"
            // from "audio arriving but not heard".
            Rectangle {
                objectName: "audioBadge"
                visible: !tab.relayOnly && tab.model.audioPacketsReceived > 0
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.margins: 16
                implicitWidth: audioRow.implicitWidth + 24
                implicitHeight: 30
                radius: 15
                color: TevorinTheme.studioCard
                border.color: TevorinTheme.studioLine
                Row {
                    id: audioRow
                    anchors.centerIn: parent
                    spacing: 8
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: tab.model.isReceivingAudio ? "教師音訊" : "教師音訊（緩衝中）"
                        color: TevorinTheme.studioTextPrimary
                        font.pixelSize: 12
                    }
                    Rectangle {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 60; height: 6; radius: 3
                        color: TevorinTheme.studioLine
                        Rectangle {
                            width: parent.width * Math.min(1, tab.model.audioOutputLevel)
                            height: parent.height; radius: 3
                            color: TevorinTheme.studioGreen
                        }
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: tab.model.audioPacketsReceived.toFixed(0) + " 包"
                        color: TevorinTheme.studioTextSecondary
                        font.pixelSize: 12
                    }
                }
            }

            Text {
                visible: !tab.relayOnly && tab.model.isBroadcasting && !tab.model.hasBroadcastFrame
                anchors.centerIn: parent
                text: "正在同步教師端影像訊號與關鍵幀 (SPS/PPS)…"
                color: TevorinTheme.studioTextSecondary
                font.pixelSize: 15
            }

            Text {
                visible: tab.relayOnly
                anchors.centerIn: parent
                text: "專屬中繼轉發模式（本機免解碼零負荷）"
                color: TevorinTheme.accent
                font.pixelSize: 16
            }

            ColumnLayout {
                visible: !tab.relayOnly && !tab.model.isBroadcasting
                anchors.centerIn: parent
                spacing: 14

                Item {
                    Layout.alignment: Qt.AlignHCenter
                    implicitWidth: 140
                    implicitHeight: 140
                    Repeater {
                        model: 3
                        delegate: Rectangle {
                            id: ring
                            required property int index
                            anchors.centerIn: parent
                            width: 140; height: 140; radius: 70
                            color: "transparent"
                            border.color: TevorinTheme.studioRed
                            border.width: 2
                            opacity: 0
                            SequentialAnimation {
                                running: tab.animating
                                loops: Animation.Infinite
                                PauseAnimation { duration: ring.index * 800 }
                                ParallelAnimation {
                                    NumberAnimation { target: ring; property: "scale"; from: 0.4; to: 1; duration: 2400 }
                                    NumberAnimation { target: ring; property: "opacity"; from: 0.7; to: 0; duration: 2400 }
                                }
                                PauseAnimation { duration: (2 - ring.index) * 800 }
                            }
                        }
                    }
                    TevorinLogoView { anchors.centerIn: parent; size: 64 }
                }
                Text {
                    Layout.alignment: Qt.AlignHCenter
                    text: "等待教師端…"
                    color: TevorinTheme.studioTextPrimary
                    font.pixelSize: 20
                    font.bold: true
                }
                Text {
                    Layout.alignment: Qt.AlignHCenter
                    text: "等待教師端發起廣播"
                    color: TevorinTheme.studioTextSecondary
                    font.pixelSize: 13
                }
                RowLayout {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: 10
                    spacing: 12
                    ShortcutHint { keys: "Super+Shift+U"; label: "緊急解鎖 (60s 臨時權限)" }
                    ShortcutHint { keys: "Ctrl+Q"; label: "安全退出 (需管理密碼)" }
                }
            }
        }

        StudioCard {
            objectName: "relayCard"
            title: "中繼節點 (RELAY NODE)"

            RowLayout {
                visible: tab.model.isRelayMode
                Layout.fillWidth: true
                spacing: 8
                StatTile {
                    label: "上行教師端"
                    value: tab.model.hasUpstreamConnection ? "已連線" : "待命"
                    detail: tab.model.upstreamName
                    tint: tab.model.hasUpstreamConnection ? TevorinTheme.studioGreen : TevorinTheme.studioTextSecondary
                }
                StatTile { label: "下游學生"; value: tab.model.relayDownstreamCount + " 台" }
                StatTile { label: "已轉發影像幀"; value: tab.count(tab.model.relayForwardedVideoCount) }
                StatTile { label: "已轉發音訊包"; value: tab.count(tab.model.relayForwardedAudioCount) }
                StatTile { label: "關鍵幀快取"; value: tab.model.relayCachedIDRCount + " / 2" }
                StatTile {
                    label: "目前串流層級"
                    value: tab.model.isSecondaryStreamTier ? "輕量串流" : "主串流"
                    detail: tab.model.isSecondaryStreamTier ? "Secondary" : "Primary"
                }
            }

            Flow {
                visible: tab.model.isRelayMode
                Layout.fillWidth: true
                spacing: 6
                Text {
                    height: 24
                    verticalAlignment: Text.AlignVCenter
                    text: tab.model.relayDownstreamNames.length > 0 ? "下游學生：" : "尚無下游學生連線"
                    color: TevorinTheme.studioTextSecondary
                    font.pixelSize: 12
                }
                Repeater {
                    model: tab.model.relayDownstreamNames
                    delegate: Rectangle {
                        required property string modelData
                        implicitWidth: nameText.implicitWidth + 20
                        implicitHeight: 24
                        radius: 12
                        color: Qt.rgba(TevorinTheme.accent.r, TevorinTheme.accent.g, TevorinTheme.accent.b, 0.14)
                        border.color: Qt.rgba(TevorinTheme.accent.r, TevorinTheme.accent.g, TevorinTheme.accent.b, 0.5)
                        Text {
                            id: nameText
                            anchors.centerIn: parent
                            // A name another node chose: never markup.
                            textFormat: Text.PlainText
                            text: modelData
                            color: TevorinTheme.studioTextPrimary
                            font.pixelSize: 12
                        }
                    }
                }
                Text {
                    visible: tab.model.relayUnlistedDownstreamCount > 0
                    height: 24
                    verticalAlignment: Text.AlignVCenter
                    text: "及其他 " + tab.model.relayUnlistedDownstreamCount + " 台"
                    color: TevorinTheme.studioTextSecondary
                    font.pixelSize: 12
                }
            }

            Rectangle {
                visible: tab.model.isRelayMode
                Layout.fillWidth: true
                implicitHeight: 1
                color: TevorinTheme.studioLine
            }

            // Last in the card, which grows upwards from the bottom of the tab: the switches stay
            // under the pointer when the tiles come and go.
            RowLayout {
                Layout.fillWidth: true
                spacing: 24
                StudioToggle {
                    objectName: "relayModeToggle"
                    text: "啟用中繼節點模式 (Relay Mode)"
                    checked: tab.model.isRelayMode
                    onToggled: (checked) => tab.model.setRelayMode(checked)
                }
                StudioToggle {
                    objectName: "relayDualDisplayToggle"
                    text: "同時在本機顯示與播放 (Dual-Role)"
                    checked: tab.model.isRelayDualDisplay
                    onToggled: (checked) => tab.model.setRelayDualDisplay(checked)
                }
            }
        }
    }

    component StatTile: Rectangle {
        property string label
        property string value
        property string detail: ""
        property color tint: TevorinTheme.studioTextPrimary
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.preferredWidth: 1
        implicitHeight: tileColumn.implicitHeight + 20
        radius: 8
        color: TevorinTheme.studioSidebar
        border.color: TevorinTheme.studioLine
        Column {
            id: tileColumn
            x: 10; y: 10
            width: parent.width - 20
            spacing: 2
            Text {
                width: parent.width
                text: label
                color: TevorinTheme.studioTextSecondary
                font.pixelSize: 11
                elide: Text.ElideRight
            }
            Text {
                width: parent.width
                text: value
                color: tint
                font.pixelSize: 16
                font.bold: true
                elide: Text.ElideRight
            }
            Text {
                width: parent.width
                visible: detail.length > 0
                // A name another node chose: never markup.
                textFormat: Text.PlainText
                text: detail
                color: TevorinTheme.studioTextSecondary
                font.pixelSize: 11
                elide: Text.ElideRight
            }
        }
    }

    component ShortcutHint: Rectangle {
        property string keys
        property string label
        implicitWidth: hintRow.implicitWidth + 24
        implicitHeight: 34
        radius: 8
        color: TevorinTheme.studioCard
        border.color: TevorinTheme.studioLine
        Row {
            id: hintRow
            anchors.centerIn: parent
            spacing: 8
            Text { text: keys; color: TevorinTheme.studioTextPrimary; font.pixelSize: 12; font.bold: true }
            Text { text: label; color: TevorinTheme.studioTextSecondary; font.pixelSize: 12 }
        }
    }
}
