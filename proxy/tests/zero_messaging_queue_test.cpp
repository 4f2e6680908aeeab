/*
 * Tests the ZeroMessagingQueue link to the device service over loopback TCP: text forms of Uri,
 * frames carried both ways, the start and stop states, bind and connect failures, and replacing
 * callbacks while running. ServicePeer plays the service with its own ZeroMQ publisher and
 * subscriber, wired crosswise to the queue's two ports. ReceivedFrames collects what the queue's
 * dequeue callback hands over, under a mutex and condition variable, so the test thread can wait
 * for it. Each test gets two fresh free ports from the fixture.
 */
#include "zero_messaging_queue.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "deadline.h"
#include "free_port.h"
#include "status.h"

namespace vexa::proxy {
namespace {

using vexa::test::FreeTcpPort;
using namespace std::chrono_literals;

Uri Loopback(int port) { return Uri{"tcp", "127.0.0.1", port, ""}; }

TEST(UriTest, TextForms) {
  // An empty host gives an empty text form, which is what makes the subscribe address unusable in
  // a later test.
  EXPECT_EQ(Uri({"tcp", "", 5835, ""}).ToString(), "");
  EXPECT_EQ(Uri({"tcp", "127.0.0.1", 5835, ""}).ToString(), "tcp://127.0.0.1:5835");
  EXPECT_EQ(Uri({"tcp", "127.0.0.1", 5835, "x"}).ToString(), "tcp://127.0.0.1:5835/x");
}

// The device service's end of the link, as a test peer: it publishes on the
// port the queue subscribes to and subscribes to the port the queue publishes on.
class ServicePeer {
 public:
  ServicePeer(int publish_port, int subscribe_port)
      : publisher_(context_, zmq::socket_type::pub), subscriber_(context_, zmq::socket_type::sub) {
    // The peer binds where the queue subscribes and connects where the queue publishes, so the
    // queue's Start must be called before a peer is made.
    publisher_.bind(Loopback(publish_port).ToString());
    // An empty prefix subscribes to every frame.
    subscriber_.set(zmq::sockopt::subscribe, "");
    // Receive returns nullopt after 50 ms without a frame instead of blocking, so the retry loops
    // below can resend.
    subscriber_.set(zmq::sockopt::rcvtimeo, 50);
    subscriber_.connect(Loopback(subscribe_port).ToString());
  }

  void Publish(const std::string& frame) { publisher_.send(zmq::buffer(frame), zmq::send_flags::none); }

  std::optional<std::string> Receive() {
    zmq::message_t message;
    if (!subscriber_.recv(message)) {
      return std::nullopt;
    }
    // Each frame travels as a single message part.
    EXPECT_FALSE(message.more());
    return message.to_string();
  }

