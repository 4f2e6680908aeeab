#pragma once

#include <stdexcept>
#include <string>

namespace vexa::proxy {

// Failure of the message-queue link, carrying the ZeroMQ error number. The base
// is private so that only handlers written for this class catch it: a generic
// handler must not swallow a broken link by accident.
class MessageQueueException : private std::runtime_error {
 public:
  MessageQueueException(int code, const std::string& message);

  int Code() const noexcept { return code_; }
  using std::runtime_error::what;

 private:
  int code_;
};

}  // namespace vexa::proxy
