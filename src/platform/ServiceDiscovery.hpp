#pragma once
// DNS-SD publication and browsing ("_classroom-ctrl._tcp" in "local."). The Linux implementation
// talks to avahi-daemon; tests use the in-memory fake.
// Thread-safety: implementations are safe from any thread; callbacks arrive on the implementation's
// own thread (or, for a failure known at once, on the calling thread before the failing call
// returns) and must hand work to their owner's executor. A handle may be destroyed inside one of
// its own callbacks; the discovery object itself may not.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace tevorin::platform {

using TxtRecord = std::map<std::string, std::string>;

// Service types are compared and handed to the daemon without the DNS root dot.
inline std::string withoutRootDot(std::string_view type) {
    if (!type.empty() && type.back() == '.') type.remove_suffix(1);
    return std::string(type);
}

struct ServiceRecord {
    std::string name; // instance name
    std::string type; // "_classroom-ctrl._tcp" (a trailing dot is ignored)
    std::uint16_t port = 0;
    TxtRecord txt;
};

// A live publication; destroying it withdraws the service.
class ServicePublication {
public:
    virtual ~ServicePublication() = default;
    // Republishes the TXT record in place (same name and port).
    virtual void updateTxt(const TxtRecord& txt) = 0;
};

struct BrowsedService {
    std::string name;
    std::string type;
    std::string domain;
    std::string hostName;
    std::string address; // numeric
    std::uint16_t port = 0;
    int interfaceIndex = -1;
    TxtRecord txt;
    bool hasTxt = false;
    bool operator==(const BrowsedService&) const = default;
};

// A live browse; destroying it stops browsing.
class ServiceBrowse {
public:
    virtual ~ServiceBrowse() = default;
};

class ServiceDiscovery {
public:
    virtual ~ServiceDiscovery() = default;
    // Publishes in domain "local" on every interface the implementation is allowed to use.
    // `onFailure` receives a description when the publication fails (name conflicts are resolved
    // by the implementation with an alternative name, not reported).
    virtual std::unique_ptr<ServicePublication> publish(const ServiceRecord& record,
                                                        std::function<void(const std::string&)> onFailure) = 0;
    // `onFound` is called for each resolved service (and again when its address, port or TXT
    // record changes), `onLost` with the instance name when it disappears. Services are keyed by
    // instance name: one seen on several interfaces is reported once.
    virtual std::unique_ptr<ServiceBrowse> browse(const std::string& type,
                                                  std::function<void(const BrowsedService&)> onFound,
                                                  std::function<void(const std::string& name)> onLost,
                                                  std::function<void(const std::string&)> onFailure) = 0;
};

} // namespace tevorin::platform
