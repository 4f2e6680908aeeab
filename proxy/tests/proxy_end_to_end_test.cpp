// The real VexaTovrenServer program between real WebSocket clients (the
// Python websockets library) and a stand-in device service on ZeroMQ.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "client_line_budget.h"
#include "deadline.h"
#include "logger.h"
#include "notarel.h"
#include "private_namespaces.h"
#include "resident_memory.h"
#include "support/large_request.h"
#include "support/output_drain.h"
#include "support/proxy_harness.h"
#include "support/python_ws_client.h"
#include "support/raw_web_socket_client.h"
#include "support/test_support.h"
#include "temp_folder.h"
#include "transport.pb.h"
#include "web_socket_session.h"

namespace vexa::proxy {
namespace {

using namespace std::chrono_literals;
using proto::VexaTovrenMessage;
using testing::FakeService;
using testing::ProxyHarness;
using testing::PythonWsClient;

// T = 300 ms and one retry: a request is sent at once, again at 300 ms, and
// expires at 900 ms.
constexpr char kShortTimeouts[] = R"("messageTimeoutMillis": 300, "messageRetries": 1)";
constexpr char kWarmUp[] = "warm-up";
// How long a test waits for one thing it expects (a frame, a connection, a
// process's end) before it fails, naming what it waited for: ample on a
// machine with every core busy.
constexpr std::chrono::milliseconds kWait = 10s;
// Until the ZeroMQ link carries frames, what goes over it is lost: a pong is
// published again when it has not reached the client after kPongResend, a
// warm-up request sent again when it has not reached the service after
// kWarmUpResend.
constexpr std::chrono::milliseconds kPongResend = 100ms;
constexpr std::chrono::milliseconds kWarmUpResend = 1s;

std::string RequestEnvelope(const std::string& user_context, const std::string& guid = {}) {
  VexaTovrenMessage envelope;
  envelope.mutable_header()->set_user_context(user_context);
  envelope.mutable_header()->set_guid(guid);
  envelope.mutable_request()->mutable_product_request()->mutable_get_all_products_request();
  return envelope.SerializeAsString();
}

std::string AckEnvelope(const std::string& response_guid) {
  VexaTovrenMessage envelope;
  envelope.mutable_ack()->set_response_guid(response_guid);
  return envelope.SerializeAsString();
}

std::string KillEnvelope() {
  VexaTovrenMessage envelope;
  envelope.mutable_header()->set_user_context("kill-context");
  envelope.mutable_kill();
  return envelope.SerializeAsString();
}

std::string PongEnvelope(double timestamp) {
  VexaTovrenMessage envelope;
  envelope.mutable_header()->set_timestamp(timestamp);
  envelope.mutable_pong();
  return envelope.SerializeAsString();
}

std::string EventEnvelope(double timestamp) {
  VexaTovrenMessage envelope;
  envelope.mutable_header()->set_timestamp(timestamp);
  envelope.mutable_event()->mutable_connection_event()->mutable_client_connection_event();
  return envelope.SerializeAsString();
}

// How often the log's text holds the text.
std::size_t Occurrences(std::string_view log, std::string_view text) {
  std::size_t count = 0;
  for (auto at = log.find(text); at != std::string_view::npos; at = log.find(text, at + 1)) {
    ++count;
  }
  return count;
}

VexaTovrenMessage Parse(const std::string& bytes) {
  VexaTovrenMessage envelope;
  EXPECT_TRUE(envelope.ParseFromString(bytes));
  return envelope;
}

// The example client of the client page, as the page shows it: the Python
// block under its heading "An example client".
std::string PageExampleClient() {
  const std::string page = testing::ReadFile(VEXA_CLIENT_PAGE);
  constexpr std::string_view kOpening = "\n```python\n";
  const auto section = page.find("\n## An example client\n");
  const auto start = section == std::string::npos ? section : page.find(kOpening, section);
  const auto end = start == std::string::npos ? start : page.find("\n```\n", start + kOpening.size());
  if (end == std::string::npos) {
    throw std::runtime_error("no Python block under \"An example client\" in " VEXA_CLIENT_PAGE);
  }
  return page.substr(start + kOpening.size(), end + 1 - start - kOpening.size());
}

// Runs the page's example client with the proxy's address until it ends:
// what it wrote and its status.
vexa::test::Finished RunPageExampleClient(int port) {
  const vexa::test::TempFolder folder;
  const std::string program = folder.Write("client.py", PageExampleClient());
  return vexa::test::RunToEnd({VEXA_PYTHON, program, "ws://127.0.0.1:" + std::to_string(port)},
                              {{"PYTHONPATH", VEXA_PROTO_PYTHON_DIR}}, PythonWsClient::kWait);
}

// The most the kernel lets a TCP socket's send buffer grow to: the third
// figure of net.ipv4.tcp_wmem.
std::size_t LargestSendBuffer() {
  std::istringstream figures(testing::ReadFile("/proc/sys/net/ipv4/tcp_wmem"));
  std::size_t smallest = 0;
  std::size_t usual = 0;
  std::size_t largest = 0;
  if (!(figures >> smallest >> usual >> largest)) {
    throw std::runtime_error("cannot read net.ipv4.tcp_wmem");
  }
  return largest;
}

// A client of the proxy that leaves out what the link checks of the fixture
// leave behind: pongs, and the warm-up requests' answers (acknowledged here)
// and expiries (counted). Each wait names what the test awaits: a connection
// that ends, or a text frame, throws with that name, for no envelope can
// come after it.
class Client {
 public:
  explicit Client(int port) : socket_(port) {
    const auto opened = socket_.Next(PythonWsClient::kWait);
    if (!opened) {
      throw std::runtime_error("the client's connection did not open");
    }
    if (opened->kind != "open") {
      throw std::runtime_error("the client could not connect: " + opened->bytes);
    }
  }

  void Send(const std::string& bytes) { socket_.SendBinary(bytes); }

  // The next envelope, as bytes; pongs too when `with_pongs`.
  std::optional<std::string> Next(const std::string& what, std::chrono::milliseconds wait = kWait,
                                  bool with_pongs = false) {
    const vexa::test::Deadline deadline(wait);
    while (auto bytes = NextFrame(what, deadline.Left())) {
      const VexaTovrenMessage envelope = Parse(*bytes);
      if (!envelope.header().user_context().starts_with(kWarmUp) && (with_pongs || !envelope.has_pong())) {
        return bytes;
      }
    }
    return std::nullopt;
  }

  // The next envelope, one the test cannot go on without.
  std::string Expect(const std::string& what) {
    auto bytes = Next(what);
    if (!bytes) {
      throw std::runtime_error("the client did not receive " + what);
    }
    return *bytes;
  }

  // Until the proxy has expired `count` warm-up requests; other envelopes
  // that come meanwhile are dropped.
  void AwaitExpiredWarmUps(int count) {
    const vexa::test::Deadline deadline(kWait);
    while (expired_warm_ups_ < count) {
      if (!NextFrame("the warm-up requests' expiry", deadline.Left())) {
        throw std::runtime_error("the proxy did not expire the unanswered warm-up requests");
      }
    }
  }

  PythonWsClient& Socket() { return socket_; }

 private:
  std::optional<std::string> NextFrame(const std::string& what, std::chrono::milliseconds wait) {
    const auto received = socket_.Next(wait);
    if (!received) {
      return std::nullopt;
    }
    if (received->kind != "message") {
      throw std::runtime_error("the client's connection ended (" + received->kind + " " +
                               std::to_string(received->code) + " " + received->bytes + ") while it awaited " +
                               what);
    }
    if (received->type != "binary") {
      throw std::runtime_error("the proxy sent a " + received->type + " frame while the client awaited " + what +
                               "; envelopes go in binary ones");
    }
    const VexaTovrenMessage envelope = Parse(received->bytes);
    if (envelope.header().user_context().starts_with(kWarmUp)) {
      if (envelope.has_response()) {
        Send(AckEnvelope(envelope.header().guid()));
      } else if (envelope.header().status() == 504) {
        ++expired_warm_ups_;
      }
    }
    return received->bytes;
  }

  PythonWsClient socket_;
  int expired_warm_ups_ = 0;
};

class ProxyEndToEndTest : public ::testing::Test {
 protected:
  void StartProxy(const std::string& extra_config = kShortTimeouts) {
    proxy_ = std::make_unique<ProxyHarness>(extra_config);
    proxy_->Start();
  }

  // A client, with both directions of the ZeroMQ link proven to carry frames.
  std::unique_ptr<Client> ConnectThroughLink(FakeService& service, bool service_answers) {
    auto client = std::make_unique<Client>(proxy_->WebSocketPort());
    AwaitLink(service, *client, service_answers);
    return client;
  }

