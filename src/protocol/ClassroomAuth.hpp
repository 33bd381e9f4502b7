#pragma once
// Classroom PIN, TLS switch, the key derived from the PIN, message tags and the receive gate.
// Thread-safety: safe from any thread; it keeps no state beyond its launch settings, the injected
// sources and the cap on its refusal lines, and every read goes back to the preference store, so
// changes apply from the next message.
#include "diag/LogRateLimit.hpp"
#include "platform/Clock.hpp"
#include "platform/PreferenceStore.hpp"
#include "protocol/CommandType.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevorin::protocol {

class CommandMessage;

class ClassroomAuth {
public:
    // Both labels are 21 ASCII bytes and must be the same on every node (teacher implementers: see README).
    static constexpr std::string_view kPSKIdentity = "tevorin-classroom-psk";
    static constexpr std::string_view kKeyDerivationLabel = "tevorin-classroom-key";
    static_assert(kPSKIdentity.size() == 21 && kKeyDerivationLabel.size() == 21);

    static constexpr std::string_view kPINPreferenceKey = "tevorin.classroom.pin";
    static constexpr std::string_view kTLSPreferenceKey = "tevorin.transport.tls";

    static constexpr std::int64_t kWindowSeconds = 30;
    // Windows a message may lie from the receiver's own before it is refused unchecked.
    static constexpr std::uint64_t kMaxWindowDistance = 2;
    // Message timestamps count from 2001-01-01T00:00:00Z; windows count from the Unix epoch.
    static constexpr std::int64_t kReferenceDateUnixSeconds = 978307200;

    // Refusal lines per minute; the rest are counted, not written.
    static constexpr int kMaxRefusalLinesPerMinute = 20;

    using Key = std::array<std::uint8_t, 32>;

    // What the command line says. It hides the stored values and is never stored.
    struct LaunchSettings {
        std::optional<std::string> pin;
        std::optional<bool> tls; // true: "--enable-tls", false: "--disable-tls"
    };

    // Without a store (the teacher tool) only the launch settings count and nothing is written.
    // The store and clock must outlive this object.
    ClassroomAuth(LaunchSettings launch, platform::PreferenceStore* preferences, const platform::Clock& clock);

    // The launch PIN, trimmed, if non-empty; else the stored PIN, trimmed, if non-empty; else none.
    std::optional<std::string> classroomPIN() const;
    // Stores the trimmed PIN, or removes the stored one when it trims to nothing. A PIN from the
    // command line is never stored and keeps hiding the stored one. False when the store failed.
    bool setClassroomPIN(std::optional<std::string_view> pin);
    bool isEnabled() const;

    // False without a PIN; else the launch switch, then the stored Boolean, then true.
    bool isTLSEnabled() const;
    bool setTLSEnabled(bool enabled);

    // The receiver's current time as a message timestamp (seconds since 2001-01-01 UTC).
    double now() const;

    // SHA-256(label + PIN): the HMAC key of message tags and the TLS pre-shared key.
    static Key derivedKeyData(std::string_view pin);
    // A stream's multicast key: HMAC-SHA256(derivedKeyData(PIN), "tevorin-stream-key|" + nonce),
    // for a nonce of 32 to 128 hexadecimal digits ("streamKey"); none without a PIN.
    static constexpr std::string_view kStreamKeyLabel = "tevorin-stream-key|";
    std::optional<Key> streamKey(std::string_view nonce) const;
    static std::optional<Key> streamKeyWithPIN(std::string_view nonce, std::string_view pin);
    // The tag input joins its fields with "|": a sender ID holding one could move text between the
    // ID and the payload under the same tag, so such IDs are never signed, sent or accepted.
    static constexpr char kTagFieldSeparator = '|';
    static bool isValidSenderID(std::string_view senderID);
    // Base64 HMAC-SHA256 over "type|senderID|payload|window" (44 characters); empty (never
    // verifies) for a sender ID that is not valid.
    static std::string computeAuthTag(CommandType type, std::string_view senderID,
                                      const std::optional<std::string>& payload, double timestamp,
                                      std::string_view pin);
    // floor(Unix seconds / 30). Out-of-range or NaN timestamps clamp to the int64 limits, which
    // are always outside the accepted distance.
    static std::int64_t windowNumber(double timestamp);
    static double timestampFrom(std::chrono::system_clock::time_point time);

    // True without a PIN; otherwise the sender ID must be valid, the tag must match the message's window or a
    // neighbour, and the message window must lie within 2 of the receiver's.
    bool verify(const CommandMessage& message) const;

    // The receive gate of every decoded message: true accepts; a refusal writes its reason to the
    // diagnostic log and returns false. Invalid sender IDs are refused with or without a PIN.
    bool admit(const CommandMessage& message) const;

private:
    bool verifyWithPIN(const CommandMessage& message, const std::optional<std::string>& pin) const;

    LaunchSettings launch_;
    platform::PreferenceStore* preferences_;
    const platform::Clock& clock_;
    std::shared_ptr<diag::LogRateLimit> refusalLines_ =
        std::make_shared<diag::LogRateLimit>(kMaxRefusalLinesPerMinute, "拒收訊息記錄");
};

} // namespace tevorin::protocol
