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
            title: "軟體更新"
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 10
                RowLayout {
                    spacing: 8
                    Repeater {
                        model: [{ label: "正式版 (Stable)", channel: "stable" },
                                { label: "預覽版 (Beta) ◆", channel: "preview" }]
                        delegate: StudioButton {
                            required property var modelData
                            text: modelData.label
                            accented: tab.model.updateChannel === modelData.channel
                            enabled: tab.model.hasUpdateFeed
                            // A second click on the chosen channel lets it follow the build again.
                            onClicked: tab.model.setUpdateChannel(accented ? "" : modelData.channel)
                        }
                    }
                }
                Text {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: tab.model.updatesFromPackageManager ? "本機以系統套件安裝：更新請由套件管理員（apt）取得"
                          : !tab.model.hasUpdateFeed ? "此版本未設定更新來源"
                          : tab.model.updateStatusText !== "" ? tab.model.updateStatusText
                          : "一鍵自動更新（重啟即可，無需手動重裝）"
                    color: TevorinTheme.studioTextSecondary
                    font.pixelSize: 13
                }
                Rectangle {
                    visible: tab.model.isDownloadingUpdate
                    Layout.fillWidth: true
                    implicitHeight: 6
                    radius: 3
                    color: TevorinTheme.studioSidebar
                    Rectangle {
                        width: parent.width * tab.model.updateDownloadProgress
                        height: parent.height
                        radius: 3
                        color: TevorinTheme.studioRed
                    }
                }
                RowLayout {
                    spacing: 8
                    StudioButton {
                        text: tab.model.isCheckingUpdate ? "檢查中…" : "檢查更新"
                        enabled: !tab.model.isCheckingUpdate
                        onClicked: tab.model.checkForUpdates()
                    }
                    StudioButton {
                        visible: tab.model.updateDownloadable && !tab.model.updateReady
                                 && !tab.model.updatesFromPackageManager
                        text: tab.model.isDownloadingUpdate
                              ? "正在下載更新 (" + Math.floor(tab.model.updateDownloadProgress * 100) + "%)..."
                              : "一鍵自動更新（重啟即可，無需手動重裝）"
                        accented: true
                        enabled: !tab.model.isDownloadingUpdate
                        onClicked: tab.model.startUpdate()
                    }
                    StudioButton {
                        visible: tab.model.updateReady
                        text: "立即重啟"
                        accented: true
                        onClicked: tab.model.restartToUpdate()
                    }
                    // The manual way: the file into the download folder, opened by the desktop.
                    StudioButton {
                        objectName: "manualDownloadButton"
                        visible: tab.model.updateDownloadable && !tab.model.updateReady
                        text: "手動下載更新檔"
                        enabled: !tab.model.isDownloadingUpdate
                        onClicked: tab.model.downloadUpdateManually()
                    }
                    StudioButton {
                        objectName: "releasePageButton"
                        visible: tab.model.updateHasReleasePage
                        text: "前往發布頁面 ↗"
                        onClicked: tab.model.openReleasePage()
                    }
                }
                Text {
                    visible: tab.model.updateAvailable && !tab.model.updateDownloadable
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: "此版本未提供自動安裝映像檔，請前往發布頁面下載"
                    color: TevorinTheme.studioRedSoft
                    font.pixelSize: 12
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