  // Until both directions of the ZeroMQ link carry frames for the client.
  static void AwaitLink(FakeService& service, Client& client, bool service_answers) {
    AwaitPongThrough(service, client);

    std::optional<std::pair<std::string, std::string>> received;
    int sent = 0;
    const vexa::test::Deadline deadline(kWait);
    while (!received && !deadline.Passed()) {
      client.Send(RequestEnvelope(kWarmUp + std::to_string(sent++)));
      received = service.NextReceived(std::min(kWarmUpResend, deadline.Left()));
    }
    if (!received) {
      throw std::runtime_error("no request came through the proxy to the service");
    }
    if (!service_answers) {
      // Unanswered, the warm-up requests are tracked until they expire, and
      // until then they count against the limit of requests in flight.
      client.AwaitExpiredWarmUps(sent);
    }
  }

  // Until a pong the service publishes reaches the client: a publisher drops
  // what it sends before the subscription reaches it, and the proxy sends to
  // the clients it has seen connect.
  static void AwaitPongThrough(FakeService& service, Client& client) {
    const vexa::test::Deadline deadline(kWait);
    for (int attempt = 0; !deadline.Passed(); ++attempt) {
      service.Publish(PongEnvelope(attempt));
      if (client.Next("a pong", std::min(kPongResend, deadline.Left()), true)) {
        return;
      }
    }
    throw std::runtime_error("no pong came through the proxy to the client");
  }

  // The next request the service received with that user context.
  static VexaTovrenMessage ReceivedRequest(FakeService& service, const std::string& user_context,
                                           std::string* bytes = nullptr) {
    const vexa::test::Deadline deadline(kWait);
    while (const auto received = service.NextReceived(deadline.Left())) {
      const VexaTovrenMessage envelope = Parse(received->second);
      if (received->first == "request" && envelope.header().user_context() == user_context) {
        if (bytes != nullptr) {
          *bytes = received->second;
        }
        return envelope;
      }
    }
    throw std::runtime_error("the service never received the request " + user_context);
  }

  // True when the service receives nothing more with that GUID within `wait`.
  static bool NoMoreWithGuid(FakeService& service, const std::string& guid, std::chrono::milliseconds wait) {
    const vexa::test::Deadline deadline(wait);
    while (const auto received = service.NextReceived(deadline.Left())) {
      if (Parse(received->second).header().guid() == guid) {
        return false;
      }
    }
    return true;
  }

  // The kill order as the service received it.
  static std::string ReceivedKill(FakeService& service) {
    const vexa::test::Deadline deadline(kWait);
    while (const auto received = service.NextReceived(deadline.Left())) {
      if (received->first == "kill") {
        return received->second;
      }
    }
    throw std::runtime_error("the service never received the kill order");
  }

  // A client that reads nothing of an event larger than what the socket
  // buffers hold, and then ends its sending side (without a close frame)
  // while the proxy's write of the event waits; the proxy has seen its end.
  std::unique_ptr<testing::RawWebSocketClient> HalfClosedWhileAWriteWaits(FakeService& service) {
    // A receive buffer that does not grow: the event waits on the proxy's side.
    constexpr int kReceiveBuffer = 64 * 1024;
    auto client = std::make_unique<testing::RawWebSocketClient>(proxy_->WebSocketPort(), kReceiveBuffer);
    if (client->Upgrade({"Host: localhost"}) != 101) {
      throw std::runtime_error("the client's upgrade failed");
    }
    // Until a pong reaches it: the proxy counts it among its clients then.
    bool ponged = false;
    const vexa::test::Deadline deadline(kWait);
    for (int attempt = 0; !ponged && !deadline.Passed(); ++attempt) {
      service.Publish(PongEnvelope(attempt));
      const auto frame = client->ReadFrame(std::min(kPongResend, deadline.Left()));
      ponged = frame && frame->opcode == testing::RawWebSocketClient::kBinary;
    }
    if (!ponged) {
      throw std::runtime_error("no pong came through the proxy to the client");
    }
    const int ended_before = LogCount(kEndedWithoutClose);
    // More than the socket buffers of both ends hold: the proxy's grows to
    // the machine's largest send buffer at the most.
    service.PublishLargeEvent(LargestSendBuffer() + 2 * 1024 * 1024);
    // Far more than the pongs that may still come.
    if (!vexa::test::WaitUntil([&] { return client->UnreadBytes() >= 32 * 1024; }, kWait)) {
      throw std::runtime_error("the event did not come to the client");
    }
    client->HalfClose();
    if (!vexa::test::WaitUntil([&] { return LogCount(kEndedWithoutClose) > ended_before; }, kWait)) {
      throw std::runtime_error("the proxy did not see the client's end");
    }
    return client;
  }

  static constexpr char kEndedWithoutClose[] = "disconnected with code = 1006";

  // How often the proxy's log so far holds the text.
  int LogCount(std::string_view text) const { return static_cast<int>(Occurrences(proxy_->ReadLog(), text)); }

  // The kill sequence's checks in the proxy's log so far.
  int KillChecks() const { return LogCount("Checking if the Tovren service is killed."); }

