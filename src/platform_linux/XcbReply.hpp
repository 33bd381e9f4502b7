#pragma once
// Owners for what xcb hands back with malloc: replies, events and errors.
// Thread-safety: plain values; each owner belongs to one thread.
#include <cstdlib>
#include <memory>

namespace tevorin::platform::linux_impl {

struct XcbFree {
    void operator()(void* reply) const { std::free(reply); }
};
template <class T> using XcbReply = std::unique_ptr<T, XcbFree>;

template <class T> XcbReply<T> xcbOwn(T* reply) {
    return XcbReply<T>(reply);
}

} // namespace tevorin::platform::linux_impl
