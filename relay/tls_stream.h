#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace corvane::relay {

// One client connection over TLS; its executor is the connection's strand, so that everything
// done on the connection runs one step at a time without locks.
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Awaits that report errors as values.
inline constexpr auto use_nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace corvane::relay
