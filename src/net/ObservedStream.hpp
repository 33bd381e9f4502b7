#pragma once
// The next layer of a WebSocketLink's stream, seen through: every read that brings bytes is
// reported (the idle watchdog's sign of life), and so is the completion of one chosen write, the
// one carrying our close frame, which Beast never reports (async_close completes only when the
// peer has answered). Completion handlers keep their associated executor, allocator and
// cancellation slot.
// Thread-safety: as the wrapped stream's; the observer is called where the handlers run.
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <utility>

namespace tevorin::net {

class StreamObserver {
public:
    virtual void onBytesReceived() = 0;
    // Asked as each write starts: true to have its completion reported through onWriteDone.
    virtual bool isWriteObserved() = 0;
    virtual void onWriteDone(const boost::system::error_code& error) = 0;

protected:
    ~StreamObserver() = default;
};

namespace detail {
// Runs `hook` with the result, then the handler it wraps.
template <class Handler, class Hook> struct HookedHandler {
    Handler handler;
    Hook hook;

    void operator()(boost::system::error_code error, std::size_t bytes) {
        hook(error, bytes);
        std::move(handler)(error, bytes);
    }
};
} // namespace detail

template <class Next> class ObservedStream {
public:
    using executor_type = typename Next::executor_type;

    template <class... Args> explicit ObservedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

    // Called once, before any operation; the observer owns this stream.
    void observe(StreamObserver* observer) { observer_ = observer; }

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    template <class MutableBuffers, class Token> auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& buffers) {
                auto hook = [observer = observer_](const boost::system::error_code&, std::size_t bytes) {
                    if (bytes > 0 && observer) observer->onBytesReceived();
                };
                next_.async_read_some(buffers, detail::HookedHandler<decltype(handler), decltype(hook)>{
                                                   std::move(handler), std::move(hook)});
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token> auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& buffers) {
                const bool observed = observer_ && observer_->isWriteObserved();
                auto hook = [observer = observer_, observed](const boost::system::error_code& error, std::size_t) {
                    if (observed) observer->onWriteDone(error);
                };
                next_.async_write_some(buffers, detail::HookedHandler<decltype(handler), decltype(hook)>{
                                                    std::move(handler), std::move(hook)});
            },
            token, buffers);
    }

private:
    Next next_;
    StreamObserver* observer_ = nullptr;
};

// The WebSocket's closing handshake ends the wrapped stream as it would end it unwrapped.
template <class Next, class TeardownHandler>
void async_teardown(boost::beast::role_type role, ObservedStream<Next>& stream, TeardownHandler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

} // namespace tevorin::net

namespace boost::asio {

template <template <typename, typename> class Associator, class Handler, class Hook, class DefaultCandidate>
struct associator<Associator, tevorin::net::detail::HookedHandler<Handler, Hook>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
    static typename Associator<Handler, DefaultCandidate>::type
    get(const tevorin::net::detail::HookedHandler<Handler, Hook>& h) noexcept {
        return Associator<Handler, DefaultCandidate>::get(h.handler);
    }
    static auto get(const tevorin::net::detail::HookedHandler<Handler, Hook>& h, const DefaultCandidate& c) noexcept
        -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
        return Associator<Handler, DefaultCandidate>::get(h.handler, c);
    }
};

} // namespace boost::asio
