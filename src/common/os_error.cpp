#include "common/os_error.h"

#include <cstring>

namespace corvane {

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r: returns a pointer to the message, which may or may not be buffer.
  const char* message = ::strerror_r(error_number, buffer, sizeof buffer);
  return std::string(message) + " (os error " + std::to_string(error_number) + ")";
}

std::string os_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

}  // namespace corvane
