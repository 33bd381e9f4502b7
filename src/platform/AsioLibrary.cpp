// The compiled part of Boost.Asio (with its TLS support) and Boost.Beast, built once for the whole
// program; every other file sees only declarations (BOOST_*_SEPARATE_COMPILATION).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
