#include "echo_server.h"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace vexa::proxy::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

EchoServer::EchoServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  thread_ = std::thread([this] { AcceptLoop(); });
}

EchoServer::~EchoServer() {
  // A blocking accept does not notice the acceptor closing: wake it with one
  // last connection.
  stopping_ = true;
  tcp::socket wake(io_);
  wake.connect(acceptor_.local_endpoint());
  thread_.join();
  for (auto& session : sessions_) {
    session.join();
  }
}

int EchoServer::Port() const { return acceptor_.local_endpoint().port(); }

void EchoServer::AcceptLoop() {
  for (;;) {
    beast::error_code error;
    tcp::socket socket(io_);
    acceptor_.accept(socket, error);
    if (error || stopping_) {
      return;
    }
    sessions_.emplace_back([socket = std::move(socket)]() mutable {
      beast::error_code session_error;
      websocket::stream<tcp::socket> ws(std::move(socket));
      ws.next_layer().set_option(tcp::no_delay(true), session_error);
      ws.accept(session_error);
      ws.binary(true);
      beast::flat_buffer buffer;
      while (!session_error) {
        ws.read(buffer, session_error);
        if (!session_error) {
          ws.write(buffer.data(), session_error);
          buffer.consume(buffer.size());
        }
      }
    });
  }
}

}  // namespace vexa::proxy::bench
