/*
 * Wraps ZeroMQ as a publish/subscribe queue. Enqueue publishes on a bound PUB socket from the
 * caller's thread, while a receive thread subscribes to every topic at another address and passes
 * each frame to the dequeue callback. Start builds the context and bound sockets, then waits until
 * the thread has connected. Stop wakes the thread through a PAIR socket, joins it and releases
 * everything. state_mutex_ orders Start, Stop and Enqueue; callback_mutex_ guards the callbacks,
 * which run on the receive thread.
 */
#include "zero_messaging_queue.h"

#include <cerrno>
#include <chrono>

#include "assertion.h"
#include "logger.h"
#include "status.h"

namespace vexa::proxy {

namespace {

MessageQueueException ToException(const zmq::error_t& error) {
  return MessageQueueException(error.num(), error.what());
}

}  // namespace

ZeroMessagingQueue::~ZeroMessagingQueue() {
  Stop();
  Release();
}

int ZeroMessagingQueue::Start(const Uri& publish, const Uri& subscribe) {
  std::lock_guard lock(state_mutex_);
  if (running_) {
    return status::kQueueAlreadyStarted;
  }
  // A stopped or never-started queue has released everything, so each start builds a fresh
  // context.
  VEXA_PROXY_ASSERT(!context_ && !pub_socket_ && !end_socket_);

  context_ = std::make_unique<zmq::context_t>();
  const std::string publish_address = publish.ToString();
  const std::string subscribe_address = subscribe.ToString();
  try {
    end_socket_ = std::make_unique<zmq::socket_t>(*context_, zmq::socket_type::pair);
    // The kill end is bound here, before the thread starts, so the thread's connect finds it.
    end_socket_->bind(kKillSocketAddr);
    pub_socket_ = std::make_unique<zmq::socket_t>(*context_, zmq::socket_type::pub);
    pub_socket_->bind(publish_address);
  } catch (const zmq::error_t& error) {
    Release();
    throw ToException(error);
  }

  std::promise<int> connected;
  std::future<int> connect_result = connected.get_future();
  receive_thread_ = std::thread(&ZeroMessagingQueue::DoStart, this, subscribe_address,
                                std::move(connected));
  // Blocks until DoStart reports its connects. A non-zero code is the ZeroMQ errno, and the thread
  // has already returned, so the join cannot hang.
  if (const int code = connect_result.get(); code != 0) {
    receive_thread_.join();
    Release();
    throw MessageQueueException(code, zmq_strerror(code));
  }

  Logger::GetInstance().Trace("[ZeroMessagingQueue::Start] Queue server successfully started.");
  running_ = true;
  return status::kSuccess;
}

int ZeroMessagingQueue::Stop() {
  std::lock_guard lock(state_mutex_);
  if (!running_) {
    return status::kQueueNotStarted;
  }
  // The kill signal, the join and then Release must run in this order. Releasing first would
  // destroy the context under the thread's sockets.
  SendKillSignal();
  receive_thread_.join();
  Release();
  running_ = false;
  return status::kSuccess;
}

void ZeroMessagingQueue::SendKillSignal() {
  try {
    const auto sent = end_socket_->send(zmq::buffer(std::string_view(kKillMessage)),
                                        zmq::send_flags::none);
    // With no flags the send waits. An empty result is still turned into an EAGAIN error.
    if (!sent) {
      throw MessageQueueException(EAGAIN, "ZMQ resource not available. Unable to send kill signal.");
    }
  } catch (const zmq::error_t& error) {
    throw ToException(error);
  }
}

int ZeroMessagingQueue::Enqueue(const std::string& message) {
  std::lock_guard lock(state_mutex_);
  if (!running_) {
    return status::kQueueNotStarted;
  }
  try {
    // A would-block refusal comes back as an empty result: the frame is
    // dropped like any frame a publisher cannot deliver.
    (void)pub_socket_->send(zmq::buffer(message), zmq::send_flags::none);
  } catch (const zmq::error_t& error) {
    // ETERM means the context is terminating. The frame is lost, logged and still reported as
    // success.
    if (error.num() != ETERM) {
      throw ToException(error);
    }
    Logger::GetInstance().Warn("[ZeroMessagingQueue::Enqueue] Unable to add data to the queue.");
  }
  return status::kSuccess;
}

void ZeroMessagingQueue::OnDequeue(DequeueCallback callback) {
  std::lock_guard lock(callback_mutex_);
  // Deliver and ReportError hold this mutex while calling, so a replacement waits for a running
  // callback to return.
  dequeue_callback_ = std::move(callback);
}

void ZeroMessagingQueue::OnError(ErrorCallback callback) {
  std::lock_guard lock(callback_mutex_);
  error_callback_ = std::move(callback);
}

void ZeroMessagingQueue::RemoveAllCallbacks() {
  std::lock_guard lock(callback_mutex_);
  dequeue_callback_ = nullptr;
  error_callback_ = nullptr;
}

void ZeroMessagingQueue::DoStart(std::string subscribe_address, std::promise<int> connected) {
  std::unique_ptr<zmq::socket_t> subscriber;
  std::unique_ptr<zmq::socket_t> stop_end;
  try {
    subscriber = std::make_unique<zmq::socket_t>(*context_, zmq::socket_type::sub);
    // An empty prefix subscribes to every message.
    subscriber->set(zmq::sockopt::subscribe, "");
    subscriber->connect(subscribe_address);
    stop_end = std::make_unique<zmq::socket_t>(*context_, zmq::socket_type::pair);
    stop_end->connect(kKillSocketAddr);
  } catch (const zmq::error_t& error) {
    // Close before reporting: Start releases the context as soon as it hears.
    subscriber.reset();
    stop_end.reset();
    connected.set_value(error.num());
    return;
  }
  connected.set_value(0);
  ReceiveLoop(*subscriber, *stop_end);
}

void ZeroMessagingQueue::ReceiveLoop(zmq::socket_t& subscriber, zmq::socket_t& stop_end) {
  // The kill socket is polled first, so a stop is seen in the same round as a pending frame.
  zmq::pollitem_t items[] = {
      {stop_end.handle(), 0, ZMQ_POLLIN, 0},
      {subscriber.handle(), 0, ZMQ_POLLIN, 0},
  };
  for (;;) {
    try {
      zmq::poll(items, 2, std::chrono::milliseconds(-1));
      if (items[0].revents & ZMQ_POLLIN) {
        zmq::message_t signal;
        // Anything else arriving on the kill socket is discarded and the loop goes on.
        if (stop_end.recv(signal) && signal.to_string_view() == kKillMessage) {
          return;
        }
      }
      if (items[1].revents & ZMQ_POLLIN) {
        zmq::message_t frame;
        if (subscriber.recv(frame)) {
          Deliver(frame.to_string());
        }
      }
    } catch (const zmq::error_t& error) {
      if (error.num() == ETERM) {
        Logger::GetInstance().Warn("[ZeroMessagingQueue::DoStart] Context has been destroyed. Terminating thread.");
        return;
      }
      // Other errors go to the error callback, if one is set, and receiving continues.
      ReportError(error.num());
    }
  }
}

void ZeroMessagingQueue::Deliver(const std::string& message) {
  std::lock_guard lock(callback_mutex_);
  if (dequeue_callback_) {
    dequeue_callback_(message);
  }
}

void ZeroMessagingQueue::ReportError(int code) {
  std::lock_guard lock(callback_mutex_);
  if (error_callback_) {
    error_callback_(MessageQueueException(code, zmq_strerror(code)));
  }
}

void ZeroMessagingQueue::Release() {
  // Sockets are closed before the context, whose termination waits for open sockets.
  pub_socket_.reset();
  end_socket_.reset();
  context_.reset();
}

}  // namespace vexa::proxy
