/*
 * Keeps preferences in one mutex-guarded map from key to either a string or a bool, so a test can
 * put it in place of the platform store. Readers return nullopt both for an absent key and for a
 * key holding the other type. Every writer and remove() checks refuseWrites_ first and then
 * reports false without touching the map.
 */
#pragma once
// In-memory preference store for tests; refuseWrites() makes every writer fail, as a store whose
// file cannot be written does. Thread-safe.
#include "platform/PreferenceStore.hpp"

#include <map>
#include <mutex>
#include <variant>

namespace tevorin::platform::fake {

class MemoryPreferenceStore final : public PreferenceStore {
public:
    std::optional<std::string> string(std::string_view key) const override {
        std::lock_guard lock(mutex_);
        auto it = values_.find(std::string(key));
        if (it == values_.end()) return std::nullopt;
        // A key set by setBool reads here as absent, because get_if finds no string in the
        // variant.
        if (auto* s = std::get_if<std::string>(&it->second)) return *s;
        return std::nullopt;
    }
    std::optional<bool> boolean(std::string_view key) const override {
        std::lock_guard lock(mutex_);
        auto it = values_.find(std::string(key));
        if (it == values_.end()) return std::nullopt;
        if (auto* b = std::get_if<bool>(&it->second)) return *b;
        return std::nullopt;
    }
    bool setString(std::string_view key, std::string_view value) override {
        std::lock_guard lock(mutex_);
        if (refuseWrites_) return false;
        // Overwrites any earlier value for the key, even a bool, since the variant takes on the
        // new type.
        values_[std::string(key)] = std::string(value);
        return true;
    }
    bool setBool(std::string_view key, bool value) override {
        std::lock_guard lock(mutex_);
        if (refuseWrites_) return false;
        values_[std::string(key)] = value;
        return true;
    }
    bool remove(std::string_view key) override {
        std::lock_guard lock(mutex_);
        if (refuseWrites_) return false;
        // Erasing a key that is absent still counts as success.
        values_.erase(std::string(key));
        return true;
    }
    void refuseWrites(bool refuse) {
        std::lock_guard lock(mutex_);
        refuseWrites_ = refuse;
    }
    bool contains(std::string_view key) const {
        std::lock_guard lock(mutex_);
        return values_.count(std::string(key)) != 0;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::variant<std::string, bool>> values_;
    bool refuseWrites_ = false;
};

} // namespace tevorin::platform::fake
