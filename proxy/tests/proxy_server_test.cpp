// The hub in this process, with its proxy thread, between servers played by
// the test or real ones.

#include "proxy_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <stdexcept>
#include <thread>

#include "deadline.h"
#include "held_memory.h"
#include "micro_web_socket_server.h"
#include "status.h"
#include "free_port.h"
#include "support/event_recorder.h"
#include "support/large_request.h"
#include "support/log_capture.h"
#include "support/raw_web_socket_client.h"
#include "temp_folder.h"
#include "support/test_support.h"
#include "transport.pb.h"
#include "util.h"
#include "zero_messaging_queue.h"

namespace vexa::proxy {
namespace {

using namespace std::chrono_literals;
using proto::VexaTovrenMessage;
using vexa::test::FreeTcpPort;
using testing::RawWebSocketClient;
using Clock = std::chrono::steady_clock;

struct Ports {
  int web_socket = FreeTcpPort();
  int bind = FreeTcpPort();
  int glue = FreeTcpPort();
};

std::shared_ptr<ProxyConfigurationManager> LoadConfiguration(const vexa::test::TempFolder& dir,
                                                             const Ports& ports, const std::string& extra) {
  const auto path = dir.path() / "VexaTovrenServer.config";
  testing::WriteFile(path, "{\"port\": " + std::to_string(ports.web_socket) + ", \"bindPort\": " +
                               std::to_string(ports.bind) + ", \"gluePort\": " + std::to_string(ports.glue) +
                               extra + "}");
  return ProxyConfigurationManager::Load(path.string());
}

// What the hub hands to its two servers, in the order its proxy thread did.
class Outbox {
 public:
  struct Item {
    std::string to;  // "service", a connection id, or "all"
    std::string bytes;
  };

  void Put(std::string to, std::string bytes) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back({std::move(to), std::move(bytes)});
    }
    changed_.notify_all();
  }

  std::optional<Item> Next() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 10s, [this] { return !items_.empty(); })) {
      return std::nullopt;
    }
    Item item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Items put and not yet taken, without waiting for any.
  std::size_t Waiting() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> items_;
};

// The client side: the test plays the clients through the hub's callback
// record; what the hub sends them goes to the outbox.
class ScriptedWebSocketServer final : public WebSocketServer {
 public:
  explicit ScriptedWebSocketServer(Outbox& outbox) : outbox_(outbox) {}

  void AddCallback(Callback callback) override { callback_ = std::move(callback); }
  void RemoveCallback(int) override {}
  int Start(int) override { return status::kSuccess; }
  int Stop() override { return status::kSuccess; }
  // A send to a client marked gone fails, as one to a client that left
  // before the hub heard of it; the outbox still shows it.
  int Send(const std::string& connection_id, const std::string& message) override {
    outbox_.Put(connection_id, message);
    std::lock_guard lock(gone_mutex_);
    return connection_id == gone_ ? status::kWebSocketUnknownConnection : status::kSuccess;
  }
  void MarkGone(std::string connection_id) {
    std::lock_guard lock(gone_mutex_);
    gone_ = std::move(connection_id);
  }
  int Broadcast(const std::string& message) override {
    outbox_.Put("all", message);
    return status::kSuccess;
  }

  const Callback& Hub() const { return *callback_; }

 private:
  Outbox& outbox_;
  std::optional<Callback> callback_;
  std::mutex gone_mutex_;
  std::string gone_;
};

// The service side: the test plays the receive thread; what the hub sends the
// service goes to the outbox. Its sends may be held, and the proxy thread
// with them.
class ScriptedMessageQueue final : public MessageQueue {
 public:
  // The longest a send is held, should a test not let it go.
  static constexpr auto kLongestHold = 60s;

  explicit ScriptedMessageQueue(Outbox& outbox) : outbox_(outbox) {}

  int Enqueue(const std::string& message) override {
    {
      std::unique_lock lock(mutex_);
      ++sends_waiting_;
      changed_.notify_all();
      changed_.wait_for(lock, kLongestHold, [this] { return !held_; });
      --sends_waiting_;
    }
    outbox_.Put("service", message);
    return status::kSuccess;
  }

