#include "relay/storage/store.h"

#include <fstream>
#include <sstream>
#include <unordered_set>

#include "common/json.h"
#include "relay/text_util.h"

namespace corvane::relay {

Result<RegistrationStore> RegistrationStore::open(const std::filesystem::path& path) {
  RegistrationStore store;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return store;
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error("cannot read " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = parse_json_strict(ss.str());
  std::string bad = path.string() + " is not a registration file";
  if (!parsed || !parsed->is_object()) return make_error(bad);
  auto devices = parsed->find("devices");
  if (devices == parsed->end() || !devices->is_array()) return make_error(bad);
  std::unordered_set<std::string> usernames;
  std::unordered_set<std::string> hashes;
  for (const Json& d : *devices) {
    if (!d.is_object()) return make_error(bad);
    Registration r;
    for (auto [key, field] :
         {std::pair{"username", &r.username}, std::pair{"token_sha256", &r.token_sha256},
          std::pair{"plan", &r.plan}, std::pair{"device_id", &r.device_id},
          std::pair{"created", &r.created}}) {
      auto it = d.find(key);
      if (it == d.end() || !it->is_string()) return make_error(bad);
      *field = it->get<std::string>();
    }
    if (!is_dns_label(r.username) || r.token_sha256.size() != 64) return make_error(bad);
    if (!usernames.insert(r.username).second || !hashes.insert(r.token_sha256).second) {
      return make_error(bad);
    }
    store.records_.push_back(std::move(r));
  }
  return store;
}

}  // namespace corvane::relay
