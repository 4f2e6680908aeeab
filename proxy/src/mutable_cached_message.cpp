/*
 * Holds one cached message and ages it: each Update spends time from the current interval, and
 * each interval that runs out starts a longer one and spends one retry, until the count drops
 * below zero.
 */
#include "mutable_cached_message.h"

#include <limits>
#include <utility>

#include "assertion.h"

namespace vexa::proxy {

MutableCachedMessage::MutableCachedMessage(std::string connection_id, std::string message_id,
                                           std::string message, std::string context,
                                           std::int64_t ttl_millis, int retries)
    : connection_id_(std::move(connection_id)),
      message_id_(std::move(message_id)),
      message_(std::move(message)),
      context_(std::move(context)),
      remaining_ttl_(ttl_millis),
      ttl_(ttl_millis),
      remaining_retries_(retries),
      retries_(retries) {
  VEXA_PROXY_ASSERT(!message_id_.empty());
  VEXA_PROXY_ASSERT(!message_.empty());
}

// Both tests are needed: with a negative budget remaining_retries_ starts below zero, yet Update
// never fires such an entry, so it must never count as expired.
bool MutableCachedMessage::IsExpired() const { return remaining_retries_ < 0 && retries_ >= 0; }

int MutableCachedMessage::RemainingRetries() const {
  return remaining_retries_ < 0 ? 0 : remaining_retries_;
}

bool MutableCachedMessage::Update(std::int64_t elapsed_millis) {
  VEXA_PROXY_ASSERT(elapsed_millis >= 0);
  if (retries_ < 0 || ttl_ <= 0) {
    return false;
  }
  // Once expired, every later call reports the interval as run out again.
  if (remaining_retries_ < 0) {
    return true;
  }
  // remaining_ttl_ is above 0 here, so the difference cannot overflow.
  remaining_ttl_ -= elapsed_millis;
  if (remaining_ttl_ > 0) {
    return false;
  }
  // The n-th interval (n counted from 1) lasts n * T.
  const std::int64_t next_interval = static_cast<std::int64_t>(retries_) - remaining_retries_ + 2;
  std::int64_t next_ttl = 0;
  if (__builtin_mul_overflow(ttl_, next_interval, &next_ttl)) {
    next_ttl = std::numeric_limits<std::int64_t>::max();
  }
  remaining_ttl_ = next_ttl;
  --remaining_retries_;
  return true;
}

}  // namespace vexa::proxy