  // From now on a send waits until LetSendsGo.
  void HoldSends() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void LetSendsGo() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // Until a send is held; whether one was within `wait`.
  bool AwaitHeldSend(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [this] { return held_ && sends_waiting_ > 0; });
  }
  int Start(const Uri&, const Uri&) override { return status::kSuccess; }
  int Stop() override { return status::kSuccess; }
  void OnDequeue(DequeueCallback callback) override { dequeue_ = std::move(callback); }
  void OnError(ErrorCallback) override {}
  void RemoveAllCallbacks() override { dequeue_ = nullptr; }

  void Deliver(const std::string& message) const { dequeue_(message); }

 private:
  Outbox& outbox_;
  DequeueCallback dequeue_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int sends_waiting_ = 0;
};

// The hub between the scripted servers, started, with more configuration
// keys (`extra`, each after a comma) and the budget of the lines that clients
// cause.
struct ScriptedHub {
  explicit ScriptedHub(const std::string& extra, const ClientLineBudget::Limits& client_lines = {}) {
    auto web_socket_server = std::make_unique<ScriptedWebSocketServer>(outbox);
    auto queue = std::make_unique<ScriptedMessageQueue>(outbox);
    clients = web_socket_server.get();
    service = queue.get();
    hub = std::make_unique<ProxyServer>(LoadConfiguration(dir, Ports{}, extra), std::move(web_socket_server),
                                        std::move(queue), client_lines);
    hub->Start();
  }

  vexa::test::TempFolder dir;
  Outbox outbox;
  ScriptedWebSocketServer* clients = nullptr;
  const ScriptedMessageQueue* service = nullptr;
  std::unique_ptr<ProxyServer> hub;
};

// Frames one after the other, each pass of the proxy thread far shorter than
// a millisecond on an idle machine: the request must still age by all the time
// that passed. The clock readings around each pass bound the time credited to
// it: the first pass that begins once an interval is over resends or expires
// it, and none before. An interval is measured from a reading taken after the
// pass that began it, as that pass may start late on a busy machine.
TEST(ProxyServerTest, AnUnansweredRequestAgesByTheTimeThatPassedUnderAStreamOfFrames) {
  // Resent 300 ms after it went out, expired 600 ms after the resend.
  ScriptedHub scripted(R"(, "messageTimeoutMillis": 300, "messageRetries": 1)");
  Outbox& outbox = scripted.outbox;
  const ScriptedWebSocketServer& clients = *scripted.clients;
  const ScriptedMessageQueue& service = *scripted.service;

  clients.Hub().on_connect("client", {"127.0.0.1", 50000});
  VexaTovrenMessage request;
  request.mutable_header()->set_user_context("streamed");
  request.mutable_request()->mutable_product_request()->mutable_get_all_products_request();
  const auto handed_in = Clock::now();
  clients.Hub().on_message("client", std::make_shared<const std::string>(request.SerializeAsString()));
  const auto sent = outbox.Next();
  const auto tracked = Clock::now();
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->to, "service");

  VexaTovrenMessage pong;
  pong.mutable_pong();
  const std::string pong_bytes = pong.SerializeAsString();
  // When the last pass that left the request alone, or one before it, began.
  Clock::time_point previous_pass = handed_in;
  std::optional<Clock::time_point> before_resend;
  Clock::time_point resent_by;
  std::optional<VexaTovrenMessage> expired;
  Clock::time_point before_expiry;
  while (!expired) {
    const auto pass = Clock::now();
    ASSERT_LT(pass - tracked, 30s) << "the request never expired";
    service.Deliver(pong_bytes);
    // The pass ages the tracker, then broadcasts the pong.
    for (auto item = outbox.Next(); item && item->to != "all"; item = outbox.Next()) {
      if (item->to == "service") {
        ASSERT_FALSE(before_resend) << "resent twice";
        ASSERT_EQ(item->bytes, sent->bytes);
        before_resend = previous_pass;
        resent_by = Clock::now();
      } else {
        ASSERT_EQ(item->to, "client");
        expired.emplace();
        ASSERT_TRUE(expired->ParseFromString(item->bytes));
        before_expiry = previous_pass;
      }
    }
    previous_pass = pass;
  }
  const auto expired_at = Clock::now();
  EXPECT_EQ(expired->header().status(), 504u);
  EXPECT_EQ(expired->header().user_context(), "streamed");
  ASSERT_TRUE(before_resend);
  EXPECT_LT(*before_resend - tracked, 300ms) << "a pass after the time-out did not resend";
  // Up to a millisecond of the remainder may go with the resend.
  EXPECT_LT(before_expiry - resent_by, 601ms) << "a pass after the expiry did not expire";
  EXPECT_GT(expired_at - handed_in, 898ms) << "expired early";
  scripted.hub->Stop();
}

