#include "platform_linux/AvahiServiceDiscovery.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <net/if.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace tevorin::platform::linux_impl {

namespace {

constexpr const char* kDomain = "local";
// After a failure other than the daemon going away (no system bus, refused), the next try.
constexpr unsigned kRetryMilliseconds = 5000;
// Alternative names tried in a row when the daemon refuses one at once as taken.
constexpr int kMaxImmediateRenames = 32;

// The engine whose poll lock this thread holds: inside an Avahi callback, or inside a call made
// under the lock that ran a callback synchronously. Avahi's lock is not recursive.
thread_local const AvahiServiceDiscovery::Engine* tLockedEngine = nullptr;

class LockedScope {
public:
    explicit LockedScope(const AvahiServiceDiscovery::Engine* engine) : previous_(tLockedEngine) {
        tLockedEngine = engine;
    }
    ~LockedScope() { tLockedEngine = previous_; }
    LockedScope(const LockedScope&) = delete;
    LockedScope& operator=(const LockedScope&) = delete;

private:
    const AvahiServiceDiscovery::Engine* previous_;
};

AvahiStringList* toStringList(const TxtRecord& txt) {
    AvahiStringList* list = nullptr;
    // avahi prepends: walk backwards so the record keeps the map's order.
    for (auto it = txt.rbegin(); it != txt.rend(); ++it) {
        list = avahi_string_list_add_pair_arbitrary(
            list, it->first.c_str(), reinterpret_cast<const std::uint8_t*>(it->second.data()), it->second.size());
    }
    return list;
}

TxtRecord fromStringList(AvahiStringList* list) {
    TxtRecord txt;
    for (AvahiStringList* item = list; item != nullptr; item = avahi_string_list_get_next(item)) {
        char* key = nullptr;
        char* value = nullptr;
        size_t size = 0;
        if (avahi_string_list_get_pair(item, &key, &value, &size) < 0) continue;
        if (key != nullptr && *key != '\0') txt[key] = value != nullptr ? std::string(value, size) : std::string();
        avahi_free(key);
        avahi_free(value);
    }
    return txt;
}

// Numeric text; an IPv6 link-local address carries its interface ("fe80::1%eth0") to be dialable.
std::string addressText(const AvahiAddress* address, AvahiIfIndex interface) {
    if (address == nullptr) return {};
    char buffer[AVAHI_ADDRESS_STR_MAX];
    if (avahi_address_snprint(buffer, sizeof buffer, address) == nullptr) return {};
    std::string text(buffer);
    const auto* bytes = address->data.ipv6.address;
    if (address->proto == AVAHI_PROTO_INET6 && bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) {
        char name[IF_NAMESIZE];
        if (interface >= 0 && ::if_indextoname(static_cast<unsigned>(interface), name) != nullptr) {
            text += '%';
            text += name;
        }
    }
    return text;
}

// Calls `f` on each item still registered when its turn comes: callbacks may destroy handles.
template <typename T, typename F> void forEachLive(const std::vector<T*>& items, F f) {
    const std::vector<T*> snapshot = items;
    for (T* item : snapshot) {
        if (std::find(items.begin(), items.end(), item) != items.end()) f(*item);
    }
}

class Publication;
class Browse;

} // namespace

// Owns the poll thread and the client; handles register here so a reconnected client can
// publish and browse again. Every member is used with the poll lock held (see Lock).
class AvahiServiceDiscovery::Engine {
public:
    // Holds the poll lock for a scope, unless this thread already holds it.
    class Lock {
    public:
        explicit Lock(const Engine& engine)
            : engine_(engine), locked_(engine.poll_ != nullptr && tLockedEngine != &engine) {
            if (locked_) avahi_threaded_poll_lock(engine_.poll_);
        }
        ~Lock() {
            if (locked_) avahi_threaded_poll_unlock(engine_.poll_);
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        const Engine& engine_;
        bool locked_;
        LockedScope scope_{&engine_};
    };

    Engine() {
        poll_ = avahi_threaded_poll_new();
        if (poll_ == nullptr) {
            failure_ = "cannot create the Avahi event loop";
            return;
        }
        connect(); // before the thread runs: nothing else can touch the engine yet
        if (avahi_threaded_poll_start(poll_) < 0) {
            if (client_ != nullptr) avahi_client_free(client_);
            client_ = nullptr;
            avahi_threaded_poll_free(poll_);
            poll_ = nullptr;
            failure_ = "cannot start the Avahi event loop thread";
        }
    }

