#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <zmq.hpp>

#include "message_queue_interface.h"

namespace vexa::proxy {

// MessageQueue over two ZeroMQ publish/subscribe channels. A receive thread
// polls the subscriber together with the connected end of an in-process pair,
// over which Stop tells it to end, so it never wakes up on a time-out.
class ZeroMessagingQueue final : public MessageQueue {
 public:
  static constexpr const char* kKillSocketAddr = "inproc://vexa-proxy-queue-stop";
  static constexpr const char* kKillMessage = "kill";

  ZeroMessagingQueue() = default;
  ~ZeroMessagingQueue() override;

  ZeroMessagingQueue(const ZeroMessagingQueue&) = delete;
  ZeroMessagingQueue& operator=(const ZeroMessagingQueue&) = delete;

  int Enqueue(const std::string& message) override;
  int Start(const Uri& publish, const Uri& subscribe) override;
  int Stop() override;
  void OnDequeue(DequeueCallback callback) override;
  void OnError(ErrorCallback callback) override;
  void RemoveAllCallbacks() override;

 private:
  // Body of the receive thread; reports 0 or the ZeroMQ error number of its
  // set-up through `connected` before it starts polling.
  void DoStart(std::string subscribe_address, std::promise<int> connected);
  void ReceiveLoop(zmq::socket_t& subscriber, zmq::socket_t& stop_end);
  void Deliver(const std::string& message);
  void ReportError(int code);
  void SendKillSignal();
  void Release();

  std::unique_ptr<zmq::context_t> context_;
  std::unique_ptr<zmq::socket_t> pub_socket_;
  std::unique_ptr<zmq::socket_t> end_socket_;
  std::mutex callback_mutex_;
  std::thread receive_thread_;
  DequeueCallback dequeue_callback_;
  ErrorCallback error_callback_;
  // Start, Stop and Enqueue run on different threads; this keeps the publisher
  // from being used while Stop closes it.
  std::mutex state_mutex_;
  bool running_ = false;
};

}  // namespace vexa::proxy
