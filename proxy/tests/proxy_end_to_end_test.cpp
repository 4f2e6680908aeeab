// The real VexaTovrenServer program between real WebSocket clients (the
// Python websockets library) and a stand-in device service on ZeroMQ.

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>

#include "support/proxy_harness.h"
#include "support/python_ws_client.h"
#include "support/test_support.h"
#include "transport.pb.h"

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

VexaTovrenMessage Parse(const std::string& bytes) {
  VexaTovrenMessage envelope;
  EXPECT_TRUE(envelope.ParseFromString(bytes));
  return envelope;
}

// A client of the proxy that leaves out what the link checks of the fixture
// leave behind: pongs, and answers to the warm-up requests (acknowledged here).
class Client {
 public:
  explicit Client(int port) : socket_(port) {
    const auto opened = socket_.Next();
    if (!opened || opened->kind != "open") {
      throw std::runtime_error("the client could not connect");
    }
  }

  void Send(const std::string& bytes) { socket_.SendBinary(bytes); }

  // The next envelope, as bytes; pongs too when `with_pongs`.
  std::optional<std::string> Next(std::chrono::milliseconds wait = 10s, bool with_pongs = false) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto received = socket_.Next(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!received || received->kind != "message") {
        return std::nullopt;
      }
      const VexaTovrenMessage envelope = Parse(received->bytes);
      if (envelope.header().user_context().starts_with(kWarmUp)) {
        if (envelope.has_response()) {
          Send(AckEnvelope(envelope.header().guid()));
        }
        continue;
      }
      if (envelope.has_pong() && !with_pongs) {
        continue;
      }
      return received->bytes;
    }
    return std::nullopt;
  }

  PythonWsClient& Socket() { return socket_; }

 private:
  PythonWsClient socket_;
};

class ProxyEndToEndTest : public ::testing::Test {
 protected:
  void StartProxy(const std::string& extra_config = kShortTimeouts) {
    proxy_ = std::make_unique<ProxyHarness>(extra_config);
    proxy_->Start();
  }

  // A client, with both directions of the ZeroMQ link proven to carry frames:
  // a publisher drops what it sends before the subscription reaches it.
  std::unique_ptr<Client> ConnectThroughLink(FakeService& service, bool service_answers) {
    auto client = std::make_unique<Client>(proxy_->WebSocketPort());
    bool heard = false;
    for (int attempt = 0; attempt < 100 && !heard; ++attempt) {
      service.Publish(PongEnvelope(attempt));
      heard = client->Next(100ms, true).has_value();
    }
    EXPECT_TRUE(heard) << "no pong came through the proxy";

    std::optional<std::pair<std::string, std::string>> received;
    for (int attempt = 0; attempt < 20 && !received; ++attempt) {
      client->Send(RequestEnvelope(kWarmUp + std::to_string(attempt)));
      received = service.NextReceived(1s);
    }
    EXPECT_TRUE(received) << "no request came through the proxy";
    if (!service_answers) {
      // Unanswered, the warm-up request is tracked until it expires; wait for
      // its 504 so that it no longer counts against the request limit.
      std::this_thread::sleep_for(1200ms);
    }
    return client;
  }

  // The next request the service received with that user context.
  static VexaTovrenMessage ReceivedRequest(FakeService& service, const std::string& user_context,
                                           std::string* bytes = nullptr) {
    while (const auto received = service.NextReceived()) {
      const VexaTovrenMessage envelope = Parse(received->second);
      if (received->first == "request" && envelope.header().user_context() == user_context) {
        if (bytes != nullptr) {
          *bytes = received->second;
        }
        return envelope;
      }
    }
    ADD_FAILURE() << "the service never received the request " << user_context;
    return {};
  }

