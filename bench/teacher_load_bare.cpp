// The floor for bench/teacher_load.sh: a bare Boost.Beast WebSocket server on two threads that answers
// each "ping" with its "pong" and does nothing else (no JSON decoding, no hop to another thread, no
// admission). The student's load results are printed as ratios of this server's.
// Usage: teacher_load_bare PORT   (listens on 127.0.0.1; prints "listening" once ready)
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The ping's "payload" string, found by its key: the one field the pong must echo.
std::string payloadOf(std::string_view message) {
    constexpr std::string_view key = R"("payload":")";
    const auto at = message.find(key);
    if (at == std::string_view::npos) return {};
    const auto start = at + key.size();
    const auto end = message.find('"', start);
    return end == std::string_view::npos ? std::string() : std::string(message.substr(start, end - start));
}

std::string pong(const std::string& payload) {
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return R"({"type":"pong","senderID":"00000000-0000-4000-8000-000000000000","senderName":"bare","payload":")" +
           payload + R"(","timestamp":)" + std::to_string(now) + "}";
}

class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(tcp::socket socket) : ws_(std::move(socket)) {}

    void start() {
        ws_.binary(true);
        ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->read();
        });
    }

private:
    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            const auto data = self->buffer_.cdata();
            const std::string_view message(static_cast<const char*>(data.data()), data.size());
            const bool isPing = message.find(R"("type":"ping")") != std::string_view::npos;
            self->reply_ = isPing ? pong(payloadOf(message)) : std::string();
            self->buffer_.consume(self->buffer_.size());
            if (!isPing) return self->read();
            self->ws_.async_write(asio::buffer(self->reply_), [self](beast::error_code ec, std::size_t) {
                if (!ec) self->read();
            });
        });
    }

    websocket::stream<tcp::socket> ws_;
    beast::flat_buffer buffer_;
    std::string reply_;
};

void acceptLoop(tcp::acceptor& acceptor, asio::io_context& io) {
    acceptor.async_accept(asio::make_strand(io), [&acceptor, &io](beast::error_code ec, tcp::socket socket) {
        if (!ec) std::make_shared<Session>(std::move(socket))->start();
        if (acceptor.is_open()) acceptLoop(acceptor, io);
    });
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: teacher_load_bare PORT\n";
        return 2;
    }
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[1]))});
    acceptLoop(acceptor, io);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](beast::error_code, int) { io.stop(); });
    std::cout << "listening" << std::endl;
    std::thread second([&io] { io.run(); });
    io.run();
    second.join();
    return 0;
}
