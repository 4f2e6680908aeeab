#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <zmq.hpp>

#include "web_socket_listener.h"

namespace vexa::proxy::bench {

// The proxy's floor: the WebSocket echo with every frame taking one ZeroMQ
// publish/subscribe round trip on the loopback address, through a peer that
// publishes each frame straight back. Nothing is parsed, tracked or
// acknowledged; a connection's thread publishes its frame itself and the
// receive thread hands the frame that comes back to it.
class RelayServer {
 public:
  RelayServer();
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  int Port() const;

 private:
  // Frames that came back for one connection.
  struct Mailbox {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::string> frames;
  };

  void Session(WebSocketListener::Stream& stream, std::uint64_t id);
  void Publish(std::uint64_t id, const void* data, std::size_t size);
  // The far end of the link: publishes what it receives unchanged.
  void Echo();
  void ReceiveLoop();
  // The first frames on a fresh link are lost until the subscriptions are in.
  void WaitUntilLinked();

  zmq::context_t context_;
  zmq::socket_t publisher_;
  std::mutex publisher_mutex_;
  zmq::socket_t echo_subscriber_;
  zmq::socket_t echo_publisher_;
  zmq::socket_t subscriber_;
  std::mutex mailboxes_mutex_;
  std::map<std::uint64_t, std::shared_ptr<Mailbox>> mailboxes_;
  std::atomic<bool> linked_{false};
  std::atomic<bool> stopping_{false};

  std::thread echo_thread_;
  std::thread receive_thread_;
  // Made once the link carries frames; its sessions end before the link.
  std::unique_ptr<WebSocketListener> listener_;
};

}  // namespace vexa::proxy::bench
