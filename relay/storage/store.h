#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace corvane::relay {

struct Registration {
  std::string username;
  std::string token_sha256;  // hex; the token itself is never stored
  std::string plan;
  std::string device_id;
  std::string created;  // RFC 3339, UTC
};

// What a registration hands back to the device, once.
struct NewRegistration {
  std::string username;
  std::string token;
  std::string plan;
};

// The registrations of a relay from before it kept a database: one JSON file
// ({"version":1,"devices":[{username, token_sha256, plan, device_id, created}, ...]}), read once
// to import it into the database; the relay never writes it.
class RegistrationStore {
 public:
  // Reads the file at path; a missing file holds no registrations. A file that exists but
  // cannot be read is an error: importing nothing would lose every registration.
  static Result<RegistrationStore> open(const std::filesystem::path& path);

  std::size_t size() const { return records_.size(); }
  const std::vector<Registration>& records() const { return records_; }

 private:
  std::vector<Registration> records_;
};

}  // namespace corvane::relay
