#include "connection_filter.h"

#include <algorithm>
#include <regex>

namespace vexa::proxy {

namespace {

bool FullMatch(std::string_view text, const std::regex& pattern) {
  return std::regex_match(text.begin(), text.end(), pattern);
}

}  // namespace

ConnectionFilter::ConnectionFilter(std::vector<std::string> allowed_origins)
    : allowed_origins_(std::move(allowed_origins)) {}

bool ConnectionFilter::IsValidConnection(const std::optional<std::string_view>& origin,
                                         const std::optional<std::string_view>& host) const {
  if (origin && !IsAllowedOrigin(*origin)) {
    return false;
  }
  return host && IsLocalHost(*host);
}

bool ConnectionFilter::IsAllowedOrigin(std::string_view origin) const {
  static const std::regex kLocalhostOrigin(R"([A-Za-z][A-Za-z0-9+.\-]*://localhost(:[0-9]{1,5})?)");
  return FullMatch(origin, kLocalhostOrigin) ||
         std::find(allowed_origins_.begin(), allowed_origins_.end(), origin) !=
             allowed_origins_.end();
}

bool ConnectionFilter::IsLocalHost(std::string_view host) {
  static const std::regex kLocalHost(R"((localhost|127\.0\.0\.1)(:[0-9]{1,5})?)");
  return FullMatch(host, kLocalHost);
}

}  // namespace vexa::proxy
