/*
 * Drives the Notarel tracker through its public calls and checks, by the callbacks it fires, how
 * client requests are restamped, queued, forwarded, answered, acknowledged, resent, expired and
 * refused. Harness owns one tracker and binds four callbacks that each append a Sent record to one
 * vector. Take drains that vector, so each step of a test sees only what that step caused. Time
 * moves only through Update, so the timing tests step it in fixed slices and note the step at
 * which each callback fires. Tests that bound queued bytes pass in their own MessageCache objects
 * so they can read held bytes and connection counts directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "message_cache.h"
#include "notarel.h"
#include "status.h"
#include "support/log_capture.h"
#include "transport.pb.h"

namespace vexa::proxy {
namespace {

using namespace std::chrono_literals;
using proto::VexaTovrenMessage;

// One thing the tracker handed to its callbacks, in the order it did.
struct Sent {
  std::string kind;  // "service", "client", "error" or "broadcast"
  std::string connection_id;
  std::string message_id;
  std::string bytes;
  // Set only by the service and client callbacks; the timing tests read it as marking a resend.
  bool timed_out = false;
  // Set only by the error callback; the tests expect 503 for a refused request and 504 for an
  // expired one.
  int code = 0;
};

// Owns the tracker under test and records every bound callback into sent in call order; tests read
// results through Take and the tracker's own counters.
class Harness {
 public:
  // The defaults are 2 retries, a 30000 ms ttl (the first row of the timing table), 5 requests
  // sent at once and 500 allowed to wait; the queue and timing tests pass their own.
  explicit Harness(int retries = 2, std::int64_t ttl = 30000, int max_simultaneous = 5, int max_queued = 500,
                   bool log_proto_messages = false)
      : notarel(retries, ttl, max_simultaneous, max_queued, log_proto_messages) {
    Bind();
  }

  // A tracker over caches the test sees, with bounds of what the waiting
  // requests hold.
  Harness(std::shared_ptr<MessageCache> incoming, std::shared_ptr<MessageCache> outgoing,
          const Notarel::QueuedBytes& max_queued_bytes)
      : notarel(std::move(incoming), std::move(outgoing), 500, false, max_queued_bytes) {
    // Binding in both constructors means any callback fired by either kind of tracker is recorded.
    Bind();
  }

  // Each callback copies what it receives into strings, so a record outlives the tracker's cached
  // message.
  void Bind() {
    notarel.OnIncomingMessageReady([this](const std::shared_ptr<CachedMessage>& m, bool timed_out) {
      sent.push_back({"service", m->GetConnectionId(), m->GetMessageId(), m->GetFullMessage(), timed_out});
    });
    notarel.OnOutgoingMessageReady([this](const std::shared_ptr<CachedMessage>& m, bool timed_out) {
      sent.push_back({"client", m->GetConnectionId(), m->GetMessageId(), m->GetFullMessage(), timed_out});
    });
    // Receives the connection, the request GUID (empty for a refused request), the error
    // envelope's bytes and its status code.
    notarel.OnIncomingMessageError(
        [this](const std::string& connection, const std::string& id, const std::string& bytes, int code) {
          sent.push_back({"error", connection, id, bytes, false, code});
        });
    notarel.OnOutgoingMessageReadyForBroadcast(
        [this](const std::string& bytes) { sent.push_back({"broadcast", "", "", bytes}); });
  }

  // Sends a client's request and returns the GUID the tracker tracks it under.
  std::string Request(const std::string& connection, const std::string& context) {
    // Comparing the count before and after checks that the request was tracked, whether it went to
    // the service or waits for a slot.
    const std::size_t before = notarel.TrackedMessageSize();
    EXPECT_EQ(notarel.ProcessIncomingMessage(Serialize(RequestEnvelope(context)), connection), status::kSuccess);
    EXPECT_EQ(notarel.TrackedMessageSize(), before + 1);
    // FindGuid only sees requests already handed to the service, so a request still waiting yields
    // an empty string here; RunUnanswered matches sends and 504s against last_request_guid.
    return last_request_guid = FindGuid(context);
  }

  int Respond(const std::string& guid, const std::string& context, std::string* connection = nullptr) {
    // Preset so a caller can tell whether ProcessOutgoingMessage wrote the connection; with a null
    // pointer the value is discarded.
    std::string out = "stale";
    const int result = notarel.ProcessOutgoingMessage(Serialize(ResponseEnvelope(guid, context)), out);
    if (connection != nullptr) {
      *connection = out;
    }
    return result;
  }

  // Returns everything recorded since the last Take and leaves the record empty.
  std::vector<Sent> Take() { return std::exchange(sent, {}); }

  // Carries the client's own GUID, which the tracker replaces; the context is how tests find the
  // request again among the records.
  static VexaTovrenMessage RequestEnvelope(const std::string& context) {
    VexaTovrenMessage envelope;
    envelope.mutable_header()->set_user_context(context);
    envelope.mutable_header()->set_guid("client-guid");
    envelope.mutable_header()->set_timestamp(1700000000123.0);
    envelope.mutable_request()->mutable_product_request()->mutable_get_product_by_id_request()->set_product_uuid(
        "0x1234");
    return envelope;
  }

  // The header GUID must be the one the tracker gave the request, which is how
  // ProcessOutgoingMessage finds the requester; the product and error payload give the response a
  // body to be passed byte for byte.
  static VexaTovrenMessage ResponseEnvelope(const std::string& guid, const std::string& context) {
    VexaTovrenMessage envelope;
    envelope.mutable_header()->set_guid(guid);
    envelope.mutable_header()->set_user_context(context);
    envelope.mutable_header()->set_timestamp(1700000000456.0);
    auto* response = envelope.mutable_response()->mutable_product_response()->mutable_get_product_by_id_response();
    response->mutable_product()->set_uuid("0x1234");
    auto* error = response->add_errors();
    error->set_error_code(10003);
    error->set_error_message("not open");
    return envelope;
  }

  // An ack names a response only by response_guid and carries no header.
  static VexaTovrenMessage AckEnvelope(const std::string& response_guid) {
    VexaTovrenMessage envelope;
    envelope.mutable_ack()->set_response_guid(response_guid);
    return envelope;
  }

  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void.
  static std::string Serialize(const VexaTovrenMessage& envelope) {
    std::string bytes;
    EXPECT_TRUE(envelope.SerializeToString(&bytes));
    return bytes;
  }

  static VexaTovrenMessage Parse(const std::string& bytes) {
    VexaTovrenMessage envelope;
    EXPECT_TRUE(envelope.ParseFromString(bytes));
    return envelope;
  }

  // Public so tests can call the tracker directly for anything the helpers do not cover.
  Notarel notarel;
  std::vector<Sent> sent;
  std::string last_request_guid;

 private:
  // The GUID of the newest request with that context that reached the
  // service, or else of the newest tracked one (still waiting for a slot).
  std::string FindGuid(const std::string& context) {
    // Walks newest first, so a context sent more than once yields its latest send; with no
    // matching service record the result is empty.
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (it->kind == "service" && Parse(it->bytes).header().user_context() == context) {
        return it->message_id;
      }
    }
    return {};
  }
};

// The forwarded envelope may differ from the client's only in its header GUID: known fields such
// as status and unknown fields at both levels must survive the rewrite.
TEST(Notarel, StampsRequestsWithAFreshGuidKeepingEverythingElse) {
  Harness h;
  VexaTovrenMessage request = Harness::RequestEnvelope("ctx");
  request.mutable_header()->set_status(7);
  // Fields this build does not know, in the header and in the envelope.
  request.mutable_header()->GetReflection()->MutableUnknownFields(request.mutable_header())->AddVarint(99, 42);
  request.GetReflection()->MutableUnknownFields(&request)->AddLengthDelimited(100, "future");

  ASSERT_EQ(h.notarel.ProcessIncomingMessage(Harness::Serialize(request), "A"), status::kSuccess);
  const auto sent = h.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, "service");
  EXPECT_FALSE(sent[0].timed_out);

  const VexaTovrenMessage forwarded = Harness::Parse(sent[0].bytes);
  EXPECT_EQ(forwarded.header().guid(), sent[0].message_id);
  // A fresh 36-character GUID per request; the client's GUID is never reused.
  EXPECT_EQ(forwarded.header().guid().size(), 36u);
  EXPECT_NE(forwarded.header().guid(), "client-guid");

  // Put the client's GUID back: what remains must be the client's envelope exactly.
  VexaTovrenMessage restored = forwarded;
  restored.mutable_header()->set_guid("client-guid");
  // Equal serializations show nothing else was added, dropped or reordered.
  EXPECT_EQ(Harness::Serialize(restored), Harness::Serialize(request));
  EXPECT_EQ(forwarded.header().GetReflection()->GetUnknownFields(forwarded.header()).field_count(), 1);
  EXPECT_EQ(forwarded.GetReflection()->GetUnknownFields(forwarded).field_count(), 1);
}

// A request with no header still goes out with a header, whose only set field is the new GUID, and
// with its payload untouched.
TEST(Notarel, GivesARequestWithoutHeaderOneHoldingOnlyTheGuid) {
  Harness h;
  VexaTovrenMessage request;
  request.mutable_request()->mutable_product_request()->mutable_get_all_products_request();
  ASSERT_EQ(h.notarel.ProcessIncomingMessage(Harness::Serialize(request), "A"), status::kSuccess);
  const auto sent = h.Take();
  ASSERT_EQ(sent.size(), 1u);
  const VexaTovrenMessage forwarded = Harness::Parse(sent[0].bytes);
  ASSERT_TRUE(forwarded.has_header());
  proto::Header expected;
  expected.set_guid(sent[0].message_id);
  // Comparing whole serialized headers checks that no other field, such as a timestamp, was filled
  // in.
  EXPECT_EQ(forwarded.header().SerializeAsString(), expected.SerializeAsString());
  EXPECT_TRUE(forwarded.request().product_request().has_get_all_products_request());
}

TEST(Notarel, ResponsesReachOnlyTheirRequesterByteForByteUntilAcknowledged) {
  Harness h;
  // Two clients, so the response must reach B and nothing may reach A.
  const std::string guid_a = h.Request("A", "ctx-a");
  const std::string guid_b = h.Request("B", "ctx-b");
  h.Take();

  const std::string response = Harness::Serialize(Harness::ResponseEnvelope(guid_b, "ctx-b"));
  std::string connection = "stale";
  ASSERT_EQ(h.notarel.ProcessOutgoingMessage(response, connection), status::kSuccess);
  EXPECT_EQ(connection, "B");
  auto sent = h.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, "client");
  EXPECT_EQ(sent[0].connection_id, "B");
  EXPECT_EQ(sent[0].message_id, guid_b);
  EXPECT_EQ(sent[0].bytes, response);
  // Answering swaps B's tracked request for its tracked response, so the count stays at 2.
  EXPECT_EQ(h.notarel.TrackedMessageSize(), 2u);  // A's request, B's response

  // Any connection may acknowledge.
  ASSERT_EQ(h.notarel.ProcessIncomingMessage(Harness::Serialize(Harness::AckEnvelope(guid_b)), "A"),
            status::kSuccess);
  EXPECT_EQ(h.notarel.TrackedMessageSize(), 1u);
  // An ack is consumed silently: no callback fires.
  EXPECT_TRUE(h.Take().empty());
  // A's request is still tracked and answerable after B's exchange ends.
  EXPECT_EQ(h.Respond(guid_a, "ctx-a", &connection), status::kSuccess);
  EXPECT_EQ(connection, "A");
}

TEST(Notarel, RefusesRequestsBeyondTheQueueLimitWithA503Envelope) {
  // One request sent at a time and a queue limit of 2: the first takes the slot, the second waits,
  // and the two tracked requests reach the limit.
  Harness h(2, 30000, 1, 2);
  h.Request("A", "first");      // ready
  h.notarel.ProcessIncomingMessage(Harness::Serialize(Harness::RequestEnvelope("second")), "A");  // waiting
  h.Take();
  // Floored to whole milliseconds because the error timestamp is a whole number of milliseconds,
  // so any stamp taken after this point is at least this value.
  const double before = std::floor(static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));

  EXPECT_EQ(h.notarel.ProcessIncomingMessage(Harness::Serialize(Harness::RequestEnvelope("third")), "B"),
            status::kIncomingCacheFull);
  EXPECT_EQ(h.notarel.TrackedMessageSize(), 2u);
  const auto sent = h.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, "error");
  EXPECT_EQ(sent[0].connection_id, "B");
  // Empty because a refused request is never given a GUID.
  EXPECT_EQ(sent[0].message_id, "");
  EXPECT_EQ(sent[0].code, 503);

  // The refusal envelope is header-only: the status, the client's own context, no GUID and a
  // whole-millisecond timestamp.
  const VexaTovrenMessage error = Harness::Parse(sent[0].bytes);
  EXPECT_EQ(error.message_case(), VexaTovrenMessage::MESSAGE_NOT_SET);
  EXPECT_EQ(error.header().status(), 503u);
  EXPECT_EQ(error.header().user_context(), "third");
  EXPECT_EQ(error.header().guid(), "");
  EXPECT_GE(error.header().timestamp(), before);
  EXPECT_EQ(error.header().timestamp(), std::floor(error.header().timestamp()));
}

TEST(Notarel, QueueLimitOfZeroNeverRefuses) {
  // A queue limit of 0 switches the bound off: 600 requests, past the default 500, are all tracked
  // although only one can be sent at once.
  Harness h(2, 30000, 1, 0);
  for (int i = 0; i < 600; ++i) {
    ASSERT_EQ(h.notarel.ProcessIncomingMessage(Harness::Serialize(Harness::RequestEnvelope("c")), "A"),
              status::kSuccess);
  }
  EXPECT_EQ(h.notarel.TrackedMessageSize(), 600u);
}

// Caches that readily send every request and keep it for a minute.
std::shared_ptr<MessageCache> OpenCache(int retries = 2, std::int64_t ttl = 60000) {
  return std::make_shared<MessageCache>(retries, ttl, 0);
}

// A client's request; all of them hold the same bytes once tracked, as their
// contexts ("step-" and one digit) and connection ids are of one length.
std::string StepRequest(std::size_t step) {
  // step % 10 keeps the context one digit long so every request is the same size; the tests below
  // use fewer than ten steps, so the context still reads step-i.
  return Harness::Serialize(Harness::RequestEnvelope("step-" + std::to_string(step % 10)));
}

// The bytes that one of them holds in the queue.
std::size_t HeldByOneRequest() {
  // Measured by sending one request into a fresh incoming cache; the test expects default bounds,
  // {}, to admit it.
  const auto incoming = OpenCache();
  Harness h(incoming, OpenCache(), {});
  EXPECT_EQ(h.notarel.ProcessIncomingMessage(StepRequest(0), "A"), status::kSuccess);
  return incoming->HeldBytes();
}

// What waiting requests hold is bounded in all and for each client; a
// request beyond either bound is answered as a full queue is, with a 503 to
// its client, and sent nowhere else.
TEST(Notarel, RefusesRequestsBeyondTheBytesTheQueueOrTheirClientsShareMayHold) {
  // held is the unit every bound in the table is written in.
  const std::size_t held = HeldByOneRequest();
  ASSERT_GT(held, 36u);
  struct Step {
    const char* client;
    bool taken;
  };
  struct Case {
    const char* name;
    Notarel::QueuedBytes bounds;
    std::vector<Step> steps;
  };
  // In the first case A's third request would make 3 × held against its share of 2 × held, yet B
  // still gets two as the total reaches 4 × held; in the second the total is full at 3 × held
  // after A, B, A, so B and C are refused though each is under its share.
  const Case cases[] = {
      {"one client holds at most its share, and its refusal leaves the others theirs",
       {4 * held, 2 * held},
       {{"A", true}, {"A", true}, {"A", false}, {"B", true}, {"B", true}}},
      {"all clients together hold at most the bound",
       {3 * held, 2 * held},
       {{"A", true}, {"B", true}, {"A", true}, {"B", false}, {"C", false}}},
      {"a byte beyond a client's share refuses", {4 * held, 2 * held - 1}, {{"A", true}, {"A", false}, {"B", true}}},
      {"a byte beyond the bound refuses", {2 * held - 1, 2 * held}, {{"A", true}, {"B", false}}},
      {"a request larger than a client's share is refused in an empty queue",
       {4 * held, held - 1},
       {{"A", false}, {"B", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness per case so earlier cases' held bytes do not count.
    Harness h(OpenCache(), OpenCache(), c.bounds);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      const std::size_t tracked = h.notarel.TrackedMessageSize();
      // Step i sends context step-i, which the check below matches to prove the record belongs to
      // this step.
      const int result = h.notarel.ProcessIncomingMessage(StepRequest(i), step.client);
      const auto sent = h.Take();
      // Exactly one record either way: a taken request goes straight to the service because the
      // caches send readily, and a refused one yields only the 503.
      ASSERT_EQ(sent.size(), 1u) << "step " << i;
      EXPECT_EQ(sent[0].connection_id, step.client) << "step " << i;
      EXPECT_EQ(Harness::Parse(sent[0].bytes).header().user_context(), "step-" + std::to_string(i));
      if (step.taken) {
        EXPECT_EQ(result, status::kSuccess) << "step " << i;
        EXPECT_EQ(sent[0].kind, "service") << "step " << i;
        EXPECT_EQ(h.notarel.TrackedMessageSize(), tracked + 1) << "step " << i;
      } else {
        EXPECT_EQ(result, status::kIncomingCacheFull) << "step " << i;
        EXPECT_EQ(sent[0].kind, "error") << "step " << i;
        EXPECT_EQ(sent[0].code, 503) << "step " << i;
        EXPECT_EQ(h.notarel.TrackedMessageSize(), tracked) << "step " << i;
      }
    }
  }
}

// A client's share is given back by each way its request leaves the queue.
TEST(Notarel, ARequestThatLeavesTheQueueGivesItsBytesBack) {
  const std::size_t held = HeldByOneRequest();
  struct Case {
    const char* way;
    std::function<void(Harness&, const std::string& guid)> leave;
  };
  const Case cases[] = {
      {"answered", [](Harness& h, const std::string& guid) { EXPECT_EQ(h.Respond(guid, "ctx"), status::kSuccess); }},
      {"expired", [](Harness& h, const std::string&) { h.notarel.Update(1s); }},
      {"its client gone", [](Harness& h, const std::string&) { EXPECT_EQ(h.notarel.RemoveClientMessages("A"), 1u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    // No retries and a 1000 ms ttl let Update(1s) expire the request; a share of exactly held fits
    // one request, so the second is refused until the first leaves.
    Harness h(OpenCache(0, 1000), OpenCache(0, 1000), {4 * held, held});
    ASSERT_EQ(h.notarel.ProcessIncomingMessage(StepRequest(0), "A"), status::kSuccess);
    const std::string guid = h.Take().at(0).message_id;
    ASSERT_EQ(h.notarel.ProcessIncomingMessage(StepRequest(1), "A"), status::kIncomingCacheFull);
    // Each way must give A's bytes back, or the third request would be refused like the second.
    c.leave(h, guid);
    // Drops the response, 504 or nothing the leaving produced, so only the third request's outcome
    // is checked.
    h.Take();
    EXPECT_EQ(h.notarel.ProcessIncomingMessage(StepRequest(2), "A"), status::kSuccess);
  }
}

// However a client's requests and the responses to them go, the tracker
// keeps nothing for the client once all of them went: a long-running proxy
// must not grow with every client it ever served.
TEST(Notarel, KeepsNothingForAClientWhoseMessagesAllWent) {
  using Guids = std::vector<std::string>;
  const auto acknowledge = [](Harness& h, const std::string& guid) {
    return h.notarel.ProcessIncomingMessage(Harness::Serialize(Harness::AckEnvelope(guid)), "A");
  };
  struct Case {
    const char* way;
    std::function<void(Harness&, const Guids&)> leave;
  };
  const Case cases[] = {
      {"answered and acknowledged",
       [&](Harness& h, const Guids& guids) {
         for (const auto& guid : guids) {
           EXPECT_EQ(h.Respond(guid, "ctx"), status::kSuccess);
           EXPECT_EQ(acknowledge(h, guid), status::kSuccess);
         }
       }},
      {"expired unanswered", [](Harness& h, const Guids&) { h.notarel.Update(1s); }},
      {"answered, the answers expired unacknowledged",
       [](Harness& h, const Guids& guids) {
         for (const auto& guid : guids) {
           EXPECT_EQ(h.Respond(guid, "ctx"), status::kSuccess);
         }
         // 1s outlives the responses' 1000 ms ttl with no retries, so both leave the outgoing
         // cache unacknowledged.
         h.notarel.Update(1s);
       }},
      {"its client gone, one answered and one not",
       [](Harness& h, const Guids& guids) {
         EXPECT_EQ(h.Respond(guids[0], "ctx"), status::kSuccess);
         // 2 counts the answered request's response and the unanswered request.
         EXPECT_EQ(h.notarel.RemoveClientMessages("A"), 2u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    const auto incoming = OpenCache(0, 1000);
    const auto outgoing = OpenCache(0, 1000);
    Harness h(incoming, outgoing, {});
    // Two requests from one client give each cache a single connection to forget.
    const Guids guids = {h.Request("A", "first"), h.Request("A", "second")};
    ASSERT_EQ(incoming->ConnectionCount(), 1u);
    c.leave(h, guids);
    // Zero connection counts show the caches dropped their per-client entries, not only the
    // messages.
    EXPECT_EQ(h.notarel.TrackedMessageSize(), 0u);
    EXPECT_EQ(incoming->ConnectionCount(), 0u);
    EXPECT_EQ(outgoing->ConnectionCount(), 0u);
  }
}

TEST(Notarel, RefusesResponsesAndAcksItCannotMatch) {
  Harness h;
  const std::string guid = h.Request("A", "ctx");
  h.Take();

  VexaTovrenMessage no_header = Harness::ResponseEnvelope(guid, "ctx");
  no_header.clear_header();
  VexaTovrenMessage no_guid = Harness::ResponseEnvelope("", "ctx");
  struct Case {
    const char* name;
    std::string bytes;
    bool from_client;
    int expected;
  };
  // Every case must leave the one tracked request in place and send nothing.
  const Case cases[] = {
      {"response without header", Harness::Serialize(no_header), false, status::kMissingHeader},
      {"response with empty guid", Harness::Serialize(no_guid), false, status::kMissingGuid},
      {"response to an unknown guid", Harness::Serialize(Harness::ResponseEnvelope("unknown", "ctx")), false,
       status::kUntrackedResponse},
      {"ack with empty response_guid", Harness::Serialize(Harness::AckEnvelope("")), true, status::kMissingGuid},
      {"ack for an unknown response", Harness::Serialize(Harness::AckEnvelope("unknown")), true,
       status::kUntrackedAck},
      {"ack for a request still waiting for its response", Harness::Serialize(Harness::AckEnvelope(guid)), true,
       status::kUntrackedAck},
  };
  for (const auto& c : cases) {
    std::string connection = "stale";
    // Acks come from a client and responses from the service, so each case goes in through its own
    // direction.
    const int result = c.from_client ? h.notarel.ProcessIncomingMessage(c.bytes, "A")
                                     : h.notarel.ProcessOutgoingMessage(c.bytes, connection);
    EXPECT_EQ(result, c.expected) << c.name;
    EXPECT_EQ(h.notarel.TrackedMessageSize(), 1u) << c.name;
    EXPECT_TRUE(h.Take().empty()) << c.name;
  }

  // The first answer ends the tracking: a second one and a second ack find nothing.
  ASSERT_EQ(h.Respond(guid, "ctx"), status::kSuccess);
  // The first response replaced the request, so a second response finds nothing to match.
  EXPECT_EQ(h.Respond(guid, "ctx"), status::kUntrackedResponse);
  const std::string ack = Harness::Serialize(Harness::AckEnvelope(guid));
  EXPECT_EQ(h.notarel.ProcessIncomingMessage(ack, "A"), status::kSuccess);
  // The first ack removed the response, so the count drops to zero and a repeat is untracked.
  EXPECT_EQ(h.notarel.ProcessIncomingMessage(ack, "A"), status::kUntrackedAck);
  EXPECT_EQ(h.notarel.TrackedMessageSize(), 0u);
}

// The first Kill, from whichever client, is the one passed on, and its line
// is written whatever the caller asks; later ones are refused, their line
// written only when asked for, and the tracker goes on as before.
TEST(Notarel, OnlyTheFirstKillIsPassedOn) {
  // Collects the log lines written while it lives, for the counts below.
  testing::LogCapture capture;
  Harness h;
  VexaTovrenMessage kill;
  kill.mutable_kill();
  const std::string bytes = Harness::Serialize(kill);
  // The first kill is passed on even with tell false, and its line is still written.
  EXPECT_EQ(h.notarel.ProcessIncomingMessage(bytes, "A", /*tell=*/false), status::kKillRequested);
  EXPECT_EQ(h.notarel.ProcessIncomingMessage(bytes, "A", /*tell=*/true), status::kKillRepeated);
  // A kill from B is also a repeat: the first kill from any client is the only one passed on.
  EXPECT_EQ(h.notarel.ProcessIncomingMessage(bytes, "B", /*tell=*/false), status::kKillRepeated);
  EXPECT_EQ(h.notarel.ProcessIncomingMessage(bytes, "B", /*tell=*/true), status::kKillRepeated);
  EXPECT_EQ(capture.Count("[Notarel::ProcessIncomingMessage] Processing KILL message from A."), 1u);
  EXPECT_EQ(capture.Count("[Notarel::ProcessIncomingMessage] A KILL message from A came after the one passed on. "
                          "Discarding."),
            1u);
  // Only B's call with tell true writes this line; the one with tell false is silent.
  EXPECT_EQ(capture.Count("[Notarel::ProcessIncomingMessage] A KILL message from B came after"), 1u);
  EXPECT_TRUE(h.Take().empty());
  // Request asserts that tracking still works after the kill.
  h.Request("B", "after-kill");
}

