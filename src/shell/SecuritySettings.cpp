/*
 * Applies the security tab's changes in two steps. Form checks that need no store run on the
 * caller's thread and answer `done` before returning. Any change that touches a store is wrapped
 * as work that returns an Outcome and is passed to run(), which hands it to runGuarded with the
 * shared lifetime guard. storeOutcome turns each store's true or false into the text the window
 * shows.
 */
#include "shell/SecuritySettings.hpp"

#include "multicast/MulticastGroup.hpp"
#include "multicast/MulticastReceiver.hpp"
#include "platform/GuardedWork.hpp"
#include "util/Text.hpp"

namespace tevorin::shell {

namespace {

// A failed store discards the success text and reports the generic store failure after the
// save-failed prefix.
SecuritySettings::Outcome storeOutcome(bool stored, std::string text) {
    if (stored) return {true, std::move(text)};
    return {false, security_texts::kSaveFailedPrefix + kiosk::describe(kiosk::KioskError::storeFailed)};
}

} // namespace

SecuritySettings::SecuritySettings(kiosk::KioskConfig& config, protocol::ClassroomAuth& auth,
                                   platform::PreferenceStore& preferences, platform::ExecutorPtr main,
                                   platform::ExecutorPtr worker)
    : config_(config), auth_(auth), preferences_(preferences), main_(std::move(main)), worker_(std::move(worker)) {}

// Closing the guard that every run() shares keeps outcomes still in flight from reaching their
// callbacks.
SecuritySettings::~SecuritySettings() {
    guard_->close();
}

void SecuritySettings::run(std::function<Outcome()> work, Done done) {
    platform::runGuarded(guard_, *worker_, main_, std::move(work), std::move(done));
}

void SecuritySettings::saveAdminPassword(std::string current, std::string next, std::string confirmation, Done done) {
    // Form failures call `done` synchronously, before any worker hop: a `next` whose
    // userPerceivedLength is 3 is below the floor of 4 and is refused here without hashing.
    if (kiosk::userPerceivedLength(next) < kMinimumFormPasswordLength) {
        done({false, security_texts::kPasswordTooShort});
        return;
    }
    if (next != confirmation) {
        done({false, security_texts::kPasswordMismatch});
        return;
    }
    run(
        [this, current = std::move(current), next = std::move(next)]() -> Outcome {
            // Whether a password exists is read on the worker when the work runs, so `current` is
            // handed over for checking only when one is already set and is ignored on first setup.
            const bool hadPassword = config_.hasAdminPassword();
            const auto error =
                config_.setAdminPassword(next, hadPassword ? std::optional<std::string>(current) : std::nullopt);
            if (!error) return {true, hadPassword ? security_texts::kPasswordChanged : security_texts::kPasswordSaved};
            // A wrong current password is shown on its own; any other error gets the save-failed
            // prefix.
            if (*error == kiosk::KioskError::oldPasswordMismatch) return {false, kiosk::describe(*error)};
            return {false, security_texts::kSaveFailedPrefix + kiosk::describe(*error)};
        },
        std::move(done));
}

void SecuritySettings::applyPIN(std::string input, Done done) {
    run(
        [this, input = std::move(input)]() -> Outcome {
            const std::string pin(text::trimWhitespaceAndNewlines(input));
            if (pin.empty()) {
                // Both stores are always called: the PIN result is taken first, then TLS is
                // switched off, and the outcome succeeds only if both calls did.
                const bool stored = auth_.setClassroomPIN(std::nullopt);
                return storeOutcome(auth_.setTLSEnabled(false) && stored, security_texts::kPINCleared);
            }
            return storeOutcome(auth_.setClassroomPIN(pin), security_texts::kPINApplied);
        },
        std::move(done));
}

void SecuritySettings::clearPIN(Done done) {
    run(
        [this]() -> Outcome {
            const bool stored = auth_.setClassroomPIN(std::nullopt);
            return storeOutcome(auth_.setTLSEnabled(false) && stored, security_texts::kPINAndTLSOff);
        },
        std::move(done));
}

void SecuritySettings::setTLSEnabled(bool enabled, Done done) {
    run(
        [this, enabled] {
            return storeOutcome(auth_.setTLSEnabled(enabled),
                                enabled ? security_texts::kTLSOn : security_texts::kTLSOff);
        },
        std::move(done));
}

void SecuritySettings::readMulticastGroup(std::function<void(std::string)> done) {
    platform::runGuarded(
        guard_, *worker_, main_, [this] { return multicast::configuredMulticastGroup(preferences_); }, std::move(done));
}

void SecuritySettings::applyMulticastGroup(std::string input, Done done) {
    auto group = multicast::parseMulticastGroup(input);
    if (!group) {
        done({false, security_texts::kMulticastGroupInvalid});
        return;
    }
    run(
        [this, group = std::move(*group)]() -> Outcome {
            return storeOutcome(preferences_.setString(multicast::kMulticastGroupPreferenceKey, group),
                                security_texts::kMulticastGroupSetPrefix + group);
        },
        std::move(done));
}

void SecuritySettings::resetMulticastGroup(Done done) {
    run(
        [this] {
            return storeOutcome(preferences_.remove(multicast::kMulticastGroupPreferenceKey),
                                std::string(security_texts::kMulticastGroupResetPrefix) +
                                    multicast::kDefaultMulticastGroup);
        },
        std::move(done));
}

} // namespace tevorin::shell
