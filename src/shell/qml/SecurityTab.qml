import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tevorin

// Emergency unlock, the administrator password, the classroom PIN, TLS and the multicast group, quit
// protection and starting at login. Only the form fields live here.
ScrollView {
    id: tab
    required property StudentWindowModel model
    contentWidth: availableWidth
    clip: true

    Connections {
        target: tab.model
        function onPasswordSaveFinished(saved) {
            if (!saved)
                return
            currentPassword.text = ""
            newPassword.text = ""
            confirmPassword.text = ""
        }
    }

    ColumnLayout {
        width: tab.availableWidth
        spacing: 16

        Item { implicitHeight: 8 }

        StudioCard {
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            title: "緊急解鎖快捷鍵 (EMERGENCY UNLOCK)"
            subtitle: "鎖屏時按下 Super+Shift+U 開啟緊急解鎖面板，輸入管理員密碼即可取得 60 秒臨時權限；退出 App 同樣需要管理員密碼。"
        }

        StudioCard {
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            title: "管理員密碼 (ADMIN PASSWORD)"

            Text {
                text: tab.model.hasAdminPassword ? "已設定密碼 (加鹽雜湊)" : "未設定密碼"
                color: tab.model.hasAdminPassword ? TevorinTheme.studioGreen : TevorinTheme.studioRedSoft
                font.pixelSize: 13
            }
            Rectangle {
                visible: !tab.model.hasAdminPassword
                Layout.fillWidth: true
                implicitHeight: warning.implicitHeight + 20
                radius: 8
                color: Qt.rgba(TevorinTheme.studioRed.r, TevorinTheme.studioRed.g, TevorinTheme.studioRed.b, 0.12)
                border.color: Qt.rgba(TevorinTheme.studioRed.r, TevorinTheme.studioRed.g, TevorinTheme.studioRed.b, 0.4)
                Text {
                    id: warning
                    anchors.fill: parent
                    anchors.margins: 10
                    text: "尚未設定管理員密碼。建議在電腦教室部署時預先設定，以防止學生私自退出監管或於緊急時無法解鎖。"
                    color: TevorinTheme.studioRedSoft
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }
            }
            StudioField {
                id: currentPassword
                visible: tab.model.hasAdminPassword
                label: "目前密碼 (Current Password)"
                secret: true
            }
            StudioField {
                id: newPassword
                label: "新密碼 (New Password)"
                secret: true
            }
            StudioField {
                id: confirmPassword
                label: "確認新密碼"
                secret: true
                onAccepted: saveButton.clicked()
            }
            RowLayout {
                spacing: 12
                StudioButton {
                    id: saveButton
                    text: "變更密碼"
                    accented: true
                    enabled: !tab.model.isPasswordSaving
                    onClicked: tab.model.saveAdminPassword(currentPassword.text, newPassword.text, confirmPassword.text)
                }
                Text {
                    text: tab.model.passwordMessage
                    color: tab.model.passwordSaved ? TevorinTheme.studioGreen : TevorinTheme.studioRedSoft
                    font.pixelSize: 12
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                }
            }
        }

        StudioCard {
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            title: "教室安全配對與組播設定 (CLASSROOM AUTH & MULTICAST)"

            StudioField {
                id: pinField
                label: "教室 PIN（須與教師端相同；留空＝危險指令停用）"
                onAccepted: tab.model.applyClassroomPIN(text)
            }
            RowLayout {
                spacing: 12
                StudioButton {
                    text: "套用 PIN"
                    accented: true
                    onClicked: tab.model.applyClassroomPIN(pinField.text)
                }
                StudioButton {
                    text: "清除"
                    onClicked: {
                        pinField.text = ""
                        tab.model.clearClassroomPIN()
                    }
                }
            }
            StudioToggle {
                text: "啟用零憑證 TLS-PSK 端到端加密（AES-128-GCM，需先設定教室 PIN）"
                checked: tab.model.tlsEnabled
                onToggled: (checked) => tab.model.setTLSEnabled(checked)
            }
            Text {
                visible: text.length > 0
                text: tab.model.networkSecurityStatus
                color: TevorinTheme.studioGreen
                font.pixelSize: 12
            }
            StudioField {
                id: groupField
                label: "組播群組 IP（預設 239.255.42.99）"
                text: tab.model.multicastGroupInput
                // Kept in the model, so the default can be put back after the user typed.
                onTextChanged: tab.model.multicastGroupInput = text
                onAccepted: tab.model.applyMulticastGroup(text)
            }
            RowLayout {
                spacing: 12
                StudioButton {
                    text: "套用群組"
                    accented: true
                    onClicked: tab.model.applyMulticastGroup(groupField.text)
                }
                StudioButton {
                    text: "預設"
                    onClicked: tab.model.resetMulticastGroup()
                }
            }
            Text {
                visible: text.length > 0
                text: tab.model.multicastStatus
                color: tab.model.multicastSucceeded ? TevorinTheme.studioGreen : TevorinTheme.studioRedSoft
                font.pixelSize: 12
                Layout.fillWidth: true
                wrapMode: Text.Wrap
            }
            Text {
                text: "變更對新的連線與串流生效。"
                color: TevorinTheme.studioTextSecondary
                font.pixelSize: 12
            }
            Text {
                text: tab.model.pinSecurityNotice
                color: TevorinTheme.studioTextSecondary
                font.pixelSize: 11
                Layout.fillWidth: true
                wrapMode: Text.Wrap
            }
        }

        StudioCard {
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            title: "退出保護與自動啟動"
            subtitle: "已設定管理員密碼時，退出 Tevorin 學生端須先輸入密碼；教師端可隨時遠端鎖定本機。"

            Text {
                visible: tab.model.guarded
                text: "本機由 tevorin-guard 系統服務保持 Tevorin 學生端執行，無須登入時自動啟動"
                color: TevorinTheme.studioTextSecondary
                font.pixelSize: 12
                Layout.fillWidth: true
                wrapMode: Text.Wrap
            }
            StudioToggle {
                visible: !tab.model.guarded
                text: "登入時自動啟動 Tevorin 學生端"
                subtitle: "開機登入後自動在背景啟動並監聽教師端廣播指令"
                checked: tab.model.loginItemEnabled
                onToggled: (checked) => tab.model.setLoginItemEnabled(checked)
            }
            Text {
                visible: text.length > 0
                text: tab.model.autoStartError
                color: TevorinTheme.studioRedSoft
                font.pixelSize: 12
                Layout.fillWidth: true
                wrapMode: Text.Wrap
            }
        }

        Item { implicitHeight: 8 }
    }
}
