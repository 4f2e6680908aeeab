// The proxy's configuration file, any text: read at start (and written back
// when it was empty); the ports and the log level handed out are within their
// ranges.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "proxy_configuration_manager.h"
#include "temp_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vexa::test::TempFolder folder;
  const std::string path =
      folder.Write("config.json", std::string(reinterpret_cast<const char*>(data), size));
  const auto config = vexa::proxy::ProxyConfigurationManager::Load(path);
  const auto in_port_range = [](int port) { return port >= 1 && port <= 65535; };
  if (!in_port_range(config->GetPort()) || !in_port_range(config->GetGluePort()) ||
      !in_port_range(config->GetBindPort()) || config->GetLogLevel() < 0 || config->GetLogLevel() > 6) {
    std::abort();
  }
  config->GetMessageTimeoutMillis();
  config->GetMessageRetries();
  config->GetMaxSimultaneousMessages();
  config->GetMaxQueuedRequests();
  config->GetLogProtoMessages();
  config->GetAllowedOrigins();
  return 0;
}
