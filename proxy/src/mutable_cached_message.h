#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cached_message.h"

namespace vexa::proxy {

// The message cache's own entry: a CachedMessage that can be readied and aged.
//
// With a base time-out T > 0 and a retry budget R >= 0 an entry fires at
// T, 3T, 6T, 10T ... after it was created (intervals T, 2T, 3T ...): the first
// R firings are time-outs, the next one expires it. T <= 0 or R < 0 means the
// entry never fires.
class MutableCachedMessage final : public CachedMessage {
 public:
  // The message id and the message must not be empty.
  MutableCachedMessage(std::string connection_id, std::string message_id, std::string message,
                       std::string context, std::int64_t ttl_millis, int retries);

  std::string GetConnectionId() const override { return connection_id_; }
  std::string GetMessageId() const override { return message_id_; }
  std::string GetFullMessage() const override { return message_; }
  std::string GetContext() const override { return context_; }
  bool IsReady() const override { return ready_; }
  bool IsExpired() const override;
  std::int64_t RemainingTtl() const override { return remaining_ttl_; }
  int RemainingRetries() const override;

  // Cheap access for the cache's own scans, without the copies of the getters.
  const std::string& ConnectionId() const noexcept { return connection_id_; }
  const std::string& MessageId() const noexcept { return message_id_; }

  // Bytes of the texts an entry holds, so that its owner can bound what a
  // queue of them costs before it makes one.
  static std::size_t HeldBytes(const std::string& connection_id, const std::string& message_id,
                               const std::string& message, const std::string& context) noexcept {
    return connection_id.size() + message_id.size() + message.size() + context.size();
  }
  std::size_t HeldBytes() const noexcept { return HeldBytes(connection_id_, message_id_, message_, context_); }

  // Ages the entry by elapsed_millis (>= 0). Returns true when the current
  // interval ran out: it then either timed out (a new interval has begun) or,
  // with the budget spent, expired. The overshoot past the deadline is not
  // carried into the next interval.
  bool Update(std::int64_t elapsed_millis);

  void Ready() { ready_ = true; }

 private:
  std::string connection_id_;
  std::string message_id_;
  std::string message_;
  std::string context_;
  std::int64_t remaining_ttl_;
  std::int64_t ttl_;
  int remaining_retries_;
  int retries_;
  bool ready_ = false;
};

}  // namespace vexa::proxy