  std::unique_ptr<ProxyHarness> proxy_;
};

TEST_F(ProxyEndToEndTest, RequestIsStampedAnsweredAndAcknowledgedWithoutResend) {
  // A time-out that the stand-in service's answer and the acknowledgement
  // surely beat on a machine with every core busy, where the answer alone
  // has taken 2 s: a request answered later is rightly sent again.
  constexpr auto kTimeout = 5s;
  StartProxy(R"("messageTimeoutMillis": )" + std::to_string(std::chrono::milliseconds(kTimeout).count()) +
             R"(, "messageRetries": 1)");
  FakeService service(*proxy_, /*answer=*/true);
  auto client = ConnectThroughLink(service, true);

  client->Send(RequestEnvelope("ctx-1", "client-guid"));
  const VexaTovrenMessage at_service = ReceivedRequest(service, "ctx-1");
  const std::string guid = at_service.header().guid();
  EXPECT_EQ(guid.size(), 36u);
  EXPECT_NE(guid, "client-guid");

  const VexaTovrenMessage answered = Parse(client->Expect("the response"));
  ASSERT_TRUE(answered.has_response());
  EXPECT_EQ(answered.header().guid(), guid);
  EXPECT_EQ(answered.header().user_context(), "ctx-1");
  EXPECT_EQ(answered.header().status(), 0u);

  // The response reached the client through a task of the WebSocket thread.
  EXPECT_NE(proxy_->ReadLog().find("[MicroWebSocketServer::OnAsyncSignal] Received message from queue."),
            std::string::npos);

  client->Send(AckEnvelope(guid));
  // Neither side hears of it again when the time-out passes.
  EXPECT_FALSE(client->Next("nothing more", kTimeout + 500ms));
  EXPECT_TRUE(NoMoreWithGuid(service, guid, 100ms));
}

TEST_F(ProxyEndToEndTest, ResponseIsResentUntilAcknowledged) {
  // The request must live until the stand-in service answers, which takes
  // seconds on a machine with every core busy: T = 1 s and three retries
  // give it 10 s.
  StartProxy(R"("messageTimeoutMillis": 1000, "messageRetries": 3)");
  FakeService service(*proxy_, /*answer=*/true);
  auto client = ConnectThroughLink(service, true);

  client->Send(RequestEnvelope("ctx-resend"));
  const std::string first = client->Expect("the response");
  const VexaTovrenMessage answered = Parse(first);
  ASSERT_TRUE(answered.has_response()) << "status " << answered.header().status() << " came in place of the response";
  EXPECT_EQ(answered.header().user_context(), "ctx-resend");
  EXPECT_EQ(client->Expect("the resent response"), first);
  client->Send(AckEnvelope(Parse(first).header().guid()));
}

TEST_F(ProxyEndToEndTest, UnansweredRequestIsResentThenExpiresWith504) {
  StartProxy();
  FakeService service(*proxy_, /*answer=*/false);
  auto client = ConnectThroughLink(service, false);

  client->Send(RequestEnvelope("ctx-504"));
  std::string first;
  std::string resent;
  ReceivedRequest(service, "ctx-504", &first);
  ReceivedRequest(service, "ctx-504", &resent);
  EXPECT_EQ(resent, first);

  const VexaTovrenMessage expired = Parse(client->Expect("the 504"));
  EXPECT_EQ(expired.header().status(), 504u);
  EXPECT_EQ(expired.header().user_context(), "ctx-504");
  EXPECT_EQ(expired.header().guid(), "");
  EXPECT_GT(expired.header().timestamp(), 0);
  EXPECT_EQ(expired.message_case(), VexaTovrenMessage::MESSAGE_NOT_SET);
}

TEST_F(ProxyEndToEndTest, RequestBeyondTheQueueLimitIsRefusedWith503) {
  StartProxy(R"("maxQueuedRequests": 2, "messageTimeoutMillis": 5000, "messageRetries": 1)");
  FakeService service(*proxy_, /*answer=*/true);
  auto client = ConnectThroughLink(service, true);
  // From now on nothing answers.
  service.Process().WriteLine("quit");
  ASSERT_TRUE(service.Process().Wait(kWait)) << "the service did not quit";

  client->Send(RequestEnvelope("ctx-a"));
  client->Send(RequestEnvelope("ctx-b"));
  client->Send(RequestEnvelope("ctx-c"));
  const VexaTovrenMessage refused = Parse(client->Expect("the 503"));
  EXPECT_EQ(refused.header().status(), 503u);
  EXPECT_EQ(refused.header().user_context(), "ctx-c");
  EXPECT_EQ(refused.header().guid(), "");
}

// The client page's example, run as the page shows it, ends on the proxy's
// own answer: with no service running its request expires, and it says 504
// and ends with an error.
TEST_F(ProxyEndToEndTest, ThePageExampleClientEndsWithThe504OfItsUnansweredRequest) {
  StartProxy(R"("messageTimeoutMillis": 1000, "messageRetries": 0)");
  const vexa::test::Finished finished = RunPageExampleClient(proxy_->WebSocketPort());
  EXPECT_EQ(finished.status, 1) << finished.output;
  EXPECT_NE(finished.output.find("The proxy answered 504."), std::string::npos) << finished.output;
}

// ... and on a response, which it acknowledges and prints. Its request may be
// lost while the ZeroMQ link comes up: the proxy sends it again.
TEST_F(ProxyEndToEndTest, ThePageExampleClientAcknowledgesAndPrintsItsResponse) {
  StartProxy(R"("messageTimeoutMillis": 2000, "messageRetries": 3)");
  FakeService service(*proxy_, /*answer=*/true);
  const vexa::test::Finished finished = RunPageExampleClient(proxy_->WebSocketPort());
  EXPECT_EQ(finished.status, 0) << finished.output;
  EXPECT_NE(finished.output.find("get_all_products_response"), std::string::npos) << finished.output;
  EXPECT_TRUE(vexa::test::WaitUntil(
      [&] { return LogCount("Corresponding response for the ack found.") == 1; }, kWait))
      << "the proxy did not take the example's acknowledgement";
}

TEST_F(ProxyEndToEndTest, EventsReachEveryClientWithFreshGuidsAndPongsUnchanged) {
  StartProxy();
  FakeService service(*proxy_, /*answer=*/true);
  auto first = ConnectThroughLink(service, true);
  Client second(proxy_->WebSocketPort());
  // The second client is counted once the proxy thread has seen it connect.
  AwaitPongThrough(service, second);

  service.Publish(EventEnvelope(1000));
  service.Publish(EventEnvelope(2000));
  std::vector<std::string> guids;
  for (Client* client : {first.get(), &second}) {
    for (const double timestamp : {1000.0, 2000.0}) {
      const VexaTovrenMessage event = Parse(client->Expect("an event"));
      ASSERT_TRUE(event.has_event());
      EXPECT_EQ(event.header().timestamp(), timestamp);
      EXPECT_EQ(event.header().guid().size(), 36u);
      guids.push_back(event.header().guid());
    }
  }
  // One GUID per event, the same for every client.
  EXPECT_NE(guids[0], guids[1]);
  EXPECT_EQ(guids[0], guids[2]);
  EXPECT_EQ(guids[1], guids[3]);

  const std::string pong = PongEnvelope(123456789.0);
  service.Publish(pong);
  for (Client* client : {first.get(), &second}) {
    const vexa::test::Deadline deadline(kWait);
    std::optional<std::string> received;
    while ((received = client->Next("the pong", deadline.Left(), true)) && *received != pong) {
    }
    EXPECT_TRUE(received) << "the pong did not arrive unchanged";
  }
}

TEST_F(ProxyEndToEndTest, KillGoesToTheServiceAndTheProxyEndsWhenItIsGone) {
  StartProxy();
  FakeService service(*proxy_, /*answer=*/true);
  auto client = ConnectThroughLink(service, true);

  const std::string kill = KillEnvelope();
  client->Send(kill);
  EXPECT_EQ(ReceivedKill(service), kill);
  // Reaped here, so gone for the proxy from now on, however long it took.
  ASSERT_TRUE(service.Process().Wait(kWait)) << "the service did not end at the kill order";
  const int checks_while_it_ran = KillChecks();

  EXPECT_EQ(proxy_->Process().Wait(kWait), 0) << "the proxy did not end well once the service was gone";
  const std::string log = proxy_->ReadLog();
  EXPECT_NE(log.find("Kill callback invoked. Initiating self destruct sequence."), std::string::npos);
  EXPECT_LE(KillChecks(), checks_while_it_ran + 1) << "the proxy went on checking after the service was gone";
  EXPECT_NE(log.find("[AppDelegate::applicationWillTerminate] Terminating service."), std::string::npos);
}

TEST_F(ProxyEndToEndTest, WhileTheServiceRefusesTheKillTheProxyChecksUntilItIsGone) {
  StartProxy();
  FakeService service(*proxy_, /*answer=*/true, /*ignore_kill=*/true);
  auto client = ConnectThroughLink(service, true);
  client->Send(KillEnvelope());
  ReceivedKill(service);

  // The proxy goes on checking while the service runs.
  ASSERT_TRUE(vexa::test::WaitUntil([&] { return KillChecks() >= 3; }, kWait))
      << "the proxy's log shows no three checks for the service";
  service.Process().WriteLine("quit");
  ASSERT_TRUE(service.Process().Wait(kWait)) << "the service did not quit";
  const int checks_while_it_ran = KillChecks();

  EXPECT_EQ(proxy_->Process().Wait(kWait), 0) << "the proxy did not end well once the service was gone";
  EXPECT_LE(KillChecks(), checks_while_it_ran + 1) << "the proxy went on checking after the service was gone";
}

TEST_F(ProxyEndToEndTest, KillWithoutServiceEndsTheProxyAtTheFirstCheck) {
  StartProxy();
  Client client(proxy_->WebSocketPort());
  client.Send(KillEnvelope());
  ASSERT_EQ(proxy_->Process().Wait(kWait), 0) << "the proxy did not end well at the kill order";
  const std::string log = proxy_->ReadLog();
  EXPECT_NE(log.find("Checking if the Tovren service is killed. Time = 0s"), std::string::npos);
  EXPECT_EQ(log.find("Checking if the Tovren service is killed. Time = 1s"), std::string::npos);
}

TEST_F(ProxyEndToEndTest, SigtermStopsInOrderWithLogAndConfiguration) {
  StartProxy();
  Client client(proxy_->WebSocketPort());
  proxy_->Process().Signal(SIGTERM);
  EXPECT_EQ(proxy_->Process().Wait(kWait), 0) << "the proxy did not end well at SIGTERM";
  const auto closed = client.Socket().Next(kWait);
  ASSERT_TRUE(closed) << "the client heard nothing of its connection's end";
  EXPECT_EQ(closed->kind, "closed");
  EXPECT_EQ(closed->code, 1000);

  const std::string log = proxy_->ReadLog();
  EXPECT_NE(log.find("critical - ===== Vantrel Tovren Server v."), std::string::npos);
  EXPECT_NE(log.find("[ProxyServer::Stop] Stopping the proxy server."), std::string::npos);
  EXPECT_NE(testing::ReadFile(proxy_->ConfigFile()).find("\"logProtoMessages\""), std::string::npos);
}

// A client that ended its sending side while a write to it waited, and keeps
// its connection open reading nothing, holds no stop: neither a signal's nor
// the one after another client's Kill.
TEST_F(ProxyEndToEndTest, SigtermEndsTheProxyBesideAClientThatHalfClosedWhileAWriteWaited) {
  StartProxy();
  FakeService service(*proxy_, /*answer=*/true);
  const auto half_closed = HalfClosedWhileAWriteWaits(service);
  proxy_->Process().Signal(SIGTERM);
  EXPECT_EQ(proxy_->Process().Wait(kWait), 0) << "the proxy did not end well at SIGTERM";
}

TEST_F(ProxyEndToEndTest, AKillEndsTheProxyBesideAClientThatHalfClosedWhileAWriteWaited) {
  StartProxy();
  FakeService service(*proxy_, /*answer=*/true);
  const auto half_closed = HalfClosedWhileAWriteWaits(service);
  testing::RawWebSocketClient client(proxy_->WebSocketPort());
  ASSERT_EQ(client.Upgrade({"Host: localhost"}), 101);
  // Sent again until the service ends at it: the proxy's publisher drops what
  // it sends before the service's subscription has reached it.
  bool service_ended = false;
  const vexa::test::Deadline deadline(kWait);
  while (!service_ended && !deadline.Passed()) {
    client.SendFrame(testing::RawWebSocketClient::kBinary, KillEnvelope());
    service_ended = service.Process().Wait(std::min(kWarmUpResend, deadline.Left())).has_value();
  }
  ASSERT_TRUE(service_ended) << "the service did not end at the kill order";
  EXPECT_EQ(proxy_->Process().Wait(kWait), 0) << "the proxy did not end well once the service was gone";
}

TEST_F(ProxyEndToEndTest, PortInUseEndsTheProxyWithAFatalError) {
  StartProxy();
  struct Case {
    const char* taken;
    const char* fatal_error;
  };
  for (const auto& test : {Case{"port", "Fatal error: Unable to start WebSocket server."},
                           Case{"bindPort", "Fatal error: Unable to start queue server."}}) {
    SCOPED_TRACE(test.taken);
    ProxyHarness second;
    // The first proxy's port for one key, free ports for the others.
    const bool web_socket = std::string(test.taken) == "port";
    std::ofstream(second.ConfigFile()) << "{\"port\": " << (web_socket ? proxy_->WebSocketPort() : second.WebSocketPort())
                                       << ", \"bindPort\": " << (web_socket ? second.BindPort() : proxy_->BindPort())
                                       << ", \"gluePort\": " << second.GluePort() << "}";
    second.Start(/*wait_until_listening=*/false);
    EXPECT_EQ(second.Process().Wait(kWait), 1) << "the second proxy did not end with a failure";
    EXPECT_NE(second.ReadLog().find(test.fatal_error), std::string::npos);
  }
}

TEST_F(ProxyEndToEndTest, ALogFileThatCannotBeOpenedEndsTheProxyWithOneLine) {
  ProxyHarness proxy;
  // A folder in the log file's place: not even root can open it for writing.
  std::filesystem::create_directories(proxy.LogFile());
  proxy.Start(/*wait_until_listening=*/false, /*with_stderr=*/true);
  const auto line = proxy.Process().ReadLine(kWait);
  ASSERT_TRUE(line) << "the proxy wrote no line";
  EXPECT_TRUE(line->starts_with("Fatal error: Unable to open the log file.")) << *line;
  EXPECT_EQ(proxy.Process().Wait(kWait), 1) << "the proxy did not end with a failure";
  EXPECT_FALSE(proxy.Process().ReadLine(1s));
}

// The CPU time a process has used so far, all its threads together.
std::chrono::milliseconds CpuTime(pid_t pid) {
  const std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The fields after the command name, which may hold blanks and ends at the
  // last ')': the state is the third field, the user and system times the
  // 14th and 15th, in clock ticks.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string skipped;
  for (int field = 3; field < 14; ++field) {
    fields >> skipped;
  }
  long long user = 0;
  long long system = 0;
  if (!(fields >> user >> system)) {
    throw std::runtime_error("cannot read the CPU time of process " + std::to_string(pid));
  }
  return std::chrono::milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// The soft and hard limits of open files that a process runs with.
std::pair<std::string, std::string> OpenFileLimits(pid_t pid) {
  std::istringstream lines(testing::ReadFile("/proc/" + std::to_string(pid) + "/limits"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("Max open files")) {
      std::istringstream fields(line.substr(std::string_view("Max open files").size()));
      std::pair<std::string, std::string> limits;
      fields >> limits.first >> limits.second;
      return limits;
    }
  }
  throw std::runtime_error("no limit of open files for process " + std::to_string(pid));
}

constexpr char kRoomForClients[] = "[MicroWebSocketServer::StartAsync] Room for ";
constexpr char kAtCapacity[] = "[MicroWebSocketServer::Accept] Holding ";
constexpr char kAcceptingAgain[] = "[MicroWebSocketServer::Accept] Accepting connections again: a client left.";
constexpr char kClientConnected[] = "[ProxyServer::HandleWebSocketConnection] Client connected from ";
// Long enough for a proxy that kept trying at once to use a good share of a
// core, even on a busy machine, where one that waits uses next to none.
constexpr std::chrono::milliseconds kCpuWindow = 3s;

// Clients that each hold one of the proxy's files beyond those it keeps
// (`count` of them, more than it holds: the others wait to be accepted).
std::vector<std::unique_ptr<testing::RawWebSocketClient>> IdleClients(int port, rlim_t count) {
  std::vector<std::unique_ptr<testing::RawWebSocketClient>> idle;
  for (rlim_t i = 0; i < count; ++i) {
    idle.push_back(std::make_unique<testing::RawWebSocketClient>(port));
    idle.back()->SendUpgradeRequest({"Host: localhost"});
  }
  return idle;
}

// The clients the proxy said it has room for, once it said so: its limit of
// open files less those open at start and those it keeps.
std::size_t ClientRoom(const std::string& log, rlim_t limit) {
  const auto at = log.find(kRoomForClients);
  if (at == std::string::npos) {
    throw std::runtime_error("the proxy did not say for how many clients it has room");
  }
  // "Room for N clients within the limit of L open files: F are open at start
  // and R are kept for ..."
  std::istringstream words(log.substr(at + std::string_view(kRoomForClients).size()));
  std::size_t room = 0;
  std::size_t open = 0;
  std::size_t kept = 0;
  std::string word;
  words >> room;
  while (words >> word && word != "files:") {
  }
  words >> open >> word >> word >> word >> word >> word >> kept;
  EXPECT_EQ(room + open + kept, limit) << log.substr(at, 200);
  return room;
}

// The proxy's CPU time over a window in which it should only wait.
std::chrono::milliseconds CpuTimeWhileWaiting(pid_t pid) {
  const auto before = CpuTime(pid);
  std::this_thread::sleep_for(kCpuWindow);
  return CpuTime(pid) - before;
}

// With idle clients holding every file it gives clients and more clients
// waiting to be accepted, the proxy pauses accepting instead of trying again
// at once, says so once, and serves again once the idle clients have left. It
// starts below its hard limit of open files and raises itself to it.
TEST_F(ProxyEndToEndTest, AtItsOpenFileLimitTheProxyPausesAcceptingAndServesAgainOnceIdleClientsLeave) {
  constexpr rlim_t kHardLimit = 64;
  // A time-out that the stand-in service's answer surely beats on a busy machine.
  proxy_ = std::make_unique<ProxyHarness>(R"("messageTimeoutMillis": 5000, "messageRetries": 1)");
  proxy_->LimitOpenFiles(kHardLimit / 2, kHardLimit);
  proxy_->Start();
  // Every client that comes and goes is logged, more than a pipe holds.
  const testing::OutputDrain drain(proxy_->Process());
  const pid_t pid = proxy_->Process().Pid();
  EXPECT_EQ(OpenFileLimits(pid), std::make_pair(std::string("64"), std::string("64")));
  EXPECT_EQ(LogCount("[main] Running with a limit of 64 open files."), 1);
  // The server listens before it counts its files and says what they leave.
  ASSERT_TRUE(vexa::test::WaitUntil([&] { return LogCount(kRoomForClients) > 0; }, kWait))
      << "the proxy did not say for how many clients it has room";
  const std::size_t room = ClientRoom(proxy_->ReadLog(), kHardLimit);
  ASSERT_GT(room, 1u);
  FakeService service(*proxy_, /*answer=*/true);
  auto client = ConnectThroughLink(service, true);

  // Those beyond the proxy's room wait in the queue of its listening socket,
  // which keeps telling it that there is a connection to accept.
  auto idle = IdleClients(proxy_->WebSocketPort(), kHardLimit);
  ASSERT_TRUE(vexa::test::WaitUntil([&] { return LogCount(kAtCapacity) > 0; }, kWait))
      << "the proxy did not log that it holds as many clients as it has room for";
  ASSERT_TRUE(vexa::test::WaitUntil([&] { return LogCount(kClientConnected) == static_cast<int>(room); }, kWait))
      << "the proxy did not take the clients it has room for";

  EXPECT_LT(CpuTimeWhileWaiting(pid), kCpuWindow / 4) << "the proxy kept busy at its limit";
  EXPECT_EQ(LogCount(kClientConnected), static_cast<int>(room)) << "the proxy took more clients than it has room for";
  EXPECT_EQ(LogCount(std::string(kAtCapacity) + std::to_string(room) + " clients"), 1);
  EXPECT_EQ(LogCount(kAtCapacity), 1) << "said more than once while it waited";

  // The waiting clients leave too, but their connections stay queued until
  // the proxy accepts them, which may fill it again for a moment: the pause
  // that was logged has its end, and those within a minute of it are only
  // counted.
  idle.clear();
  ASSERT_TRUE(vexa::test::WaitUntil([&] { return LogCount(kAcceptingAgain) >= LogCount(kAtCapacity); }, kWait))
      << "the proxy did not log that it accepts again";
  EXPECT_EQ(LogCount(kAtCapacity), 1);

  // The client that stayed and a new one are served.
  client->Send(RequestEnvelope("ctx-after-the-limit"));
  EXPECT_TRUE(Parse(client->Expect("the response")).has_response());
  Client fresh(proxy_->WebSocketPort());
  AwaitPongThrough(service, fresh);

  // With clients, and within a minute of a pause, a stop is as prompt.
  proxy_->Process().Signal(SIGTERM);
  EXPECT_EQ(proxy_->Process().Wait(kWait), 0) << "the proxy did not end well at SIGTERM";
}

// A proxy that holds as many clients as it has room for still has the files
// to link to a service that starts, as after a restart of the service: the
// publisher accepts the service's connection and the subscriber connects to
// it, and no thread of the proxy spins.
TEST_F(ProxyEndToEndTest, AProxyFullOfClientsLinksToAServiceThatStartsAfterThem) {
  constexpr rlim_t kLimit = 64;
  proxy_ = std::make_unique<ProxyHarness>(R"("messageTimeoutMillis": 5000, "messageRetries": 1)");
  proxy_->LimitOpenFiles(kLimit, kLimit);
  proxy_->Start();
  const testing::OutputDrain drain(proxy_->Process());
  Client client(proxy_->WebSocketPort());
  auto idle = IdleClients(proxy_->WebSocketPort(), kLimit);
  ASSERT_TRUE(vexa::test::WaitUntil([&] { return LogCount(kAtCapacity) > 0; }, kWait))
      << "the proxy did not log that it holds as many clients as it has room for";

  FakeService service(*proxy_, /*answer=*/true);
  AwaitLink(service, client, true);
  client.Send(RequestEnvelope("ctx-full"));
  const VexaTovrenMessage answered = Parse(client.Expect("the response"));
  EXPECT_TRUE(answered.has_response()) << "status " << answered.header().status() << " came in place of the response";
  EXPECT_EQ(answered.header().user_context(), "ctx-full");
  EXPECT_LT(CpuTimeWhileWaiting(proxy_->Process().Pid()), kCpuWindow / 4) << "the proxy kept busy while full";
  proxy_->Process().Signal(SIGTERM);
  EXPECT_EQ(proxy_->Process().Wait(kWait), 0) << "the proxy did not end well at SIGTERM while full";
}

// Below the files the proxy keeps and those open at its start, no client
// fits: the log says so, and a client waits unanswered. The proxy still
// takes the service's heartbeat, and ends in order at SIGTERM or SIGINT,
// though its WebSocket server has nothing to wait for.
TEST_F(ProxyEndToEndTest, WithNoRoomForAClientTheProxySaysSoAcceptsNoneAndStopsAtASignal) {
  constexpr rlim_t kLimit = 40;
  constexpr char kNoClientFits[] = "[MicroWebSocketServer::StartAsync] No client fits within the limit of 40 open files: ";
  constexpr char kHeartbeatTaken[] = "[ProxyServer::HandleQueueMessage] Received message from middleware.";
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(signal));
    proxy_ = std::make_unique<ProxyHarness>();
    proxy_->LimitOpenFiles(kLimit, kLimit);
    proxy_->Start();
    // The server listens before it counts its files and says what they leave.
    ASSERT_TRUE(vexa::test::WaitUntil([&] { return LogCount(kNoClientFits) > 0; }, kWait))
        << "the proxy did not say that no client fits";
    EXPECT_EQ(LogCount(kNoClientFits), 1);
    EXPECT_EQ(LogCount(kRoomForClients), 0);
    testing::RawWebSocketClient client(proxy_->WebSocketPort());
    client.SendUpgradeRequest({"Host: localhost"});
    EXPECT_FALSE(client.HasInput(1s)) << "the proxy answered a client it has no room for";

    // Heartbeats until one has reached the proxy's message thread: lost
    // while the link is not up yet, as a publisher's frames are.
    FakeService service(*proxy_, /*answer=*/false);
    const vexa::test::Deadline deadline(kWait);
    for (double beat = 0; LogCount(kHeartbeatTaken) == 0 && !deadline.Passed(); ++beat) {
      service.Publish(PongEnvelope(beat));
      std::this_thread::sleep_for(kPongResend);
    }
    ASSERT_GT(LogCount(kHeartbeatTaken), 0) << "no heartbeat reached the proxy";
    service.Publish(PongEnvelope(-1));

    proxy_->Process().Signal(signal);
    EXPECT_EQ(proxy_->Process().Wait(kWait), 0) << "the proxy did not end well at the signal";
    EXPECT_EQ(LogCount("[main] Received signal " + std::to_string(signal) + ". Terminating."), 1);
    EXPECT_EQ(LogCount("[ProxyServer::Stop] Stopping the proxy server."), 1);
  }
}

// A large request passes through several buffers of the proxy at once (the
// frame read, the envelope parsed and stamped, the copy kept for a resend and
// the one published to the service). Once a few clients' requests of the
// largest size are done with (here they expire, as no service answers), the
// proxy, its clients still connected, holds close to what it held before
// them: the memory goes back to the system rather than staying with the
// allocator for later.
TEST_F(ProxyEndToEndTest, OnceLargeRequestsAreDoneWithTheProxyGivesTheirMemoryBack) {
  constexpr int kClients = 4;
  constexpr std::size_t kLargest = WebSocketSession::kMaxPayloadLength;
  // Less than a quarter of one of the requests.
  constexpr long kKeptKiB = kLargest / 4 / 1024;
  proxy_ = std::make_unique<ProxyHarness>(kShortTimeouts);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer holds freed blocks back (256 MiB of them) to catch a
  // use after their release; without that, it unmaps a large block once freed.
  const char* options = std::getenv("ASAN_OPTIONS");
  proxy_->SetEnvironment("ASAN_OPTIONS", std::string(options != nullptr ? options : "") + ":quarantine_size_mb=0");
#endif
  proxy_->Start();
  std::vector<std::unique_ptr<testing::RawWebSocketClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<testing::RawWebSocketClient>(proxy_->WebSocketPort()));
    ASSERT_EQ(clients.back()->Upgrade({"Host: localhost"}), 101);
  }
  const pid_t pid = proxy_->Process().Pid();
  const long before = vexa::test::ResidentKiB(pid);

  for (int i = 0; i < kClients; ++i) {
    clients[i]->SendFrame(testing::RawWebSocketClient::kBinary,
                          testing::LargeRequestEnvelope("large-" + std::to_string(i)));
  }
  // The proxy takes the requests one after the other, each for seconds on a
  // busy machine: the answers share one wait, of one bound for each.
  const vexa::test::Deadline deadline(kWait * kClients);
  for (int i = 0; i < kClients; ++i) {
    std::optional<VexaTovrenMessage> answer;
    while (!answer && !deadline.Passed()) {
      const auto frame = clients[i]->ReadFrame(deadline.Left());
      if (frame && frame->opcode == testing::RawWebSocketClient::kBinary) {
        answer = Parse(frame->payload);
      }
    }
    ASSERT_TRUE(answer) << "client " << i << " received no answer to its large request";
    EXPECT_EQ(answer->header().status(), 504u);
    EXPECT_EQ(answer->header().user_context(), "large-" + std::to_string(i));
  }

  // The last buffers are freed just after the last answer is sent.
  const auto risen = [&] { return vexa::test::ResidentKiB(pid) - before; };
  EXPECT_TRUE(vexa::test::WaitUntil([&] { return risen() < kKeptKiB; }, kWait))
      << "the proxy's resident memory stayed " << risen() << " KiB above what it was before its clients' "
      << kClients << " requests of " << kLargest / 1024 / 1024 << " MiB";
}