    ~Engine() {
        shutdown();
        if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
    }

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Never from the poll thread. Afterwards every handle is inert.
    void shutdown();

    // Lock held. The client when it can publish and browse now, else null.
    AvahiClient* runningClient() const { return running_ && !shutDown_ ? client_ : nullptr; }
    bool isShutDown() const { return shutDown_ || poll_ == nullptr; }
    // Lock held. Why nothing can be published or browsed right now; empty while it can, or while
    // waiting for the daemon to (re)appear.
    const std::string& failure() const { return failure_; }

    void add(Publication* publication) { publications_.push_back(publication); }
    void remove(Publication* publication) { std::erase(publications_, publication); }
    void add(Browse* browse) { browses_.push_back(browse); }
    void remove(Browse* browse) { std::erase(browses_, browse); }

private:
    static void clientCallback(AvahiClient* client, AvahiClientState state, void* userdata);
    static void reconnectCallback(AvahiTimeout* timeout, void* userdata);
    void connect();
    void onClientState(AvahiClient* client, AvahiClientState state);
    void forgetClientObjects(bool reportLost);
    void reportFailure(const std::string& message);
    void scheduleReconnect(unsigned milliseconds);

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiTimeout* reconnect_ = nullptr;
    bool running_ = false;
    bool shutDown_ = false;
    std::string failure_;
    std::vector<Publication*> publications_;
    std::vector<Browse*> browses_;
};

namespace {

using Engine = AvahiServiceDiscovery::Engine;

// One entry group. Thread-safety: every member runs with the poll lock held.
class Publication final : public ServicePublication {
public:
    Publication(std::shared_ptr<Engine> engine, ServiceRecord record, std::function<void(const std::string&)> onFailure)
        : engine_(std::move(engine)), record_(std::move(record)), name_(record_.name),
          onFailure_(std::move(onFailure)) {
        record_.type = withoutRootDot(record_.type);
    }

    ~Publication() override {
        Engine::Lock lock(*engine_);
        if (group_ != nullptr && !engine_->isShutDown()) avahi_entry_group_free(group_);
        group_ = nullptr;
        engine_->remove(this);
    }

    // Any thread. In place: same group, name and port, no new probing.
    void updateTxt(const TxtRecord& txt) override {
        Engine::Lock lock(*engine_);
        record_.txt = txt;
        if (group_ == nullptr || !committed_ || engine_->isShutDown()) return; // the next registration carries it
        AvahiStringList* list = toStringList(txt);
        const int result = avahi_entry_group_update_service_txt_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                                       static_cast<AvahiPublishFlags>(0), name_.c_str(),
                                                                       record_.type.c_str(), kDomain, list);
        avahi_string_list_free(list);
        if (result < 0) fail(avahi_strerror(result));
    }

    // Lock held: the client is running.
    void registerWith(AvahiClient* client) {
        if (group_ != nullptr) return;
        group_ = avahi_entry_group_new(client, &Publication::groupCallback, this);
        if (group_ == nullptr) {
            fail(avahi_strerror(avahi_client_errno(client)));
            return;
        }
        addAndCommit();
    }

    // Lock held: the daemon's host name is changing; registered again once it runs.
    void withdraw() {
        if (group_ != nullptr) avahi_entry_group_free(group_);
        group_ = nullptr;
        committed_ = false;
    }

    // Lock held: the client is going away and takes the group with it.
    void forget() {
        group_ = nullptr;
        committed_ = false;
    }

    // Lock held; last thing the caller does with this object (the callback may destroy it).
    void fail(const std::string& message) {
        auto callback = onFailure_;
        if (callback) callback(message);
    }

private:
    static void groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
        auto* self = static_cast<Publication*>(userdata);
        LockedScope scope(self->engine_.get());
        switch (state) {
        case AVAHI_ENTRY_GROUP_COLLISION:
            // Another host claims the name on the network: take the next alternative.
            self->group_ = group;
            self->rename();
            avahi_entry_group_reset(group);
            self->committed_ = false;
            self->addAndCommit();
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            self->fail(avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            break;
        }
    }

    void rename() {
        char* alternative = avahi_alternative_service_name(name_.c_str());
        if (alternative != nullptr) name_ = alternative;
        avahi_free(alternative);
    }

