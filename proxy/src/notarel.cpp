/*
 * Tracks the envelopes passing between clients and the service in two MessageCache instances: a
 * client's request waits in the incoming cache under a GUID stamped here until the service's
 * response names that GUID, and the response then waits in the outgoing cache until an ack names
 * it. The two Process functions parse each envelope and dispatch on its case to the Handle
 * functions. Update ages both caches, whose ready, timed-out and invalidated events the handlers
 * installed at construction turn into calls of the stored callbacks. Each callback is looked up
 * when its event fires, so callbacks may be set after construction.
 */
#include "notarel.h"

#include <google/protobuf/util/json_util.h>

#include <utility>

#include "assertion.h"
#include "logger.h"
#include "status.h"
#include "transport.pb.h"
#include "util.h"

namespace vexa::proxy {

namespace {

// Status values written into an error envelope's header: the first for a request refused for lack
// of room, the second for a request whose retries ran out.
constexpr unsigned kStatusQueueFull = 503;
constexpr unsigned kStatusExpired = 504;

std::string Serialize(const proto::VexaTovrenMessage& envelope) {
  std::string bytes;
  // Serializing a proto3 message that holds no required fields cannot fail.
  const bool serialized = envelope.SerializeToString(&bytes);
  VEXA_PROXY_ASSERT(serialized);
  return bytes;
}

// Writes a fresh GUID into the envelope's header, creating the header when it
// has none; every other field, unknown ones included, stays as it was.
std::string StampFreshGuid(proto::VexaTovrenMessage& envelope) {
  std::string guid = util::GenerateUuid();
  envelope.mutable_header()->set_guid(guid);
  return guid;
}

}  // namespace

// Builds the incoming and outgoing caches as two separate instances with the same settings, under
// the default byte bounds.
Notarel::Notarel(int retries, std::int64_t ttl_millis, int max_simultaneous, int max_queued_requests,
                 bool log_proto_messages)
    : Notarel(std::make_shared<MessageCache>(retries, ttl_millis, max_simultaneous),
              std::make_shared<MessageCache>(retries, ttl_millis, max_simultaneous), max_queued_requests,
              log_proto_messages) {}

Notarel::Notarel(std::shared_ptr<MessageCache> incoming_cache, std::shared_ptr<MessageCache> outgoing_cache,
                 int max_queued_requests, bool log_proto_messages)
    : Notarel(std::move(incoming_cache), std::move(outgoing_cache), max_queued_requests, log_proto_messages,
              QueuedBytes{}) {}

// Copying is deleted, which also suppresses the implicit move, so the this pointer captured by the
// handlers installed here cannot be carried into another object.
Notarel::Notarel(std::shared_ptr<MessageCache> incoming_cache, std::shared_ptr<MessageCache> outgoing_cache,
                 int max_queued_requests, bool log_proto_messages, const QueuedBytes& max_queued_bytes)
    : incoming_cache_(std::move(incoming_cache)),
      outgoing_cache_(std::move(outgoing_cache)),
      max_queued_requests_(max_queued_requests),
      log_proto_messages_(log_proto_messages),
      max_queued_bytes_(max_queued_bytes) {
  VEXA_PROXY_ASSERT(incoming_cache_ != nullptr);
  VEXA_PROXY_ASSERT(outgoing_cache_ != nullptr);
  InstallCacheHandlers();
}

void Notarel::InstallCacheHandlers() {
  // Ready events send an entry for the first time, so the flag passed on is false; the timed-out
  // handlers below pass true for a resend.
  incoming_cache_->OnMessageReady([this](const std::shared_ptr<CachedMessage>& request) {
    if (incoming_ready_callback_) {
      incoming_ready_callback_(request, false);
    }
  });
  outgoing_cache_->OnMessageReady([this](const std::shared_ptr<CachedMessage>& response) {
    if (outgoing_ready_callback_) {
      outgoing_ready_callback_(response, false);
    }
  });
  incoming_cache_->OnMessageTimedOut([this](const std::shared_ptr<CachedMessage>& request) {
    Logger::GetInstance().Trace(
        "[Notarel::IncomingCache_OnMessageTimedOutHandler] Message timed out. Message ID = {0}, Conn ID = {1}, "
        "Remaining retries = {2}",
        request->GetMessageId(), request->GetConnectionId(), request->RemainingRetries());
    if (incoming_ready_callback_) {
      incoming_ready_callback_(request, true);
    }
  });
  outgoing_cache_->OnMessageTimedOut([this](const std::shared_ptr<CachedMessage>& response) {
    Logger::GetInstance().Trace(
        "[Notarel::OutgoingCache_OnMessageTimedOutHandler] Message timed out. Message ID = {0}, Conn ID = {1}, "
        "Remaining retries = {2}",
        response->GetMessageId(), response->GetConnectionId(), response->RemainingRetries());
    if (outgoing_ready_callback_) {
      outgoing_ready_callback_(response, true);
    }
  });
  // A request whose last retry ran out is answered to its client with a 504 envelope carrying the
  // request's GUID and user context.
  incoming_cache_->OnMessageInvalidated([this](const std::shared_ptr<CachedMessage>& request) {
    Logger::GetInstance().Trace(
        "[Notarel::IncomingCache_OnMessageInvalidatedHandler] Message invalidated. Message ID = {0}, Conn ID = {1}",
        request->GetMessageId(), request->GetConnectionId());
    SendError(request->GetConnectionId(), request->GetMessageId(), request->GetContext(), kStatusExpired);
  });
  // An unacknowledged response that ran out of retries is only logged: no envelope goes to the
  // client or to the service.
  outgoing_cache_->OnMessageInvalidated([](const std::shared_ptr<CachedMessage>& response) {
    Logger::GetInstance().Trace(
        "[Notarel::OutgoingCache_OnMessageInvalidatedHandler] Message invalidated. Message ID = {0}, Conn ID = {1}",
        response->GetMessageId(), response->GetConnectionId());
  });
}

// Emptiness is checked before parsing because empty bytes parse as a valid default envelope, which
// would otherwise be reported as an unknown message rather than as empty.
int Notarel::ProcessIncomingMessage(const std::string& message, const std::string& connection_id, bool tell) {
  auto& log = Logger::GetInstance();
  if (message.empty()) {
    if (tell) {
      log.Warn("[Notarel::ProcessIncomingMessage] Message is empty.");
    }
    return status::kEmptyMessage;
  }
  proto::VexaTovrenMessage envelope;
  if (!envelope.ParseFromString(message)) {
    if (tell) {
      log.Warn("[Notarel::ProcessIncomingMessage] Unable to parse message. Discarding.");
    }
    return status::kInvalidMessage;
  }
  LogProtoMessage(envelope, "[Notarel::ProcessIncomingMessage]");

  // The line of an ack or a request comes first where the lines of its
  // failure are written, and otherwise once it is known to have succeeded.
  const auto handled = [&](const char* kind, const std::function<int()>& handle) {
    if (tell) {
      log.Info("[Notarel::ProcessIncomingMessage] Processing {0} message from {1}.", kind, connection_id);
    }
    const int code = handle();
    if (!tell && code == status::kSuccess) {
      log.Info("[Notarel::ProcessIncomingMessage] Processing {0} message from {1}.", kind, connection_id);
    }
    return code;
  };
  switch (envelope.message_case()) {
    case proto::VexaTovrenMessage::kAck:
      // The connection id is used only for the log line: an ack is matched by GUID alone.
      return handled("ACK", [&] { return HandleAckMessage(envelope, tell); });
    case proto::VexaTovrenMessage::kRequest:
      return handled("REQUEST", [&] { return HandleRequestMessage(envelope, connection_id, tell); });
    case proto::VexaTovrenMessage::kKill:
      // Only the first Kill from any connection is passed on; the flag is never cleared, so every
      // later one returns kKillRepeated.
      if (kill_passed_on_) {
        if (tell) {
          log.Warn(
              "[Notarel::ProcessIncomingMessage] A KILL message from {0} came after the one passed on. Discarding.",
              connection_id);
        }
        return status::kKillRepeated;
      }
      kill_passed_on_ = true;
      log.Info("[Notarel::ProcessIncomingMessage] Processing KILL message from {0}.", connection_id);
      return status::kKillRequested;
    default:
      if (tell) {
        log.Warn("[Notarel::ProcessIncomingMessage] Unknown API message. Discarding.");
      }
      return status::kInvalidMessage;
  }
}

int Notarel::HandleAckMessage(const proto::VexaTovrenMessage& envelope, bool tell) {
  auto& log = Logger::GetInstance();
  // The ack names the GUID the service wrote into the response's header, which is the key the
  // outgoing cache stores the response under.
  const std::string& response_guid = envelope.ack().response_guid();
  if (response_guid.empty()) {
    if (tell) {
      log.Warn("[Notarel::HandleAckMessage] No response GUID provided. Ignoring.");
    }
    return status::kMissingGuid;
  }
  // Any connection may acknowledge: the ack is not compared with the response's owner.
  if (!outgoing_cache_->RemoveWithMessageId(response_guid)) {
    if (tell) {
      log.Warn(
          "[Notarel::HandleAckMessage] Received an ack for a response UUID not being tracked ({0}). Discarding "
          "ack message.",
          util::ClientTextForLog(response_guid));
    }
    return status::kUntrackedAck;
  }
  log.Trace(
      "[Notarel::HandleAckMessage] Corresponding response for the ack found. Successfully removed response from "
      "cache.");
  return status::kSuccess;
}

int Notarel::HandleRequestMessage(proto::VexaTovrenMessage& envelope, const std::string& connection_id,
                                  bool tell) {
  // Any GUID the client put in the header is overwritten, so every waiting request is keyed by a
  // GUID generated here; serializing after the stamp makes the cached bytes carry it.
  std::string guid = StampFreshGuid(envelope);
  std::string bytes = Serialize(envelope);
  const std::string& context = envelope.header().user_context();

  // The size comes from the same four strings the entry will hold. On refusal the 503 envelope
  // goes out with an empty message id, since no entry exists.
  if (!HasRoomFor(connection_id, MutableCachedMessage::HeldBytes(connection_id, guid, bytes, context), tell)) {
    SendError(connection_id, std::string(), context, kStatusQueueFull);
    return status::kIncomingCacheFull;
  }
  // guid and bytes are moved only after the check has read them; context stays a reference into
  // the envelope.
  incoming_cache_->Add(connection_id, std::move(guid), std::move(bytes), context);
  return status::kSuccess;
}

bool Notarel::HasRoomFor(const std::string& connection_id, std::size_t bytes, bool tell) const {
  // A limit of zero or less switches the count check off. A refusal for count returns without a
  // line, even with tell.
  if (max_queued_requests_ >= 1 &&
      incoming_cache_->Size() >= static_cast<std::size_t>(max_queued_requests_)) {
    return false;
  }
  const std::size_t held = incoming_cache_->HeldBytes();
  const std::size_t held_by_client = incoming_cache_->HeldBytes(connection_id);
  // Both bounds must hold. With the defaults, a client holding 20 MiB that sends 16 MiB reaches 36
  // MiB, over its 32 MiB share, and is refused though all requests together stay within 64 MiB.
  if (held + bytes <= max_queued_bytes_.in_all && held_by_client + bytes <= max_queued_bytes_.per_client) {
    return true;
  }
  if (!tell) {
    return false;
  }
  Logger::GetInstance().Warn(
      "[Notarel::HasRoomFor] Refusing a request of {0} bytes from {1}: the waiting requests hold {2} "
      "bytes, {3} of them the client's, of at most {4} in all and {5} for one client.",
      bytes, connection_id, held, held_by_client, max_queued_bytes_.in_all, max_queued_bytes_.per_client);
  return false;
}

int Notarel::ProcessOutgoingMessage(const std::string& message, std::string& connection_id) {
  auto& log = Logger::GetInstance();
  if (message.empty()) {
    log.Warn("[Notarel::ProcessOutgoingMessage] Message is empty.");
    return status::kEmptyMessage;
  }
  proto::VexaTovrenMessage envelope;
  if (!envelope.ParseFromString(message)) {
    log.Warn("[Notarel::ProcessOutgoingMessage] Unable to parse message. Discarding.");
    return status::kInvalidMessage;
  }
  LogProtoMessage(envelope, "[Notarel::ProcessOutgoingMessage]");
  // Cleared only after the parse checks, so an empty or unparsable message leaves the caller's
  // value as it was; it stays empty for events, pongs and untracked responses.
  connection_id.clear();

  switch (envelope.message_case()) {
    case proto::VexaTovrenMessage::kResponse: {
      const int result = HandleResponseMessage(envelope, message, connection_id);
      // Logged after the handler so the line can name the client found; for an untracked response
      // the id is empty.
      log.Info("[Notarel::ProcessOutgoingMessage] Processing RESPONSE message to be sent to {0}.", connection_id);
      return result;
    }
    case proto::VexaTovrenMessage::kEvent:
      log.Info("[Notarel::ProcessOutgoingMessage] Processing EVENT message to be broadcast.");
      return HandleEventMessage(envelope);
    case proto::VexaTovrenMessage::kPong:
      log.Trace("[Notarel::ProcessOutgoingMessage] Processing PONG message to be broadcast.");
      return HandlePongMessage(message);
    default:
      log.Warn("[Notarel::ProcessOutgoingMessage] Unknown protobuf message. Discarding.");
      return status::kInvalidMessage;
  }
}

int Notarel::HandleResponseMessage(const proto::VexaTovrenMessage& envelope, const std::string& message,
                                   std::string& connection_id) {
  VEXA_PROXY_ASSERT(!message.empty());
  auto& log = Logger::GetInstance();
  if (!envelope.has_header()) {
    log.Warn("[Notarel::HandleResponseMessage] No header or empty request UUID.");
    return status::kMissingHeader;
  }
  const std::string& guid = envelope.header().guid();
  if (guid.empty()) {
    log.Warn("[Notarel::HandleResponseMessage] No response GUID provided. Ignoring.");
    return status::kMissingGuid;
  }
  // Removing a ready request readies (and sends) the next waiting one before
  // the response is added below.
  const std::shared_ptr<CachedMessage> request = incoming_cache_->RemoveWithMessageId(guid);
  if (!request) {
    log.Warn(
        "[Notarel::HandleResponseMessage] Corresponding request message was not found (GUID = {0}). Discarding "
        "this response.",
        guid);
    return status::kUntrackedResponse;
  }
  // The client comes from the tracked request, not from the envelope, so a response goes only to
  // the connection that sent the request.
  connection_id = request->GetConnectionId();
  // The response travels as the service wrote it, byte for byte.
  outgoing_cache_->Add(connection_id, guid, message, envelope.header().user_context());
  return status::kSuccess;
}

// Events are not cached: each gets a fresh GUID and is broadcast once, with no retry.
int Notarel::HandleEventMessage(proto::VexaTovrenMessage& envelope) {
  StampFreshGuid(envelope);
  const std::string bytes = Serialize(envelope);
  if (broadcast_callback_) {
    broadcast_callback_(bytes);
  }
  return status::kSuccess;
}

// Pongs are broadcast exactly as the service wrote them, with no GUID stamped.
int Notarel::HandlePongMessage(const std::string& message) {
  VEXA_PROXY_ASSERT(!message.empty());
  if (broadcast_callback_) {
    broadcast_callback_(message);
  }
  return status::kSuccess;
}

std::size_t Notarel::RemoveClientMessages(const std::string& connection_id) {
  const std::size_t requests = incoming_cache_->RemoveWithConnectionId(connection_id);
  return requests + outgoing_cache_->RemoveWithConnectionId(connection_id);
}

// Example: calls of 2.7 ms and then 0.5 ms age the caches by 2 ms keeping 0.7 ms, then by 1 ms
// keeping 0.2 ms. Flooring a non-negative total keeps unaged_ within [0, 1 ms).
void Notarel::Update(std::chrono::nanoseconds elapsed) {
  VEXA_PROXY_ASSERT(elapsed.count() >= 0);
  const std::chrono::nanoseconds total = unaged_ + elapsed;
  const auto whole_millis = std::chrono::floor<std::chrono::milliseconds>(total);
  unaged_ = total - whole_millis;
  if (whole_millis.count() == 0) {
    return;  // ageing by 0 ms fires nothing
  }
  // The incoming cache ages first, so within one call its callbacks fire before those of the
  // outgoing cache.
  incoming_cache_->Update(whole_millis.count());
  outgoing_cache_->Update(whole_millis.count());
}

std::size_t Notarel::TrackedMessageSize() const { return incoming_cache_->Size() + outgoing_cache_->Size(); }

void Notarel::OnIncomingMessageReady(ReadyCallback callback) {
  // Empty functions are rejected here, yet the cache handlers still test the callback, since an
  // event can fire before any callback is set.
  VEXA_PROXY_ASSERT(callback);
  incoming_ready_callback_ = std::move(callback);
}

void Notarel::OnOutgoingMessageReady(ReadyCallback callback) {
  VEXA_PROXY_ASSERT(callback);
  outgoing_ready_callback_ = std::move(callback);
}

void Notarel::OnIncomingMessageError(ErrorCallback callback) {
  VEXA_PROXY_ASSERT(callback);
  incoming_error_callback_ = std::move(callback);
}

void Notarel::OnOutgoingMessageReadyForBroadcast(BroadcastCallback callback) {
  VEXA_PROXY_ASSERT(callback);
  broadcast_callback_ = std::move(callback);
}

// Without an error callback the error envelope is not even built.
void Notarel::SendError(const std::string& connection_id, const std::string& message_id,
                        const std::string& context, unsigned status) {
  if (incoming_error_callback_) {
    incoming_error_callback_(connection_id, message_id, CreateErrorMessage(context, status),
                             static_cast<int>(status));
  }
}

// Only the header is set, so the envelope's message case stays unset and its GUID empty.
std::string Notarel::CreateErrorMessage(const std::string& context, unsigned status) {
  VEXA_PROXY_ASSERT(status != 0);
  proto::VexaTovrenMessage envelope;
  proto::Header* header = envelope.mutable_header();
  header->set_user_context(context);
  header->set_timestamp(util::GetCurrentEpochTimeMillis());
  header->set_status(status);
  return Serialize(envelope);
}

// Returns before any JSON conversion when logging is off. The label tells the direction, since the
// text says Received for service envelopes too.
void Notarel::LogProtoMessage(const proto::VexaTovrenMessage& envelope, const char* label) const {
  if (!log_proto_messages_) {
    return;
  }
  std::string json;
  // A failed print still logs what was printed: the log line is only a debug aid.
  static_cast<void>(google::protobuf::util::MessageToJsonString(envelope, &json));
  Logger::GetInstance().Info("{0} Received Message:\n{1}", label, json);
}

}  // namespace vexa::proxy
