#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cached_message.h"
#include "message_cache.h"

namespace vexa::proto {
class VexaTovrenMessage;
}

namespace vexa::proxy {

// Bookkeeper of the conversation between WebSocket clients and the device
// service. It parses every envelope passing the proxy, stamps requests and
// events with fresh GUIDs, tracks each request until the service answers it
// and each response until the client acknowledges it, resends what is not
// answered in time, refuses requests beyond the queue limit (503 envelope) and
// answers expired requests (504 envelope). It sends nothing itself: it hands
// bytes to the four callbacks, which run synchronously inside the operations.
//
// What the requests waiting for the service's answers hold is bounded in
// bytes as well as in number, since a client's request may be as large as a
// WebSocket message: a request that would pass either bound is refused as a
// full queue is. So that one client cannot take all of that room from the
// others, its own requests may hold only a share of it.
//
// The lines about a client's message that cannot be read or is refused are
// written only when the caller asks for them: what clients cause in the log is
// bounded by the caller (ClientLineBudget), which writes its own lines about
// such a message only then as well.
//
// Not thread-safe: one thread (the proxy thread) makes every call.
//
// Ageing. Update takes the elapsed time at full clock resolution and keeps the
// part below a millisecond for the next call, so no time is ever lost however
// often it is called. The caller must credit every moment exactly once: read
// the clock once per pass and use that one reading both for the elapsed time
// and as the next reference,
//
//     const auto now = std::chrono::steady_clock::now();
//     notarel.Update(now - last_update);
//     last_update = now;
//
// Never truncate to milliseconds before calling, and never take a second
// reading after Update as the new reference: both drop time on every pass, and
// with passes closer together than a millisecond nothing would ever expire.
// Age first, then hand the pass's envelope to the tracker: a message must not
// be aged by time that passed before it arrived (such as a long idle wait).
// Plain durations of any unit convert, e.g. Update(16ms) in a test.
class Notarel {
 public:
  // Bytes (MutableCachedMessage::HeldBytes) that the waiting requests may
  // hold, in all: room for about four requests of the largest size a client
  // may send (16 MiB), while a full queue of the usual requests (500 by
  // default, well under a kilobyte each) holds less than one megabyte.
  static constexpr std::size_t kMaxQueuedRequestBytes = 64 * 1024 * 1024;
  // What one client's waiting requests may hold of it: room for about two of
  // the largest requests, which leaves as much to the other clients.
  static constexpr std::size_t kMaxQueuedRequestBytesPerClient = kMaxQueuedRequestBytes / 2;

  // Bounds of what the waiting requests hold. Tests make them smaller.
  struct QueuedBytes {
    std::size_t in_all = kMaxQueuedRequestBytes;
    std::size_t per_client = kMaxQueuedRequestBytesPerClient;
  };

  // (entry, timed_out): send the entry's full message; timed_out is true for a resend.
  using ReadyCallback = std::function<void(const std::shared_ptr<CachedMessage>&, bool)>;
  // (connection id, message id, error envelope, code 503 or 504): send the
  // envelope to that client. The message id is empty for a refused request.
  using ErrorCallback =
      std::function<void(const std::string&, const std::string&, const std::string&, int)>;
  // (envelope bytes): send them to every client.
  using BroadcastCallback = std::function<void(const std::string&)>;

  // Two caches of MessageCache(retries, ttl_millis, max_simultaneous).
  Notarel(int retries, std::int64_t ttl_millis, int max_simultaneous, int max_queued_requests,
          bool log_proto_messages);
  Notarel(std::shared_ptr<MessageCache> incoming_cache, std::shared_ptr<MessageCache> outgoing_cache,
          int max_queued_requests, bool log_proto_messages);
  Notarel(std::shared_ptr<MessageCache> incoming_cache, std::shared_ptr<MessageCache> outgoing_cache,
          int max_queued_requests, bool log_proto_messages, const QueuedBytes& max_queued_bytes);

  Notarel(const Notarel&) = delete;
  Notarel& operator=(const Notarel&) = delete;

  // An envelope from a client. Returns a vexa::proxy::status code; on
  // kKillRequested the caller passes the unchanged bytes to the service.
  // That is the first Kill only: the proxy ends within the checks that follow
  // it, and the service has had one, so a later Kill, from any client, is
  // refused with kKillRepeated and costs no more than another refused message.
  // Without `tell`, the message writes no line should it not be read or be
  // refused, and the lines of one that is taken are written as ever.
  int ProcessIncomingMessage(const std::string& message, const std::string& connection_id, bool tell = true);

  // An envelope from the service. connection_id is emptied first and, for a
  // tracked response, set to the requesting client's connection id.
  int ProcessOutgoingMessage(const std::string& message, std::string& connection_id);

  // Forgets everything tracked for a client that went away; returns how many
  // requests and responses went. Nothing is sent for them.
  std::size_t RemoveClientMessages(const std::string& connection_id);

  // Ages both caches by elapsed (>= 0); see "Ageing" above.
  void Update(std::chrono::nanoseconds elapsed);

  // Requests and responses tracked, ready or waiting.
  std::size_t TrackedMessageSize() const;

  // Each replaces its callback; an empty function is a broken invariant.
  void OnIncomingMessageReady(ReadyCallback callback);
  void OnOutgoingMessageReady(ReadyCallback callback);
  void OnIncomingMessageError(ErrorCallback callback);
  void OnOutgoingMessageReadyForBroadcast(BroadcastCallback callback);

  // A header-only envelope: the context as user_context, the current time and
  // the status (not 0).
  static std::string CreateErrorMessage(const std::string& context, unsigned status);

 private:
  int HandleAckMessage(const proto::VexaTovrenMessage& envelope, bool tell);
  int HandleRequestMessage(proto::VexaTovrenMessage& envelope, const std::string& connection_id, bool tell);
  int HandleResponseMessage(const proto::VexaTovrenMessage& envelope, const std::string& message,
                            std::string& connection_id);
  int HandleEventMessage(proto::VexaTovrenMessage& envelope);
  int HandlePongMessage(const std::string& message);
  void LogProtoMessage(const proto::VexaTovrenMessage& envelope, const char* label) const;
  void InstallCacheHandlers();
  // Whether the queue has room for one more of the client's requests, which
  // holds `bytes`: within the number of requests and both bounds in bytes. A
  // refusal for bytes is logged with what the queue holds, when `tell`.
  bool HasRoomFor(const std::string& connection_id, std::size_t bytes, bool tell) const;
  void SendError(const std::string& connection_id, const std::string& message_id, const std::string& context,
                 unsigned status);

  std::shared_ptr<MessageCache> incoming_cache_;
  std::shared_ptr<MessageCache> outgoing_cache_;
  ReadyCallback incoming_ready_callback_;
  ReadyCallback outgoing_ready_callback_;
  ErrorCallback incoming_error_callback_;
  BroadcastCallback broadcast_callback_;
  int max_queued_requests_;
  bool log_proto_messages_;
  QueuedBytes max_queued_bytes_;
  // Elapsed time below one millisecond that the caches have not yet been aged by.
  std::chrono::nanoseconds unaged_{0};
  // A client's Kill went to the service.
  bool kill_passed_on_ = false;
};

}  // namespace vexa::proxy
