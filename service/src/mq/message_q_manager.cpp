#include "mq/message_q_manager.h"

#include <cerrno>
#include <chrono>
#include <utility>

#include "common/vexa_core_error.h"
#include "logging/service_logger.h"

namespace vexa::service {

namespace {

constexpr int kIoThreads = 1;
constexpr int kMaxSockets = 1023;
constexpr auto kReceivePause = std::chrono::milliseconds(10);

// A socket that still holds unsent frames (or a subscription for a proxy that
// never came) would make ending the context wait for ever; the service's
// frames are worth nothing once the link is closed.
void CloseAtOnce(zmq::socket_t& socket) {
  if (socket.handle() == nullptr) return;
  try {
    socket.set(zmq::sockopt::linger, 0);
  } catch (const zmq::error_t&) {
    // The context is ending already; it has dropped what was pending.
  }
  socket.close();
}

}  // namespace

MessageQManager::MessageQManager() {
  context_ = std::make_shared<zmq::context_t>(kIoThreads, kMaxSockets);
  publisherSocket_ = std::make_shared<zmq::socket_t>(*context_, zmq::socket_type::pub);
  subscriberSocket_ = std::make_shared<zmq::socket_t>(*context_, zmq::socket_type::sub);
}

MessageQManager::~MessageQManager() { CloseConnections(); }

int MessageQManager::Connect(const std::string& address) {
  if (address.empty()) return kMqEmptySubscriberAddress;
  std::promise<bool> connected;
  std::future<bool> result = connected.get_future();
  listener_thread_ = std::thread(&MessageQManager::ListenerMain, this, address, std::move(connected));
  return result.get() ? 0 : kMqFailedToConnectSubscriber;
}

void MessageQManager::BindReceiveMsgCallback(ReceiveCallback callback) {
  std::lock_guard lock(callback_mutex_);
  receive_callback_ = std::move(callback);
}

MessageQManager::ReceiveCallback MessageQManager::CurrentCallback() {
  std::lock_guard lock(callback_mutex_);
  return receive_callback_;
}

int MessageQManager::BindPublisher(const std::string& address) {
  if (address.empty()) return kMqEmptyPublisherAddress;
  std::lock_guard lock(publish_mutex_);
  if (!context_ || !publisherSocket_) return kMqNullContext;
  try {
    publisherSocket_->bind(address);
  } catch (const zmq::error_t& error) {
    Log(kLogError, "Failed to bind the publisher to proxy's subscriber: {0} - {1}", error.num(), error.what());
    return kMqFailedToBindPublisher;
  }
  return 0;
}

int MessageQManager::PublishMessage(const std::string& bytes) {
  if (bytes.empty()) return kMqEmptyMessage;
  std::lock_guard lock(publish_mutex_);
  if (!publisherSocket_) return kMqNullPublisher;
  if (publisherSocket_->handle() == nullptr) return kMqPublisherNotConnected;
  try {
    zmq::message_t frame(bytes.data(), bytes.size());
    // A PUB socket never blocks: without subscribers the frame is dropped.
    (void)publisherSocket_->send(frame, zmq::send_flags::none);
  } catch (const zmq::error_t& error) {
    if (error.num() == EAGAIN) return 0;
    Log(kLogError, "MessageQManager::PublishMessage - Error while publishing messages {0} - {1}", error.num(),
        error.what());
    return error.num();
  }
  return 0;
}

void MessageQManager::Disconnect() { CloseConnections(); }

void MessageQManager::CloseConnections() {
  std::lock_guard close_lock(close_mutex_);
  running_ = false;
  Log(kLogDebug, "MessageQManager::CloseConnections - Will close zmq connections.");
  {
    std::lock_guard lock(publish_mutex_);
    if (publisherSocket_) {
      CloseAtOnce(*publisherSocket_);
      publisherSocket_.reset();
    }
  }
  // Without a listener nobody else owns the subscriber, and ending the
  // context waits for every open socket.
  if (!listener_thread_.joinable()) CloseSubscriber();
  if (context_) {
    // Wakes the listener's receive with ETERM; returns once it closed its socket.
    context_->close();
    context_.reset();
  }
  if (listener_thread_.joinable()) listener_thread_.join();
  subscriberSocket_.reset();
  Log(kLogDebug, "MessageQManager::CloseConnections.");
}

void MessageQManager::CloseSubscriber() {
  if (subscriberSocket_) CloseAtOnce(*subscriberSocket_);
}

void MessageQManager::ListenerMain(std::string address, std::promise<bool> connected) {
  const bool ok = DoConnect(address);
  connected.set_value(ok);
  if (ok) {
    DoListen();
  } else {
    CloseSubscriber();
  }
}

bool MessageQManager::DoConnect(const std::string& address) {
  if (!context_ || address.empty() || !subscriberSocket_) return false;
  try {
    subscriberSocket_->set(zmq::sockopt::subscribe, "");
    subscriberSocket_->connect(address);
  } catch (const zmq::error_t& error) {
    Log(kLogError, "MessageQManager::DoConnect - Error while trying to connect: {0} - {1}", error.num(), error.what());
    return false;
  } catch (...) {
    Log(kLogError, "MessageQManager::DoConnect - Error while trying to connect");
    return false;
  }
  return true;
}

int MessageQManager::DoListen() {
  if (!subscriberSocket_) return kMqNullSubscriber;
  if (subscriberSocket_->handle() == nullptr) return kMqSubscriberNotConnected;
  int last_error = 0;
  while (running_) {
    last_error = 0;
    zmq::message_t frame;
    try {
      if (!subscriberSocket_->recv(frame, zmq::recv_flags::none)) frame.rebuild();
    } catch (const zmq::error_t& error) {
      last_error = error.num();
      frame.rebuild();
      // Only the close ends the context, and a stop that was asked for is
      // no error.
      const bool closing = last_error == ETERM && !running_;
      Log(closing ? kLogDebug : kLogError, "MessageQManager::DoListen - Error while receiving messages {0} - {1}",
          error.num(), error.what());
    }
    if (last_error == ETERM) break;
    if (last_error == 0 && frame.size() > 0) {
      if (const ReceiveCallback callback = CurrentCallback()) callback(frame.to_string());
    }
    std::this_thread::sleep_for(kReceivePause);
  }
  CloseSubscriber();
  Log(kLogInfo, "MqClient::DoListen - Exiting with code : {0}", last_error);
  return last_error;
}

}  // namespace vexa::service
