#include "relay/mcp/session_ids.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

#include <unistd.h>

#include "common/os_error.h"
#include "common/private_file.h"
#include "common/unique_fd.h"
#include "relay/text_util.h"

namespace corvane::relay {
namespace {

// Ids of this form start with this mark, so that a later form can be told apart.
constexpr std::string_view kFormMark = "s1";
constexpr char kSeparator = '.';
constexpr std::size_t kNonceBytes = 12;
// Nodes' clocks differ a little: an id from a node slightly ahead is no forgery.
constexpr std::chrono::minutes kClockSkew{5};

std::string revision_digits(Revision revision) {
  std::string name(revision_name(revision));
  std::erase(name, '-');
  return name;
}

std::optional<Revision> revision_of_digits(std::string_view digits) {
  for (Revision r : kSessionRevisions) {
    if (revision_digits(r) == digits) return r;
  }
  return std::nullopt;
}

std::optional<std::int64_t> seconds_of(std::string_view text) {
  std::int64_t v = 0;
  if (text.empty() || text.size() > 12 || text.front() == '0') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Appends line to file (made owner-only when new) and waits until it is on disk.
Status append_private_line(const std::filesystem::path& file, std::string_view line) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return make_error("cannot write " + file.string() + ": " + os_error_text(errno));
  UniqueFd owned(fd);
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return make_error("cannot write " + file.string() + ": " + os_error_text(errno));
    done += static_cast<std::size_t>(n);
  }
  if (::fdatasync(fd) != 0)
    return make_error("cannot write " + file.string() + ": " + os_error_text(errno));
  return Ok{};
}

}  // namespace

SessionIds::SessionIds(std::string key) : key_(std::move(key)) {}

// The user is signed but not written in the id: the id names no user, and another
// endpoint's id fails the check.
std::string SessionIds::mac(std::string_view username, std::string_view signed_part) const {
  std::string message = "corvane mcp session\n";
  message += username;
  message += '\n';
  message += signed_part;
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &size);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(out.data()), size));
}

Result<std::string> SessionIds::mint(std::string_view username, Revision revision,
                                     WallClock::time_point now) const {
  auto nonce = random_bytes(kNonceBytes);
  if (!nonce) return make_error(nonce.error());
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string signed_part(kFormMark);
  signed_part += kSeparator;
  signed_part += revision_digits(revision);
  signed_part += kSeparator;
  signed_part += std::to_string(seconds);
  signed_part += kSeparator;
  signed_part += base64url_encode(*nonce);
  return signed_part + kSeparator + mac(username, signed_part);
}

std::optional<SessionIds::Checked> SessionIds::check(std::string_view id, std::string_view username,
                                                     WallClock::time_point now) const {
  if (id.size() > 160) return std::nullopt;
  auto last = id.rfind(kSeparator);
  if (last == std::string_view::npos) return std::nullopt;
  std::string_view signed_part = id.substr(0, last);
  std::string_view given = id.substr(last + 1);
  std::array<std::string_view, 4> parts{};
  std::string_view rest = signed_part;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto sep = rest.find(kSeparator);
    if ((sep == std::string_view::npos) != (i + 1 == parts.size())) return std::nullopt;
    parts[i] = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
  }
  if (parts[0] != kFormMark) return std::nullopt;
  auto revision = revision_of_digits(parts[1]);
  auto seconds = seconds_of(parts[2]);
  if (!revision || !seconds || !is_token_text(parts[3])) return std::nullopt;
  std::string expected = mac(username, signed_part);
  if (given.size() != expected.size() ||
      CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  WallClock::time_point issued{std::chrono::seconds(*seconds)};
  if (issued > now + kClockSkew || now - issued >= kSessionLifetime) return std::nullopt;
  return Checked{*revision, issued};
}

