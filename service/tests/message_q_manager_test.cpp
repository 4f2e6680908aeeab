// The service's end of the links on its own: the codes of its refusals and a
// close that completes whatever state the link was left in.
#include "mq/message_q_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "logging/service_logger.h"
#include "support/held_port.h"
#include "test_env.h"

namespace vexa::service {
namespace {

class MessageQManagerTest : public ::testing::Test {
 protected:
  MessageQManagerTest() { Logger::Get()->Initialize(LogPath(), "mq-test"); }
  ~MessageQManagerTest() override { Logger::Destroy(); }

  std::string LogPath() const { return (home_.root() / "service.log").string(); }
  std::string Log() const { return testing::ReadFile(LogPath()); }

  testing::TempHome home_;
};

TEST_F(MessageQManagerTest, RefusalsHaveTheirCodes) {
  const test::HeldPort held;
  const struct {
    const char* name;
    std::function<int(MessageQManager&)> call;
    int code;
  } cases[] = {
      {"connect to no address", [](auto& link) { return link.Connect(""); }, 40002},
      {"connect to an address ZeroMQ cannot read", [](auto& link) { return link.Connect("carrier-pigeon://x"); },
       40000},
      {"bind to no address", [](auto& link) { return link.BindPublisher(""); }, 40003},
      {"bind to a port another program holds", [&](auto& link) { return link.BindPublisher(held.address()); },
       40006},
      {"publish nothing", [](auto& link) { return link.PublishMessage(""); }, 40010},
      {"publish after the close",
       [](auto& link) {
         link.Disconnect();
         return link.PublishMessage("frame");
       },
       40007},
      {"listen after the close",
       [](auto& link) {
         link.Disconnect();
         return link.DoListen();
       },
       40004},
      {"bind after the close",
       [](auto& link) {
         link.Disconnect();
         return link.BindPublisher("tcp://127.0.0.1:*");
       },
       40001},
  };
  for (const auto& one : cases) {
    MessageQManager link;
    EXPECT_EQ(one.call(link), one.code) << one.name;
  }
  const std::string log = Log();
  EXPECT_NE(log.find("MessageQManager::DoConnect - Error while trying to connect: "), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to bind the publisher to proxy's subscriber: " + std::to_string(EADDRINUSE) + " - "),
            std::string::npos)
      << log;
}

// Ending ZeroMQ's context waits for every socket still open: a close must
// complete whether or not a listener is left to close the subscriber.
TEST_F(MessageQManagerTest, DisconnectCompletesWhateverTheSubscriberDid) {
  const std::function<void(MessageQManager&)> before[] = {
      [](MessageQManager&) {},
      [](MessageQManager& link) { ASSERT_EQ(link.Connect("carrier-pigeon://x"), 40000); },
      [](MessageQManager& link) { ASSERT_EQ(link.Connect("tcp://127.0.0.1:1"), 0); },
  };
  for (const auto& step : before) {
    MessageQManager link;
    step(link);
    link.Disconnect();
    link.Disconnect();
    EXPECT_EQ(link.PublishMessage("frame"), 40007);
  }
}

// A stop that was asked for is no error: the close ends the listener's
// receive, which the log must not call a failure.
TEST_F(MessageQManagerTest, AClosedLinkLogsNoError) {
  {
    MessageQManager link;
    ASSERT_EQ(link.Connect("tcp://127.0.0.1:1"), 0);
    // Time for the listener to be in its receive, where the close finds it
    // once the service has run a while. The verdict holds either way; only
    // a receive under way shows the fault.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    link.Disconnect();
  }
  const std::string log = Log();
  EXPECT_NE(log.find("MqClient::DoListen - Exiting with code : "), std::string::npos) << log;
  EXPECT_EQ(log.find(" error - "), std::string::npos) << log;
}

}  // namespace
}  // namespace vexa::service
