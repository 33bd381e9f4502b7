#pragma once
// A private sd-bus connection with bounded method calls: the small part of D-Bus the device
// services need (logind, the screen saver, the network manager).
// Thread-safety: one thread at a time per connection (sd-bus objects are not thread-safe).
#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tevorin::platform::linux_impl {

class SdBusConnection {
public:
    enum class Kind { system, session };
    struct MessageUnref {
        void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
    };
    using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
    // Adds the call's arguments; returns a negative errno on failure.
    using Appender = std::function<int(sd_bus_message*)>;

    static constexpr std::uint64_t kDefaultTimeoutMicros = 5'000'000;

    // Null (with `error`) when the bus cannot be reached.
    static std::unique_ptr<SdBusConnection> open(Kind kind, std::string* error);
    ~SdBusConnection();
    SdBusConnection(const SdBusConnection&) = delete;
    SdBusConnection& operator=(const SdBusConnection&) = delete;

    // Calls a method and waits at most `timeoutMicros`. Null reply (with `error` set to the
    // D-Bus error's message, `errorName` to its name, `errorCode` to the negative errno) on failure.
    Message call(const char* destination, const char* path, const char* interface, const char* member,
                 const Appender& append, std::string* error, std::string* errorName = nullptr,
                 std::uint64_t timeoutMicros = kDefaultTimeoutMicros, int* errorCode = nullptr);

    // A property through org.freedesktop.DBus.Properties.Get; the reply is positioned inside the
    // variant of signature `signature`, ready to be read.
    Message property(const char* destination, const char* path, const char* interface, const char* name,
                     const char* signature, std::string* error, std::uint64_t timeoutMicros = kDefaultTimeoutMicros);

    std::optional<std::string> stringProperty(const char* destination, const char* path, const char* interface,
                                              const char* name, char type, std::uint64_t timeoutMicros);

private:
    explicit SdBusConnection(sd_bus* bus) : bus_(bus) {}
    sd_bus* bus_;
};

} // namespace tevorin::platform::linux_impl