namespace {

std::int64_t unix_seconds(WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

EndedIds::EndedIds(Limits limits) : limits_(limits) {
  limits_.per_endpoint = std::max<std::size_t>(limits_.per_endpoint, 1);
  limits_.total = std::max<std::size_t>(limits_.total, 1);
}

bool EndedIds::current(const Order::value_type& item) const {
  auto it = entries_.find(item.second);
  return it != entries_.end() && it->second.order == item.first;
}

void EndedIds::tidy(Order& order, std::size_t live) const {
  while (!order.empty() && !current(order.front())) order.pop_front();
  if (order.size() > 2 * live + 64) {
    std::erase_if(order, [&](const auto& item) { return !current(item); });
  }
}

void EndedIds::erase(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  std::string endpoint = std::move(it->second.endpoint);
  entries_.erase(it);
  auto ep = endpoints_.find(endpoint);
  if (ep == endpoints_.end()) return;
  if (--ep->second.count == 0) {
    endpoints_.erase(ep);
  } else {
    tidy(ep->second.order, ep->second.count);
  }
}

void EndedIds::add(const std::string& key, const std::string& endpoint,
                   WallClock::time_point until) {
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second.until = std::max(it->second.until, until);
    return;
  }
  Endpoint& mine = endpoints_[endpoint];
  if (mine.count >= limits_.per_endpoint) {
    tidy(mine.order, mine.count);
    // Copied: erasing may compact the deque the name lives in.
    std::string earliest = mine.order.front().second;
    erase(earliest);
  }
  if (entries_.size() >= limits_.total) {
    tidy(order_, entries_.size());
    std::string earliest = order_.front().second;
    erase(earliest);
  }
  const std::uint64_t order = next_order_++;
  entries_.emplace(key, Entry{until, endpoint, order});
  // endpoints_ may have lost and regained this endpoint meanwhile.
  Endpoint& now_mine = endpoints_[endpoint];
  ++now_mine.count;
  now_mine.order.emplace_back(order, key);
  order_.emplace_back(order, key);
  tidy(order_, entries_.size());
}

bool EndedIds::holds(std::string_view key, WallClock::time_point now) const {
  auto it = entries_.find(std::string(key));
  return it != entries_.end() && it->second.until > now;
}

void EndedIds::sweep(WallClock::time_point now) {
  std::vector<std::string> over;
  for (const auto& [key, entry] : entries_) {
    if (entry.until <= now) over.push_back(key);
  }
  for (const auto& key : over) erase(key);
  tidy(order_, entries_.size());
}

std::vector<EndedIds::Held> EndedIds::held() const {
  std::vector<Held> all;
  all.reserve(entries_.size());
  for (const auto& item : order_) {
    if (!current(item)) continue;
    const Entry& entry = entries_.at(item.second);
    all.push_back(Held{item.second, entry.endpoint, entry.until});
  }
  return all;
}

namespace {

std::string line_of(const std::string& key, const std::string& endpoint,
                    WallClock::time_point until) {
  std::string line = std::to_string(unix_seconds(until)) + " " + key;
  if (!endpoint.empty()) line += " " + endpoint;
  return line + "\n";
}

}  // namespace

Result<std::unique_ptr<LocalRevocations>> LocalRevocations::open(
    std::optional<std::filesystem::path> file, WallClock::time_point now, EndedIds::Limits limits) {
  std::unique_ptr<LocalRevocations> list(new LocalRevocations(std::move(file), limits));
  if (!list->file_) return list;
  std::error_code ec;
  if (!std::filesystem::exists(*list->file_, ec)) return list;
  std::ifstream in(*list->file_);
  if (!in) return make_error("cannot read " + list->file_->string());
  std::string line;
  while (std::getline(in, line)) {
    // "<until> <id hash>[ <user hash>]": lines of an earlier version name no user.
    std::string_view rest = line;
    auto space = rest.find(' ');
    if (space == std::string_view::npos) continue;
    auto seconds = seconds_of(rest.substr(0, space));
    rest.remove_prefix(space + 1);
    auto second = rest.find(' ');
    std::string key(rest.substr(0, second));
    std::string endpoint(second == std::string_view::npos ? std::string_view()
                                                          : rest.substr(second + 1));
    if (!seconds || key.size() != 64 || (!endpoint.empty() && endpoint.size() != 64)) continue;
    WallClock::time_point until{std::chrono::seconds(*seconds)};
    if (until <= now) continue;
    list->ended_.add(key, endpoint, until);
  }
  std::string kept;
  for (const auto& entry : list->ended_.held())
    kept += line_of(entry.key, entry.endpoint, entry.until);
  if (auto written = write_private_file(*list->file_, kept); !written)
    return make_error(written.error());
  list->lines_ = list->ended_.size();
  return list;
}

void LocalRevocations::revoke(std::string_view id, std::string_view username,
                              WallClock::time_point until, Stored done) {
  std::string key = sha256_hex(id);
  std::string endpoint = sha256_hex(username);
  std::unique_lock lock(mutex_);
  if (++since_sweep_ >= 1024) {
    since_sweep_ = 0;
    ended_.sweep(WallClock::now());
  }
  ended_.add(key, endpoint, until);
  Status stored = Ok{};
  if (file_) {
    // Appended and flushed to disk before the client hears that its session ended. The file
    // holds what the list forgot too until it is written whole again, here once it has grown
    // to twice the list (and at the next start).
    if (++lines_ > 2 * ended_.size() + 1024) {
      std::string kept;
      for (const auto& entry : ended_.held())
        kept += line_of(entry.key, entry.endpoint, entry.until);
      stored = write_private_file(*file_, kept);
      lines_ = ended_.size();
    } else {
      stored = append_private_line(*file_, line_of(key, endpoint, until));
    }
  }
  lock.unlock();
  done(std::move(stored));
}

bool LocalRevocations::revoked(std::string_view id, WallClock::time_point now) {
  std::string key = sha256_hex(id);
  std::lock_guard lock(mutex_);
  return ended_.holds(key, now);
}

Result<std::string> load_or_create_session_key(const std::filesystem::path& file) {
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    std::ifstream in(file, std::ios::binary);
    std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return make_error("cannot read " + file.string());
    if (key.size() != kSessionKeySize)
      return make_error(file.string() + " is not a session key (" +
                        std::to_string(kSessionKeySize) + " bytes)");
    return key;
  }
  auto key = random_bytes(kSessionKeySize);
  if (!key) return make_error(key.error());
  if (auto written = write_private_file(file, *key); !written) return make_error(written.error());
  return key;
}

}  // namespace corvane::relay
