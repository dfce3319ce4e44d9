#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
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

// The registrations, kept in one JSON file. Every change replaces the file atomically (temporary
// file 0600 in the same directory, fsync, rename, fsync of the directory), so a crash leaves
// either the old or the new file. Not thread-safe.
class RegistrationStore {
 public:
  // Opens (or starts) the store at path, creating its directory 0700. A file that exists but
  // cannot be read is an error: starting empty would lose every registration.
  static Result<RegistrationStore> open(const std::filesystem::path& path);

  // Registers a new device with a fresh user name and token. The same deviceId twice gives two
  // registrations: the identifier is not a secret and must not hand over an existing endpoint.
  Result<NewRegistration> register_device(const std::string& device_id);

  const Registration* find_by_token(const std::string& token) const;
  const Registration* find_by_username(const std::string& username) const;
  std::size_t size() const { return records_.size(); }
  const std::vector<Registration>& records() const { return records_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  Status save() const;

  std::filesystem::path path_;
  std::vector<Registration> records_;
  std::unordered_map<std::string, std::size_t> by_hash_;
  std::unordered_map<std::string, std::size_t> by_username_;
};

// Writes bytes to path atomically with mode 0600.
Status write_file_atomic(const std::filesystem::path& path, const std::string& bytes);

// Creates dir and its missing parents, each new one with mode 0700.
Status create_private_dirs(const std::filesystem::path& dir);

}  // namespace corvane::relay
