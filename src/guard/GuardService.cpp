/*
 * Answers one student request. The text is parsed as a JSON object, its "op" string selects a
 * branch, and each branch passes fields to the GuardVault, the GuardUpdater or the lock key, then
 * turns the result into a one-line JSON reply. The field readers give nothing for a missing or
 * mistyped field, so each branch picks its own default. The vault makes the decisions. This code
 * logs refusals, wipes password copies, raises the quit flag and fires the lock callback only
 * after the vault has accepted a change.
 */
#include "guard/GuardService.hpp"

#include "protocol/JsonRead.hpp"
#include "util/Text.hpp"

#include <boost/json.hpp>

#include <openssl/crypto.h>

namespace tevorin::guard {

namespace json = boost::json;

namespace {

// Fields of a request or an answer; wrong types read as missing.
constexpr auto* text = &protocol::json::stringField;
constexpr auto* flag = &protocol::json::boolField;

// Every reply ends in a newline, which is what makes one answer one line on the socket.
std::string answer(json::object object) {
    return json::serialize(object) + "\n";
}

std::string answer(bool ok) {
    return answer(json::object{{"ok", ok}});
}

const char* verdictName(GuardVault::Verdict verdict) {
    switch (verdict) {
    case GuardVault::Verdict::matches:
        return "matches";
    case GuardVault::Verdict::differs:
        return "differs";
    case GuardVault::Verdict::tooManyTries:
        return "tooManyTries";
    case GuardVault::Verdict::unreachable:
        break;
    }
    return "unreachable";
}

const char* stateName(GuardUpdater::State state) {
    switch (state) {
    case GuardUpdater::State::checking:
        return "checking";
    case GuardUpdater::State::failed:
        return "failed";
    case GuardUpdater::State::ready:
        return "ready";
    case GuardUpdater::State::none:
        break;
    }
    return "none";
}

std::string answer(const GuardUpdater::Status& status) {
    // Only failed reads as not ok; none, checking and ready all answer ok with their state name.
    json::object out{{"ok", status.state != GuardUpdater::State::failed}, {"state", stateName(status.state)}};
    if (!status.error.empty()) out["error"] = status.error;
    return answer(std::move(out));
}

} // namespace

std::string GuardService::handle(std::string_view request, uid_t peer) {
    boost::system::error_code ec;
    auto parsed = json::parse(request, ec);
    // Unparseable text, and JSON that is not an object such as an array, get the same answer as an
    // unknown op.
    if (ec || !parsed.is_object()) return answer(false);
    const auto& object = parsed.as_object();
    // A missing op becomes "" and matches no branch, so it ends at the final {"ok":false}.
    const auto op = text(object, "op").value_or("");
    // The optional command is handed unchanged to the vault for setPassword, setLocked and quit,
    // which judge it there.
    const auto command = text(object, "command");

    if (op == "read") {
        const auto values = vault_.values();
        json::object out{{"ok", true},
                         {"hasPassword", values.hasPassword},
                         {"locked", values.locked},
                         {"oneTimeCodes", values.oneTimeCodes}};
        // Absent optional settings are left out of the reply rather than sent as null.
        if (values.pin) out["pin"] = *values.pin;
        if (values.tls) out["tls"] = *values.tls;
        if (values.deviceID) out["deviceID"] = *values.deviceID;
        return answer(std::move(out));
    }
    if (op == "takeOver") {
        platform::GuardChannel::Legacy legacy{.passwordHash = text(object, "passwordHash"),
                                              .legacySalt = text(object, "legacySalt"),
                                              .locked = flag(object, "locked"),
                                              .pin = text(object, "pin"),
                                              .tls = flag(object, "tls"),
                                              .deviceID = text(object, "deviceID")};
        const bool taken = vault_.takeOver(legacy);
        if (taken) log_("took over the settings found in the user's preferences");
        return answer(taken);
    }
    if (op == "verify") {
        auto password = text(object, "password").value_or("");
        const auto verdict = vault_.verify(password);
        // Wipes this local copy once the vault is done with it; GuardSocket zeroes the request
        // text separately.
        OPENSSL_cleanse(password.data(), password.size());
        if (verdict != GuardVault::Verdict::matches)
            log_(std::string("administrator password refused (") + verdictName(verdict) + ")");
        // ok is true even for a refused password: the request itself worked, and the verdict
        // carries the outcome.
        return answer(json::object{{"ok", true}, {"verdict", verdictName(verdict)}});
    }
    if (op == "setPassword") {
        auto password = text(object, "password").value_or("");
        const bool set = vault_.setAdminPassword(password, command);
        OPENSSL_cleanse(password.data(), password.size());
        log_(set ? "administrator password changed" : "administrator password change refused");
        return answer(set);
    }
    if (op == "setLocked") {
        const auto locked = flag(object, "locked");
        // A missing or non-boolean locked field is refused without asking the vault.
        if (!locked) return answer(false);
        const auto change = vault_.setLocked(*locked, command);
        if (change == GuardVault::LockChange::refused)
            log_("an unlock without a verified command or password was refused");
        if (change == GuardVault::LockChange::acceptedUnverified)
            log_("unlock taken on the student's word: without a classroom PIN it cannot be verified");
        // The callback runs only for a change the vault took, and anew is true only for
        // lockedAnew.
        if (change != GuardVault::LockChange::refused && lockChanged_)
            lockChanged_(*locked, change == GuardVault::LockChange::lockedAnew);
        // verified is false only for acceptedUnverified. A refusal answers ok false with verified
        // true.
        return answer(json::object{{"ok", change != GuardVault::LockChange::refused},
                                   {"verified", change != GuardVault::LockChange::acceptedUnverified}});
    }
    if (op == "setPin") return answer(vault_.setClassroomPIN(text(object, "pin")));
    if (op == "setTls") return answer(vault_.setTLSEnabled(flag(object, "enabled")));
    if (op == "setDeviceID") return answer(vault_.setDeviceID(text(object, "id").value_or("")));
    if (op == "quit") {
        const bool allowed = vault_.authorizeQuit(command);
        if (allowed) {
            // Read by quitAuthorized() from the guard loop's thread, hence the atomic store;
            // clearQuit() resets it.
            quitAuthorized_.store(true);
            log_("quit authorised; the student is not started again in this session");
        }
        return answer(allowed);
    }
    if (op == "applyUpdate") {
        // Without an updater, every release is refused with the same reason the updater gives for
        // an empty install folder.
        if (!updater_) return answer(GuardUpdater::Status{GuardUpdater::State::failed, "notSelfContained"});
        return answer(
            updater_->request(text(object, "archive").value_or(""), text(object, "signature").value_or(""), peer));
    }
    if (op == "signLock") {
        // The compositor ends a lock only on the guard's word: given for an unlock only once the
        // vault has taken it, and for a take-over to the student the guard started (the only one
        // answered here).
        const auto purpose = text(object, "purpose").value_or("");
        const auto nonce = text(object, "nonce").value_or("");
        // Accepts 16 to 64 lowercase hex characters. A 32-character nonce of 0-9a-f passes, while
        // uppercase letters or 15 characters fail.
        const bool wellFormed = nonce.size() >= 16 && nonce.size() <= 64 &&
                                nonce.find_first_not_of("0123456789abcdef") == std::string::npos;
        const char* context = purpose == "unlock"     ? LockSigningKey::kUnlockContext
                              : purpose == "takeover" ? LockSigningKey::kTakeOverContext
                                                      : nullptr;
        if (!lockKey_ || !wellFormed || context == nullptr) return answer(false);
        // Only an unlock is checked against the vault's lock flag; a takeover proof is signed
        // whatever that flag says.
        if (purpose == "unlock" && vault_.values().locked) {
            log_("a proof for ending the compositor's lock was refused: the lock is in force");
            return answer(false);
        }
        // The purpose's context string is prepended to the nonce, so the signed message carries
        // the purpose as well as the nonce.
        const auto signature = lockKey_->sign(std::string(context) + nonce);
        // An empty signature is taken as a signing failure.
        if (signature.empty()) return answer(false);
        return answer(json::object{
            {"ok", true},
            {"signature",
             tevorin::text::hexEncode({reinterpret_cast<const std::uint8_t*>(signature.data()), signature.size()})}});
    }
    // Without an updater, a default-constructed Status is reported.
    if (op == "updateStatus") return answer(updater_ ? updater_->status() : GuardUpdater::Status{});
    return answer(false);
}

} // namespace tevorin::guard
