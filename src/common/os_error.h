#pragma once

#include <boost/system/error_code.hpp>

#include <string>

namespace corvane {

// The system's message for an error number followed by " (os error N)", the form every I/O
// error text of the tools, the configuration store and the relay takes. Thread-safe.
std::string os_error_text(int error_number);

// An error code in the same form: os_error_text for the system's error numbers (sockets,
// files), the category's own message for anything else (TLS, parsing).
std::string os_error_text(const boost::system::error_code& ec);

}  // namespace corvane
