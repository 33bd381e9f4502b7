#pragma once
// The student's line to the root guard that keeps it running: the guard holds the administrator
// password, the classroom PIN and TLS switch, the persisted lock flag and the device ID, out of
// reach of the user the student runs as, and decides itself who may change them. A teacher's
// command is passed on as it was received (its JSON form) so the guard checks its tag itself.
// Thread-safety: implementations are safe from any thread; every call may wait on the guard, so
// call from a worker, never from the main or an I/O thread (read() excepted: it answers from a
// short cache).
#include <optional>
#include <string>
#include <string_view>

namespace tevorin::platform {

class GuardChannel {
public:
    enum class Verdict { matches, differs, tooManyTries, unreachable };

    struct Values {
        bool hasPassword = false;
        // Unknown (the guard cannot be reached) reads as locked: the lock fails closed.
        bool locked = true;
        std::optional<std::string> pin;
        std::optional<bool> tls;
        std::optional<std::string> deviceID;
        // Emergency codes are enrolled: the panel takes a one-time code, not the password.
        bool oneTimeCodes = false;

        // What a student that has never reached its guard assumes: a password is set, the lock holds.
        static Values failClosed() {
            Values values;
            values.hasPassword = true;
            return values;
        }
    };

    // What the user's own preferences held before the guard served this machine.
    struct Legacy {
        std::optional<std::string> passwordHash;
        std::optional<std::string> legacySalt;
        std::optional<bool> locked;
        std::optional<std::string> pin;
        std::optional<bool> tls;
        std::optional<std::string> deviceID;
    };

    // Where the guard is with a release handed to it. `error` names what failed, in the update
    // checker's words: "signatureInvalid", "signatureMismatch", "notNewer", "noAppBundleFound",
    // "mountFailed"; anything else is the guard's own.
    struct UpdateProgress {
        enum class State { none, checking, failed, ready };
        State state = State::none;
        std::string error;
    };

    virtual ~GuardChannel() = default;

    // None when the guard cannot be reached.
    virtual std::optional<Values> read() = 0;
    // Offered once; the guard takes the values only the first time it serves the machine.
    virtual bool takeOver(const Legacy& values) = 0;
    // A match lets this student change the protected settings and end the lock for a short while.
    virtual Verdict verifyAdminPassword(std::string_view password) = 0;
    // `teacherCommand`: the signed "setAdminPassword" it comes from; else a recent match is needed.
    virtual bool setAdminPassword(std::string_view password, const std::optional<std::string>& teacherCommand) = 0;
    // `teacherCommand`: the signed "lock" or "unlock" behind the change.
    virtual bool setLocked(bool locked, const std::optional<std::string>& teacherCommand) = 0;
    virtual bool setClassroomPIN(const std::optional<std::string>& pin) = 0;
    virtual bool setTLSEnabled(std::optional<bool> enabled) = 0;
    virtual bool setDeviceID(std::string_view id) = 0;
    // True when the guard will not start this student again: a recent match or a signed power command.
    virtual bool authorizeQuit(const std::optional<std::string>& teacherCommand) = 0;
    // Hands a downloaded release (the user's own archive and signature files) to the guard, which
    // checks the signature itself, stops this student, puts the release in place of the installed
    // one and starts it again with the same options. None when the guard cannot be reached.
    virtual std::optional<UpdateProgress> applyUpdate(const std::string& archive, const std::string& signature) = 0;
    virtual std::optional<UpdateProgress> updateProgress() = 0;
    // The guard's signature (64 bytes) of a compositor lock's `nonce` for `purpose` ("unlock": given
    // only once the guard's lock flag is down; "takeover"); none when refused or unreachable.
    virtual std::optional<std::string> signCompositorLock(const std::string& purpose, const std::string& nonce) = 0;
};

} // namespace tevorin::platform