std::string RequestEnvelope(const std::string& user_context) {
  VexaTovrenMessage envelope;
  envelope.mutable_header()->set_user_context(user_context);
  envelope.mutable_request()->mutable_product_request()->mutable_get_all_products_request();
  return envelope.SerializeAsString();
}

// The service's answer to a request as it reached the service.
std::string ResponseTo(const std::string& request_bytes) {
  VexaTovrenMessage request;
  EXPECT_TRUE(request.ParseFromString(request_bytes));
  VexaTovrenMessage response;
  *response.mutable_header() = request.header();
  response.mutable_response()->mutable_product_response()->mutable_get_all_products_response();
  return response.SerializeAsString();
}

// One message in flight each way, and a time-out far beyond the test's waits:
// whatever a client that leaves held, unless forgotten, keeps the others out.
TEST(ProxyServerTest, AClientThatLeavesHoldsNoneOfTheSlotsOtherClientsNeed) {
  testing::LogCapture capture;
  ScriptedHub scripted(R"(, "maxSimultaneousMessages": 1, "messageTimeoutMillis": 600000)");
  Outbox& outbox = scripted.outbox;
  const ScriptedWebSocketServer& clients = *scripted.clients;
  const ScriptedMessageQueue& service = *scripted.service;
  clients.Hub().on_connect("leaving", {"127.0.0.1", 50000});
  clients.Hub().on_connect("staying", {"127.0.0.1", 50001});

  // The leaving client holds the one response slot with a response it never
  // acknowledges, and the one request slot with a request never answered.
  clients.Hub().on_message("leaving", std::make_shared<const std::string>(RequestEnvelope("answered")));
  const auto answered = outbox.Next();
  ASSERT_TRUE(answered && answered->to == "service");
  service.Deliver(ResponseTo(answered->bytes));
  const auto response = outbox.Next();
  ASSERT_TRUE(response && response->to == "leaving");
  clients.Hub().on_message("leaving", std::make_shared<const std::string>(RequestEnvelope("unanswered")));
  const auto unanswered = outbox.Next();
  ASSERT_TRUE(unanswered && unanswered->to == "service");
  clients.Hub().on_disconnect("leaving", {1006, "127.0.0.1", 50000, ""});

  clients.Hub().on_message("staying", std::make_shared<const std::string>(RequestEnvelope("staying")));
  const auto request = outbox.Next();
  ASSERT_TRUE(request) << "the request waits for a slot the leaving client held";
  ASSERT_EQ(request->to, "service");
  service.Deliver(ResponseTo(request->bytes));
  const auto staying_response = outbox.Next();
  ASSERT_TRUE(staying_response) << "the response waits for a slot the leaving client held";
  EXPECT_EQ(staying_response->to, "staying");
  EXPECT_EQ(capture.Count("[ProxyServer::HandleWebSocketDisconnection] Client (leaving) disconnected with code = "
                          "1006 and message = . Removed 2 pending messages."),
            1u);
  scripted.hub->Stop();
}

std::string AckEnvelope(const std::string& response_guid) {
  VexaTovrenMessage envelope;
  envelope.mutable_ack()->set_response_guid(response_guid);
  return envelope.SerializeAsString();
}

// The messages whose lines the hub's count lines say were left out, in all.
std::size_t MessagesLeftOut(const testing::LogCapture& capture) {
  return testing::CountedAsLeftOut(capture.Text(), "messages that could not be read or were refused");
}

