#include "connection_filter.h"

#include <algorithm>

namespace vexa::proxy {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// `name` itself, or `name` followed by ":" and a port number. Exact and
// case-sensitive: "localhost.attacker.example" is not "localhost".
bool IsNameWithOptionalPort(std::string_view text, std::string_view name) {
  if (!text.starts_with(name)) {
    return false;
  }
  // Example: for "localhost:8080" the rest is ":8080", 5 characters, a colon then digits.
  // "localhost:" alone is too short, and anything other than a port after the name fails.
  const std::string_view port = text.substr(name.size());
  if (port.empty()) {
    return true;
  }
  return port.size() >= 2 && port.size() <= 6 && port.front() == ':' &&
         std::all_of(port.begin() + 1, port.end(), IsDigit);
}

// An origin's scheme: a letter, then letters, digits, "+", "-" or ".".
bool IsScheme(std::string_view scheme) {
  return !scheme.empty() && IsAlpha(scheme.front()) &&
         std::all_of(scheme.begin(), scheme.end(), [](char c) {
           return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.';
         });
}

}  // namespace

ConnectionFilter::ConnectionFilter(std::vector<std::string> allowed_origins)
    : allowed_origins_(std::move(allowed_origins)) {}

bool ConnectionFilter::IsValidConnection(const std::optional<std::string_view>& origin,
                                         const std::optional<std::string_view>& host) const {
  if (origin && !IsAllowedOrigin(*origin)) {
    return false;
  }
  // A missing Host is refused, unlike a missing Origin.
  return host && IsLocalHost(*host);
}

bool ConnectionFilter::IsAllowedOrigin(std::string_view origin) const {
  if (std::find(allowed_origins_.begin(), allowed_origins_.end(), origin) != allowed_origins_.end()) {
    return true;
  }
  const auto separator = origin.find("://");
  return separator != std::string_view::npos && IsScheme(origin.substr(0, separator)) &&
         IsNameWithOptionalPort(origin.substr(separator + 3), "localhost");
}

bool ConnectionFilter::IsLocalHost(std::string_view host) {
  return IsNameWithOptionalPort(host, "localhost") || IsNameWithOptionalPort(host, "127.0.0.1");
}

}  // namespace vexa::proxy
