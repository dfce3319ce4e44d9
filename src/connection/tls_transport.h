#pragma once

#include <memory>

#include "common/transport.h"

namespace corvane::connection {

// Boost.Beast over OpenSSL.
std::shared_ptr<Transport> make_tls_transport();

}  // namespace corvane::connection