// A build with ThreadSanitizer, which undefines its own macro where
// protobuf's headers are seen and tells libstdc++ of it instead.
#if defined(__SANITIZE_THREAD__) || defined(_GLIBCXX_TSAN)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
// Whether the proxy's resident memory shows what it holds: the sanitizers'
// allocators keep memory of their own, and only the C library's gives back
// what was freed as the proxy sets it to.
constexpr bool kAllocatorGivesBack = !kThreadSanitizer && !kAddressSanitizer;

// While the service answers nothing (busy, or restarting), clients that send
// many requests of the largest size fill the proxy's queue only up to what
// waiting requests may hold, for one client (the first one's, sent alone)
// and in all (the others', sent at once): the rest are refused with a 503 at
// once. Once the proxy has handled them, what it holds beyond what it held
// before is the bound at most: the buffers each message passed through on
// its way have gone back to the system. Every request gets one answer: a
// 503, or, once the service answers again, its response (a 504 only should
// it expire first).
TEST_F(ProxyEndToEndTest, WhileTheServiceIsSilentLargeRequestsHoldNoMoreThanTheBoundAndEachIsAnswered) {
  if (kThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer watches every byte the proxy copies, so that each of these requests of 16 "
                    "MiB takes it seconds on its way; this test runs no thread that the others here do not";
  }
  constexpr int kClients = 3;
  constexpr std::size_t kLargest = WebSocketSession::kMaxPayloadLength;
  // Of the requests just below the largest size, two fit in a client's share
  // and four in the whole bound.
  constexpr int kFitForOneClient = Notarel::kMaxQueuedRequestBytesPerClient / kLargest;
  constexpr int kFitInAll = Notarel::kMaxQueuedRequestBytes / kLargest;
  // One more than its share from the first client, as many as a share from
  // each of the others, more than the rest of the bound holds.
  const auto requests_of = [](int client) { return client == 0 ? kFitForOneClient + 1 : kFitForOneClient; };
  static_assert((kClients - 1) * kFitForOneClient > kFitInAll - kFitForOneClient);
  constexpr char kRequestHandled[] = "[Notarel::ProcessIncomingMessage] Processing REQUEST message from ";
  // Time enough that no request expires before the service answers again,
  // even on a busy machine.
  StartProxy(R"("messageTimeoutMillis": 20000, "messageRetries": 1)");
  const testing::OutputDrain proxy_output(proxy_->Process());
  FakeService service(*proxy_, /*answer=*/true);
  auto link = ConnectThroughLink(service, true);
  service.Hold();
  // Each request the service receives is a line of its bytes in hexadecimal.
  const testing::OutputDrain service_output(service.Process());

  std::vector<std::unique_ptr<testing::RawWebSocketClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<testing::RawWebSocketClient>(proxy_->WebSocketPort()));
    ASSERT_EQ(clients.back()->Upgrade({"Host: localhost"}), 101);
  }
  const auto context = [](int client, int request) {
    return "large-" + std::to_string(client) + "-" + std::to_string(request);
  };
  const int handled_before = LogCount(kRequestHandled);
  const pid_t pid = proxy_->Process().Pid();
  const long before = vexa::test::ResidentKiB(pid);

  // Each client's requests one after the other, from a thread of its own.
  // The proxy handles them one after the other, each for seconds on a busy
  // machine: a wait allows one bound for each.
  int requests = 0;
  const auto send_from = [&](int first, int last) {
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> senders;
    for (int i = first; i <= last; ++i) {
      senders.emplace_back([&, i] {
        try {
          for (int k = 0; k < requests_of(i); ++k) {
            clients[i]->SendFrame(testing::RawWebSocketClient::kBinary, testing::LargeRequestEnvelope(context(i, k)));
          }
        } catch (const std::exception& error) {
          failures[i] = error.what();
        }
      });
    }
    for (auto& sender : senders) {
      sender.join();
    }
    int sent = 0;
    for (int i = first; i <= last; ++i) {
      EXPECT_EQ(failures[i], "") << "client " << i << " could not send its requests";
      sent += requests_of(i);
    }
    requests += sent;
    return vexa::test::WaitUntil([&] { return LogCount(kRequestHandled) == handled_before + requests; },
                                 kWait * sent);
  };
  // The first client alone meets its share; the others, all at once, the
  // bound of all.
  ASSERT_TRUE(send_from(0, 0)) << "the proxy did not handle the first client's large requests";
  ASSERT_TRUE(send_from(1, kClients - 1)) << "the proxy did not handle every large request";
  if (kAllocatorGivesBack) {
    const auto risen = [&] { return vexa::test::ResidentKiB(pid) - before; };
    constexpr long kBoundKiB = Notarel::kMaxQueuedRequestBytes / 1024;
    // What the proxy may hold beside the requests: less than a quarter of one of them.
    constexpr long kKeptKiB = kLargest / 4 / 1024;
    EXPECT_TRUE(vexa::test::WaitUntil([&] { return risen() < kBoundKiB + kKeptKiB; }, kWait))
        << "the proxy's resident memory stayed " << risen() << " KiB above what it was before " << kClients
        << " clients sent " << requests << " requests of " << kLargest / 1024 / 1024
        << " MiB, while the requests waiting may hold " << kBoundKiB << " KiB";
  }

  service.Release();
  // By context: the status of the answer, 0 for a response.
  std::map<std::string, unsigned> answers;
  const vexa::test::Deadline deadline(kWait * requests);
  for (int i = 0; i < kClients; ++i) {
    for (int got = 0; got < requests_of(i);) {
      const auto frame = clients[i]->ReadFrame(deadline.Left());
      ASSERT_TRUE(frame) << "client " << i << " received " << got << " of the answers to its " << requests_of(i)
                         << " large requests";
      ASSERT_NE(frame->opcode, testing::RawWebSocketClient::kClose) << "the proxy closed client " << i;
      if (frame->opcode != testing::RawWebSocketClient::kBinary) {
        continue;
      }
      const VexaTovrenMessage answer = Parse(frame->payload);
      if (answer.has_response()) {
        clients[i]->SendFrame(testing::RawWebSocketClient::kBinary, AckEnvelope(answer.header().guid()));
      }
      EXPECT_TRUE(answers.emplace(answer.header().user_context(), answer.header().status()).second)
          << answer.header().user_context() << " was answered twice";
      ++got;
    }
  }
  int taken = 0;
  for (int i = 0; i < kClients; ++i) {
    int taken_from_client = 0;
    for (int k = 0; k < requests_of(i); ++k) {
      const auto found = answers.find(context(i, k));
      ASSERT_NE(found, answers.end()) << context(i, k) << " was not answered";
      if (found->second != 503) {
        EXPECT_TRUE(found->second == 0 || found->second == 504) << context(i, k) << ": status " << found->second;
        ++taken_from_client;
      }
    }
    EXPECT_LE(taken_from_client, kFitForOneClient)
        << "the proxy took more of client " << i << "'s requests than its share holds";
    if (i == 0) {
      EXPECT_EQ(taken_from_client, kFitForOneClient) << "requests the proxy took from the first client";
    }
    taken += taken_from_client;
  }
  EXPECT_EQ(taken, kFitInAll) << "requests the proxy took while the service was silent";
}

