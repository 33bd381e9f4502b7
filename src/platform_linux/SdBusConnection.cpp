/*
 * Wraps one sd-bus connection. open() obtains the bus handle, and call() builds a method call,
 * lets the caller's appender add arguments and waits for the reply. property() and
 * stringProperty() layer Properties.Get on top of call(). Each failure returns an empty Message or
 * nullopt, with the reason written into `error` when the caller passes one.
 */
#include "platform_linux/SdBusConnection.hpp"

#include "util/FileIO.hpp"

#include <cstring>

namespace tevorin::platform::linux_impl {

std::unique_ptr<SdBusConnection> SdBusConnection::open(Kind kind, std::string* error) {
    sd_bus* bus = nullptr;
    // Any kind other than Kind::system opens the user's session bus.
    const int r = kind == Kind::system ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus);
    if (r < 0) {
        // sd-bus returns negative errno values, so -r is the positive code turned into text.
        if (error) *error = util::errnoText(-r);
        return nullptr;
    }
    return std::unique_ptr<SdBusConnection>(new SdBusConnection(bus));
}

SdBusConnection::~SdBusConnection() {
    sd_bus_flush_close_unref(bus_);
}

SdBusConnection::Message SdBusConnection::call(const char* destination, const char* path, const char* interface,
                                               const char* member, const Appender& append, std::string* error,
                                               std::string* errorName, std::uint64_t timeoutMicros, int* errorCode) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &raw, destination, path, interface, member);
    // Owned at once, so the request is released on every return, including when the appender
    // fails; when creation failed, r is negative and the appender is skipped.
    Message request(raw);
    if (r >= 0 && append) r = append(request.get());
    if (r < 0) {
        if (error) *error = util::errnoText(-r);
        if (errorCode) *errorCode = r;
        return nullptr;
    }
    // Spelled out: SD_BUS_ERROR_NULL is a compound literal, which clang refuses under -Wpedantic.
    sd_bus_error busError{nullptr, nullptr, 0};
    sd_bus_message* reply = nullptr;
    r = sd_bus_call(bus_, request.get(), timeoutMicros, &busError, &reply);
    if (r < 0) {
        // The D-Bus error's own message is preferred; when the failure is local and busError stays
        // empty, the errno text is used instead.
        if (error) *error = busError.message != nullptr ? busError.message : util::errnoText(-r);
        if (errorName) *errorName = busError.name != nullptr ? busError.name : "";
        if (errorCode) *errorCode = r;
        // Freed on both paths because sd_bus_call may have filled busError either way.
        sd_bus_error_free(&busError);
        return nullptr;
    }
    sd_bus_error_free(&busError);
    return Message(reply);
}

SdBusConnection::Message SdBusConnection::property(const char* destination, const char* path, const char* interface,
                                                   const char* name, const char* signature, std::string* error,
                                                   std::uint64_t timeoutMicros) {
    auto reply = call(
        destination, path, "org.freedesktop.DBus.Properties", "Get",
        [&](sd_bus_message* m) { return sd_bus_message_append(m, "ss", interface, name); }, error, nullptr,
        timeoutMicros);
    if (!reply) return nullptr;
    // A result of 0 means the variant holds a different type than `signature`, reported as a type
    // mismatch rather than as an errno.
    const int r = sd_bus_message_enter_container(reply.get(), 'v', signature);
    if (r <= 0) {
        if (error) *error = r < 0 ? util::errnoText(-r) : "unexpected property type";
        return nullptr;
    }
    return reply;
}

std::optional<std::string> SdBusConnection::stringProperty(const char* destination, const char* path,
                                                           const char* interface, const char* name, char type,
                                                           std::uint64_t timeoutMicros) {
    // A one-character, null-terminated signature built from `type`, e.g. 's' becomes "s".
    const char signature[2] = {type, '\0'};
    // Errors are discarded here: any failure simply becomes nullopt.
    auto reply = property(destination, path, interface, name, signature, nullptr, timeoutMicros);
    if (!reply) return std::nullopt;
    const char* value = nullptr;
    // The string read points into the reply's memory, so it is copied before the reply is released
    // on return.
    if (sd_bus_message_read_basic(reply.get(), type, &value) <= 0 || value == nullptr) return std::nullopt;
    return std::string(value);
}

} // namespace tevorin::platform::linux_impl
