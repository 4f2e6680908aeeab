// The hub in this process, with its proxy thread, between servers played by
// the test or real ones.

#include "proxy_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "micro_web_socket_server.h"
#include "status.h"
#include "free_port.h"
#include "support/log_capture.h"
#include "support/raw_web_socket_client.h"
#include "temp_folder.h"
#include "support/test_support.h"
#include "transport.pb.h"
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
  int Send(const std::string& connection_id, const std::string& message) override {
    outbox_.Put(connection_id, message);
    return status::kSuccess;
  }
  int Broadcast(const std::string& message) override {
    outbox_.Put("all", message);
    return status::kSuccess;
  }

  const Callback& Hub() const { return *callback_; }

 private:
  Outbox& outbox_;
  std::optional<Callback> callback_;
};

// The service side: the test plays the receive thread; what the hub sends the
// service goes to the outbox.
class ScriptedMessageQueue final : public MessageQueue {
 public:
  explicit ScriptedMessageQueue(Outbox& outbox) : outbox_(outbox) {}

  int Enqueue(const std::string& message) override {
    outbox_.Put("service", message);
    return status::kSuccess;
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
};

// Frames one after the other, each pass of the proxy thread far shorter than
// a millisecond on an idle machine: the request must still age by all the time
// that passed. The clock readings around each pass bound the time credited to
// it: the first pass that begins once an interval is over resends or expires
// it, and none before. An interval is measured from a reading taken after the
// pass that began it, as that pass may start late on a busy machine.
TEST(ProxyServerTest, AnUnansweredRequestAgesByTheTimeThatPassedUnderAStreamOfFrames) {
  vexa::test::TempFolder dir;
  // Resent 300 ms after it went out, expired 600 ms after the resend.
  const auto config = LoadConfiguration(dir, Ports{}, R"(, "messageTimeoutMillis": 300, "messageRetries": 1)");
  Outbox outbox;
  auto web_socket_server = std::make_unique<ScriptedWebSocketServer>(outbox);
  auto queue = std::make_unique<ScriptedMessageQueue>(outbox);
  const ScriptedWebSocketServer& clients = *web_socket_server;
  const ScriptedMessageQueue& service = *queue;
  ProxyServer hub(config, std::move(web_socket_server), std::move(queue));
  hub.Start();

  clients.Hub().on_connect("client", {"127.0.0.1", 50000});
  VexaTovrenMessage request;
  request.mutable_header()->set_user_context("streamed");
  request.mutable_request()->mutable_product_request()->mutable_get_all_products_request();
  const auto handed_in = Clock::now();
  clients.Hub().on_message("client", request.SerializeAsString());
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

}  // namespace
}  // namespace vexa::proxy
