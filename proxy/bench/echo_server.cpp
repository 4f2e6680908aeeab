/*
 * Each connection's handler reads a whole frame and writes it back on the same stream, emptying
 * the buffer between frames, until a read or write fails.
 */
#include "echo_server.h"

#include <boost/beast/core.hpp>

namespace vexa::proxy::bench {

namespace {

void Echo(WebSocketListener::Stream& stream, std::uint64_t /*id*/) {
  boost::beast::error_code error;
  boost::beast::flat_buffer buffer;
  while (!error) {
    stream.read(buffer, error);
    if (!error) {
      stream.write(buffer.data(), error);
      buffer.consume(buffer.size());
    }
  }
}

}  // namespace

EchoServer::EchoServer() : listener_(Echo) {}

}  // namespace vexa::proxy::bench
