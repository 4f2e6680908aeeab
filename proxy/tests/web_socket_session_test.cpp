#include "web_socket_session.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "deadline.h"
#include "held_memory.h"

#include "support/raw_web_socket_client.h"
#include "support/server_end.h"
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
  void OnMessageWaiting(const std::shared_ptr<WebSocketSession>& session) override { session->HandOn(); }
  // Each message is let go of as soon as it is handled.
  void OnMessage(WebSocketSession& session, std::string message) override {
    messages.push_back(message);
    if (on_message) {
      on_message(session);
    }
    session.Released(WebSocketSession::CountedBytes(message.size()));
  }
  void OnClosed(WebSocketSession&, std::uint16_t code, std::string) override { closed.push_back(code); }
  void OnEnded() override { ++ended; }
  bool TellDrop(ClientLineBudget::Kind) override { return true; }

  bool upgraded = false;
  // Sessions destroyed.
  int ended = 0;
  std::vector<std::string> messages;
  std::vector<int> closed;
  std::function<void(WebSocketSession&)> on_message;
};

// A session on the connection of a raw client whose upgrade request is sent.
class WebSocketSessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<WebSocketSession> Accept(const WebSocketSession::Limits& limits = {}) {
    client_.SendUpgradeRequest({"Host: localhost"});
    tcp::socket socket = acceptor_.accept();
    server_fd_ = socket.native_handle();
    auto session = std::make_shared<WebSocketSession>(std::move(socket), observer_, limits);
    session->Run();
    return session;
  }

  // Until the client's upgrade response is on its way and the session has
  // opened the connection.
  void RunUntilOpen(const vexa::test::Deadline& deadline) {
    while ((!client_.HasInput(10ms) || !observer_.upgraded) && !deadline.Passed()) {
      io_context_.run_for(10ms);
    }
    ASSERT_EQ(client_.ReadUpgradeResponse(), 101);
  }

  // Runs the loop on a thread of its own while the client does its part here.
  void Serve(const std::function<void()>& client_part) {
    std::thread server([this] { io_context_.run_for(60s); });
    client_part();
    io_context_.stop();
    server.join();
    io_context_.restart();
  }

  // The observer outlives the sessions, which the loop's handlers keep.
  RecordingObserver observer_;
  boost::asio::io_context io_context_;
  tcp::acceptor acceptor_{io_context_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
  RawWebSocketClient client_{acceptor_.local_endpoint().port()};
  // The file of the server's end of the connection, which the session owns.
  int server_fd_ = -1;
};

// Writes on a connection, besides whoever else writes on it, until its
// kernel takes not one byte more, now and once what was in flight is
// acknowledged, its peer reading nothing; whether it came to that.
bool FillSendBuffer(int fd) {
  // Far more than the socket buffers of both ends take.
  constexpr std::size_t kMostBytes = 64 * 1024 * 1024;
  const std::string chunk(64 * 1024, 'f');
  std::size_t written = 0;
  while (written <= kMostBytes) {
    const std::size_t before = written;
    // The last segment queued takes small writes after a large one is refused.
    for (const std::size_t size : {chunk.size(), std::size_t{1024}, std::size_t{16}, std::size_t{1}}) {
      ssize_t sent = 0;
      while ((sent = ::send(fd, chunk.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL)) > 0) {
        written += static_cast<std::size_t>(sent);
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return false;
      }
    }
    if (written == before) {
      return true;
    }
    // The peer's kernel may still make room soon after a refusal: only one
    // after a pause is taken as the last.
    std::this_thread::sleep_for(300ms);
  }
  return false;
}

