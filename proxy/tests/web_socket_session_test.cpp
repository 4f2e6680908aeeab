#include "web_socket_session.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <thread>
#include <vector>

#include "deadline.h"

#include "support/raw_web_socket_client.h"
#include "web_socket_server_interface.h"

namespace vexa::proxy {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using testing::RawWebSocketClient;

class RecordingObserver : public WebSocketSession::Observer {
 public:
  void OnUpgraded(const std::shared_ptr<WebSocketSession>& session, const WebSocketSession::Request&) override {
    upgraded = true;
    session->Open();
  }
  void OnMessage(WebSocketSession& session, std::string message) override {
    messages.push_back(message);
    if (on_message) {
      on_message(session);
    }
  }
  void OnClosed(WebSocketSession&, std::uint16_t code, std::string) override { closed.push_back(code); }

  bool upgraded = false;
  std::vector<std::string> messages;
  std::vector<int> closed;
  std::function<void(WebSocketSession&)> on_message;
};

// The server stops the moment the client has its upgrade response and the
// session has not yet heard that the upgrade is done: the client took the
// connection as open, so it must get a close frame, not a dropped connection.
TEST(WebSocketSessionTest, ACloseWhileTheUpgradeIsAnsweredReachesTheClientAsACloseFrame) {
  boost::asio::io_context io_context;
  tcp::acceptor acceptor(io_context, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  RawWebSocketClient client(acceptor.local_endpoint().port());
  client.SendUpgradeRequest({"Host: localhost"});
  RecordingObserver observer;
  const auto session = std::make_shared<WebSocketSession>(acceptor.accept(), observer, WebSocketSession::Limits{});
  session->Run();
  // One handler at a time, until the upgrade response is on its way.
  while (!client.HasInput(50ms)) {
    ASSERT_EQ(io_context.run_one(), 1u);
  }
  ASSERT_FALSE(observer.upgraded) << "the session was done with the upgrade before the client had it";

  session->Close(WebSocketServer::kDisconnectNormal, {}, 2s);
  std::thread server([&] { io_context.run(); });
  const int upgrade = client.ReadUpgradeResponse();
  const auto frame = client.ReadFrame();
  client.SendClose(1000);
  client.Abort();
  server.join();
  EXPECT_EQ(upgrade, 101);
  ASSERT_TRUE(frame) << "the connection ended without a close frame";
  EXPECT_EQ(frame->opcode, RawWebSocketClient::kClose);
  EXPECT_EQ(frame->CloseCode(), 1000);
  // Nobody was told of a connection that never opened.
  EXPECT_FALSE(observer.upgraded);
  EXPECT_TRUE(observer.closed.empty());
}

// The observer answers a message with more than the client may have waiting,
// as a hub may reply at once: the connection is cut while the message is
// handled, and its end must still be reported, so that the client is
// forgotten like any other that left.
TEST(WebSocketSessionTest, AClientCutWhileItsMessageIsHandledIsReportedGone) {
  boost::asio::io_context io_context;
  tcp::acceptor acceptor(io_context, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  RawWebSocketClient client(acceptor.local_endpoint().port());
  client.SendUpgradeRequest({"Host: localhost"});
  RecordingObserver observer;
  observer.on_message = [](WebSocketSession& session) {
    session.Send(std::make_shared<const std::string>(std::string(64, 'r')));
  };
  const auto session =
      std::make_shared<WebSocketSession>(acceptor.accept(), observer, WebSocketSession::Limits{.max_waiting_bytes = 16});
  session->Run();
  const vexa::test::Deadline deadline(20s);
  while (!client.HasInput(10ms) && !deadline.Passed()) {
    io_context.run_for(10ms);
  }
  ASSERT_EQ(client.ReadUpgradeResponse(), 101);
  client.SendFrame(RawWebSocketClient::kBinary, "request");

  while (observer.closed.empty() && !deadline.Passed()) {
    io_context.run_for(50ms);
  }
  EXPECT_EQ(observer.messages, std::vector<std::string>{"request"});
  EXPECT_EQ(observer.closed, std::vector<int>{1006}) << "the end of the cut connection was not reported";
  EXPECT_TRUE(client.WaitForEnd(20s)) << "the client's connection was not cut";
}

}  // namespace
}  // namespace vexa::proxy