// A client past its share of the lines of refused messages: the lines of
// what the proxy takes from it (its request, the request's expiry) are
// written as ever, and none of what the proxy refuses (an unreadable message,
// a request refused with a 503, an ack of no response), each of which its
// count at the stop names. The client is gone by the time the answers are
// sent, which the hub has not heard yet: the failed send of the 504 has its
// line, that of the 503 none.
TEST(ProxyServerTest, AClientPastItsShareOfLinesKeepsThoseOfWhatTheProxyTakesAndNoneOfWhatItRefuses) {
  testing::LogCapture capture;
  constexpr std::size_t kShare = 2;
  // A request expires 300 ms after it went out.
  ScriptedHub scripted(R"(, "messageTimeoutMillis": 300, "messageRetries": 0)",
                       {.interval = 1h, .messages_per_client = kShare});
  Outbox& outbox = scripted.outbox;
  ScriptedWebSocketServer& clients = *scripted.clients;
  clients.MarkGone("client");
  clients.Hub().on_connect("client", {"127.0.0.1", 50000});
  for (std::size_t i = 0; i <= kShare; ++i) {
    clients.Hub().on_message("client", std::make_shared<const std::string>("x"));
  }
  clients.Hub().on_message("client", std::make_shared<const std::string>(RequestEnvelope("taken")));
  // More than one client's requests may hold: refused, whatever the queue holds.
  clients.Hub().on_message("client", std::make_shared<const std::string>(testing::LargeRequestEnvelope(
                                         "refused", Notarel::kMaxQueuedRequestBytesPerClient + 1024)));
  clients.Hub().on_message("client", std::make_shared<const std::string>(AckEnvelope("no such response")));
  VexaTovrenMessage no_kind;
  no_kind.mutable_header()->set_guid("a header and nothing else");
  clients.Hub().on_message("client", std::make_shared<const std::string>(no_kind.SerializeAsString()));
  // Passed on to the service once the hub is done with all before it.
  VexaTovrenMessage kill;
  kill.mutable_kill();
  clients.Hub().on_message("client", std::make_shared<const std::string>(kill.SerializeAsString()));

  // The request and the Kill to the service, the 503 and the 504 to the
  // client, in whichever order the expiry came among them.
  std::map<std::string, int> sent;
  for (int i = 0; i < 4; ++i) {
    const auto item = outbox.Next();
    ASSERT_TRUE(item) << "the hub sent " << i << " of the request, the Kill, the 503 and the 504";
    VexaTovrenMessage envelope;
    ASSERT_TRUE(envelope.ParseFromString(item->bytes));
    ++sent[item->to + " " + (envelope.has_request() ? "request"
                             : envelope.has_kill()  ? "kill"
                                                    : std::to_string(envelope.header().status()))];
  }
  EXPECT_EQ(sent, (std::map<std::string, int>{
                      {"service request", 1}, {"service kill", 1}, {"client 503", 1}, {"client 504", 1}}));
  scripted.hub->Stop();

  EXPECT_EQ(capture.Count("[Notarel::ProcessIncomingMessage] Processing REQUEST message from client."), 1u)
      << "the line of the request taken, and only that";
  EXPECT_EQ(capture.Count("[ProxyServer::OnIncomingMessageErrorHandler]"), 1u) << "the line of the 504, and only that";
  EXPECT_EQ(capture.Count("Error Code = 504"), 1u);
  EXPECT_EQ(capture.Count("[ProxyServer::SendWebSocketMessage] Sending message to client with conn ID = client"), 1u)
      << "the line of the 504's send, and only that";
  EXPECT_EQ(capture.Count("[ProxyServer::SendWebSocketMessage] Unable to send message. Conn ID = client"), 1u)
      << "the line of the 504's failed send, and only that";
  EXPECT_EQ(capture.Count("[Notarel::ProcessIncomingMessage] Unable to parse message."), kShare);
  EXPECT_EQ(capture.Count("[ProxyServer::HandleWebSocketMessage] Unable to process WebSocket message"), kShare);
  for (const char* refused : {"Processing ACK", "[Notarel::HandleAckMessage]", "[Notarel::HasRoomFor]",
                              "[Notarel::ProcessIncomingMessage] Unknown API message."}) {
    EXPECT_EQ(capture.Count(refused), 0u) << refused;
  }
  EXPECT_EQ(MessagesLeftOut(capture), 4u) << "the stop did not count the messages left out";
}

