#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "cached_message.h"
#include "mutable_cached_message.h"

namespace vexa::proxy {

// First-in-first-out store of tracked messages.
//
// At most max_ready entries are readied (handed out for sending) at a time,
// strictly in arrival order; max_ready <= 0 means no limit. Every entry ages
// from the moment it is added, readied or still waiting, and fires as
// MutableCachedMessage describes: a time-out is reported so that the owner can
// send it again, an expiry drops it.
//
// Not thread-safe: one thread owns the cache. Callbacks run synchronously
// inside the operation that causes them and must not call back into the cache.
class MessageCache {
 public:
  using Callback = std::function<void(const std::shared_ptr<CachedMessage>&)>;

  MessageCache(int retries, std::int64_t ttl_millis, int max_ready);

  MessageCache(const MessageCache&) = delete;
  MessageCache& operator=(const MessageCache&) = delete;

  // Appends an entry (connection id, message id and message must not be
  // empty) and readies what the limit allows. Message ids are not checked for
  // uniqueness.
  void Add(std::string connection_id, std::string message_id, std::string message, std::string context);

  // Readies waiting entries, front first, while the limit allows; the ready
  // callback runs for each.
  void ReadyNextMessages();

  // Ages every entry by elapsed_millis (>= 0), front to back. A time-out runs
  // the timed-out callback; an expiry erases the entry, readies the next
  // waiting entries when a ready one went (their ready callbacks run first),
  // then runs the invalidated callback.
  void Update(std::int64_t elapsed_millis);

  // Erases the entry nearest the front with that id and returns it, or null.
  // Readies the next waiting entry when a ready one went. No other callback.
  std::shared_ptr<CachedMessage> RemoveWithMessageId(const std::string& message_id);

  // Erases every entry of the connection and returns how many went; then
  // readies waiting entries once. No other callback.
  std::size_t RemoveWithConnectionId(const std::string& connection_id);

  // Readied and waiting entries together.
  std::size_t Size() const { return entries_.size(); }

  // Bytes the entries' texts hold (MutableCachedMessage::HeldBytes), of all
  // entries and of one connection's.
  std::size_t HeldBytes() const { return held_bytes_; }
  std::size_t HeldBytes(const std::string& connection_id) const;
  // Connections that have entries: one whose entries all left, however they
  // went, costs nothing more, so that a long-running owner does not grow with
  // every client it ever served.
  std::size_t ConnectionCount() const { return held_bytes_by_connection_.size(); }

  // Each replaces its callback; an empty function is a broken invariant.
  void OnMessageReady(Callback callback);
  void OnMessageTimedOut(Callback callback);
  void OnMessageInvalidated(Callback callback);

 private:
  bool HasReadySlot() const;
  void Erase(std::size_t index);
  void Hold(const MutableCachedMessage& entry);
  void Release(const MutableCachedMessage& entry);
  static void Notify(const Callback& callback, const std::shared_ptr<CachedMessage>& message);

  std::int64_t max_ready_;
  int retries_;
  std::int64_t ttl_millis_;
  Callback ready_callback_;
  Callback invalidated_callback_;
  Callback timed_out_callback_;
  // Invariant: the readied entries are exactly the first readied_count_ ones.
  std::deque<std::shared_ptr<MutableCachedMessage>> entries_;
  std::uint64_t readied_count_ = 0;
  std::size_t held_bytes_ = 0;
  // Only connections that have entries.
  std::unordered_map<std::string, std::size_t> held_bytes_by_connection_;
};

}  // namespace vexa::proxy