    void addAndCommit() {
        for (int attempt = 0; attempt < kMaxImmediateRenames; ++attempt) {
            AvahiStringList* list = toStringList(record_.txt);
            int result = avahi_entry_group_add_service_strlst(
                group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0), name_.c_str(),
                record_.type.c_str(), kDomain, nullptr, record_.port, list);
            avahi_string_list_free(list);
            if (result == AVAHI_ERR_COLLISION) {
                // Taken by another service of this daemon: known at once, no probing needed.
                rename();
                continue;
            }
            if (result >= 0) result = avahi_entry_group_commit(group_);
            if (result < 0) {
                fail(avahi_strerror(result));
                return;
            }
            committed_ = true;
            return;
        }
        fail("no free service name after " + std::to_string(kMaxImmediateRenames) + " alternatives");
    }

    std::shared_ptr<Engine> engine_;
    ServiceRecord record_;
    std::string name_; // the registered name: record_.name or an alternative
    std::function<void(const std::string&)> onFailure_;
    AvahiEntryGroup* group_ = nullptr;
    bool committed_ = false;
};

// One service browser and a resolver per (interface, protocol, instance) it reports, kept open so
// TXT changes arrive. Results are merged by instance name. Thread-safety: poll lock held throughout.
class Browse final : public ServiceBrowse {
public:
    Browse(std::shared_ptr<Engine> engine, std::string type, std::function<void(const BrowsedService&)> onFound,
           std::function<void(const std::string&)> onLost, std::function<void(const std::string&)> onFailure)
        : engine_(std::move(engine)), type_(withoutRootDot(type)), onFound_(std::move(onFound)),
          onLost_(std::move(onLost)), onFailure_(std::move(onFailure)) {}

    ~Browse() override {
        Engine::Lock lock(*engine_);
        if (!engine_->isShutDown()) {
            for (auto& instance : instances_) {
                if (instance->resolver != nullptr) avahi_service_resolver_free(instance->resolver);
            }
            if (browser_ != nullptr) avahi_service_browser_free(browser_);
        }
        engine_->remove(this);
    }

    // Lock held: the client is running.
    void startWith(AvahiClient* client) {
        if (browser_ != nullptr) return;
        browser_ = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type_.c_str(), nullptr,
                                             static_cast<AvahiLookupFlags>(0), &Browse::browserCallback, this);
        if (browser_ == nullptr) fail(avahi_strerror(avahi_client_errno(client)));
    }

    // Lock held: the client is going away and takes browser and resolvers with it. What was found
    // is reported lost; a reconnected client finds it again. Last use of this object by the caller.
    void forget(bool reportLost) {
        browser_ = nullptr;
        instances_.clear();
        std::vector<std::string> names;
        for (const auto& [name, reported] : reported_)
            names.push_back(name);
        reported_.clear();
        if (!reportLost) return;
        auto onLost = onLost_;
        for (const auto& name : names)
            onLost(name);
    }

    // Lock held; last thing the caller does with this object.
    void fail(const std::string& message) {
        auto callback = onFailure_;
        if (callback) callback(message);
    }

