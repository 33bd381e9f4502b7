/*
 * Sends each request to the guard as one JSON line over a fresh Unix-socket connection and reads a
 * single JSON object back, with a timeout and a size cap; any failure reads as nullopt. read
 * serves values cached under mutex_ for recheckSeconds of clock time, and every change-type call
 * goes through change, which marks the cache stale so the next read asks the guard. Buffers that
 * held a password are wiped after sending.
 */
#include "platform_linux/GuardClient.hpp"

#include "protocol/JsonRead.hpp"
#include "util/FileIO.hpp"
#include "util/Text.hpp"

#include <boost/json.hpp>

#include <openssl/crypto.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>

namespace tevorin::platform::linux_impl {

namespace json = boost::json;

namespace {

// Fields of a request or an answer; wrong types read as missing.
constexpr auto* text = &protocol::json::stringField;
constexpr auto* flag = &protocol::json::boolField;

// Largest answer line receiveLine accepts.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

// No teacher command means no "command" field at all.
void putCommand(json::object& request, const std::optional<std::string>& teacherCommand) {
    if (teacherCommand) request["command"] = *teacherCommand;
}

} // namespace

GuardClient::GuardClient(std::string socketPath, const Clock& clock) : path_(std::move(socketPath)), clock_(clock) {}

// nullopt on connect, send, timeout or parse failure; the serialized line is wiped even when
// sending failed.
std::optional<json::object> GuardClient::request(const json::object& body) const {
    const auto fd = util::connectUnixSocket(path_);
    if (fd.get() < 0) return std::nullopt;
    std::string line = json::serialize(body) + "\n";
    const bool sent = util::sendAll(fd.get(), line.data(), line.size());
    OPENSSL_cleanse(line.data(), line.size());
    if (!sent) return std::nullopt;
    const auto answer = util::receiveLine(fd.get(), kAnswerTimeoutMilliseconds, kMaxAnswerBytes);
    if (!answer) return std::nullopt;
    boost::system::error_code ec;
    auto parsed = json::parse(*answer, ec);
    if (ec || !parsed.is_object()) return std::nullopt;
    return std::move(parsed.as_object());
}

std::optional<GuardChannel::Values> GuardClient::read() {
    {
        std::lock_guard lock(mutex_);
        // With readAt_ 10.0, a call at 10.2 is answered from the copy and one at 10.3 asks again.
        // The lock is not held during the request, so two threads may both ask.
        if (fresh_ && values_ && clock_.mediaSeconds() - readAt_ < recheckSeconds) return values_;
    }
    const auto answer = request({{"op", "read"}});
    // A refused or missing answer returns nullopt and leaves the cached copy as it was.
    if (!answer || !flag(*answer, "ok").value_or(false)) return std::nullopt;
    Values values;
    // Missing fields fall back to the fail-closed side: a password set and the lock in force.
    values.hasPassword = flag(*answer, "hasPassword").value_or(true);
    values.locked = flag(*answer, "locked").value_or(true);
    values.pin = text(*answer, "pin");
    values.tls = flag(*answer, "tls");
    values.deviceID = text(*answer, "deviceID");
    values.oneTimeCodes = flag(*answer, "oneTimeCodes").value_or(false);
    std::lock_guard lock(mutex_);
    values_ = values;
    readAt_ = clock_.mediaSeconds();
    fresh_ = true;
    return values;
}

GuardChannel::Values GuardClient::lastKnown() const {
    std::lock_guard lock(mutex_);
    return values_.value_or(Values::failClosed());
}

// fresh_ is cleared whether the change succeeded or not, so the next read always asks.
bool GuardClient::change(const json::object& body) {
    const auto answer = request(body);
    {
        std::lock_guard lock(mutex_);
        fresh_ = false;
    }
    return answer && flag(*answer, "ok").value_or(false);
}

// Only the legacy values present are sent.
bool GuardClient::takeOver(const Legacy& values) {
    json::object body{{"op", "takeOver"}};
    if (values.passwordHash) body["passwordHash"] = *values.passwordHash;
    if (values.legacySalt) body["legacySalt"] = *values.legacySalt;
    if (values.locked) body["locked"] = *values.locked;
    if (values.pin) body["pin"] = *values.pin;
    if (values.tls) body["tls"] = *values.tls;
    if (values.deviceID) body["deviceID"] = *values.deviceID;
    return change(body);
}

GuardChannel::Verdict GuardClient::verifyAdminPassword(std::string_view password) {
    json::object body{{"op", "verify"}, {"password", password}};
    const auto answer = request(body);
    if (auto* field = body.if_contains("password"); field != nullptr && field->is_string())
        OPENSSL_cleanse(field->as_string().data(), field->as_string().size());
    // Only a missing answer counts as unreachable; an unknown or absent verdict reads as differs.
    if (!answer) return Verdict::unreachable;
    const auto verdict = text(*answer, "verdict").value_or("");
    if (verdict == "matches") return Verdict::matches;
    if (verdict == "tooManyTries") return Verdict::tooManyTries;
    return Verdict::differs;
}

bool GuardClient::setAdminPassword(std::string_view password, const std::optional<std::string>& teacherCommand) {
    json::object body{{"op", "setPassword"}, {"password", password}};
    putCommand(body, teacherCommand);
    const bool done = change(body);
    // Wiped after change, which has already serialized the body.
    if (auto* field = body.if_contains("password"); field != nullptr && field->is_string())
        OPENSSL_cleanse(field->as_string().data(), field->as_string().size());
    return done;
}

bool GuardClient::setLocked(bool locked, const std::optional<std::string>& teacherCommand) {
    json::object body{{"op", "setLocked"}, {"locked", locked}};
    putCommand(body, teacherCommand);
    return change(body);
}

bool GuardClient::setClassroomPIN(const std::optional<std::string>& pin) {
    json::object body{{"op", "setPin"}};
    if (pin) body["pin"] = *pin;
    return change(body);
}

bool GuardClient::setTLSEnabled(std::optional<bool> enabled) {
    json::object body{{"op", "setTls"}};
    if (enabled) body["enabled"] = *enabled;
    return change(body);
}

bool GuardClient::setDeviceID(std::string_view id) {
    return change({{"op", "setDeviceID"}, {"id", id}});
}

bool GuardClient::authorizeQuit(const std::optional<std::string>& teacherCommand) {
    json::object body{{"op", "quit"}};
    putCommand(body, teacherCommand);
    return change(body);
}

// Unknown or missing states read as none.
std::optional<GuardChannel::UpdateProgress> GuardClient::progress(const json::object& body) const {
    const auto answer = request(body);
    if (!answer) return std::nullopt;
    UpdateProgress progress;
    const auto state = text(*answer, "state").value_or("");
    progress.state = state == "checking" ? UpdateProgress::State::checking
                     : state == "ready"  ? UpdateProgress::State::ready
                     : state == "failed" ? UpdateProgress::State::failed
                                         : UpdateProgress::State::none;
    progress.error = text(*answer, "error").value_or("");
    // A refusal without a state (an older guard, a malformed answer) is a failure.
    if (!flag(*answer, "ok").value_or(false) && progress.state != UpdateProgress::State::failed) {
        progress.state = UpdateProgress::State::failed;
        if (progress.error.empty()) progress.error = "refused";
    }
    return progress;
}

std::optional<GuardChannel::UpdateProgress> GuardClient::applyUpdate(const std::string& archive,
                                                                     const std::string& signature) {
    return progress({{"op", "applyUpdate"}, {"archive", archive}, {"signature", signature}});
}

std::optional<GuardChannel::UpdateProgress> GuardClient::updateProgress() {
    return progress({{"op", "updateStatus"}});
}

// The signature must hex-decode to exactly 64 bytes; anything else gives nullopt.
std::optional<std::string> GuardClient::signCompositorLock(const std::string& purpose, const std::string& nonce) {
    const auto answer = request({{"op", "signLock"}, {"purpose", purpose}, {"nonce", nonce}});
    if (!answer || !flag(*answer, "ok").value_or(false)) return std::nullopt;
    const auto bytes = tevorin::text::hexDecode(text(*answer, "signature").value_or(""));
    if (!bytes || bytes->size() != 64) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

} // namespace tevorin::platform::linux_impl
