#include "relay/storage/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/json.h"
#include "relay/text_util.h"

namespace corvane::relay {
namespace {

std::string errno_text(const std::string& what) {
  return what + ": " + std::error_code(errno, std::generic_category()).message();
}

std::string now_rfc3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm) == 0) return {};
  return buf;
}

}  // namespace

Status create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return Ok{};
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return make_error(current.string() + " is not a directory");
      continue;
    }
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      return make_error(errno_text("cannot create " + current.string()));
    }
  }
  return Ok{};
}

Status write_file_atomic(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());  // mode 0600
  if (fd < 0) return make_error(errno_text("cannot create a file in " + dir.string()));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string err = errno_text("cannot write " + tmpl);
      ::close(fd);
      ::unlink(tmpl.c_str());
      return make_error(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    std::string err = errno_text("cannot sync " + tmpl);
    ::close(fd);
    ::unlink(tmpl.c_str());
    return make_error(err);
  }
  ::close(fd);
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    std::string err = errno_text("cannot replace " + path.string());
    ::unlink(tmpl.c_str());
    return make_error(err);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    int rc = ::fsync(dfd);
    ::close(dfd);
    if (rc != 0) return make_error(errno_text("cannot sync " + dir.string()));
  }
  return Ok{};
}

Result<RegistrationStore> RegistrationStore::open(const std::filesystem::path& path) {
  RegistrationStore store;
  store.path_ = path;
  if (auto made = create_private_dirs(path.parent_path()); !made) return make_error(made.error());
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
    if (store.by_username_.count(r.username) || store.by_hash_.count(r.token_sha256)) {
      return make_error(bad);
    }
    store.by_username_[r.username] = store.records_.size();
    store.by_hash_[r.token_sha256] = store.records_.size();
    store.records_.push_back(std::move(r));
  }
  return store;
}

Status RegistrationStore::save() const {
  Json devices = Json::array();
  for (const auto& r : records_) {
    devices.push_back(Json{{"username", r.username},
                           {"token_sha256", r.token_sha256},
                           {"plan", r.plan},
                           {"device_id", r.device_id},
                           {"created", r.created}});
  }
  Json doc{{"version", 1}, {"devices", std::move(devices)}};
  return write_file_atomic(path_, dump_pretty(doc) + "\n");
}

Result<NewRegistration> RegistrationStore::register_device(const std::string& device_id) {
  Registration r;
  for (;;) {
    auto name = random_username();
    if (!name) return make_error(name.error());
    if (!by_username_.count(*name)) {
      r.username = *name;
      break;
    }
  }
  auto token = random_token();
  if (!token) return make_error(token.error());
  r.token_sha256 = sha256_hex(*token);
  r.plan = "free";
  r.device_id = device_id;
  r.created = now_rfc3339();

  records_.push_back(r);
  if (auto saved = save(); !saved) {
    records_.pop_back();
    return make_error(saved.error());
  }
  by_username_[r.username] = records_.size() - 1;
  by_hash_[r.token_sha256] = records_.size() - 1;
  return NewRegistration{r.username, *token, r.plan};
}

const Registration* RegistrationStore::find_by_token(const std::string& token) const {
  auto it = by_hash_.find(sha256_hex(token));
  return it == by_hash_.end() ? nullptr : &records_[it->second];
}

const Registration* RegistrationStore::find_by_username(const std::string& username) const {
  auto it = by_username_.find(username);
  return it == by_username_.end() ? nullptr : &records_[it->second];
}

}  // namespace corvane::relay