// The proxy's log files, the one written now and those rotated out of it,
// in one text.
std::string AllLogFiles(const ProxyHarness& proxy) {
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(proxy.LogFile().parent_path())) {
    if (entry.path().extension() == ".log") {
      text += testing::ReadFile(entry.path());
    }
  }
  return text;
}

// `count` copies of a frame, as one client sends them in one go.
std::string Repeated(const std::string& frame, std::size_t count) {
  std::string frames;
  frames.reserve(frame.size() * count);
  for (std::size_t i = 0; i < count; ++i) {
    frames += frame;
  }
  return frames;
}

// Sends a flood from a thread of its own: the proxy reads it at its pace, or
// drops the client, or ends. Once destroyed, the client sends no more: its
// sending side is ended, which also ends a send that the proxy holds back.
class FloodSender {
 public:
  FloodSender(testing::RawWebSocketClient& client, std::string frames)
      : client_(client), frames_(std::move(frames)), thread_([this] {
          try {
            client_.SendRaw(frames_);
          } catch (const std::exception&) {
            // The connection ended under the flood: nothing more to send.
          }
          done_ = true;
        }) {}
  ~FloodSender() {
    client_.HalfClose();
    thread_.join();
  }

  FloodSender(const FloodSender&) = delete;
  FloodSender& operator=(const FloodSender&) = delete;

