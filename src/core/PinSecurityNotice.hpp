#pragma once
// What the operator is told about the strength of the classroom PIN (the README says the same).
#include <string_view>

namespace tevorin::core {

inline constexpr std::string_view kPinSecurityNotice =
    "A classroom PIN used with --disable-tls, or on a network where others can capture the TLS "
    "handshake of a teacher station that only speaks PSK-AES128-GCM-SHA256, can be guessed offline: "
    "a long random PIN is the defence. Our own teacher tool and student use an ephemeral-key suite "
    "(ECDHE-PSK) that a passive listener cannot test PINs against.";

} // namespace tevorin::core
