#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

namespace vexa::proxy::bench {

// A Beast WebSocket listener on the loopback address: a blocking accept loop
// and one thread per connection, which runs the session over the stream once
// its handshake is done (binary frames, no Nagle delay). Connections are
// numbered from 1 in the order they arrive.
class WebSocketListener {
 public:
  using Stream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
  using Session = std::function<void(Stream& stream, std::uint64_t id)>;

  explicit WebSocketListener(Session session);
  // Stops accepting and waits for every session to end.
  ~WebSocketListener();
  WebSocketListener(const WebSocketListener&) = delete;
  WebSocketListener& operator=(const WebSocketListener&) = delete;

  int Port() const;

 private:
  void AcceptLoop();

  Session session_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::vector<std::thread> sessions_;
};

}  // namespace vexa::proxy::bench
