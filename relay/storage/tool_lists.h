#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane::relay {

// The last tools/list result of each device, as JSON text: served to clients while the device
// is offline. Kept beside a registry, which decides who may have one and whether it is stored
// durably too. Not thread-safe: the registry's own lock guards it, so that a list and the
// registration it belongs to come and go together.
class ToolLists {
 public:
  // True when username's list is result_json already (a device gives the same list nearly
  // every time).
  bool same(const std::string& username, std::string_view result_json) const {
    auto it = lists_.find(username);
    return it != lists_.end() && it->second == result_json;
  }
  // Keeps result_json as username's list; false when it was that already.
  bool remember(const std::string& username, std::string result_json) {
    std::string& known = lists_[username];
    if (known == result_json) return false;
    known = std::move(result_json);
    return true;
  }
  std::optional<std::string> last(std::string_view username) const {
    auto it = lists_.find(std::string(username));
    if (it == lists_.end()) return std::nullopt;
    return it->second;
  }
  void forget(const std::string& username) { lists_.erase(username); }

 private:
  std::unordered_map<std::string, std::string> lists_;
};

}  // namespace corvane::relay
