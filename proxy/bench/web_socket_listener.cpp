/*
 * Accepts TCP connections on a loopback port that the system picks and numbers them from 1. Each
 * connection gets its own thread, which completes the WebSocket handshake and then runs the
 * session callback. Shutdown sets a flag, connects once to unblock the accept, then joins the
 * accept thread and every session thread.
 */
#include "web_socket_listener.h"

#include <boost/beast/core.hpp>

namespace vexa::proxy::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

WebSocketListener::WebSocketListener(Session session)
    : session_(std::move(session)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

WebSocketListener::~WebSocketListener() {
  // A blocking accept does not notice the acceptor closing: wake it with one
  // last connection.
  stopping_ = true;
  // The wake connection makes the blocked accept return, and AcceptLoop then sees stopping_ and
  // exits.
  tcp::socket wake(io_);
  wake.connect(acceptor_.local_endpoint());
  accept_thread_.join();
  for (auto& session : sessions_) {
    session.join();
  }
}

int WebSocketListener::Port() const { return acceptor_.local_endpoint().port(); }

void WebSocketListener::AcceptLoop() {
  for (std::uint64_t id = 1;; ++id) {
    beast::error_code error;
    tcp::socket socket(io_);
    acceptor_.accept(socket, error);
    if (error || stopping_) {
      return;
    }
    // Only the accept thread touches sessions_ until it has been joined.
    sessions_.emplace_back([this, id, socket = std::move(socket)]() mutable {
      beast::error_code session_error;
      Stream stream(std::move(socket));
      stream.next_layer().set_option(tcp::no_delay(true), session_error);
      stream.accept(session_error);
      if (!session_error) {
        stream.binary(true);
        session_(stream, id);
      }
    });
  }
}

}  // namespace vexa::proxy::bench
