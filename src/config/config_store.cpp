#include "config/config_store.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "common/home_directory.h"
#include "common/os_error.h"
#include "common/private_file.h"
#include "common/utf8.h"

namespace corvane::config {
namespace {

std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::filesystem::path config_path() {
  const auto home = home_directory();
  return (home ? *home : std::filesystem::path(".")) / ".corvane" / "app-config.json";
}

Result<std::optional<AppConfig>> load_config() {
  const auto path = config_path();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || ec) return std::optional<AppConfig>{};

  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error("failed to open " + path.string() + ": " + os_error_text(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return make_error("failed to read " + path.string());
  if (!is_valid_utf8(text)) return make_error("stream did not contain valid UTF-8");

  auto config = parse_config(text);
  if (!config) return make_error(config.error());
  return std::optional<AppConfig>(std::move(*config));
}

Status save_config(const AppConfig& config) {
  const std::lock_guard lock(save_mutex());
  return write_private_file(config_path(), to_json_pretty(config));
}

}  // namespace corvane::config
