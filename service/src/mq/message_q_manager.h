#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <zmq.hpp>

namespace vexa::service {

// The device service's end of the two publish/subscribe links to the proxy.
//
// The subscriber is connected and read by a listener thread of its own, which
// hands every non-empty frame to the receive callback; responses, events and
// pongs leave through the publisher, one frame per envelope. Publications come
// from several threads (listener, heartbeat, device callbacks, main thread), so
// each one holds publish_mutex_ for the whole send. A link is connected and
// bound at most once and cannot be used again once closed.
class MessageQManager {
 public:
  using ReceiveCallback = std::function<void(const std::string&)>;

  MessageQManager();
  virtual ~MessageQManager();
  MessageQManager(const MessageQManager&) = delete;
  MessageQManager& operator=(const MessageQManager&) = delete;

  // Starts the listener and waits until it knows whether the subscriber
  // connected: 0, 40000, or 40002 for an empty address. Called once.
  int Connect(const std::string& address);
  void BindReceiveMsgCallback(ReceiveCallback callback);
  // 0, 40001 without a context, 40003 for an empty address, 40006 when the
  // bind is refused.
  int BindPublisher(const std::string& address);
  // Sends one frame: 0, 40007, 40008, 40010 or ZeroMQ's error number.
  int PublishMessage(const std::string& bytes);
  void Disconnect();
  void CloseConnections();

  bool DoConnect(const std::string& address);
  int DoListen();

 private:
  void ListenerMain(std::string address, std::promise<bool> connected);
  void CloseSubscriber();
  ReceiveCallback CurrentCallback();

  std::shared_ptr<zmq::context_t> context_;
  std::shared_ptr<zmq::socket_t> subscriberSocket_;
  std::shared_ptr<zmq::socket_t> publisherSocket_;
  ReceiveCallback receive_callback_;
  std::thread listener_thread_;
  std::atomic<bool> running_{true};

  std::mutex publish_mutex_;   // the publisher socket and its release
  std::mutex callback_mutex_;  // receive_callback_
  std::mutex close_mutex_;     // one CloseConnections at a time
};

}  // namespace vexa::service