TEST(Notarel, AcceptsEachKindOnlyInItsDirection) {
  // Every envelope carries a header GUID, so a refusal here comes from the kind and not from a
  // missing GUID.
  const auto envelope_of = [](VexaTovrenMessage::MessageCase kind) {
    VexaTovrenMessage m;
    m.mutable_header()->set_guid("some-guid");
    switch (kind) {
      case VexaTovrenMessage::kAck: m.mutable_ack()->set_response_guid("some-guid"); break;
      case VexaTovrenMessage::kRequest: m.mutable_request(); break;
      case VexaTovrenMessage::kResponse: m.mutable_response(); break;
      case VexaTovrenMessage::kEvent: m.mutable_event(); break;
      case VexaTovrenMessage::kPong: m.mutable_pong(); break;
      case VexaTovrenMessage::kKill: m.mutable_kill(); break;
      case VexaTovrenMessage::MESSAGE_NOT_SET: break;
    }
    return Harness::Serialize(m);
  };
  // A string field (the header's guid) holding invalid UTF-8.
  const std::string invalid_utf8("\x0a\x04\x1a\x02\xc3\x28", 6);
  struct Case {
    const char* name;
    std::string bytes;
    int from_client;
    int from_service;
  };
  // from_client is the result through ProcessIncomingMessage and from_service through
  // ProcessOutgoingMessage; from a client an ack is untracked rather than invalid, as its
  // response_guid names nothing tracked.
  const Case cases[] = {
      {"empty", "", status::kEmptyMessage, status::kEmptyMessage},
      {"garbage", "\xff\xff\xff\xff", status::kInvalidMessage, status::kInvalidMessage},
      {"invalid UTF-8", invalid_utf8, status::kInvalidMessage, status::kInvalidMessage},
      {"no kind", envelope_of(VexaTovrenMessage::MESSAGE_NOT_SET), status::kInvalidMessage, status::kInvalidMessage},
      {"ack", envelope_of(VexaTovrenMessage::kAck), status::kUntrackedAck, status::kInvalidMessage},
      {"request", envelope_of(VexaTovrenMessage::kRequest), status::kSuccess, status::kInvalidMessage},
      {"kill", envelope_of(VexaTovrenMessage::kKill), status::kKillRequested, status::kInvalidMessage},
      {"response", envelope_of(VexaTovrenMessage::kResponse), status::kInvalidMessage, status::kUntrackedResponse},
      {"event", envelope_of(VexaTovrenMessage::kEvent), status::kInvalidMessage, status::kSuccess},
      {"pong", envelope_of(VexaTovrenMessage::kPong), status::kInvalidMessage, status::kSuccess},
  };
  for (const auto& c : cases) {
    // A fresh harness per case, so one case's tracked request or kill cannot change the next.
    Harness h;
    EXPECT_EQ(h.notarel.ProcessIncomingMessage(c.bytes, "A"), c.from_client) << c.name;
    std::string connection = "stale";
    EXPECT_EQ(h.notarel.ProcessOutgoingMessage(c.bytes, connection), c.from_service) << c.name;
    // Only a client's request is tracked; only events and pongs go anywhere else.
    const std::size_t tracked = c.from_client == status::kSuccess ? 1u : 0u;
    EXPECT_EQ(h.notarel.TrackedMessageSize(), tracked) << c.name;
    for (const auto& sent : h.Take()) {
      // Anything else sent, such as a 503 or a resend to a client, fails the case.
      const bool expected = (sent.kind == "service" && tracked == 1) ||
                            (sent.kind == "broadcast" && c.from_service == status::kSuccess);
      EXPECT_TRUE(expected) << c.name << " sent to " << sent.kind;
    }
  }
}

