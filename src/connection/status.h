#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace corvane::connection {

class AppHandle;

// "Corvane — Connected", "Corvane — Connecting…" for exactly "connected" / "connecting",
// else "Corvane — Disconnected".
std::string_view tooltip_for_status(std::string_view status);

// Announces a connection state: the "connection-status" event with status as a bare JSON
// string, then the tray tooltip, awaited until the shell has applied it (no thread blocks).
boost::asio::awaitable<void> emit_status(AppHandle& handle, std::string_view status);

}  // namespace corvane::connection
