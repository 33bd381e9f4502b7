/*
 * Produces the node's device identity and its default display name. makeUUIDText draws sixteen
 * random bytes and formats them as a UUID. resolveDeviceID prefers a simulated student name, then
 * the stored ID, and otherwise stores a fresh one from makeUUID. defaultDeviceName falls back from
 * the student name to the host name.
 */
#include "core/DeviceIdentity.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdio>

namespace tevorin::core {

std::string makeUUIDText() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // The CSPRNG failing is not survivable for identity; fall back to the kernel directly.
        FILE* random = std::fopen("/dev/urandom", "rb");
        if (random != nullptr) {
            if (std::fread(bytes.data(), 1, bytes.size(), random) != bytes.size()) bytes.fill(0);
            std::fclose(random);
        }
    }
    // Version 4 goes in the high nibble of byte 6 and the variant bits 10 in the top of byte 8, so
    // the text reads xxxxxxxx-xxxx-4xxx-[89AB]xxx-xxxxxxxxxxxx.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    // 32 hex digits and 4 dashes make 36 characters, plus the terminating NUL.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

std::string resolveDeviceID(const std::optional<std::string>& studentName, platform::PreferenceStore& preferences,
                            const std::function<std::string()>& makeUUID) {
    // A named student returns before the store is read or written, so the stored ID stays
    // untouched; "Ann" gives "sim-Ann".
    if (studentName && !studentName->empty()) return "sim-" + *studentName;
    if (auto stored = preferences.string(kDeviceIDKey)) return *stored;
    std::string id = makeUUID();
    // A failed write is not fatal: the next start simply draws another ID.
    preferences.setString(kDeviceIDKey, id);
    return id;
}

std::string defaultDeviceName(const std::optional<std::string>& studentName,
                              const std::function<std::optional<std::string>()>& hostName) {
    if (studentName && !studentName->empty()) return *studentName;
    if (auto host = hostName(); host && !host->empty()) return *host;
    return "Mac";
}

} // namespace tevorin::core