TEST(Notarel, BroadcastsEventsWithFreshGuidsAndPongsUnchanged) {
  Harness h;
  VexaTovrenMessage event;
  event.mutable_header()->set_timestamp(1700000000789.0);
  event.mutable_event()->mutable_product_event()->mutable_product_unavailable_event()->set_product_uuid("0xabcd");
  const std::string event_bytes = Harness::Serialize(event);
  VexaTovrenMessage pong;
  pong.mutable_header()->set_timestamp(1700000000999.0);
  pong.mutable_pong();
  const std::string pong_bytes = Harness::Serialize(pong);

  std::string connection = "stale";
  ASSERT_EQ(h.notarel.ProcessOutgoingMessage(event_bytes, connection), status::kSuccess);
  // A broadcast has no single connection, so the out parameter is set to empty.
  EXPECT_EQ(connection, "");
  ASSERT_EQ(h.notarel.ProcessOutgoingMessage(event_bytes, connection), status::kSuccess);
  ASSERT_EQ(h.notarel.ProcessOutgoingMessage(pong_bytes, connection), status::kSuccess);
  EXPECT_EQ(h.notarel.TrackedMessageSize(), 0u);

  const auto sent = h.Take();
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::string> guids;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(sent[i].kind, "broadcast");
    VexaTovrenMessage delivered = Harness::Parse(sent[i].bytes);
    guids.push_back(delivered.header().guid());
    EXPECT_EQ(guids.back().size(), 36u);
    // The event had no GUID, so clearing the added one must give back the service's bytes exactly.
    delivered.mutable_header()->clear_guid();
    EXPECT_EQ(Harness::Serialize(delivered), event_bytes);
  }
  // Identical event bytes still get a distinct GUID each time they are broadcast.
  EXPECT_NE(guids[0], guids[1]);
  EXPECT_EQ(sent[2].kind, "broadcast");
  // Pongs pass through without a GUID being added.
  EXPECT_EQ(sent[2].bytes, pong_bytes);
}

