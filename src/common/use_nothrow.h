#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {

// The completion token of every coroutine await that reports its error as a value instead of
// throwing: `auto [ec, n] = co_await stream.async_read_some(buffer, use_nothrow);`.
inline constexpr auto use_nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace corvane
