// The tracker fed a conversation decoded from the input: frames from clients
// and from the service (raw bytes, or envelopes that answer and acknowledge
// what it tracks), clients leaving, and time passing. Checked throughout:
// the request queue stays within its limit, what it holds is counted, a
// response goes back to the client that asked, and errors are only the two
// the proxy sends.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "check.h"
#include "fuzz_input.h"
#include "message_cache.h"
#include "notarel.h"
#include "status.h"
#include "transport.pb.h"

namespace {

using vexa::proto::VexaTovrenMessage;
using vexa::proxy::CachedMessage;
using vexa::proxy::MessageCache;
using vexa::proxy::Notarel;

// This bounds how many request and response ids are kept, so picks stay among recent ones.
constexpr std::size_t kRemembered = 32;

class Conversation {
 public:
  // Members are initialised in declaration order, so that order fixes which input byte feeds which
  // setting. The maximum queue is 0 to 8, and each cache's arguments range over 0–3, 1–2551 and
  // 1–5.
  explicit Conversation(vexa::fuzz::FuzzInput& input)
      : max_queued_(input.Byte() % 9),
        incoming_(std::make_shared<MessageCache>(input.Byte() % 4, 1 + input.Byte() * 10, 1 + input.Byte() % 5)),
        outgoing_(std::make_shared<MessageCache>(input.Byte() % 4, 1 + input.Byte() * 10, 1 + input.Byte() % 5)),
        tracker_(incoming_, outgoing_, max_queued_, false) {
    // Records each request the tracker releases, with its connection, so Answer can reply to a
    // real GUID and check where the reply is routed.
    tracker_.OnIncomingMessageReady([this](const std::shared_ptr<CachedMessage>& request, bool) {
      Remember(&requests_, request->GetMessageId());
      owner_[request->GetMessageId()] = request->GetConnectionId();
    });
    tracker_.OnOutgoingMessageReady([this](const std::shared_ptr<CachedMessage>& response, bool) {
      Remember(&responses_, response->GetMessageId());
    });
    // Errors may only carry the codes 503 or 504, together with an envelope.
    tracker_.OnIncomingMessageError([](const std::string&, const std::string&, const std::string& envelope, int code) {
      FUZZ_CHECK((code == 503 || code == 504) && !envelope.empty());
    });
    tracker_.OnOutgoingMessageReadyForBroadcast([](const std::string& envelope) { FUZZ_CHECK(!envelope.empty()); });
  }

  void Step(vexa::fuzz::FuzzInput& input) {
    const std::uint8_t op = input.Byte();
    // Bits 4–5 pick one of the four clients that CheckHeldBytes sums over, and bits 0–2 pick the
    // action. For example, op 0x25 makes client-2 with case 5.
    const std::string client = "client-" + std::to_string(op >> 4 & 3);
    switch (op & 7) {
      case 0: tracker_.ProcessIncomingMessage(input.Text(), client); break;
      case 1: FromService(input.Text()); break;
      // This step is at most 255 × 997 µs, about 254 ms, while the default case below advances up
      // to 12.75 s.
      case 2: tracker_.Update(std::chrono::microseconds(input.Byte() * 997)); break;
      case 3: tracker_.RemoveClientMessages(client); break;
      case 4: {
        VexaTovrenMessage request;
        request.mutable_header()->set_user_context(input.Text(16));
        request.mutable_request();
        tracker_.ProcessIncomingMessage(request.SerializeAsString(), client);
        break;
      }
      case 5: Answer(input.Byte(), input.Bool()); break;
      case 6: Acknowledge(input.Byte(), client); break;
      default: tracker_.Update(std::chrono::milliseconds(input.Byte() * 50)); break;
    }
    // With a limit of 0 the queue size is not checked.
    if (max_queued_ >= 1) FUZZ_CHECK(incoming_->Size() <= static_cast<std::size_t>(max_queued_));
    // The tracker's count must equal what the two caches hold together.
    FUZZ_CHECK(tracker_.TrackedMessageSize() == incoming_->Size() + outgoing_->Size());
    CheckHeldBytes(*incoming_);
    CheckHeldBytes(*outgoing_);
  }

 private:
  static void Remember(std::deque<std::string>* ids, const std::string& id) {
    ids->push_back(id);
    if (ids->size() > kRemembered) ids->pop_front();
  }

  // What a cache holds is its clients' bytes together, and nothing once it is empty.
  static void CheckHeldBytes(const MessageCache& cache) {
    // The per-client sums cover only client-0 to client-3, the only names Step produces.
    std::size_t by_clients = 0;
    for (int client = 0; client < 4; ++client) {
      by_clients += cache.HeldBytes("client-" + std::to_string(client));
    }
    FUZZ_CHECK(cache.HeldBytes() == by_clients);
    if (cache.Size() == 0) FUZZ_CHECK(cache.HeldBytes() == 0);
  }

  void FromService(const std::string& frame) {
    // The id is passed as a modifiable string so the tracker can set it, and "stale" stays if it
    // does not.
    std::string connection_id = "stale";
    tracker_.ProcessOutgoingMessage(frame, connection_id);
  }

  // The service answers a request it was sent (or an event, unprompted).
  void Answer(std::uint8_t pick, bool as_event) {
    VexaTovrenMessage answer;
    if (as_event) {
      answer.mutable_event();
    } else {
      // An answer needs a GUID that was actually released as a request.
      if (requests_.empty()) return;
      answer.mutable_header()->set_guid(requests_[pick % requests_.size()]);
      answer.mutable_response();
    }
    std::string connection_id = "stale";
    const int result = tracker_.ProcessOutgoingMessage(answer.SerializeAsString(), connection_id);
    // Only a successful response must name the connection that sent the matching request.
    if (!as_event && result == vexa::proxy::status::kSuccess) {
      FUZZ_CHECK(connection_id == owner_[answer.header().guid()]);
    }
  }

  void Acknowledge(std::uint8_t pick, const std::string& client) {
    // The acknowledging client is the one chosen by op, so it need not own the response.
    if (responses_.empty()) return;
    VexaTovrenMessage ack;
    ack.mutable_ack()->set_response_guid(responses_[pick % responses_.size()]);
    tracker_.ProcessIncomingMessage(ack.SerializeAsString(), client);
  }

  int max_queued_;
  std::shared_ptr<MessageCache> incoming_;
  std::shared_ptr<MessageCache> outgoing_;
  Notarel tracker_;
  std::deque<std::string> requests_;
  std::deque<std::string> responses_;
  std::map<std::string, std::string> owner_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::FuzzInput input(data, size);
  Conversation conversation(input);
  while (!input.Empty()) conversation.Step(input);
  return 0;
}