TEST(Notarel, ADisconnectDropsBothCachesSilentlyAndReadiesOtherClients) {
  // Two requests sent at once, no waiting limit, and a 1000 ms ttl.
  Harness h(2, 1000, 2, 0);
  const std::string a1 = h.Request("A", "a1");
  // a1 and a2 fill both slots, so all three of B's requests wait.
  h.Request("A", "a2");
  for (const char* context : {"b1", "b2", "b3"}) {
    h.notarel.ProcessIncomingMessage(Harness::Serialize(Harness::RequestEnvelope(context)), "B");
  }
  ASSERT_EQ(h.Respond(a1, "a1"), status::kSuccess);  // readies b1; a1's response awaits A's ack
  h.Take();
  // The five are a1's response, a2, b1, b2 and b3.
  ASSERT_EQ(h.notarel.TrackedMessageSize(), 5u);

  // 2 counts a1's response and a2; a2's freed slot readies b2, while b1 keeps the other slot.
  EXPECT_EQ(h.notarel.RemoveClientMessages("A"), 2u);
  auto sent = h.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, "service");
  EXPECT_EQ(sent[0].connection_id, "B");
  EXPECT_EQ(Harness::Parse(sent[0].bytes).header().user_context(), "b2");

  // Long past every expiry: only B's requests expire; A gets no 504.
  h.notarel.Update(std::chrono::hours(1));
  for (const auto& s : h.Take()) {
    EXPECT_NE(s.connection_id, "A") << s.kind;
  }
}

