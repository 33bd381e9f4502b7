#pragma once
// The security tab's actions: the administrator password, the classroom PIN, the TLS switch and the
// multicast group, each applied through the component that owns it. Preference reads and writes and
// the password hash run on the worker; each outcome is posted back to the main executor with the
// text the window shows.
// Thread-safety: call from the main executor; outcomes arrive there. Outcomes still queued when
// this object goes away are dropped.
#include "kiosk/KioskConfig.hpp"
#include "platform/Executor.hpp"
#include "platform/PreferenceStore.hpp"
#include "protocol/ClassroomAuth.hpp"
#include "util/LifetimeGuard.hpp"

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace tevorin::shell {

namespace security_texts {
inline constexpr const char* kPasswordTooShort = "密碼至少 4 位";
inline constexpr const char* kPasswordMismatch = "兩次輸入的密碼不一致";
inline constexpr const char* kSaveFailedPrefix = "保存失敗: ";
inline constexpr const char* kPasswordSaved = "✓ 密碼已保存（雜湊儲存，僅用於本地緊急解鎖）";
inline constexpr const char* kPasswordChanged = "✓ 密碼已變更（雜湊儲存，僅用於本地緊急解鎖）";
inline constexpr const char* kPINApplied = "✓ 已套用教室 PIN（重啟 App 或重新連線生效）";
inline constexpr const char* kPINCleared = "✓ 已清除教室 PIN";
inline constexpr const char* kPINAndTLSOff = "✓ 已關閉教室 PIN 與 TLS";
inline constexpr const char* kTLSOn = "✓ 已啟用 TLS-PSK 端到端加密";
inline constexpr const char* kTLSOff = "✓ 已關閉 TLS 加密";
inline constexpr const char* kMulticastGroupSetPrefix = "✓ 已設定組播群組：";
inline constexpr const char* kMulticastGroupInvalid = "組播群組 IP 無效（須為 224.0.0.0 – 239.255.255.255）";
// Followed by the default group.
inline constexpr const char* kMulticastGroupResetPrefix = "✓ 已恢復預設 ";
} // namespace security_texts

class SecuritySettings {
public:
    struct Outcome {
        bool succeeded = false;
        std::string text;
    };
    using Done = std::function<void(const Outcome&)>;

    // What the settings read and change.
    struct Stores {
        kiosk::KioskConfig& config;
        protocol::ClassroomAuth& auth;
        // Where the multicast group setting lives.
        platform::PreferenceStore& preferences;
    };

    // The form's own floor; the store then applies its stronger rule with its own text.
    static constexpr std::size_t kMinimumFormPasswordLength = 4;

    SecuritySettings(kiosk::KioskConfig& config, protocol::ClassroomAuth& auth, platform::PreferenceStore& preferences,
                     platform::ExecutorPtr main, platform::ExecutorPtr worker);
    SecuritySettings(Stores stores, platform::ExecutorPtr main, platform::ExecutorPtr worker)
        : SecuritySettings(stores.config, stores.auth, stores.preferences, std::move(main), std::move(worker)) {}
    ~SecuritySettings();
    SecuritySettings(const SecuritySettings&) = delete;
    SecuritySettings& operator=(const SecuritySettings&) = delete;

    // `current` counts only when a password is set.
    void saveAdminPassword(std::string current, std::string next, std::string confirmation, Done done);
    // Trims the input; an empty PIN clears the PIN and turns TLS off.
    void applyPIN(std::string input, Done done);
    void clearPIN(Done done);
    void setTLSEnabled(bool enabled, Done done);
    // The group the receiver joins now: the stored one, or the default.
    void readMulticastGroup(std::function<void(std::string)> done);
    // Trims the input; anything but an IPv4 multicast address is refused and nothing is stored, since
    // the receiver would silently fall back to the default.
    void applyMulticastGroup(std::string input, Done done);
    // Removes the setting, so the default applies.
    void resetMulticastGroup(Done done);

private:
    // Runs `work` on the worker and hands its outcome to `done` on the main executor.
    void run(std::function<Outcome()> work, Done done);

    kiosk::KioskConfig& config_;
    protocol::ClassroomAuth& auth_;
    platform::PreferenceStore& preferences_;
    platform::ExecutorPtr main_;
    platform::ExecutorPtr worker_;
    const std::shared_ptr<util::LifetimeGuard> guard_ = std::make_shared<util::LifetimeGuard>();
};

} // namespace tevorin::shell