  // True when the service receives nothing more with that GUID within `wait`.
  static bool NoMoreWithGuid(FakeService& service, const std::string& guid, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto received = service.NextReceived(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!received) {
        return true;
      }
      if (Parse(received->second).header().guid() == guid) {
        return false;
      }
    }
    return true;
  }

  // The kill order as the service received it, or nothing.
  static std::optional<std::string> ReceivedKill(FakeService& service) {
    while (const auto received = service.NextReceived()) {
      if (received->first == "kill") {
        return received->second;
      }
    }
    return std::nullopt;
  }

  // The kill sequence's checks in the proxy's log so far.
  int KillChecks() const {
    const std::string log = proxy_->ReadLog();
    constexpr std::string_view kCheck = "Checking if the Tovren service is killed.";
    int checks = 0;
    for (auto at = log.find(kCheck); at != std::string::npos; at = log.find(kCheck, at + 1)) {
      ++checks;
    }
    return checks;
  }

  std::unique_ptr<ProxyHarness> proxy_;
};

TEST_F(ProxyEndToEndTest, RequestIsStampedAnsweredAndAcknowledgedWithoutResend) {
  // A time-out that a loaded machine's acknowledgement surely beats.
  StartProxy(R"("messageTimeoutMillis": 2000, "messageRetries": 1)");
  FakeService service(*proxy_, /*answer=*/true);
  auto client = ConnectThroughLink(service, true);

  client->Send(RequestEnvelope("ctx-1", "client-guid"));
  const VexaTovrenMessage at_service = ReceivedRequest(service, "ctx-1");
  const std::string guid = at_service.header().guid();
  EXPECT_EQ(guid.size(), 36u);
  EXPECT_NE(guid, "client-guid");

  const auto response = client->Next();
  ASSERT_TRUE(response);
  const VexaTovrenMessage answered = Parse(*response);
  ASSERT_TRUE(answered.has_response());
  EXPECT_EQ(answered.header().guid(), guid);
  EXPECT_EQ(answered.header().user_context(), "ctx-1");
  EXPECT_EQ(answered.header().status(), 0u);

  // The response reached the client through a task of the WebSocket thread.
  EXPECT_NE(proxy_->ReadLog().find("[MicroWebSocketServer::OnAsyncSignal] Received message from queue."),
            std::string::npos);

  client->Send(AckEnvelope(guid));
  // Neither side hears of it again when the time-out passes.
  EXPECT_FALSE(client->Next(2500ms));
  EXPECT_TRUE(NoMoreWithGuid(service, guid, 100ms));
}

TEST_F(ProxyEndToEndTest, ResponseIsResentUntilAcknowledged) {
  StartProxy();
  FakeService service(*proxy_, /*answer=*/true);
  auto client = ConnectThroughLink(service, true);

  client->Send(RequestEnvelope("ctx-resend"));
  const auto first = client->Next();
  ASSERT_TRUE(first);
  const auto again = client->Next(5s);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  client->Send(AckEnvelope(Parse(*first).header().guid()));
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

  const auto error = client->Next();
  ASSERT_TRUE(error);
  const VexaTovrenMessage expired = Parse(*error);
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
  ASSERT_TRUE(service.Process().Wait(10s));

  client->Send(RequestEnvelope("ctx-a"));
  client->Send(RequestEnvelope("ctx-b"));
  client->Send(RequestEnvelope("ctx-c"));
  const auto error = client->Next();
  ASSERT_TRUE(error);
  const VexaTovrenMessage refused = Parse(*error);
  EXPECT_EQ(refused.header().status(), 503u);
  EXPECT_EQ(refused.header().user_context(), "ctx-c");
  EXPECT_EQ(refused.header().guid(), "");
}