// Kills from several clients, one after the other: the first goes to the
// service and runs the kill callback; the others go nowhere and are refused
// as any message is, each told within its client's share or counted at the
// stop.
TEST(ProxyServerTest, OfManyKillsFromManyClientsOnlyTheFirstGoesOnAndEveryOtherIsToldOrCounted) {
  testing::LogCapture capture;
  constexpr std::size_t kShare = 2;
  constexpr std::size_t kClients = 3;
  constexpr std::size_t kKillsEach = 5;
  ScriptedHub scripted("", {.interval = 1h, .messages_per_client = kShare});
  std::atomic<int> callbacks{0};
  scripted.hub->OnKillMessage([&] { ++callbacks; });
  const ScriptedWebSocketServer& clients = *scripted.clients;
  VexaTovrenMessage kill;
  kill.mutable_kill();
  const auto kill_bytes = std::make_shared<const std::string>(kill.SerializeAsString());
  for (std::size_t client = 0; client < kClients; ++client) {
    clients.Hub().on_connect("client" + std::to_string(client), {"127.0.0.1", 50000});
  }
  for (std::size_t i = 0; i < kKillsEach; ++i) {
    for (std::size_t client = 0; client < kClients; ++client) {
      clients.Hub().on_message("client" + std::to_string(client), kill_bytes);
    }
  }
  // Handled after every Kill: what went to the service before it is all.
  clients.Hub().on_message("client0", std::make_shared<const std::string>(RequestEnvelope("after the kills")));
  int kills = 0;
  for (;;) {
    const auto item = scripted.outbox.Next();
    ASSERT_TRUE(item) << "the request after the Kills did not go to the service";
    VexaTovrenMessage envelope;
    ASSERT_TRUE(envelope.ParseFromString(item->bytes));
    if (envelope.has_request()) break;
    kills += envelope.has_kill() ? 1 : 0;
  }
  scripted.hub->Stop();

  EXPECT_EQ(kills, 1);
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(capture.Count("[Notarel::ProcessIncomingMessage] Processing KILL message from client0."), 1u);
  const std::size_t repeats = kClients * kKillsEach - 1;
  const std::size_t told = capture.Count("came after the one passed on. Discarding.");
  EXPECT_EQ(told, kClients * kShare);
  EXPECT_EQ(capture.Count("Unable to process WebSocket message with error code = " +
                          std::to_string(status::kKillRepeated)),
            told);
  EXPECT_EQ(told + MessagesLeftOut(capture), repeats) << "a Kill was neither told nor counted";
}

// The count of the lines left out comes at the interval's end while their
// client stays connected and sends nothing more, nor does anyone else: the
// proxy thread, with nothing tracked, wakes for it. The next interval has the
// client's messages told again.
TEST(ProxyServerTest, TheCountOfLinesLeftOutComesAtTheIntervalsEndWithNothingElseToDo) {
  testing::LogCapture capture;
  constexpr std::size_t kShare = 2;
  // Ten times the share: told and left out in one interval unless the proxy
  // thread took more than ten intervals over them.
  constexpr std::size_t kSent = 10 * kShare;
  ScriptedHub scripted("", {.interval = 1s, .messages_per_client = kShare});
  const ScriptedWebSocketServer& clients = *scripted.clients;
  clients.Hub().on_connect("client", {"127.0.0.1", 50000});
  for (std::size_t i = 0; i < kSent; ++i) {
    clients.Hub().on_message("client", std::make_shared<const std::string>(""));
  }
  const auto told = [&] { return capture.Count("[Notarel::ProcessIncomingMessage] Message is empty."); };
  EXPECT_TRUE(vexa::test::WaitUntil([&] { return told() + MessagesLeftOut(capture) == kSent; }, 20s))
      << "the count of the lines left out did not come: " << told() << " told, " << MessagesLeftOut(capture)
      << " counted of " << kSent;

  const std::size_t told_before = told();
  clients.Hub().on_message("client", std::make_shared<const std::string>(""));
  EXPECT_TRUE(vexa::test::WaitUntil([&] { return told() == told_before + 1; }, 20s))
      << "the client's message in the next interval was not told";
  scripted.hub->Stop();
}

// What a client chose that the hub's lines name (the GUID of an ack, a close
// reason) stays in its line: it begins no line of its own, and a GUID of a
// megabyte takes a couple of hundred bytes of the log.
TEST(ProxyServerTest, AClientsTextInTheLogBeginsNoLineAndIsCutShort) {
  testing::LogCapture capture;
  ScriptedHub scripted("");
  const ScriptedWebSocketServer& clients = *scripted.clients;
  const std::string forged = "\n12/16/26 10:00:00.000 critical - forged";
  const std::string guid = std::string(1024 * 1024, 'g') + forged;
  clients.Hub().on_connect("client", {"127.0.0.1", 50000});
  clients.Hub().on_message("client", std::make_shared<const std::string>(AckEnvelope(guid)));
  clients.Hub().on_disconnect("client", {1000, "127.0.0.1", 50000, "bye" + forged});
  ASSERT_TRUE(vexa::test::WaitUntil(
      [&] { return capture.Count("[ProxyServer::HandleWebSocketDisconnection] Client (client)") == 1; }, 10s))
      << "the hub did not hear of the client's end";
  scripted.hub->Stop();

  EXPECT_EQ(capture.Count("not being tracked (" + std::string(util::kLoggedClientTextBytes, 'g') + " ... (" +
                          std::to_string(guid.size()) + " bytes))."),
            1u);
  EXPECT_EQ(capture.Count("message = bye\\x0a12/16/26 10:00:00.000 critical - forged. Removed"), 1u);
  for (const std::string& line : capture.Lines()) {
    EXPECT_FALSE(line.starts_with("12/16/26 10:00:00.000")) << "a client's text began a line";
    EXPECT_LT(line.size(), 1024u) << line.substr(0, 128);
  }
}

