// A WebSocket upgrade's Origin and Host values, each present or not, against
// a configured list of allowed origins, judged by the rule of who may
// connect: a Host that is exactly "localhost" or "127.0.0.1", with or without
// a port, and either no Origin, an Origin whose host is exactly "localhost"
// (any scheme, any port), or an Origin listed as allowed.
//
// The rule is written here apart from the filter's own code. A port is
// digits: the filter may refuse more than five of them, or a number above
// 65535, but must accept every real port.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "connection_filter.h"
#include "fuzz_input.h"

namespace {

struct Verdict {
  bool may_pass = false;   // the rule allows it, with any digits as the port
  bool must_pass = false;  // the rule allows it, with a real port
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "" or ":" and a port.
Verdict PortPart(std::string_view rest) {
  if (rest.empty()) return {true, true};
  if (rest.front() != ':') return {};
  const std::string_view digits = rest.substr(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), IsDigit)) return {};
  return {true, digits.size() <= 5 && std::stoul(std::string(digits)) <= 65535};
}

// One of the names, then PortPart.
Verdict NamedWithPort(std::string_view text, std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    if (text.substr(0, name.size()) == name) {
      if (const Verdict verdict = PortPart(text.substr(name.size())); verdict.may_pass) return verdict;
    }
  }
  return {};
}

Verdict HostVerdict(const std::optional<std::string>& host) {
  if (!host) return {};
  return NamedWithPort(*host, {"localhost", "127.0.0.1"});
}

// A scheme (a letter, then letters, digits, "+", "-", "."), "://", then
// "localhost" and PortPart.
Verdict LocalhostOrigin(std::string_view origin) {
  const std::size_t separator = origin.find("://");
  if (separator == std::string_view::npos || separator == 0 || !IsLetter(origin.front())) return {};
  const std::string_view scheme = origin.substr(0, separator);
  if (!std::all_of(scheme.begin(), scheme.end(),
                   [](char c) { return IsLetter(c) || IsDigit(c) || c == '+' || c == '-' || c == '.'; })) {
    return {};
  }
  return NamedWithPort(origin.substr(separator + 3), {"localhost"});
}

Verdict OriginVerdict(const std::optional<std::string>& origin, const std::vector<std::string>& allowed) {
  if (!origin || std::find(allowed.begin(), allowed.end(), *origin) != allowed.end()) return {true, true};
  return LocalhostOrigin(*origin);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::FuzzInput input(data, size);
  const std::uint8_t presence = input.Byte();
  std::vector<std::string> allowed;
  for (int i = presence >> 2 & 3; i > 0; --i) allowed.push_back(input.Text());
  std::optional<std::string> origin;
  if (presence & 1) origin = input.Text();
  std::optional<std::string> host;
  if (presence & 2) host = input.Rest();

  const vexa::proxy::ConnectionFilter filter(allowed);
  const auto view = [](const std::optional<std::string>& value) {
    return value ? std::optional<std::string_view>(*value) : std::nullopt;
  };
  const bool accepted = filter.IsValidConnection(view(origin), view(host));

  const Verdict by_host = HostVerdict(host);
  const Verdict by_origin = OriginVerdict(origin, allowed);
  FUZZ_CHECK(!accepted || (by_host.may_pass && by_origin.may_pass));
  FUZZ_CHECK(accepted || !(by_host.must_pass && by_origin.must_pass));
  return 0;
}
