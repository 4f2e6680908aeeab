#pragma once

#include <string>

namespace vexa::proxy {

// Address of one end of a message-queue link, e.g. tcp://127.0.0.1:6110.
struct Uri {
  std::string protocol;
  std::string host;
  int port = 0;
  std::string path;

  // Empty when there is no host, so an unset address never names a real one.
  std::string ToString() const;
};

}  // namespace vexa::proxy
