/*
 * Splits preferences between the plain user store and the guard channel. Every call first asks
 * isGuarded: the six guarded keys go to guard_, and all others pass unchanged to user_. Guarded
 * reads take a fresh values() snapshot on each call. Writes go through the guard's specific
 * setters, so a guarded key without one reports failure.
 */
#include "core/GuardedPreferenceStore.hpp"

#include "core/DeviceIdentity.hpp"
#include "kiosk/KioskConfig.hpp"
#include "protocol/ClassroomAuth.hpp"

namespace tevorin::core {

using kiosk::KioskConfig;
using protocol::ClassroomAuth;

// The six keys: kiosk password hash, legacy salt, persisted lock, classroom PIN, TLS flag and
// device ID.
bool GuardedPreferenceStore::isGuarded(std::string_view key) {
    return key == KioskConfig::kHashKey || key == KioskConfig::kLegacySaltKey ||
           key == KioskConfig::kLockPersistedKey || key == ClassroomAuth::kPINPreferenceKey ||
           key == ClassroomAuth::kTLSPreferenceKey || key == kDeviceIDKey;
}

// Reads the guarded keys from the plain user store into the guard channel's legacy record.
platform::GuardChannel::Legacy GuardedPreferenceStore::legacyValues(const platform::PreferenceStore& user) {
    return {.passwordHash = user.string(KioskConfig::kHashKey),
            .legacySalt = user.string(KioskConfig::kLegacySaltKey),
            .locked = user.boolean(KioskConfig::kLockPersistedKey),
            .pin = user.string(ClassroomAuth::kPINPreferenceKey),
            .tls = user.boolean(ClassroomAuth::kTLSPreferenceKey),
            .deviceID = user.string(kDeviceIDKey)};
}

platform::GuardChannel::Values GuardedPreferenceStore::values() const {
    // Unreachable, the last answer stands; before any, a password is set and the lock is in force.
    if (auto read = guard_->read()) return *read;
    return platform::GuardChannel::Values::failClosed();
}

std::optional<std::string> GuardedPreferenceStore::string(std::string_view key) const {
    if (!isGuarded(key)) return user_->string(key);
    const auto values = this->values();
    if (key == KioskConfig::kHashKey)
        return values.hasPassword ? std::optional<std::string>(kHeldByGuard) : std::nullopt;
    if (key == ClassroomAuth::kPINPreferenceKey) return values.pin;
    if (key == kDeviceIDKey) return values.deviceID;
    // The legacy salt, and the lock key read as text, always read as absent.
    return std::nullopt;
}

std::optional<bool> GuardedPreferenceStore::boolean(std::string_view key) const {
    if (!isGuarded(key)) return user_->boolean(key);
    const auto values = this->values();
    if (key == KioskConfig::kLockPersistedKey) return values.locked;
    if (key == ClassroomAuth::kTLSPreferenceKey) return values.tls;
    return std::nullopt;
}

bool GuardedPreferenceStore::setString(std::string_view key, std::string_view value) {
    if (!isGuarded(key)) return user_->setString(key, value);
    if (key == ClassroomAuth::kPINPreferenceKey) return guard_->setClassroomPIN(std::string(value));
    if (key == kDeviceIDKey) return guard_->setDeviceID(value);
    // The password goes to the guard itself, never as a hash from here.
    return false;
}

bool GuardedPreferenceStore::setBool(std::string_view key, bool value) {
    if (!isGuarded(key)) return user_->setBool(key, value);
    if (key == KioskConfig::kLockPersistedKey) return guard_->setLocked(value, std::nullopt);
    if (key == ClassroomAuth::kTLSPreferenceKey) return guard_->setTLSEnabled(value);
    // Only the lock and TLS keys have boolean setters; any other guarded key reports failure.
    return false;
}

bool GuardedPreferenceStore::remove(std::string_view key) {
    if (!isGuarded(key)) return user_->remove(key);
    // Removing the PIN or the TLS setting clears it in the guard by passing none.
    if (key == ClassroomAuth::kPINPreferenceKey) return guard_->setClassroomPIN(std::nullopt);
    if (key == ClassroomAuth::kTLSPreferenceKey) return guard_->setTLSEnabled(std::nullopt);
    // A leftover legacy salt has nowhere to be removed from: the guard keeps what it took over.
    return key == KioskConfig::kLegacySaltKey;
}

} // namespace tevorin::core
