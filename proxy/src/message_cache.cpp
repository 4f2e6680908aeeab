/*
 * Holds messages awaiting answers in arrival order and lets at most max_ready of them be ready at
 * once; zero or less means no limit. The ready ones are always the first readied_count_ entries,
 * and each removal of a ready entry readies the next waiting ones. Update ages every entry and
 * reports each firing either through the timed-out callback, leaving the entry in place, or, once
 * it has expired, through the invalidated callback after removing it. Bytes held are tallied per
 * connection and in total: added by Add and taken back on every removal.
 */
#include "message_cache.h"

#include <algorithm>
#include <utility>

#include "assertion.h"

namespace vexa::proxy {

MessageCache::MessageCache(int retries, std::int64_t ttl_millis, int max_ready)
    : max_ready_(max_ready), retries_(retries), ttl_millis_(ttl_millis) {}

void MessageCache::Add(std::string connection_id, std::string message_id, std::string message,
                       std::string context) {
  VEXA_PROXY_ASSERT(!connection_id.empty());
  VEXA_PROXY_ASSERT(!message_id.empty());
  VEXA_PROXY_ASSERT(!message.empty());
  entries_.push_back(std::make_shared<MutableCachedMessage>(std::move(connection_id), std::move(message_id),
                                                            std::move(message), std::move(context),
                                                            ttl_millis_, retries_));
  // The new entry is readied at once only if a slot is free; otherwise it waits behind the earlier
  // ones.
  Hold(*entries_.back());
  ReadyNextMessages();
}

bool MessageCache::HasReadySlot() const {
  // Example: with max_ready 2 and two entries readied there is no slot; with max_ready 0 there is
  // always one.
  return max_ready_ <= 0 || readied_count_ < static_cast<std::uint64_t>(max_ready_);
}

void MessageCache::ReadyNextMessages() {
  // Because the ready entries are the front ones, the next to ready is always
  // entries_[readied_count_].
  while (HasReadySlot() && readied_count_ < entries_.size()) {
    // A copy: the callback may outlive the entry's place in the queue.
    const std::shared_ptr<MutableCachedMessage> entry = entries_[readied_count_];
    VEXA_PROXY_ASSERT(!entry->IsReady());
    entry->Ready();
    ++readied_count_;
    Notify(ready_callback_, entry);
  }
}

void MessageCache::Update(std::int64_t elapsed_millis) {
  VEXA_PROXY_ASSERT(elapsed_millis >= 0);
  std::size_t index = 0;
  while (index < entries_.size()) {
    // Runs over every tracked message on every pass of the proxy thread: the
    // entry is held (a reference count touched) only when it fires.
    if (!entries_[index]->Update(elapsed_millis)) {
      ++index;
      continue;
    }
    const std::shared_ptr<MutableCachedMessage> entry = entries_[index];
    if (!entry->IsExpired()) {
      Notify(timed_out_callback_, entry);
      ++index;
      continue;
    }
    const bool was_ready = entry->IsReady();
    // index is not advanced, because Erase shifts the next entry into this place.
    Erase(index);
    // IsReady was read before Erase. The freed slot is filled before the invalidated callback
    // runs, and that callback gets an entry already out of the cache.
    if (was_ready) {
      ReadyNextMessages();
    }
    Notify(invalidated_callback_, entry);
  }
}

std::shared_ptr<CachedMessage> MessageCache::RemoveWithMessageId(const std::string& message_id) {
  VEXA_PROXY_ASSERT(!message_id.empty());
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const auto& entry) { return entry->MessageId() == message_id; });
  if (found == entries_.end()) {
    return nullptr;
  }
  std::shared_ptr<MutableCachedMessage> entry = *found;
  // Erase takes back the readied count and the bytes. The local copy keeps the entry alive for the
  // caller; when no id matches, the result is nullptr.
  Erase(static_cast<std::size_t>(found - entries_.begin()));
  if (entry->IsReady()) {
    ReadyNextMessages();
  }
  return entry;
}

std::size_t MessageCache::RemoveWithConnectionId(const std::string& connection_id) {
  VEXA_PROXY_ASSERT(!connection_id.empty());
  // Order is kept, so the readied entries that stay are still the front ones.
  const std::size_t removed = std::erase_if(entries_, [&](const auto& entry) {
    if (entry->ConnectionId() != connection_id) {
      return false;
    }
    if (entry->IsReady()) {
      --readied_count_;
    }
    Release(*entry);
    return true;
  });
  ReadyNextMessages();
  return removed;
}

void MessageCache::Erase(std::size_t index) {
  if (entries_[index]->IsReady()) {
    VEXA_PROXY_ASSERT(readied_count_ > 0);
    --readied_count_;
  }
  Release(*entries_[index]);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
}

std::size_t MessageCache::HeldBytes(const std::string& connection_id) const {
  const auto found = held_bytes_by_connection_.find(connection_id);
  return found == held_bytes_by_connection_.end() ? 0 : found->second;
}

void MessageCache::Hold(const MutableCachedMessage& entry) {
  const std::size_t bytes = entry.HeldBytes();
  held_bytes_by_connection_[entry.ConnectionId()] += bytes;
  held_bytes_ += bytes;
}

void MessageCache::Release(const MutableCachedMessage& entry) {
  const std::size_t bytes = entry.HeldBytes();
  const auto found = held_bytes_by_connection_.find(entry.ConnectionId());
  // Each entry's bytes were added by Hold when it came, so both tallies must still cover them.
  VEXA_PROXY_ASSERT(found != held_bytes_by_connection_.end() && found->second >= bytes && held_bytes_ >= bytes);
  held_bytes_ -= bytes;
  found->second -= bytes;
  // Empty tallies are erased, so the map keeps only connections that hold bytes and HeldBytes
  // answers 0 for the rest.
  if (found->second == 0) {
    held_bytes_by_connection_.erase(found);
  }
}

void MessageCache::OnMessageReady(Callback callback) {
  VEXA_PROXY_ASSERT(callback);
  ready_callback_ = std::move(callback);
}

void MessageCache::OnMessageTimedOut(Callback callback) {
  VEXA_PROXY_ASSERT(callback);
  timed_out_callback_ = std::move(callback);
}

void MessageCache::OnMessageInvalidated(Callback callback) {
  VEXA_PROXY_ASSERT(callback);
  invalidated_callback_ = std::move(callback);
}

void MessageCache::Notify(const Callback& callback, const std::shared_ptr<CachedMessage>& message) {
  // An unset callback is skipped; the On... setters' asserts refuse an empty callable.
  if (callback) {
    callback(message);
  }
}

}  // namespace vexa::proxy