// The times (ms after the request) at which the tracker hands a request to the
// service, and at which its client gets the 504, aged in 1 ms steps.
struct Timeline {
  std::vector<std::int64_t> sends;
  std::vector<std::int64_t> errors;
};

// One request, never answered, aged 1 ms per Update for horizon steps; the collect before the loop
// records the first send, made within Request at time 0.
Timeline RunUnanswered(int retries, std::int64_t ttl, std::int64_t horizon) {
  Harness h(retries, ttl, 5, 500);
  h.Request("A", "ctx");
  Timeline timeline;
  std::int64_t now = 0;
  const auto collect = [&] {
    for (const auto& s : h.Take()) {
      if (s.kind == "service") {
        EXPECT_EQ(s.message_id, h.last_request_guid);
        timeline.sends.push_back(now);
      } else if (s.kind == "error") {
        EXPECT_EQ(s.code, 504);
        EXPECT_EQ(s.message_id, h.last_request_guid);
        EXPECT_EQ(Harness::Parse(s.bytes).header().user_context(), "ctx");
        timeline.errors.push_back(now);
      }
    }
  };
  collect();
  for (now = 1; now <= horizon; ++now) {
    h.notarel.Update(1ms);
    collect();
  }
  return timeline;
}

// Each wait is one ttl longer than the last: with retries 3 and ttl 10 the sends come at 0, 10, 30
// and 60 and the 504 after a further 40 at 100, ttl × (R+1)(R+2)/2 in general; retries 2 and ttl
// 30000 give 180000.
TEST(Notarel, ResendsAndExpiresUnansweredRequestsOnTheTimingTable) {
  struct Case {
    int retries;
    std::int64_t ttl;
    Timeline expected;
  };
  const Case cases[] = {
      {2, 30000, {{0, 30000, 90000}, {180000}}},
      {0, 1000, {{0}, {1000}}},
      {1, 300, {{0, 300}, {900}}},
      {3, 10, {{0, 10, 30, 60}, {100}}},
      // Settings that never fire: sent once, tracked for ever.
      {2, 0, {{0}, {}}},
      {2, -5, {{0}, {}}},
      {-1, 1000, {{0}, {}}},
  };
  for (const auto& c : cases) {
    // A 200000 ms horizon passes the largest expected 504, at 180000, so a late or extra event
    // would show.
    const Timeline t = RunUnanswered(c.retries, c.ttl, 200000);
    EXPECT_EQ(t.sends, c.expected.sends) << "R=" << c.retries << " T=" << c.ttl;
    EXPECT_EQ(t.errors, c.expected.errors) << "R=" << c.retries << " T=" << c.ttl;
  }
}

