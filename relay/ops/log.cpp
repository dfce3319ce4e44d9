#include "relay/ops/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "relay/text_util.h"

namespace corvane::relay {

namespace {

std::atomic<bool> stamped{true};

}  // namespace

void init_log() {
  // Before any other thread exists.
  const char* journal = std::getenv("JOURNAL_STREAM");  // NOLINT(concurrency-mt-unsafe)
  stamped = journal == nullptr || *journal == '\0';
}

std::string log_time(long long epoch_ms) {
  std::time_t seconds = static_cast<std::time_t>(epoch_ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];  // room for any int the format could be handed
  (void)std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                      utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                      static_cast<int>(epoch_ms % 1000));
  return text;
}

void log_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 48);
  if (stamped.load(std::memory_order_relaxed)) {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    line += log_time(now);
    line += ' ';
  }
  line += "corvane-relay: ";
  line += text;
  line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a log nobody reads any more
    done += static_cast<std::size_t>(n);
  }
}

std::string device_tag(std::string_view username) { return sha256_hex(username).substr(0, 12); }

}  // namespace corvane::relay
