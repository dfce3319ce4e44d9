#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "connection/reply.h"
#include "connection/rpc.h"

namespace corvane::connection {

class AppHandle;

// The relay's request that asks the owner to approve an AI client (offered as "approval"):
//   params {"client_name": text, "client_site": text, "code": text, "timeout_seconds": number}
//   result {"allowed": true|false}
// The question goes to the shell (AppHandle::ask_approval); no answer within the time-out is a
// denial. Malformed params are refused with -32602 before anything is shown.
inline constexpr std::string_view kApproveClientMethod = "corvane/approve_client";

boost::asio::awaitable<Reply> approve_client(RpcRequest request, AppHandle& handle);

}  // namespace corvane::connection
