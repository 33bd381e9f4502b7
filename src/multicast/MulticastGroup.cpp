#include "multicast/MulticastGroup.hpp"

#include "diag/DiagLog.hpp"
#include "multicast/MulticastReceiver.hpp"
#include "util/Text.hpp"

#include <arpa/inet.h>

namespace tevorin::multicast {

std::optional<std::string> parseMulticastGroup(std::string_view text) {
    const std::string trimmed(text::trimWhitespaceAndNewlines(text));
    in_addr address{};
    if (trimmed.empty() || inet_pton(AF_INET, trimmed.c_str(), &address) != 1) return std::nullopt;
    // A unicast or broadcast "group" cannot be joined; the receiver would stay silent.
    if (!IN_MULTICAST(ntohl(address.s_addr))) return std::nullopt;
    // The trimmed copy is returned, so surrounding spaces in the setting never reach the socket
    // code.
    return trimmed;
}

std::string configuredMulticastGroup(const platform::PreferenceStore& preferences) {
    const auto setting = preferences.string(kMulticastGroupPreferenceKey);
    // An absent or blank setting gives the default silently; only a non-blank invalid one is
    // logged below.
    if (!setting || text::trimWhitespaceAndNewlines(*setting).empty()) return kDefaultMulticastGroup;
    if (auto group = parseMulticastGroup(*setting)) return *group;
    diag::DiagLog::log("組播群組設定無效（" + text::escapeForLogLine(*setting, 64) + "），改用預設 " +
                       kDefaultMulticastGroup);
    return kDefaultMulticastGroup;
}

} // namespace tevorin::multicast
