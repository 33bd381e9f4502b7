/*
 * Writes a student's lock report as a JSON object and reads one back. encode serializes toJSON,
 * which adds restarts and tamperResistant only when guarded is true. decode requires the six core
 * fields with their exact types and bounds. It then reads the guard fields leniently: a missing or
 * wrongly typed one keeps its default instead of refusing the report. restarts and tamperResistant
 * are read only when guarded was read as true.
 */
#include "protocol/LockStatePayload.hpp"

#include "protocol/JsonRead.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <limits>

namespace tevorin::protocol {

namespace {
constexpr std::size_t kMaxReasonBytes = 64;
constexpr int kMaxScreens = 64;

// Cut on a character boundary: the reason is read back as JSON, which must stay valid UTF-8.
std::string cut(std::string text, std::size_t maxBytes) {
    // If the byte at maxBytes is a UTF-8 continuation byte (10xxxxxx), cutting there would split a
    // character, so end backs up to that character's lead byte. Example: with maxBytes 64 and a
    // two-byte character at bytes 63 and 64, the result is 63 bytes.
    if (text.size() <= maxBytes) return text;
    std::size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text;
}
} // namespace

boost::json::object LockStatePayload::toJSON() const {
    boost::json::object object;
    object["locked"] = locked;
    object["screensCovered"] = screensCovered;
    object["screens"] = screens;
    object["inputBlocked"] = inputBlocked;
    object["escapeKeysOff"] = escapeKeysOff;
    object["reason"] = reason;
    object["guarded"] = guarded;
    if (guarded) {
        object["restarts"] = restarts;
        object["tamperResistant"] = tamperResistant;
    }
    return object;
}

std::string LockStatePayload::encode() const {
    return boost::json::serialize(toJSON());
}

std::optional<LockStatePayload> LockStatePayload::decode(std::string_view text) {
    boost::system::error_code error;
    const auto value = boost::json::parse(text, error);
    const auto* object = error ? nullptr : value.if_object();
    if (object == nullptr) return std::nullopt;
    auto locked = json::required<bool>(*object, "locked", json::readBool);
    auto covered = json::required<std::int64_t>(*object, "screensCovered", json::readInt64);
    auto screens = json::required<std::int64_t>(*object, "screens", json::readInt64);
    auto input = json::required<bool>(*object, "inputBlocked", json::readBool);
    auto escape = json::required<bool>(*object, "escapeKeysOff", json::readBool);
    auto reason = json::required<std::string>(*object, "reason", json::readString);
    if (!locked || !covered || !screens || !input || !escape || !reason) return std::nullopt;
    // Negative counts, or counts above 64, refuse the whole report, so the int casts below cannot
    // truncate.
    if (*covered < 0 || *screens < 0 || *covered > kMaxScreens || *screens > kMaxScreens) return std::nullopt;
    LockStatePayload payload;
    payload.locked = *locked;
    payload.screensCovered = static_cast<int>(*covered);
    payload.screens = static_cast<int>(*screens);
    payload.inputBlocked = *input;
    payload.escapeKeysOff = *escape;
    payload.reason = cut(std::move(*reason), kMaxReasonBytes);
    if (const auto* guarded = object->if_contains("guarded"); guarded && guarded->is_bool())
        payload.guarded = guarded->as_bool();
    // Only a JSON int64 from 0 to INT_MAX is taken. Any other value leaves restarts at 0.
    if (const auto* restarts = object->if_contains("restarts"); payload.guarded && restarts && restarts->is_int64() &&
                                                                restarts->as_int64() >= 0 &&
                                                                restarts->as_int64() <= std::numeric_limits<int>::max())
        payload.restarts = static_cast<int>(restarts->as_int64());
    if (const auto* resistant = object->if_contains("tamperResistant");
        payload.guarded && resistant && resistant->is_bool())
        payload.tamperResistant = resistant->as_bool();
    return payload;
}

} // namespace tevorin::protocol
