/*
 * Stands in for the guard channel: it returns values the test sets in its public fields and
 * appends each recorded call to a vector for later assertions. Only password checks, password and
 * lock changes, update requests and compositor-lock signing are recorded. The other setters and
 * takeOver() report false and keep nothing.
 */
#pragma once
// The guard as the student sees it, in memory: what it was asked, and set answers.
#include "platform/GuardChannel.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tevorin::platform::fake {

class RecordingGuardChannel final : public GuardChannel {
public:
    std::optional<Values> read() override { return values; }
    bool takeOver(const Legacy&) override { return false; }
    Verdict verifyAdminPassword(std::string_view password) override {
        verified.emplace_back(password);
        // Records every attempt before judging it; only an exact match with matchingPassword gives
        // matches.
        return password == matchingPassword ? Verdict::matches : Verdict::differs;
    }
    bool setAdminPassword(std::string_view password, const std::optional<std::string>& command) override {
        passwords.emplace_back(std::string(password), command);
        // Always reports success, so the code under test goes on as if the guard had accepted the
        // change.
        return true;
    }
    bool setLocked(bool locked, const std::optional<std::string>& command) override {
        locks.emplace_back(locked, command);
        return true;
    }
    bool setClassroomPIN(const std::optional<std::string>&) override { return false; }
    bool setTLSEnabled(std::optional<bool>) override { return false; }
    bool setDeviceID(std::string_view) override { return false; }
    bool authorizeQuit(const std::optional<std::string>&) override { return false; }
    std::optional<UpdateProgress> applyUpdate(const std::string& archive, const std::string& signature) override {
        updates.emplace_back(archive, signature);
        return updateAnswer;
    }
    // Returns the same updateAnswer as applyUpdate(), so an empty updateAnswer answers both with
    // nullopt.
    std::optional<UpdateProgress> updateProgress() override { return updateAnswer; }
    std::optional<std::string> signCompositorLock(const std::string& purpose, const std::string& nonce) override {
        signed_.emplace_back(purpose, nonce);
        // Returns signature as set, which is nullopt unless the test fills it.
        return signature;
    }

    Values values;
    std::string matchingPassword = "guards-password";
    std::optional<UpdateProgress> updateAnswer;
    std::vector<std::string> verified;
    std::vector<std::pair<std::string, std::optional<std::string>>> passwords;
    std::vector<std::pair<bool, std::optional<std::string>>> locks;
    std::vector<std::pair<std::string, std::string>> updates;
    std::optional<std::string> signature;
    std::vector<std::pair<std::string, std::string>> signed_;
};

} // namespace tevorin::platform::fake