// The server stops the moment the client has its upgrade response and the
// session has not yet heard that the upgrade is done: the client took the
// connection as open, so it must get a close frame, not a dropped connection.
TEST_F(WebSocketSessionTest, ACloseWhileTheUpgradeIsAnsweredReachesTheClientAsACloseFrame) {
  const auto session = Accept();
  // One handler at a time, until the upgrade response is on its way.
  while (!client_.HasInput(50ms)) {
    ASSERT_EQ(io_context_.run_one(), 1u);
  }
  ASSERT_FALSE(observer_.upgraded) << "the session was done with the upgrade before the client had it";

  session->Close(WebSocketServer::kDisconnectNormal, {}, 2s);
  std::thread server([&] { io_context_.run(); });
  const int upgrade = client_.ReadUpgradeResponse();
  const auto frame = client_.ReadFrame();
  client_.SendClose(1000);
  client_.Abort();
  server.join();
  EXPECT_EQ(upgrade, 101);
  ASSERT_TRUE(frame) << "the connection ended without a close frame";
  EXPECT_EQ(frame->opcode, RawWebSocketClient::kClose);
  EXPECT_EQ(frame->CloseCode(), 1000);
  // Nobody was told of a connection that never opened.
  EXPECT_FALSE(observer_.upgraded);
  EXPECT_TRUE(observer_.closed.empty());
}

// The observer answers a message with more than the client may have waiting,
// as a hub may reply at once: the connection is cut while the message is
// handled, and its end must still be reported, so that the client is
// forgotten like any other that left. The client's next frame, already read
// with the first, comes from a client that is gone: nobody hears of it.
TEST_F(WebSocketSessionTest, AClientCutWhileItsMessageIsHandledIsReportedGone) {
  observer_.on_message = [](WebSocketSession& session) {
    session.Send(std::make_shared<const std::string>(std::string(64, 'r')));
  };
  const auto session = Accept({.max_waiting_bytes = 16});
  const vexa::test::Deadline deadline(20s);
  RunUntilOpen(deadline);
  // Both frames in one write, so that they wait in the socket together when
  // the session next reads.
  client_.SendRaw(RawWebSocketClient::Frame::Encode(RawWebSocketClient::kBinary, "request") +
                  RawWebSocketClient::Frame::Encode(RawWebSocketClient::kBinary, "behind"));

  while (observer_.closed.empty() && !deadline.Passed()) {
    io_context_.run_for(50ms);
  }
  EXPECT_EQ(observer_.messages, std::vector<std::string>{"request"});
  EXPECT_EQ(observer_.closed, std::vector<int>{1006}) << "the end of the cut connection was not reported";
  EXPECT_TRUE(client_.WaitForEnd(20s)) << "the client's connection was not cut";
}

// A message that fills the bytes a client may have waiting to the byte, with
// one queued before it, is queued and sent, and the client stays.
TEST_F(WebSocketSessionTest, MessagesThatExactlyFillTheWaitingBytesAreSent) {
  constexpr std::size_t kPayloads = 64;
  constexpr std::size_t kBudget = kPayloads + 2 * WebSocketSession::kMessageBookkeepingBytes;
  const auto session = Accept({.max_waiting_bytes = kBudget});
  const vexa::test::Deadline deadline(20s);
  RunUntilOpen(deadline);
  // Queued together, before the loop writes any of them.
  const std::vector<std::string> sent = {std::string(40, 'a'), std::string(kPayloads - 40, 'b')};
  for (const auto& message : sent) {
    session->Send(std::make_shared<const std::string>(message));
  }
  std::vector<std::string> received;
  Serve([&] {
    while (received.size() < sent.size()) {
      const auto frame = client_.ReadFrame(20s);
      if (!frame) {
        return;
      }
      received.push_back(frame->payload);
    }
  });
  EXPECT_EQ(received, sent);
  EXPECT_TRUE(observer_.closed.empty()) << "the client was cut";
}