 private:
  zmq::context_t context_;
  zmq::socket_t publisher_;
  zmq::socket_t subscriber_;
};

class ReceivedFrames {
 public:
  void Add(const std::string& frame) {
    std::lock_guard lock(mutex_);
    frames_.push_back(frame);
    changed_.notify_all();
  }
  // Waits until at least `count` frames arrived, or gives up after `wait`.
  std::vector<std::string> Await(std::size_t count, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // Returns on timeout too, so callers get whatever arrived, possibly fewer than `count`; a 0 ms
    // wait is a non-blocking look.
    changed_.wait_for(lock, wait, [&] { return frames_.size() >= count; });
    return frames_;
  }
  // Waits until `frame` arrived, or gives up after `wait`.
  std::vector<std::string> AwaitFrame(const std::string& frame, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return std::find(frames_.begin(), frames_.end(), frame) != frames_.end(); });
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> frames_;
};

class ZeroMessagingQueueTest : public ::testing::Test {
 protected:
  // Both ports are picked before `queue_` is built, by member order, and only used once a test
  // calls Start.
  int bind_port_ = FreeTcpPort();
  int glue_port_ = FreeTcpPort();
  ZeroMessagingQueue queue_;
  ReceivedFrames received_;
};

TEST_F(ZeroMessagingQueueTest, FramesTravelBothWaysUnchanged) {
  // Registered before Start, so no frame can arrive without a callback.
  queue_.OnDequeue([this](const std::string& frame) { received_.Add(frame); });
  ASSERT_EQ(queue_.Start(Loopback(bind_port_), Loopback(glue_port_)), status::kSuccess);
  ServicePeer service(glue_port_, bind_port_);

  // A publisher drops frames until the subscription has reached it, so each
  // side repeats a marker frame until the other side hears it.
  const std::string binary("\x0a\x00\xff\x01", 4);
  std::optional<std::string> at_service;
  // At most 200 tries of 50 ms each, about 10 s, for the subscription to reach the queue's
  // publisher.
  for (int attempt = 0; attempt < 200 && !at_service; ++attempt) {
    ASSERT_EQ(queue_.Enqueue(binary), status::kSuccess);
    at_service = service.Receive();
  }
  ASSERT_TRUE(at_service);
  EXPECT_EQ(*at_service, binary);

  // Polls up to 200 × 10 ms until the queue's subscription hears anything.
  for (int attempt = 0; attempt < 200 && received_.Await(1, 0ms).empty(); ++attempt) {
    service.Publish("marker");
    std::this_thread::sleep_for(10ms);
  }
  // Once connected, frames arrive one by one, in order, an empty one included.
  service.Publish("first");
  service.Publish("");
  service.Publish(binary);
  std::vector<std::string> frames;
  const vexa::test::Deadline deadline(10s);
  while (frames.size() < 3 && !deadline.Passed()) {
    std::this_thread::sleep_for(10ms);
    // Await returns every frame so far, so the list is rebuilt on each pass rather than appended
    // to.
    frames.clear();
    for (const auto& frame : received_.Await(1, 100ms)) {
      // Late markers from the retry loop may still arrive after the test frames and are left out.
      if (frame != "marker") {
        frames.push_back(frame);
      }
    }
  }
  EXPECT_EQ(frames, (std::vector<std::string>{"first", "", binary}));
}

TEST_F(ZeroMessagingQueueTest, StartAndStopFollowTheirStates) {
  EXPECT_EQ(queue_.Enqueue("early"), status::kQueueNotStarted);
  EXPECT_EQ(queue_.Stop(), status::kQueueNotStarted);
  ASSERT_EQ(queue_.Start(Loopback(bind_port_), Loopback(glue_port_)), status::kSuccess);
  // A second Start while running reports its state instead of binding again.
  EXPECT_EQ(queue_.Start(Loopback(bind_port_), Loopback(glue_port_)), status::kQueueAlreadyStarted);
  EXPECT_EQ(queue_.Stop(), status::kSuccess);
  EXPECT_EQ(queue_.Enqueue("late"), status::kQueueNotStarted);
  EXPECT_EQ(queue_.Stop(), status::kQueueNotStarted);
  // The port is free again and the queue starts anew.
  EXPECT_EQ(queue_.Start(Loopback(bind_port_), Loopback(glue_port_)), status::kSuccess);
  EXPECT_EQ(queue_.Enqueue("again"), status::kSuccess);
}

TEST_F(ZeroMessagingQueueTest, SecondBindOnThePublishPortThrows) {
  ASSERT_EQ(queue_.Start(Loopback(bind_port_), Loopback(glue_port_)), status::kSuccess);
  ZeroMessagingQueue second;
  try {
    // A bind failure comes out as an exception carrying the errno, not as a status.
    second.Start(Loopback(bind_port_), Loopback(FreeTcpPort()));
    FAIL() << "the second bind succeeded";
  } catch (const MessageQueueException& error) {
    EXPECT_EQ(error.Code(), EADDRINUSE);
    EXPECT_STRNE(error.what(), "");
  }
  // The failed Start leaves the second queue stopped.
  EXPECT_EQ(second.Enqueue("x"), status::kQueueNotStarted);
}

TEST_F(ZeroMessagingQueueTest, UnusableSubscribeAddressThrowsAndLeavesTheQueueStopped) {
  // The empty host makes the subscribe address unusable after the publish port is bound; the later
  // successful Start shows that port was released again.
  EXPECT_THROW(queue_.Start(Loopback(bind_port_), Uri{"tcp", "", glue_port_, ""}),
               MessageQueueException);
  EXPECT_EQ(queue_.Enqueue("x"), status::kQueueNotStarted);
  EXPECT_EQ(queue_.Start(Loopback(bind_port_), Loopback(glue_port_)), status::kSuccess);
}

TEST_F(ZeroMessagingQueueTest, CallbacksCanBeReplacedAndRemovedWhileRunning) {
  ASSERT_EQ(queue_.Start(Loopback(bind_port_), Loopback(glue_port_)), status::kSuccess);
  ServicePeer service(glue_port_, bind_port_);
  ReceivedFrames replaced;
  queue_.OnDequeue([this](const std::string& frame) { received_.Add(frame); });
  for (int attempt = 0; attempt < 200 && received_.Await(1, 0ms).empty(); ++attempt) {
    service.Publish("marker");
    std::this_thread::sleep_for(10ms);
  }
  // Waits up to a further second for the first marker, failing if none came.
  ASSERT_FALSE(received_.Await(1, 1s).empty());
  // Replaces the callback while frames may still be in flight.
  queue_.OnDequeue([&replaced](const std::string& frame) { replaced.Add(frame); });
  service.Publish("to the new callback");
  // Markers published before the first one arrived may still come in first.
  auto frames = replaced.AwaitFrame("to the new callback", 10s);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), "to the new callback");
  frames.pop_back();
  EXPECT_TRUE(std::all_of(frames.begin(), frames.end(), [](const std::string& frame) { return frame == "marker"; }));
  // Only a Stop that succeeds is checked after this; the frame published next has no callback to
  // reach.
  queue_.RemoveAllCallbacks();
  service.Publish("to nobody");
  EXPECT_EQ(queue_.Stop(), status::kSuccess);
}

}  // namespace
}  // namespace vexa::proxy