TEST_F(ProxyEndToEndTest, EventsReachEveryClientWithFreshGuidsAndPongsUnchanged) {
  StartProxy();
  FakeService service(*proxy_, /*answer=*/true);
  auto first = ConnectThroughLink(service, true);
  Client second(proxy_->WebSocketPort());
  // The second client is counted once the proxy thread has seen it connect:
  // wait until a pong reaches it too.
  bool heard = false;
  for (int attempt = 0; attempt < 100 && !heard; ++attempt) {
    service.Publish(PongEnvelope(attempt));
    heard = second.Next(100ms, true).has_value();
  }
  ASSERT_TRUE(heard);

  service.Publish(EventEnvelope(1000));
  service.Publish(EventEnvelope(2000));
  std::vector<std::string> guids;
  for (Client* client : {first.get(), &second}) {
    for (const double timestamp : {1000.0, 2000.0}) {
      const auto received = client->Next();
      ASSERT_TRUE(received);
      const VexaTovrenMessage event = Parse(*received);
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
    std::optional<std::string> received;
    while ((received = client->Next(10s, true)) && *received != pong) {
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
  const auto received = ReceivedKill(service);
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, kill);
  // Reaped here, so gone for the proxy from now on, however long it took.
  ASSERT_TRUE(service.Process().Wait(10s));
  const int checks_while_it_ran = KillChecks();

  EXPECT_EQ(proxy_->Process().Wait(20s), 0);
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
  ASSERT_TRUE(ReceivedKill(service));

  // The proxy goes on checking while the service runs.
  for (int wait = 0; wait < 1000 && KillChecks() < 3; ++wait) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(KillChecks(), 3);
  service.Process().WriteLine("quit");
  ASSERT_TRUE(service.Process().Wait(10s));
  const int checks_while_it_ran = KillChecks();

  EXPECT_EQ(proxy_->Process().Wait(20s), 0);
  EXPECT_LE(KillChecks(), checks_while_it_ran + 1) << "the proxy went on checking after the service was gone";
}

TEST_F(ProxyEndToEndTest, KillWithoutServiceEndsTheProxyAtTheFirstCheck) {
  StartProxy();
  Client client(proxy_->WebSocketPort());
  client.Send(KillEnvelope());
  EXPECT_EQ(proxy_->Process().Wait(20s), 0);
  const std::string log = proxy_->ReadLog();
  EXPECT_NE(log.find("Checking if the Tovren service is killed. Time = 0s"), std::string::npos);
  EXPECT_EQ(log.find("Checking if the Tovren service is killed. Time = 1s"), std::string::npos);
}

TEST_F(ProxyEndToEndTest, SigtermStopsInOrderWithLogAndConfiguration) {
  StartProxy();
  Client client(proxy_->WebSocketPort());
  proxy_->Process().Signal(SIGTERM);
  EXPECT_EQ(proxy_->Process().Wait(20s), 0);
  const auto closed = client.Socket().Next();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, "closed");
  EXPECT_EQ(closed->code, 1000);

  const std::string log = proxy_->ReadLog();
  EXPECT_NE(log.find("critical - ===== Vantrel Tovren Server v."), std::string::npos);
  EXPECT_NE(log.find("[ProxyServer::Stop] Stopping the proxy server."), std::string::npos);
  EXPECT_NE(testing::ReadFile(proxy_->ConfigFile()).find("\"logProtoMessages\""), std::string::npos);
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
    EXPECT_EQ(second.Process().Wait(20s), 1);
    EXPECT_NE(second.ReadLog().find(test.fatal_error), std::string::npos);
  }
}

TEST_F(ProxyEndToEndTest, ALogFileThatCannotBeOpenedEndsTheProxyWithOneLine) {
  ProxyHarness proxy;
  // A folder in the log file's place: not even root can open it for writing.
  std::filesystem::create_directories(proxy.LogFile());
  proxy.Start(/*wait_until_listening=*/false, /*with_stderr=*/true);
  const auto line = proxy.Process().ReadLine(20s);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("Fatal error: Unable to open the log file.")) << *line;
  EXPECT_EQ(proxy.Process().Wait(20s), 1);
  EXPECT_FALSE(proxy.Process().ReadLine(1s));
}

// A real browser sends the Origin of the page: a page served from localhost
// may use the proxy, one served from a numeric address may not.
TEST_F(ProxyEndToEndTest, BrowserPageFromLocalhostConnectsAndFromANumericAddressIsRefused) {
  if (!std::filesystem::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  }
  StartProxy();
  vexa::test::ChildProcess check({VEXA_PYTHON, VEXA_TEST_PEERS_DIR "/chromium_origin_check.py",
                                  std::to_string(proxy_->WebSocketPort())});
  EXPECT_EQ(check.ReadLine(120s), "localhost open");
  EXPECT_EQ(check.ReadLine(120s), "127.0.0.1 closed 1008");
}

}  // namespace
}  // namespace vexa::proxy
