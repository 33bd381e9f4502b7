#pragma once
// DNS-SD through avahi-daemon (over D-Bus): one entry group per publication, a service browser
// plus one resolver per (interface, protocol, instance) per browse. Publishes and browses only on
// the interfaces the daemon is configured for; this class sends nothing itself. The client
// reconnects when the daemon restarts and then publishes and browses again; name conflicts are
// resolved with avahi's alternative names.
// Thread-safety: safe from any thread; callbacks run on the Avahi poll thread. Handles may outlive
// this object, but go inert when it is destroyed.
#include "platform/ServiceDiscovery.hpp"

#include <memory>

namespace tevorin::platform::linux_impl {

class AvahiServiceDiscovery final : public ServiceDiscovery {
public:
    AvahiServiceDiscovery();
    ~AvahiServiceDiscovery() override;
    AvahiServiceDiscovery(const AvahiServiceDiscovery&) = delete;
    AvahiServiceDiscovery& operator=(const AvahiServiceDiscovery&) = delete;

    std::unique_ptr<ServicePublication> publish(const ServiceRecord& record,
                                                std::function<void(const std::string&)> onFailure) override;
    std::unique_ptr<ServiceBrowse> browse(const std::string& type, std::function<void(const BrowsedService&)> onFound,
                                          std::function<void(const std::string& name)> onLost,
                                          std::function<void(const std::string&)> onFailure) override;

    class Engine; // the poll thread and client; shared with the handles

private:
    std::shared_ptr<Engine> engine_;
};

} // namespace tevorin::platform::linux_impl