private:
    struct Instance {
        Browse* owner;
        AvahiIfIndex interface;
        AvahiProtocol protocol;
        std::string name;
        std::string domain;
        AvahiServiceResolver* resolver = nullptr;
        std::optional<BrowsedService> resolved;
    };
    struct Reported {
        BrowsedService service;
        AvahiIfIndex interface;
        AvahiProtocol protocol;
    };

    static void browserCallback(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                                AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                                AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<Browse*>(userdata);
        LockedScope scope(self->engine_.get());
        switch (event) {
        case AVAHI_BROWSER_NEW:
            self->onNew(avahi_service_browser_get_client(browser), interface, protocol, name, type, domain);
            break;
        case AVAHI_BROWSER_REMOVE:
            self->onRemove(interface, protocol, name, domain);
            break;
        case AVAHI_BROWSER_FAILURE:
            self->fail(avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(browser))));
            break;
        case AVAHI_BROWSER_ALL_FOR_NOW:
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            break;
        }
    }

    static void resolverCallback(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                                 AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                                 const char* hostName, const AvahiAddress* address, std::uint16_t port,
                                 AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
        auto* instance = static_cast<Instance*>(userdata);
        Browse* self = instance->owner;
        LockedScope scope(self->engine_.get());
        if (event != AVAHI_RESOLVER_FOUND) {
            // Timed out or failed: the service is probably leaving; its removal follows.
            avahi_service_resolver_free(resolver);
            instance->resolver = nullptr;
            return;
        }
        BrowsedService service;
        service.name = name != nullptr ? name : "";
        service.type = type != nullptr ? type : "";
        service.domain = domain != nullptr ? domain : "";
        service.hostName = hostName != nullptr ? hostName : "";
        service.address = addressText(address, interface);
        service.port = port;
        service.interfaceIndex = interface;
        service.hasTxt = txt != nullptr;
        service.txt = fromStringList(txt);
        instance->resolved = service;
        self->reconcile(service.name, instance);
    }

    void onNew(AvahiClient* client, AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* type,
               const char* domain) {
        if (find(interface, protocol, name, domain) != instances_.end()) return;
        auto instance =
            std::make_unique<Instance>(Instance{this, interface, protocol, name, domain, nullptr, std::nullopt});
        instance->resolver =
            avahi_service_resolver_new(client, interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                                       static_cast<AvahiLookupFlags>(0), &Browse::resolverCallback, instance.get());
        instances_.push_back(std::move(instance));
    }

    void onRemove(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* domain) {
        auto it = find(interface, protocol, name, domain);
        if (it == instances_.end()) return;
        if ((*it)->resolver != nullptr) avahi_service_resolver_free((*it)->resolver);
        instances_.erase(it);
        reconcile(name, nullptr);
    }

    // What the owner should hear about `name` after one of its instances changed (`changed`) or
    // went away (null). One instance is reported per name; others on further interfaces only
    // stand in when it goes. Last use of this object by the caller.
    void reconcile(const std::string& name, const Instance* changed) {
        auto reported = reported_.find(name);
        const bool anyLeft = std::any_of(instances_.begin(), instances_.end(),
                                         [&](const auto& instance) { return instance->name == name; });
        if (!anyLeft) {
            if (reported == reported_.end()) return;
            reported_.erase(reported);
            auto onLost = onLost_;
            onLost(name);
            return;
        }
        const Instance* source = nullptr;
        if (reported == reported_.end()) {
            source = changed;
        } else {
            const Instance* current = nullptr;
            for (const auto& instance : instances_) {
                if (instance->name == name && instance->interface == reported->second.interface &&
                    instance->protocol == reported->second.protocol && instance->resolved) {
                    current = instance.get();
                }
            }
            if (current != nullptr) {
                if (changed != nullptr && changed != current) return; // another interface: keep the reported one
                source = current;
            } else {
                for (const auto& instance : instances_) {
                    if (instance->name == name && instance->resolved) source = instance.get();
                }
            }
        }
        if (source == nullptr || !source->resolved) return;
        const BrowsedService& service = *source->resolved;
        if (reported != reported_.end()) {
            BrowsedService previous = reported->second.service;
            previous.interfaceIndex = service.interfaceIndex;
            if (previous == service) return;
        }
        reported_[name] = Reported{service, source->interface, source->protocol};
        auto onFound = onFound_;
        onFound(service);
    }

    std::vector<std::unique_ptr<Instance>>::iterator find(AvahiIfIndex interface, AvahiProtocol protocol,
                                                          const std::string& name, const std::string& domain) {
        return std::find_if(instances_.begin(), instances_.end(), [&](const auto& instance) {
            return instance->interface == interface && instance->protocol == protocol && instance->name == name &&
                   instance->domain == domain;
        });
    }

    std::shared_ptr<Engine> engine_;
    std::string type_;
    std::function<void(const BrowsedService&)> onFound_;
    std::function<void(const std::string&)> onLost_;
    std::function<void(const std::string&)> onFailure_;
    AvahiServiceBrowser* browser_ = nullptr;
    std::vector<std::unique_ptr<Instance>> instances_;
    std::map<std::string, Reported> reported_;
};

} // namespace

void AvahiServiceDiscovery::Engine::shutdown() {
    if (poll_ == nullptr || shutDown_) return;
    avahi_threaded_poll_stop(poll_);
    // The thread has ended; the lock only orders this against handles used on other threads.
    Lock lock(*this);
    shutDown_ = true;
    forgetClientObjects(false);
    if (client_ != nullptr) avahi_client_free(client_);
    client_ = nullptr;
    running_ = false;
}

void AvahiServiceDiscovery::Engine::clientCallback(AvahiClient* client, AvahiClientState state, void* userdata) {
    auto* self = static_cast<Engine*>(userdata);
    LockedScope scope(self);
    self->onClientState(client, state);
}

void AvahiServiceDiscovery::Engine::reconnectCallback(AvahiTimeout* timeout, void* userdata) {
    auto* self = static_cast<Engine*>(userdata);
    LockedScope scope(self);
    const AvahiPoll* api = avahi_threaded_poll_get(self->poll_);
    api->timeout_update(timeout, nullptr); // disarm until needed again
    // Freed here, not in its own callback: the library still uses it while calling back.
    if (self->client_ != nullptr) avahi_client_free(self->client_);
    self->client_ = nullptr;
    self->connect();
}