  bool Done() const { return done_; }

 private:
  testing::RawWebSocketClient& client_;
  const std::string frames_;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

constexpr char kStartLine[] = "critical - ===== Vantrel Tovren Server v.";
constexpr char kLeftOutLines[] = "Left out the lines of ";

// One client floods the proxy with messages that hold nothing or next to
// nothing, as fast as TCP takes them: empty frames, frames of one byte, or
// small valid requests while the service is silent (each beyond the queue
// refused with a 503). What the proxy holds stays within what its bounds on a
// client leave (its messages handed on, each counted with its bookkeeping,
// and what waits to be sent to it), another client's request is answered
// meanwhile, and the log keeps the start's lines: after the client's first
// refused messages, a line counts those left out.
TEST_F(ProxyEndToEndTest, AFloodOfEmptyOrTinyMessagesStaysWithinTheBoundsBesideAnotherClientAndKeepsTheLog) {
  // Beside the bounds, what the proxy's threads and allocator may take on
  // their own under the load.
  constexpr long kBoundKiB = (WebSocketSession::kMaxWaitingBytes + 8 * 1024 * 1024) / 1024;
  const struct {
    const char* what;
    std::string frame;
    std::size_t count;
    bool service_silent;
    // A line the proxy writes once the flood has reached it.
    const char* flood_line;
  } floods[] = {
      {"empty frames", testing::RawWebSocketClient::Frame::Encode(testing::RawWebSocketClient::kBinary, ""), 400'000,
       false, "Message is empty."},
      {"frames of one byte", testing::RawWebSocketClient::Frame::Encode(testing::RawWebSocketClient::kBinary, "x"),
       400'000, false, "Unable to parse message."},
      {"small valid requests, the service silent",
       testing::RawWebSocketClient::Frame::Encode(testing::RawWebSocketClient::kBinary, RequestEnvelope("flood")),
       100'000, true, "Error Code = 503"},
  };
  for (const auto& flood : floods) {
    SCOPED_TRACE(flood.what);
    // The flood's first requests wait for the silent service all through the
    // test, so another client's request is refused.
    proxy_ = std::make_unique<ProxyHarness>(R"("messageTimeoutMillis": 60000, "maxQueuedRequests": 5)",
                                            static_cast<int>(Logger::LogLevel::kInfo));
    proxy_->Start();
    const testing::OutputDrain proxy_output(proxy_->Process());
    FakeService service(*proxy_, /*answer=*/true);
    auto other = ConnectThroughLink(service, true);
    if (flood.service_silent) {
      service.Hold();
    }
    testing::RawWebSocketClient flooder(proxy_->WebSocketPort());
    ASSERT_EQ(flooder.Upgrade({"Host: localhost"}), 101);
    const pid_t pid = proxy_->Process().Pid();
    const long before = vexa::test::ResidentKiB(pid);

    {
      const FloodSender sender(flooder, Repeated(flood.frame, flood.count));
      ASSERT_TRUE(vexa::test::WaitUntil([&] { return LogCount(flood.flood_line) > 0; }, kWait))
          << "the flood did not reach the proxy";
      const auto asked = std::chrono::steady_clock::now();
      other->Send(RequestEnvelope("beside the flood"));
      const auto answer = other->Next("the answer to a request beside the flood");
      std::cout << flood.what << ": the other client waited "
                << std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count()
                << " s for its answer\n";
      EXPECT_TRUE(answer) << "the other client's request was not answered beside the flood";
      if (answer) {
        const VexaTovrenMessage envelope = Parse(*answer);
        EXPECT_EQ(envelope.header().user_context(), "beside the flood");
        EXPECT_EQ(envelope.header().status(), flood.service_silent ? 503u : 0u);
      }
      ASSERT_TRUE(vexa::test::WaitUntil([&] { return sender.Done(); }, 6 * kWait))
          << "the proxy did not read the flood";
    }
    if (kAllocatorGivesBack) {
      const long risen = vexa::test::StatusKiB(pid, "VmHWM") - before;
      std::cout << flood.what << ": the proxy's resident memory rose by " << risen << " KiB at most\n";
      EXPECT_LT(risen, kBoundKiB) << "the proxy's resident memory rose by " << risen << " KiB under a flood of "
                                  << flood.count << " " << flood.what;
    }
    flooder.Abort();
    // Its leaving is handled behind whatever of the flood the proxy read.
    EXPECT_TRUE(vexa::test::WaitUntil([&] { return LogCount(kEndedWithoutClose) > 0; }, 6 * kWait))
        << "the proxy did not see the flooding client leave";
    proxy_->Process().Signal(SIGTERM);
    EXPECT_EQ(proxy_->Process().Wait(kWait), 0) << "the proxy did not end well at SIGTERM";
    // The count comes at the interval's end, or at the stop at the latest.
    const std::string log = AllLogFiles(*proxy_);
    EXPECT_NE(log.find(kStartLine), std::string::npos) << "the start's lines went from the log";
    EXPECT_NE(log.find(kLeftOutLines), std::string::npos) << "no line counts the flood's lines left out";
  }
}

// A stop that comes during a flood ends the proxy within seconds, with
// status 0, however many of the flood's messages it has read: what waits to
// be handled is let go of. Here each is a request refused with a 503, as no
// service takes any, which costs the proxy more than any other message.
TEST_F(ProxyEndToEndTest, ASigtermDuringAFloodOfRefusedRequestsEndsTheProxyWithinSeconds) {
  proxy_ = std::make_unique<ProxyHarness>(R"("messageTimeoutMillis": 60000, "maxQueuedRequests": 5)",
                                          static_cast<int>(Logger::LogLevel::kInfo));
  proxy_->Start();
  const testing::OutputDrain proxy_output(proxy_->Process());
  testing::RawWebSocketClient flooder(proxy_->WebSocketPort());
  ASSERT_EQ(flooder.Upgrade({"Host: localhost"}), 101);
  const std::string request =
      testing::RawWebSocketClient::Frame::Encode(testing::RawWebSocketClient::kBinary, RequestEnvelope("flood"));
  const FloodSender sender(flooder, Repeated(request, 1'000'000));
  ASSERT_TRUE(vexa::test::WaitUntil([&] { return LogCount("Error Code = 503") > 0; }, kWait))
      << "the flood did not reach the proxy";
  // Once all of it was sent, or the proxy holds the client back.
  vexa::test::WaitUntil([&] { return sender.Done(); }, 2s);
  const auto signalled = std::chrono::steady_clock::now();
  proxy_->Process().Signal(SIGTERM);
  EXPECT_EQ(proxy_->Process().Wait(kWait), 0) << "the proxy did not end well within " << kWait.count()
                                              << " ms of a SIGTERM during a flood";
  std::cout << "the proxy ended "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count()
            << " s after the SIGTERM\n";
}

constexpr char kMessagesRefused[] = "messages that could not be read or were refused";

// However the proxy is stopped, it writes the count of the lines it left out
// before it ends: every message of a client that could not be read is told or
// counted, exactly, also while the client stays connected.
TEST_F(ProxyEndToEndTest, AStopCountsTheLinesLeftOutOfAClientThatStaysConnected) {
  constexpr std::size_t kUnreadable = 100;
  using Stop = std::function<void(ProxyHarness&, testing::RawWebSocketClient&)>;
  const struct {
    const char* what;
    Stop stop;
  } stops[] = {
      {"SIGTERM", [](ProxyHarness& proxy, testing::RawWebSocketClient&) { proxy.Process().Signal(SIGTERM); }},
      {"SIGINT", [](ProxyHarness& proxy, testing::RawWebSocketClient&) { proxy.Process().Signal(SIGINT); }},
      // No service runs: the first check after the Kill ends the proxy.
      {"a client's Kill",
       [](ProxyHarness&, testing::RawWebSocketClient& client) {
         client.SendFrame(testing::RawWebSocketClient::kBinary, KillEnvelope());
       }},
  };
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop.what);
    proxy_ = std::make_unique<ProxyHarness>("", static_cast<int>(Logger::LogLevel::kInfo));
    proxy_->Start();
    const testing::OutputDrain proxy_output(proxy_->Process());
    testing::RawWebSocketClient client(proxy_->WebSocketPort());
    ASSERT_EQ(client.Upgrade({"Host: localhost"}), 101);
    client.SendRaw(
        Repeated(testing::RawWebSocketClient::Frame::Encode(testing::RawWebSocketClient::kBinary, "x"), kUnreadable) +
        testing::RawWebSocketClient::Frame::Encode(testing::RawWebSocketClient::kBinary, RequestEnvelope("after")));
    // A client's messages are handled in the order it sent them.
    ASSERT_TRUE(vexa::test::WaitUntil([&] { return LogCount("Processing REQUEST message from") == 1; }, kWait))
        << "the proxy did not come to the request behind the unreadable messages";
    stop.stop(*proxy_, client);
    ASSERT_EQ(proxy_->Process().Wait(kWait), 0) << "the proxy did not end well";
    const std::string log = proxy_->ReadLog();
    const std::size_t told = LogCount("Unable to parse message.");
    EXPECT_EQ(told, ClientLineBudget::kMessagesPerClient);
    EXPECT_EQ(told + testing::CountedAsLeftOut(log, kMessagesRefused), kUnreadable)
        << "messages neither told nor counted";
  }
}

// Four clients connect and close again as fast as they can, with or without
// unreadable messages in between. Whatever they cause in the log stays within
// the budget of lines of each interval, for all of them together, and every
// connection, closing and message is told or counted, exactly; the start's
// lines stay. A client's request, the last thing before the stop, shows that
// the proxy handled all that came before it.
TEST_F(ProxyEndToEndTest, ClientsThatReconnectAsFastAsTheyCanCauseNoMoreLinesThanTheBudget) {
  constexpr int kClients = 4;
  const struct {
    const char* what;
    std::size_t unreadable;
    // Their lines, at least twice a connection's, pass the budget.
    int connections;
  } floods[] = {
      {"connecting and closing", 0, 800},
      {"with unreadable messages", 11, 200},
  };
  const std::string unreadable =
      testing::RawWebSocketClient::Frame::Encode(testing::RawWebSocketClient::kBinary, "x");
  for (const auto& flood : floods) {
    SCOPED_TRACE(flood.what);
    const auto started = std::chrono::steady_clock::now();
    proxy_ = std::make_unique<ProxyHarness>("", static_cast<int>(Logger::LogLevel::kInfo));
    proxy_->Start();
    const testing::OutputDrain proxy_output(proxy_->Process());
    std::atomic<int> connections = 0;
    std::vector<std::string> failures(kClients);
    {
      std::vector<std::jthread> clients;
      for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
          try {
            while (connections++ < flood.connections) {
              testing::RawWebSocketClient client(proxy_->WebSocketPort());
              if (client.Upgrade({"Host: localhost"}) != 101) {
                throw std::runtime_error("the upgrade failed");
              }
              client.SendRaw(Repeated(unreadable, flood.unreadable));
              client.SendClose(1000);
              if (!client.WaitForEnd(kWait)) {
                throw std::runtime_error("the proxy did not end the connection after its close");
              }
            }
          } catch (const std::exception& error) {
            failures[i] = error.what();
          }
        });
      }
    }
    for (const auto& failure : failures) {
      ASSERT_EQ(failure, "");
    }
    testing::RawWebSocketClient last(proxy_->WebSocketPort());
    ASSERT_EQ(last.Upgrade({"Host: localhost"}), 101);
    last.SendFrame(testing::RawWebSocketClient::kBinary, RequestEnvelope("last"));
    ASSERT_TRUE(vexa::test::WaitUntil([&] { return LogCount("Processing REQUEST message from") == 1; }, kWait))
        << "the proxy did not come to the last client's request";
    proxy_->Process().Signal(SIGTERM);
    ASSERT_EQ(proxy_->Process().Wait(kWait), 0) << "the proxy did not end well at SIGTERM";
    const auto elapsed = std::chrono::steady_clock::now() - started;

    const std::string log = AllLogFiles(*proxy_);
    EXPECT_NE(log.find(kStartLine), std::string::npos) << "the start's lines went from the log";
    const std::size_t opened = Occurrences(log, "[ProxyServer::HandleWebSocketConnection] Client connected");
    const std::size_t closed = Occurrences(log, "[ProxyServer::HandleWebSocketDisconnection] Client (");
    const std::size_t messages = Occurrences(log, "[ProxyServer::HandleWebSocketMessage] Unable to process");
    // The last client's connection too; it was open at the stop.
    EXPECT_EQ(opened + testing::CountedAsLeftOut(log, "connections opened"), flood.connections + 1u);
    EXPECT_EQ(closed + testing::CountedAsLeftOut(log, "connections closed"), static_cast<std::size_t>(flood.connections));
    EXPECT_EQ(messages + testing::CountedAsLeftOut(log, kMessagesRefused), flood.connections * flood.unreadable);
    // The proxy's intervals begin once it started, which the test's clock
    // saw before, and their count lines end them.
    const std::size_t intervals = 1 + static_cast<std::size_t>(elapsed / ClientLineBudget::kInterval);
    using Kind = ClientLineBudget::Kind;
    const std::size_t lines = opened * ClientLineBudget::LinesOf(Kind::kConnectionOpened) +
                              closed * ClientLineBudget::LinesOf(Kind::kConnectionClosed) +
                              messages * ClientLineBudget::LinesOf(Kind::kMessageRefused);
    EXPECT_LE(lines, intervals * ClientLineBudget::kLinesPerInterval) << "in " << intervals << " intervals";
    if (intervals == 1) {
      EXPECT_LT(opened, flood.connections + 1u) << "the clients did not pass the budget";
    }
  }
}