TEST(Notarel, ResendsUnacknowledgedResponsesAndDropsThemSilently) {
  // One retry and a 300 ms ttl: the unacknowledged response is resent once at 300 and is gone by
  // 1000 with nothing else sent, no 504 in particular.
  Harness h(1, 300, 5, 500);
  const std::string guid = h.Request("A", "ctx");
  ASSERT_EQ(h.Respond(guid, "ctx"), status::kSuccess);
  h.Take();
  std::vector<std::string> events;
  for (int now = 1; now <= 1000; ++now) {
    h.notarel.Update(1ms);
    for (const auto& s : h.Take()) {
      events.push_back(std::to_string(now) + " " + s.kind + (s.timed_out ? " resend" : ""));
    }
  }
  EXPECT_EQ(events, (std::vector<std::string>{"300 client resend"}));
  EXPECT_EQ(h.notarel.TrackedMessageSize(), 0u);
}

TEST(Notarel, AWaitingRequestIsSentBeforeThe504OfTheOneAhead) {
  // One slot and A holds it, so B, arriving at 1000, waits.
  Harness h(2, 30000, 1, 500);
  h.Request("A", "first");
  h.Take();
  std::vector<std::string> events;
  // 182000 steps pass B's 504 at 181000, which is 180000 after B arrived.
  for (int now = 1; now <= 182000; ++now) {
    h.notarel.Update(1ms);
    if (now == 1000) {
      h.notarel.ProcessIncomingMessage(Harness::Serialize(Harness::RequestEnvelope("second")), "B");
    }
    for (const auto& s : h.Take()) {
      events.push_back(std::to_string(now) + " " + s.kind + " " + s.connection_id +
                       (s.timed_out ? " resend" : "") + (s.code != 0 ? " " + std::to_string(s.code) : ""));
    }
  }
  // B waits behind A's slot, yet is sent at its own time-outs; A's expiry
  // readies B, whose send comes before A's 504.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "30000 service A resend",
                        "31000 service B resend",
                        "90000 service A resend",
                        "91000 service B resend",
                        "180000 service B",
                        "180000 error A 504",
                        "181000 error B 504",
                    }));
}

