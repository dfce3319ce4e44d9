#include "common/capabilities.h"

#include <charconv>

namespace corvane {
namespace {

bool name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool value_char(char c) { return c > ' ' && c < 0x7f && c != ','; }

bool well_formed(std::string_view name, std::string_view value) {
  if (name.empty() || name.size() > 64 || value.size() > 256) return false;
  for (char c : name) {
    if (!name_char(c)) return false;
  }
  for (char c : value) {
    if (!value_char(c)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Capabilities Capabilities::parse(std::string_view header) {
  Capabilities caps;
  // A header is a few tokens; a flood of them is not a peer worth reading.
  constexpr std::size_t kMaxTokens = 64;
  std::size_t seen = 0;
  while (!header.empty() && seen < kMaxTokens) {
    const std::size_t comma = header.find(',');
    std::string_view token = trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    if (token.empty()) continue;
    ++seen;
    const std::size_t eq = token.find('=');
    if (eq == std::string_view::npos) {
      caps.add(token);
    } else {
      const std::string_view value = token.substr(eq + 1);
      if (!value.empty()) caps.add(token.substr(0, eq), value);
    }
  }
  return caps;
}

Capabilities& Capabilities::add(std::string_view name, std::string_view value) {
  if (well_formed(name, value)) tokens_.insert_or_assign(std::string(name), std::string(value));
  return *this;
}

bool Capabilities::has(std::string_view name) const { return tokens_.find(name) != tokens_.end(); }

std::optional<std::size_t> Capabilities::number(std::string_view name) const {
  const auto it = tokens_.find(name);
  if (it == tokens_.end()) return std::nullopt;
  const std::string& value = it->second;
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc{} || end != value.data() + value.size() || n == 0) return std::nullopt;
  return n;
}

std::string Capabilities::str() const {
  std::string out;
  for (const auto& [name, value] : tokens_) {
    if (!out.empty()) out += ", ";
    out += name;
    if (!value.empty()) {
      out += '=';
      out += value;
    }
  }
  return out;
}

}  // namespace corvane
