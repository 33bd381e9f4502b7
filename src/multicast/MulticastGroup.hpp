#pragma once
// The multicast group the student joins: the user's "tevorin.multicast.group" setting when it names
// an IPv4 multicast address, else the built-in default.
// Thread-safety: free functions; safe from any thread the store allows.
#include "platform/PreferenceStore.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tevorin::multicast {

// The trimmed text when it is a dotted IPv4 address in 224.0.0.0/4, else none.
std::optional<std::string> parseMulticastGroup(std::string_view text);

// The configured group; a setting that is present but not a multicast address gives the default
// and one diagnostic line per call.
std::string configuredMulticastGroup(const platform::PreferenceStore& preferences);

} // namespace tevorin::multicast