// Passes shorter than a millisecond must add up: nothing may stall.
TEST(Notarel, AgesByTheWholeElapsedTimeHoweverFinelyItIsSliced) {
  using std::chrono::nanoseconds;
  for (const nanoseconds step : {nanoseconds(1ms), nanoseconds(400us), nanoseconds(999us), nanoseconds(1500us),
                                 nanoseconds(333'333), nanoseconds(7)}) {
    // No retries and a 10 ms ttl make the 504 come exactly 10 ms after the request.
    Harness h(0, 10, 5, 500);
    h.Request("A", "ctx");
    h.Take();
    // ceil(10 ms / step): 400 us steps need 25 calls, 1500 us steps 7, 7 ns steps 1428572; the 504
    // must appear on exactly that call.
    const std::int64_t expected_calls = (10'000'000 + step.count() - 1) / step.count();
    std::int64_t calls = 0;
    // The 10 extra calls end the loop if expiry never comes, so a stall fails the check instead of
    // hanging the run.
    while (h.Take().empty() && calls < expected_calls + 10) {
      h.notarel.Update(step);
      ++calls;
    }
    EXPECT_EQ(calls, expected_calls) << step.count() << " ns steps";
    EXPECT_EQ(h.notarel.TrackedMessageSize(), 0u);
  }
}

TEST(Notarel, LogsEveryParsedEnvelopeAsJsonOnlyWhenAsked) {
  for (const bool log_proto_messages : {false, true}) {
    testing::LogCapture capture;
    Harness h(2, 30000, 5, 500, log_proto_messages);
    h.Request("A", "json-ctx");
    std::string connection;
    VexaTovrenMessage kill;
    kill.mutable_kill();
    h.notarel.ProcessIncomingMessage(Harness::Serialize(kill), "A");
    h.notarel.ProcessOutgoingMessage(Harness::Serialize(Harness::AckEnvelope("x")), connection);  // refused
    // Unparsable input has no envelope to log.
    h.notarel.ProcessIncomingMessage("\xff", "A");                                          // unparsable

    const std::size_t expected = log_proto_messages ? 1u : 0u;
    // The request and the kill are logged as parsed incoming envelopes; the outgoing ack is logged
    // though refused, as it parsed.
    EXPECT_EQ(capture.Count("[Notarel::ProcessIncomingMessage] Received Message:"), 2 * expected);
    EXPECT_EQ(capture.Count("[Notarel::ProcessOutgoingMessage] Received Message:"), expected);
    // The JSON follows on the next line, compact and with lower camel case names.
    const auto lines = capture.Lines();
    std::size_t json_lines = 0;
    for (const auto& line : lines) {
      // rfind at position 0 tests the line's start; only the request's JSON has a header with this
      // context.
      if (line.rfind("{\"header\":{", 0) == 0 && line.find("\"userContext\":\"json-ctx\"") != std::string::npos) {
        ++json_lines;
      }
    }
    EXPECT_EQ(json_lines, expected);
  }
}

TEST(Notarel, CreateErrorMessageBuildsAHeaderOnlyEnvelope) {
  // Static, so no tracker or harness is needed to build the envelope.
  const VexaTovrenMessage error = Harness::Parse(Notarel::CreateErrorMessage("ctx", 504));
  EXPECT_EQ(error.message_case(), VexaTovrenMessage::MESSAGE_NOT_SET);
  EXPECT_EQ(error.header().user_context(), "ctx");
  EXPECT_EQ(error.header().status(), 504u);
  EXPECT_EQ(error.header().guid(), "");
  EXPECT_GT(error.header().timestamp(), 0.0);
}

}  // namespace
}  // namespace vexa::proxy