// Each message waiting to be sent counts its bookkeeping beside its bytes, so
// that many tiny ones meet the bound as a few large ones do: a client that
// does not take them is cut with the one that passes it.
TEST_F(WebSocketSessionTest, TinyMessagesWaitingCountTheirBookkeepingAgainstTheBound) {
  constexpr std::size_t kFit = 10;
  const auto session = Accept({.max_waiting_bytes = kFit * WebSocketSession::CountedBytes(1)});
  const vexa::test::Deadline deadline(20s);
  RunUntilOpen(deadline);
  // Queued together, before the loop writes any of them.
  for (std::size_t i = 0; i < kFit; ++i) {
    session->Send(std::make_shared<const std::string>("t"));
  }
  io_context_.run_for(50ms);
  EXPECT_TRUE(observer_.closed.empty()) << "the client was cut while what waited fitted the bound";
  for (std::size_t i = 0; i <= kFit; ++i) {
    session->Send(std::make_shared<const std::string>("t"));
  }
  while (observer_.closed.empty() && !deadline.Passed()) {
    io_context_.run_for(50ms);
  }
  EXPECT_EQ(observer_.closed, std::vector<int>{1006}) << "tiny messages past the bound did not cut the client";
}

// A client that reads every message it is sent stays however many it is
// sent: a message written gives back all it counted while it waited, its
// bookkeeping too. Here a hundred tiny ones, each read before the next is
// sent, with room for three of them waiting at once.
TEST_F(WebSocketSessionTest, AClientThatReadsEveryMessageStaysHoweverManyItIsSent) {
  constexpr std::size_t kMessages = 100;
  const auto session = Accept({.max_waiting_bytes = 3 * WebSocketSession::CountedBytes(1)});
  const vexa::test::Deadline deadline(20s);
  RunUntilOpen(deadline);
  for (std::size_t i = 0; i < kMessages; ++i) {
    session->Send(std::make_shared<const std::string>("m"));
    // Until the message, or the end of the connection, reaches the client.
    while (!client_.HasInput(0ms) && !deadline.Passed()) {
      io_context_.run_for(1ms);
    }
    const auto frame = client_.ReadFrame(deadline.Left());
    ASSERT_TRUE(frame) << "the client was cut after " << i << " messages";
    ASSERT_EQ(frame->payload, "m");
  }
  EXPECT_TRUE(observer_.closed.empty());
}

// A client that sent one large message and then stays idle holds little:
// the room its message needed is given back once the message is handed on.
TEST_F(WebSocketSessionTest, AClientThatSentALargeMessageHoldsLittleOnceItIsHandled) {
  constexpr std::size_t kLarge = 4 * 1024 * 1024;
  std::atomic<std::size_t> handed_on = 0;
  observer_.on_message = [&](WebSocketSession&) {
    handed_on = observer_.messages.back().size();
    observer_.messages.clear();
  };
  auto session = Accept();
  const vexa::test::Deadline deadline(20s);
  RunUntilOpen(deadline);
  const std::string frame = RawWebSocketClient::Frame::Encode(RawWebSocketClient::kBinary, std::string(kLarge, 'l'));
  const std::size_t held_before = vexa::test::HeldHeapBytes();
  Serve([&] {
    client_.SendRaw(frame);
    vexa::test::WaitUntil([&] { return handed_on != 0; }, deadline.Left());
  });
  ASSERT_EQ(handed_on, kLarge) << "the message was not handed on";
  const std::size_t held_after = vexa::test::HeldHeapBytes();
  EXPECT_LT(held_after, held_before + kLarge / 16)
      << "an idle client holds " << held_after - held_before << " bytes more than before its message";
}