// A real browser sends the Origin of the page: a page served from localhost
// may use the proxy, one served from a numeric address may not. The browsers
// leave nothing in the temporary folder they were given, nor in the home
// and XDG folders of the user, which the browsers of other tests share.
TEST_F(ProxyEndToEndTest, BrowserPageFromLocalhostConnectsAndFromANumericAddressIsRefused) {
  if (!std::filesystem::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  }
  StartProxy();
  const vexa::test::TempFolder system_temporary;
  const vexa::test::TempFolder user_home;
  vexa::test::ChildProcess check(
      {VEXA_PYTHON, VEXA_TEST_PEERS_DIR "/chromium_origin_check.py", std::to_string(proxy_->WebSocketPort())},
      {{"TMPDIR", system_temporary.path().string()},
       {"HOME", user_home.path().string()},
       {"XDG_CONFIG_HOME", (user_home.path() / ".config").string()},
       {"XDG_CACHE_HOME", (user_home.path() / ".cache").string()},
       {"XDG_DATA_HOME", (user_home.path() / ".local/share").string()}});
  EXPECT_EQ(check.ReadLine(120s), "localhost open");
  EXPECT_EQ(check.ReadLine(120s), "127.0.0.1 closed 1008");
  ASSERT_EQ(check.Wait(kWait), 0) << "the browser check did not end well";
  for (const auto* folder : {&system_temporary, &user_home}) {
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder->path())) {
      left.push_back(entry.path().lexically_relative(folder->path()).string());
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << "left in " << folder->path();
  }
}