// An event whose header carries `padding` bytes of user context.
std::string EventEnvelope(int index, std::size_t padding) {
  VexaTovrenMessage envelope;
  envelope.mutable_header()->set_timestamp(index);
  envelope.mutable_header()->set_user_context(std::string(padding, 'e'));
  envelope.mutable_event()->mutable_connection_event()->mutable_client_connection_event();
  return envelope.SerializeAsString();
}

// The next envelope a client receives, pongs and pings passed over.
std::optional<VexaTovrenMessage> NextEnvelope(RawWebSocketClient& client, bool with_pongs = false) {
  while (const auto frame = client.ReadFrame(20s)) {
    VexaTovrenMessage envelope;
    if (frame->opcode != RawWebSocketClient::kBinary || !envelope.ParseFromString(frame->payload)) {
      continue;
    }
    if (with_pongs || !envelope.has_pong()) {
      return envelope;
    }
  }
  return std::nullopt;
}

// The connection id and the bytes waiting that the line of a client dropped
// for not taking what is sent to it names, when there is such a line.
std::optional<std::pair<std::string, std::size_t>> DroppedClient(const testing::LogCapture& capture) {
  constexpr std::string_view kBefore = "[WebSocketSession::Send] Client ";
  constexpr std::string_view kBetween = " does not take what is sent to it: ";
  for (const std::string& line : capture.Lines()) {
    const auto before = line.find(kBefore);
    const auto between = line.find(kBetween);
    if (before != std::string::npos && between != std::string::npos) {
      const auto id = before + kBefore.size();
      return std::pair(line.substr(id, between - id), std::stoul(line.substr(between + kBetween.size())));
    }
  }
  return std::nullopt;
}

TEST(ProxyServerTest, AClientThatStopsReadingIsDroppedWhileAnotherIsServedThroughout) {
  testing::LogCapture capture;
  vexa::test::TempFolder dir;
  const Ports ports;
  const auto config = LoadConfiguration(dir, ports, "");
  Outbox outbox;
  // The server as the proxy runs it.
  auto web_socket_server = std::make_unique<MicroWebSocketServer>();
  MicroWebSocketServer& server = *web_socket_server;
  auto queue = std::make_unique<ScriptedMessageQueue>(outbox);
  const ScriptedMessageQueue& service = *queue;
  ProxyServer hub(config, std::move(web_socket_server), std::move(queue));
  // Registered after the hub's, so the hub has heard what this one hears.
  testing::EventRecorder recorder;
  server.AddCallback(recorder.MakeCallback());
  hub.Start();

  RawWebSocketClient stalled(ports.web_socket);
  ASSERT_EQ(stalled.Upgrade({"Host: localhost"}), 101);
  const auto stalled_connect = recorder.WaitFor("connect");
  ASSERT_TRUE(stalled_connect);
  RawWebSocketClient reader(ports.web_socket);
  ASSERT_EQ(reader.Upgrade({"Host: localhost"}), 101);
  ASSERT_TRUE(recorder.WaitFor("connect"));
  // Until the hub counts a client: the proxy thread may take the service's
  // frames before the connection.
  {
    VexaTovrenMessage pong;
    pong.mutable_pong();
    const vexa::test::Deadline deadline(20s);
    do {
      service.Deliver(pong.SerializeAsString());
    } while (!reader.HasInput(100ms) && !deadline.Passed());
    ASSERT_TRUE(NextEnvelope(reader, true)) << "no pong reached the reading client";
  }

  // The stalled client reads nothing from now on. First a largest message,
  // then smaller ones, each awaited by the reader before the next.
  constexpr std::size_t kSmall = 1024 * 1024;
  std::optional<std::pair<std::string, std::size_t>> dropped;
  std::size_t last_size = 0;
  int index = 0;
  for (; index < 64 && !dropped; ++index) {
    service.Deliver(EventEnvelope(index, index == 0 ? WebSocketSession::kMaxPayloadLength - 256 : kSmall));
    const auto event = NextEnvelope(reader);
    ASSERT_TRUE(event) << "the reader did not receive event " << index;
    ASSERT_TRUE(event->has_event());
    ASSERT_EQ(event->header().timestamp(), index) << "the reader missed an event";
    last_size = event->ByteSizeLong();
    dropped = DroppedClient(capture);
  }
  ASSERT_TRUE(dropped) << "the stalled client was never dropped";
  // The largest message had room: the drop came with a later one.
  EXPECT_GE(index, 2);
  const auto& [id, waiting] = *dropped;
  EXPECT_EQ(id, stalled_connect->id);
  EXPECT_LE(waiting, WebSocketSession::kMaxWaitingBytes);
  EXPECT_GT(waiting + WebSocketSession::CountedBytes(last_size), WebSocketSession::kMaxWaitingBytes);
  EXPECT_EQ(capture.Count("does not take what is sent to it"), 1u);

  EXPECT_TRUE(stalled.WaitForEnd(20s)) << "the stalled client's connection did not end";
  const auto disconnected = recorder.WaitFor("disconnect", 20s);
  ASSERT_TRUE(disconnected);
  EXPECT_EQ(disconnected->id, id);
  EXPECT_EQ(disconnected->code, 1006);
  EXPECT_TRUE(vexa::test::WaitUntil(
      [&] {
        return capture.Count("[ProxyServer::HandleWebSocketDisconnection] Client (" + id + ") disconnected") == 1;
      },
      20s))
      << "the hub did not hear of the end";

  service.Deliver(EventEnvelope(index, 0));
  const auto after = NextEnvelope(reader);
  ASSERT_TRUE(after) << "the reader was not served after the drop";
  EXPECT_EQ(after->header().timestamp(), index);
  hub.Stop();
}

