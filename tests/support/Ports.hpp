#pragma once
// A loopback TCP port that was free a moment ago, for handing to a process under test.
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>

namespace tevorin::test_support {

inline std::uint16_t freePort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

} // namespace tevorin::test_support
