// The lines about one client's messages that fail, bounded per interval, with
// the time passed in by the test.

#include "client_refusal_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/log_capture.h"

namespace vexa::proxy {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kTold = 3;
constexpr auto kInterval = 60s;

std::string LeftOutWithin(std::size_t count, const std::string& client) {
  return "[Notarel::ProcessIncomingMessage] Left out the lines of " + std::to_string(count) + " more messages from " +
         client + " that could not be read or were refused within 60 s.";
}

std::string LeftOutBeforeLeaving(std::size_t count, const std::string& client) {
  return "[Notarel::RemoveClientMessages] Left out the lines of " + std::to_string(count) + " more messages from " +
         client + " that could not be read or were refused before it left.";
}

// Fails `count` messages of the client, as the tracker does; how many of
// them were told.
std::size_t Fail(ClientRefusalLog& log, const std::string& client, std::size_t count) {
  std::size_t told = 0;
  for (std::size_t i = 0; i < count; ++i) {
    told += log.Tells(client) ? 1 : 0;
    log.Failed(client);
  }
  return told;
}

// Each client's first ones in an interval are told and the rest counted, one
// line per client at the interval's end; the next interval tells its first
// ones again, and an interval with nothing left out has no line.
TEST(ClientRefusalLogTest, EachClientsFirstOnesAreToldAndTheRestCountedAtTheIntervalsEnd) {
  testing::LogCapture capture;
  ClientRefusalLog log(kInterval, kTold);
  EXPECT_EQ(Fail(log, "flooding", 10), kTold);
  EXPECT_EQ(Fail(log, "unlucky", 2), 2u);
  EXPECT_TRUE(log.HasLeftOut());
  EXPECT_EQ(Fail(log, "unlucky", 2), 1u) << "another client's failures took from this one's lines";

  log.Age(kInterval - 1ms);
  EXPECT_EQ(capture.Count("Left out the lines"), 0u) << "counted before the interval's end";
  log.Age(1ms);
  EXPECT_EQ(capture.Count(LeftOutWithin(7, "flooding")), 1u);
  EXPECT_EQ(capture.Count(LeftOutWithin(1, "unlucky")), 1u);
  EXPECT_EQ(capture.Count("Left out the lines"), 2u);
  EXPECT_FALSE(log.HasLeftOut());

  EXPECT_EQ(Fail(log, "flooding", kTold), kTold) << "the next interval's first ones were not told";
  // Several intervals at once, as after a long quiet.
  log.Age(3 * kInterval + 1ms);
  EXPECT_EQ(capture.Count("Left out the lines"), 2u) << "an interval with nothing left out had a line";
  EXPECT_EQ(Fail(log, "flooding", kTold + 1), kTold);
  // The intervals keep their pace: this one ends a minute after the last
  // one's end, not after the Age that passed it.
  log.Age(kInterval - 1ms);
  EXPECT_EQ(capture.Count(LeftOutWithin(1, "flooding")), 1u);
}

// A client that leaves has one line for what was left out since the last
// count, and none when nothing was; a client of the same id after it starts
// afresh.
TEST(ClientRefusalLogTest, AClientThatLeavesHasALineForWhatWasLeftOut) {
  testing::LogCapture capture;
  ClientRefusalLog log(kInterval, kTold);
  Fail(log, "leaving", kTold + 5);
  Fail(log, "told", kTold);
  log.Left("leaving");
  log.Left("told");
  log.Left("never failed");
  EXPECT_EQ(capture.Count(LeftOutBeforeLeaving(5, "leaving")), 1u);
  EXPECT_EQ(capture.Count("Left out the lines"), 1u);
  EXPECT_FALSE(log.HasLeftOut());
  EXPECT_EQ(Fail(log, "leaving", kTold), kTold);
  log.Age(kInterval);
  EXPECT_EQ(capture.Count("Left out the lines"), 1u);
}

}  // namespace
}  // namespace vexa::proxy
