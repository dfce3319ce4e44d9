#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/storage/device_registry.h"
#include "relay/text_util.h"

namespace corvane::relay {

// Registrations in memory; register_device answers at once.
class FakeRegistry final : public DeviceRegistry {
 public:
  void add(const std::string& username, const std::string& token) {
    records_[username] = Registration{username, sha256_hex(token), "free", "d", ""};
  }
  void register_device(std::string device_id,
                       std::function<void(Result<NewRegistration>)> done) override {
    std::string name = "new" + std::to_string(records_.size());
    add(name, "tok-" + name);
    registered.push_back(device_id);
    done(NewRegistration{name, "tok-" + name, "free"});
  }
  std::optional<Registration> find_by_token(std::string_view token) const override {
    for (const auto& [name, r] : records_) {
      if (r.token_sha256 == sha256_hex(token)) return r;
    }
    return std::nullopt;
  }
  std::optional<Registration> find_by_username(std::string_view username) const override {
    auto it = records_.find(std::string(username));
    if (it == records_.end()) return std::nullopt;
    return it->second;
  }
  void remember_tools(std::string_view username, std::string result_json) override {
    tools_[std::string(username)] = std::move(result_json);
  }
  void last_tools(std::string_view username, FoundTools done) override {
    auto it = tools_.find(std::string(username));
    done(it == tools_.end() ? std::nullopt : std::optional<std::string>(it->second));
  }
  std::size_t size() const override { return records_.size(); }
  std::vector<std::string> registered;

 private:
  std::map<std::string, Registration> records_;
  std::map<std::string, std::string> tools_;
};

}  // namespace corvane::relay
