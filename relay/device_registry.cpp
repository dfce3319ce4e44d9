#include "relay/device_registry.h"

#include "relay/text_util.h"

namespace corvane::relay {

FileDeviceRegistry::FileDeviceRegistry(RegistrationStore store) : store_(std::move(store)) {}

void FileDeviceRegistry::register_device(std::string device_id,
                                         std::function<void(Result<NewRegistration>)> done) {
  Result<NewRegistration> made = [&] {
    std::lock_guard lock(mutex_);
    return store_.register_device(device_id);
  }();
  done(std::move(made));
}

std::optional<Registration> FileDeviceRegistry::find_by_token(std::string_view token) const {
  if (!is_token_text(token)) return std::nullopt;
  std::lock_guard lock(mutex_);
  const Registration* r = store_.find_by_token(std::string(token));
  if (r == nullptr) return std::nullopt;
  return *r;
}

std::optional<Registration> FileDeviceRegistry::find_by_username(std::string_view username) const {
  if (!is_dns_label(username)) return std::nullopt;
  std::lock_guard lock(mutex_);
  const Registration* r = store_.find_by_username(std::string(username));
  if (r == nullptr) return std::nullopt;
  return *r;
}

void FileDeviceRegistry::remember_tools(std::string_view username, std::string result_json) {
  std::lock_guard lock(mutex_);
  if (store_.find_by_username(std::string(username)) == nullptr) return;
  tools_[std::string(username)] = std::move(result_json);
}

std::optional<std::string> FileDeviceRegistry::last_tools(std::string_view username) const {
  std::lock_guard lock(mutex_);
  auto it = tools_.find(std::string(username));
  if (it == tools_.end()) return std::nullopt;
  return it->second;
}

}  // namespace corvane::relay
