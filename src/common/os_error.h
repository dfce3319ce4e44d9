#pragma once

#include <string>

namespace corvane {

// The system's message for an error number followed by " (os error N)", the form every I/O
// error text of the tools and the configuration store takes. Thread-safe.
std::string os_error_text(int error_number);

}  // namespace corvane
