#include "web_socket_session.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <thread>
#include <vector>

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
  void OnMessage(WebSocketSession&, std::string) override {}
  void OnClosed(WebSocketSession&, std::uint16_t code, std::string) override { closed.push_back(code); }

  bool upgraded = false;
  std::vector<int> closed;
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

}  // namespace
}  // namespace vexa::proxy
