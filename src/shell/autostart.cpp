#include "shell/autostart.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "config/build_settings.h"

namespace corvane::shell {

namespace {

// Desktop entry Exec quoting: an argument with reserved characters is put in double quotes,
// inside which '"', '`', '$' and '\' are escaped with a backslash. The string-level escaping of
// the key file format then doubles every backslash again.
std::string quote_exec_argument(std::string_view arg) {
  const std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  bool needs_quotes = arg.empty();
  for (char c : arg) {
    if (reserved.find(c) != std::string_view::npos) needs_quotes = true;
  }
  std::string quoted;
  if (!needs_quotes) {
    quoted = arg;
  } else {
    quoted = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  // A percent sign starts a field code in Exec.
  std::string out;
  for (char c : escaped) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

}  // namespace

std::filesystem::path autostart_entry_path() {
  std::filesystem::path base;
  // Read on the GTK thread or in tests; nothing in the program changes the environment.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");  // NOLINT(concurrency-mt-unsafe)
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe)
    base = std::filesystem::path(home != nullptr ? home : ".") / ".config";
  }
  return base / "autostart" / (std::string(config::kAppId) + ".desktop");
}

std::string autostart_entry_text(std::string_view executable) {
  std::string text = "[Desktop Entry]\nType=Application\nName=";
  text += config::kProductName;
  text += "\nExec=" + quote_exec_argument(executable);
  text += "\nIcon=";
  text += config::kAppId;
  text += "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

Status enable_autostart(std::string_view executable) {
  const auto path = autostart_entry_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return make_error("cannot create " + path.parent_path().string() + ": " + ec.message());
  const auto temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << autostart_entry_text(executable);
    out.close();
    if (!out) {
      std::filesystem::remove(temp, ec);
      return make_error("cannot write " + path.string());
    }
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return make_error("cannot write " + path.string() + ": " + ec.message());
  }
  return Ok{};
}

Status disable_autostart() {
  std::error_code ec;
  std::filesystem::remove(autostart_entry_path(), ec);
  if (ec)
    return make_error("cannot remove " + autostart_entry_path().string() + ": " + ec.message());
  return Ok{};
}

bool autostart_enabled() {
  std::error_code ec;
  return std::filesystem::is_regular_file(autostart_entry_path(), ec);
}

}  // namespace corvane::shell
