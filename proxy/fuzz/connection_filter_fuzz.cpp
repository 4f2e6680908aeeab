// A WebSocket upgrade's Origin and Host values, each present or not, against
// a configured list of allowed origins.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection_filter.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::FuzzInput input(data, size);
  const std::uint8_t presence = input.Byte();
  std::vector<std::string> allowed;
  for (int i = presence >> 2 & 3; i > 0; --i) allowed.push_back(input.Text());
  const std::string origin = input.Text();
  const std::string host = input.Rest();

  const vexa::proxy::ConnectionFilter filter(allowed);
  const auto origin_value = (presence & 1) ? std::optional<std::string_view>(origin) : std::nullopt;
  const auto host_value = (presence & 2) ? std::optional<std::string_view>(host) : std::nullopt;
  const bool accepted = filter.IsValidConnection(origin_value, host_value);
  // Only the loopback names pass as Host, with at most a port behind them.
  if (accepted && host.rfind("localhost", 0) != 0 && host.rfind("127.0.0.1", 0) != 0) std::abort();
  if (accepted && !host_value) std::abort();
  return 0;
}