// While the proxy thread is busy (here it waits in its send of a client's
// first request to the service), the client's large requests behind it wait
// in its own connection: the server reads one to hand on and one more,
// which waits, and TCP holds the client back, however many it sends. Once
// the proxy thread goes on, every request reaches the service, in order.
TEST(ProxyServerTest, WhileTheProxyThreadIsBusyAClientsRequestsWaitInItsConnectionAndAllGoOnInOrder) {
  constexpr std::size_t kRequestBytes = 512 * 1024;
  // All of them within what one client's waiting requests may hold.
  constexpr int kRequests = 48;
  static_assert(kRequests * kRequestBytes < Notarel::kMaxQueuedRequestBytesPerClient);
  // The client's room for requests handed on: two of them.
  constexpr std::size_t kClientRoom = 2 * WebSocketSession::CountedBytes(kRequestBytes);
  // What this process may hold of them meanwhile: the one the proxy thread
  // handles, in the buffers it passes through, the one handed on behind it,
  // the one the server read behind those, and the one the client is
  // sending; a third of them all.
  constexpr std::size_t kMostHeld = 16 * kRequestBytes;
  // How long the proxy thread is held while the client sends: the server
  // would have read every request by then, were it reading on.
  constexpr auto kHold = 3s;
  vexa::test::TempFolder dir;
  const Ports ports;
  // Every request goes to the service at once.
  const auto config = LoadConfiguration(dir, ports, R"(, "maxSimultaneousMessages": 100)");
  Outbox outbox;
  auto queue = std::make_unique<ScriptedMessageQueue>(outbox);
  ScriptedMessageQueue& service = *queue;
  ProxyServer hub(config,
                  std::make_unique<MicroWebSocketServer>(ConnectionFilter{},
                                                         WebSocketSession::Limits{.max_handed_on_bytes = kClientRoom}),
                  std::move(queue));
  hub.Start();
  RawWebSocketClient client(ports.web_socket);
  ASSERT_EQ(client.Upgrade({"Host: localhost"}), 101);
  const auto context = [](int request) { return "request " + std::to_string(request); };

  service.HoldSends();
  const std::size_t held_before = vexa::test::HeldHeapBytes();
  std::atomic<int> sent = 0;
  std::jthread sender([&] {
    for (int i = 0; i < kRequests; ++i) {
      client.SendFrame(RawWebSocketClient::kBinary, testing::LargeRequestEnvelope(context(i), kRequestBytes));
      ++sent;
    }
  });
  // Destroyed first, however the test ends: the sender and the proxy thread
  // finish before they are waited for.
  const struct SendsLetGo {
    ScriptedMessageQueue& service;
    ~SendsLetGo() { service.LetSendsGo(); }
  } sends_let_go{service};
  ASSERT_TRUE(service.AwaitHeldSend(10s)) << "the first request did not come to the service's side";
  std::size_t most_held = held_before;
  vexa::test::WaitUntil(
      [&] {
        most_held = std::max(most_held, vexa::test::HeldHeapBytes());
        return false;
      },
      kHold);
  EXPECT_LT(most_held - held_before, kMostHeld)
      << "the proxy held " << most_held - held_before << " bytes more while " << sent << " requests of "
      << kRequestBytes << " bytes were sent";

  service.LetSendsGo();
  for (int i = 0; i < kRequests; ++i) {
    const auto request = outbox.Next();
    ASSERT_TRUE(request) << "request " << i << " did not reach the service";
    ASSERT_EQ(request->to, "service");
    VexaTovrenMessage envelope;
    ASSERT_TRUE(envelope.ParseFromString(request->bytes));
    EXPECT_EQ(envelope.header().user_context(), context(i));
  }
  sender.join();
  // Gone before the stop, which would otherwise wait for its answer to the
  // close frame.
  client.Abort();
  hub.Stop();
}