// A ping waits behind a write that the client does not take; while it
// waits, the client shows itself alive again and then falls silent, and the
// next check would ping once more. The waiting ping stands for it: the stream
// takes one ping at a time, and a second would lose the first one's handler
// and keep the session, and the server's count of it, for ever.
TEST_F(WebSocketSessionTest, APingWaitingBehindAWriteStandsForTheNext) {
  // Pinged after a second without a sign of life, dropped after two.
  auto session = Accept({.idle_timeout = 2s, .write_timeout = 1h});
  RunUntilOpen(vexa::test::Deadline(20s));
  // More than the socket buffers of both ends take from a client that reads
  // nothing.
  session->Send(std::make_shared<const std::string>(std::string(WebSocketSession::kMaxPayloadLength, 'w')));
  Serve([&] {
    // A byte of a message every second and a half: the client is pinged a
    // second after each byte and alive again before the drop, so a second
    // ping is due while the first waits behind the write.
    const std::string frame = RawWebSocketClient::Frame::Encode(RawWebSocketClient::kBinary, std::string(64, 'a'));
    for (std::size_t sent = 0; sent < 6; ++sent) {
      client_.SendRaw(frame.substr(sent, 1));
      std::this_thread::sleep_for(1500ms);
    }
    // Silent from now on: dropped two seconds later.
    EXPECT_TRUE(client_.WaitForEnd(20s)) << "the client was not dropped";
  });
  // The connection is cut before its pending read learns of it, so the
  // client may see the end before the session reports it.
  const vexa::test::Deadline deadline(20s);
  while (observer_.closed.empty() && !deadline.Passed()) {
    io_context_.run_for(10ms);
  }
  EXPECT_EQ(observer_.closed, std::vector<int>{1006}) << "the end of the dropped connection was not reported";
  session.reset();
  while (observer_.ended == 0 && !deadline.Passed()) {
    io_context_.run_for(10ms);
  }
  EXPECT_EQ(observer_.ended, 1) << "the dropped session was kept";
}

// The session's last write completed into a send buffer that its kernel
// fills to the last byte, the client reading nothing, and the client is
// pinged: the ping waits, with no write under way. The client's side of the
// connection then ends. The session must let it go at once, as it does when a
// write waits: the ping would wait for good, and with it the session and the
// connection's file.
TEST_F(WebSocketSessionTest, AClientWhoseSideEndsWhileOnlyAPingWaitsIsLetGo) {
  // A reading every quarter of a second: pinged at the fourth quiet one and
  // dropped at the eighth.
  auto session = Accept({.idle_timeout = 2s, .write_timeout = 1h});
  const vexa::test::Deadline deadline(20s);
  RunUntilOpen(deadline);
  const int server_port = acceptor_.local_endpoint().port();
  const int client_port = client_.LocalPort();
  session->Send(std::make_shared<const std::string>("the last message"));
  while (client_.UnreadBytes() == 0 && !deadline.Passed()) {
    io_context_.run_for(10ms);
  }
  ASSERT_GT(client_.UnreadBytes(), 0u) << "the message was not written";
  // The kernel takes the last bytes of a write and then maybe not one more,
  // which the session's writes come to only by chance: the test fills the
  // buffers to that point itself.
  ASSERT_TRUE(FillSendBuffer(server_fd_)) << "the connection took more than its buffers hold";
  // From now on only what is under way keeps the session.
  session.reset();
  Serve([&] {
    // Quiet for six readings, so that the fourth pings, then a byte of a
    // message, so that the eighth does not drop the client; three times, in
    // case a busy machine held the server back through one of them. That
    // could only keep the ping from being sent, and the fault from showing,
    // never fail the test.
    const std::string frame = RawWebSocketClient::Frame::Encode(RawWebSocketClient::kBinary, std::string(64, 'a'));
    for (std::size_t stretch = 0; stretch < 3; ++stretch) {
      client_.SendRaw(frame.substr(stretch, 1));
      std::this_thread::sleep_for(1500ms);
    }
    client_.HalfClose();
    EXPECT_TRUE(vexa::test::WaitUntil([&] { return !testing::HoldsServerEnd(::getpid(), server_port, client_port); },
                                      20s))
        << "the session kept the connection's file";
  });
  EXPECT_EQ(observer_.closed, std::vector<int>{1006}) << "the end of the connection was not reported once";
  const vexa::test::Deadline let_go(20s);
  while (observer_.ended == 0 && !let_go.Passed()) {
    io_context_.run_for(10ms);
  }
  EXPECT_EQ(observer_.ended, 1) << "the session was kept";
}

}  // namespace
}  // namespace vexa::proxy
