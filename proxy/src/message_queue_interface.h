#pragma once

#include <functional>
#include <string>

#include "message_queue_exception.h"
#include "uri.h"

namespace vexa::proxy {

// The proxy's end of the link to the device service: envelopes go out on a
// publisher bound to one address and come in on a subscriber connected to
// another. Failures of the link are thrown as MessageQueueException.
class MessageQueue {
 public:
  using DequeueCallback = std::function<void(const std::string& message)>;
  using ErrorCallback = std::function<void(const MessageQueueException& error)>;

  virtual ~MessageQueue() = default;

  virtual int Enqueue(const std::string& message) = 0;
  virtual int Start(const Uri& publish, const Uri& subscribe) = 0;
  virtual int Stop() = 0;
  virtual void OnDequeue(DequeueCallback callback) = 0;
  virtual void OnError(ErrorCallback callback) = 0;
  virtual void RemoveAllCallbacks() = 0;
};

}  // namespace vexa::proxy