TEST(ProxyServerTest, AQueueThatFailsToStartEndsTheStartWithItsCode) {
  testing::LogCapture capture;
  vexa::test::TempFolder dir;
  const Ports ports;
  const auto config = LoadConfiguration(dir, ports, "");
  // A queue already running refuses to start again with its own code.
  auto queue = std::make_unique<ZeroMessagingQueue>();
  ASSERT_EQ(queue->Start(Uri{"tcp", ProxyServer::kHost, ports.bind, ""}, Uri{"tcp", ProxyServer::kHost, ports.glue, ""}),
            status::kSuccess);
  // Destroyed at the end: a proxy thread left running would end the process.
  ProxyServer hub(config, std::make_unique<MicroWebSocketServer>(), std::move(queue));
  try {
    hub.Start();
    FAIL() << "the start went on";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Fatal error: Unable to start queue server.");
  }
  EXPECT_EQ(capture.Count("[ProxyServer::Start] Unable to start queue server with code = 1100"), 1u);
  // The WebSocket server was never started.
  EXPECT_THROW(RawWebSocketClient{ports.web_socket}, std::runtime_error);
}

// A stop does not wait for the proxy thread to work through its queue: what
// waits there when the stop comes is let go of, not handled, so that a queue
// that a flood of messages filled cannot hold the stop back.
TEST(ProxyServerTest, AStopLetsGoOfWhatWaitsInTheProxyThreadsQueue) {
  testing::LogCapture capture;
  vexa::test::TempFolder dir;
  Outbox outbox;
  auto web_socket_server = std::make_unique<ScriptedWebSocketServer>(outbox);
  auto queue = std::make_unique<ScriptedMessageQueue>(outbox);
  const ScriptedWebSocketServer& clients = *web_socket_server;
  ScriptedMessageQueue& service = *queue;
  // Each request goes to the service as the proxy thread handles it.
  ProxyServer hub(LoadConfiguration(dir, Ports{}, R"(, "maxSimultaneousMessages": 100)"),
                  std::move(web_socket_server), std::move(queue));
  hub.Start();
  clients.Hub().on_connect("client", {"127.0.0.1", 50000});
  service.HoldSends();
  clients.Hub().on_message("client", std::make_shared<const std::string>(RequestEnvelope("handled")));
  ASSERT_TRUE(service.AwaitHeldSend(10s)) << "the first request did not come to the service's side";
  constexpr int kWaiting = 10;
  for (int i = 0; i < kWaiting; ++i) {
    clients.Hub().on_message("client",
                             std::make_shared<const std::string>(RequestEnvelope("waiting " + std::to_string(i))));
  }

  std::jthread stopper([&] { hub.Stop(); });
  // Destroyed before the stopper is joined, however the test ends.
  const struct SendsLetGo {
    ScriptedMessageQueue& service;
    ~SendsLetGo() { service.LetSendsGo(); }
  } sends_let_go{service};
  ASSERT_TRUE(vexa::test::WaitUntil(
      [&] { return capture.Count("[ProxyServer::Stop] Stopping the proxy server.") == 1; }, 10s))
      << "the stop did not begin";
  service.LetSendsGo();
  stopper.join();
  const auto handled = outbox.Next();
  ASSERT_TRUE(handled) << "the request under way when the stop came did not reach the service";
  EXPECT_EQ(handled->to, "service");
  EXPECT_EQ(outbox.Waiting(), 0u) << "requests that waited in the proxy thread's queue were handled after the stop";
}

}  // namespace
}  // namespace vexa::proxy
