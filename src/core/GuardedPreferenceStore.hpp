#pragma once
// The preferences of a student the guard serves: the settings the user must not change (the
// administrator password, the classroom PIN and TLS switch, the persisted lock and the device ID)
// are the guard's, read from and changed through it; everything else stays in the user's store.
// The password's hash never leaves the guard: its key reads as a marker while one is set.
// Thread-safety: as the two stores it joins.
#include "platform/GuardChannel.hpp"
#include "platform/PreferenceStore.hpp"

#include <memory>

namespace tevorin::core {

class GuardedPreferenceStore final : public platform::PreferenceStore {
public:
    static constexpr const char* kHeldByGuard = "held-by-guard";

    GuardedPreferenceStore(std::shared_ptr<platform::PreferenceStore> user,
                           std::shared_ptr<platform::GuardChannel> guard)
        : user_(std::move(user)), guard_(std::move(guard)) {}

    // Whether the guard, not the user's store, answers for the key.
    static bool isGuarded(std::string_view key);
    // The user's values of the guarded keys, for the guard to take over once.
    static platform::GuardChannel::Legacy legacyValues(const platform::PreferenceStore& user);

    std::optional<std::string> string(std::string_view key) const override;
    std::optional<bool> boolean(std::string_view key) const override;
    bool setString(std::string_view key, std::string_view value) override;
    bool setBool(std::string_view key, bool value) override;
    bool remove(std::string_view key) override;

private:
    platform::GuardChannel::Values values() const;

    std::shared_ptr<platform::PreferenceStore> user_;
    std::shared_ptr<platform::GuardChannel> guard_;
};

} // namespace tevorin::core
