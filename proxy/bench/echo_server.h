#pragma once

#include "web_socket_listener.h"

namespace vexa::proxy::bench {

// The WebSocket floor: a Beast server on the loopback address, one thread per
// connection, that sends every frame straight back.
class EchoServer {
 public:
  EchoServer();

  int Port() const { return listener_.Port(); }

 private:
  WebSocketListener listener_;
};

}  // namespace vexa::proxy::bench
