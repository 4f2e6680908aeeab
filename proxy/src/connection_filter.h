#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::proxy {

// Decides from the upgrade request's Host and Origin headers whether a
// WebSocket client may use the proxy. Only programs on this computer may:
// Host must name the loopback host exactly (a DNS-rebinding name such as
// localhost.attacker.example is not it), and a browser page may connect only
// when it was served from localhost or its origin is listed in the
// configuration; any other web page open in the user's browser is refused.
// Clients that send no Origin are not browsers and pass.
class ConnectionFilter {
 public:
  explicit ConnectionFilter(std::vector<std::string> allowed_origins = {});

  bool IsValidConnection(const std::optional<std::string_view>& origin,
                         const std::optional<std::string_view>& host) const;

 private:
  bool IsAllowedOrigin(std::string_view origin) const;
  static bool IsLocalHost(std::string_view host);

  std::vector<std::string> allowed_origins_;
};

}  // namespace vexa::proxy