// The configuration on a disk with neither a free inode nor a free byte, such
// as a small tmpfs, of a namespace of the test's own: the write-back cannot
// make its new file, so the file stays whole instead of being written over in
// its place and cut short; at the next start, with room again, it is read and
// completed as usual.
class FullDiskTest : public ::testing::Test {
 protected:
  // Fills what the file system has left: a ballast file takes every free
  // byte, then empty files every free inode.
  static void Fill(const std::filesystem::path& folder) {
    std::ofstream ballast(folder / "ballast", std::ios::binary);
    const std::string page(4096, 'b');
    while (ballast.write(page.data(), static_cast<std::streamsize>(page.size())) && ballast.flush()) {
    }
    for (int i = 0; ::close(::open((folder / ("inode-" + std::to_string(i))).c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)) == 0;
         ++i) {
    }
    struct statvfs room {};
    ASSERT_EQ(::statvfs(folder.c_str(), &room), 0);
    ASSERT_EQ(room.f_bavail, 0u) << "bytes left";
    ASSERT_EQ(room.f_favail, 0u) << "inodes left";
  }

  // Starts the proxy and ends it once `done` holds (or it ended by itself:
  // in the test's network the loopback interface is down); its log then.
  std::string RunProxyUntil(const std::function<bool()>& done, const std::string& what) {
    vexa::test::ChildProcess proxy({VEXA_PROXY_BINARY}, {{"HOME", home_.path().string()},
                                                         {"XDG_CONFIG_HOME", config_home_.string()},
                                                         {"XDG_STATE_HOME", (home_.path() / "state").string()}});
    // Checked once more after the proxy ended, had it ended first.
    EXPECT_TRUE(vexa::test::WaitUntil([&] { return done() || proxy.Wait(0ms); }, kWait) && done())
        << "the proxy did not " << what;
    if (!proxy.Wait(0ms)) proxy.Signal(SIGTERM);
    EXPECT_TRUE(proxy.Wait(kWait)) << "the proxy did not end at SIGTERM";
    return testing::ReadFile(home_.path() / "state" / "VexaTovren" / "VexaTovrenServer.log");
  }

  vexa::test::TempFolder home_;
  std::filesystem::path config_home_ = home_.path() / "config";
  std::filesystem::path config_file_ = config_home_ / "VexaTovren" / "VexaTovrenServer.config";
};

TEST_F(FullDiskTest, TheConfigurationSurvivesAStartOnADiskWithoutFreeInodes) {
  // Its own network as well, where the defaults' ports are taken by nobody.
  if (!vexa::test::PrivateNamespaces(CLONE_NEWNET, {}).RunTestInside()) return;
  std::filesystem::create_directories(config_home_);
  if (::mount("tmpfs", config_home_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,nr_inodes=32,mode=0700") != 0) {
    GTEST_SKIP() << "the machine refuses this test a tmpfs: " << std::strerror(errno);
  }
  const struct Unmount {
    const std::filesystem::path& folder;
    ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
  } unmount{config_home_};

  // A port and many allowed origins: a file within one page, whose completed
  // form needs a second one.
  std::string origins;
  for (int i = 0; i < 88; ++i) {
    origins += std::string(i == 0 ? "" : ",") + "\"https://meeting-room-" + std::to_string(100 + i) +
               ".example.org:8443\"";
  }
  const std::string contents = "{\"port\": 9600, \"allowedOrigins\": [" + origins + "]}";
  ASSERT_LT(contents.size(), 4096u);
  std::filesystem::create_directories(config_file_.parent_path());
  testing::WriteFile(config_file_, contents);
  Fill(config_home_);

  const auto names_the_file = [this] {
    const auto log = home_.path() / "state" / "VexaTovren" / "VexaTovrenServer.log";
    return testing::ReadFile(log).find(config_file_.string()) != std::string::npos;
  };
  const std::string full = RunProxyUntil(names_the_file, "log about its configuration");
  const std::string after = testing::ReadFile(config_file_);
  EXPECT_TRUE(after == contents) << "the configuration was written over: " << after.size() << " bytes, not "
                                 << contents.size();
  EXPECT_NE(full.find("Unable to write the configuration file = " + config_file_.string() +
                      " back. It is left as it was. Will use default values for all configuration options. Exception "
                      "message = Unable to write the configuration file at " +
                      config_file_.string() + ": No space left on device."),
            std::string::npos)
      << full;

  std::filesystem::remove(config_home_ / "ballast");
  const std::string next = RunProxyUntil(
      [this] { return testing::ReadFile(config_file_).find("logProtoMessages") != std::string::npos; },
      "complete its configuration");
  EXPECT_EQ(next.find("configuration", full.size()), std::string::npos) << next.substr(full.size());
  const auto completed = nlohmann::ordered_json::parse(testing::ReadFile(config_file_));
  EXPECT_EQ(completed.value("port", 0), 9600);
  EXPECT_EQ(completed["allowedOrigins"].size(), 88u);
  EXPECT_EQ(completed.value("logLevel", -1), 2);
  EXPECT_GT(testing::ReadFile(config_file_).size(), 4096u);
}

}  // namespace
}  // namespace vexa::proxy