// Poll thread (or the constructor before it starts).
void AvahiServiceDiscovery::Engine::connect() {
    int error = 0;
    // NO_FAIL: a missing daemon is waited for (state CONNECTING) instead of failing.
    client_ =
        avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, &Engine::clientCallback, this, &error);
    if (client_ == nullptr) {
        reportFailure(std::string("cannot connect to avahi-daemon: ") + avahi_strerror(error));
        scheduleReconnect(kRetryMilliseconds);
    }
}

// Poll thread, lock held.
void AvahiServiceDiscovery::Engine::onClientState(AvahiClient* client, AvahiClientState state) {
    client_ = client; // the first call comes from inside avahi_client_new()
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        running_ = true;
        failure_.clear();
        forEachLive(publications_, [client](Publication& p) { p.registerWith(client); });
        forEachLive(browses_, [client](Browse& b) { b.startWith(client); });
        break;
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_COLLISION:
        // The daemon is (re)establishing its host name; services must wait for it.
        running_ = false;
        forEachLive(publications_, [](Publication& p) { p.withdraw(); });
        break;
    case AVAHI_CLIENT_CONNECTING:
        running_ = false;
        break;
    case AVAHI_CLIENT_FAILURE: {
        running_ = false;
        const int error = avahi_client_errno(client);
        forgetClientObjects(true);
        if (error == AVAHI_ERR_DISCONNECTED) {
            // The daemon restarted or stopped: a new client waits for it and registers again.
            scheduleReconnect(0);
        } else {
            reportFailure(avahi_strerror(error));
            scheduleReconnect(kRetryMilliseconds);
        }
        break;
    }
    }
}

void AvahiServiceDiscovery::Engine::forgetClientObjects(bool reportLost) {
    forEachLive(publications_, [](Publication& p) { p.forget(); });
    forEachLive(browses_, [reportLost](Browse& b) { b.forget(reportLost); });
}

// Once per outage, so a retry every few seconds doesn't repeat it.
void AvahiServiceDiscovery::Engine::reportFailure(const std::string& message) {
    if (!failure_.empty()) return;
    failure_ = message;
    forEachLive(publications_, [&message](Publication& p) { p.fail(message); });
    forEachLive(browses_, [&message](Browse& b) { b.fail(message); });
}

void AvahiServiceDiscovery::Engine::scheduleReconnect(unsigned milliseconds) {
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    struct timeval when;
    avahi_elapse_time(&when, milliseconds, 0);
    if (reconnect_ != nullptr) {
        api->timeout_update(reconnect_, &when);
    } else {
        reconnect_ = api->timeout_new(api, &when, &Engine::reconnectCallback, this);
    }
}

AvahiServiceDiscovery::AvahiServiceDiscovery() : engine_(std::make_shared<Engine>()) {}

AvahiServiceDiscovery::~AvahiServiceDiscovery() {
    engine_->shutdown();
}

std::unique_ptr<ServicePublication> AvahiServiceDiscovery::publish(const ServiceRecord& record,
                                                                   std::function<void(const std::string&)> onFailure) {
    auto publication = std::make_unique<Publication>(engine_, record, onFailure);
    std::string failure;
    {
        Engine::Lock lock(*engine_);
        if (engine_->isShutDown()) {
            failure = engine_->failure().empty() ? "service discovery has shut down" : engine_->failure();
        } else {
            engine_->add(publication.get());
            if (auto* client = engine_->runningClient()) {
                publication->registerWith(client);
            } else {
                failure = engine_->failure();
            }
        }
    }
    if (!failure.empty() && onFailure) onFailure(failure);
    return publication;
}

std::unique_ptr<ServiceBrowse> AvahiServiceDiscovery::browse(const std::string& type,
                                                             std::function<void(const BrowsedService&)> onFound,
                                                             std::function<void(const std::string& name)> onLost,
                                                             std::function<void(const std::string&)> onFailure) {
    auto browse = std::make_unique<Browse>(engine_, type, std::move(onFound), std::move(onLost), onFailure);
    std::string failure;
    {
        Engine::Lock lock(*engine_);
        if (engine_->isShutDown()) {
            failure = engine_->failure().empty() ? "service discovery has shut down" : engine_->failure();
        } else {
            engine_->add(browse.get());
            if (auto* client = engine_->runningClient()) {
                browse->startWith(client);
            } else {
                failure = engine_->failure();
            }
        }
    }
    if (!failure.empty() && onFailure) onFailure(failure);
    return browse;
}

} // namespace tevorin::platform::linux_impl
