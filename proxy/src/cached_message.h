#pragma once

#include <cstdint>
#include <string>

namespace vexa::proxy {

// Read-only view of one tracked message: a client's request waiting for the
// service's response, or a response waiting for the client's acknowledgement.
class CachedMessage {
 public:
  virtual ~CachedMessage() = default;

  // The WebSocket connection the message belongs to.
  virtual std::string GetConnectionId() const = 0;
  // The GUID under which the message is tracked.
  virtual std::string GetMessageId() const = 0;
  // The serialized envelope to send and to resend.
  virtual std::string GetFullMessage() const = 0;
  // The envelope header's user context; may be empty.
  virtual std::string GetContext() const = 0;
  virtual bool IsReady() const = 0;
  // The retry budget is spent.
  virtual bool IsExpired() const = 0;
  // Milliseconds left in the current time-out interval.
  virtual std::int64_t RemainingTtl() const = 0;
  // Time-outs still to come, never below 0.
  virtual int RemainingRetries() const = 0;
};

}  // namespace vexa::proxy
