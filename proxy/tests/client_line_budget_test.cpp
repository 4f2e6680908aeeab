// The budget of the lines that clients cause, with the times passed in by the
// test.

#include "client_line_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/log_capture.h"

namespace vexa::proxy {
namespace {

using namespace std::chrono_literals;
using Kind = ClientLineBudget::Kind;
using Clock = ClientLineBudget::Clock;

constexpr auto kInterval = 60s;
constexpr char kLabel[] = "[Budget::Test]";
// Room for two messages and four lines more.
constexpr ClientLineBudget::Limits kLimits{
    .interval = kInterval, .lines = 2 * ClientLineBudget::LinesOf(Kind::kMessageRefused) + 4, .messages_per_client = 1};
const Clock::time_point kStart = Clock::time_point() + 1h;

std::string LeftOutWithin(const std::string& what) {
  return std::string(kLabel) + " Left out the lines of " + what + " within 60 s.";
}

// Spends `count` of that kind; how many of them were told.
std::size_t Spend(ClientLineBudget& budget, Kind kind, std::size_t count, const std::string& client = {}) {
  std::size_t told = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const bool tells = budget.Tells(kind, client);
    const bool spent = budget.Spend(kind, client);
    EXPECT_EQ(tells, spent) << "Tells and Spend disagree";
    told += spent ? 1 : 0;
  }
  return told;
}

// The budget is shared by every client and kind, each counting the lines it
// may write; a client's messages take only its share. What is left out is
// counted by kind in one line at the interval's end, and the next interval
// tells again.
TEST(ClientLineBudgetTest, AllClientsShareOneBudgetWhoseLeftOutLinesAreCountedAtTheIntervalsEnd) {
  testing::LogCapture capture;
  ClientLineBudget budget(kLabel, kStart, kLimits);
  EXPECT_FALSE(budget.CountDue());
  EXPECT_EQ(Spend(budget, Kind::kMessageRefused, 5, "flooding"), 1u) << "a client's share";
  EXPECT_EQ(Spend(budget, Kind::kMessageRefused, 1, "other"), 1u) << "another client's share";
  EXPECT_EQ(Spend(budget, Kind::kMessageRefused, 1, "third"), 0u) << "a message past the budget";
  EXPECT_EQ(Spend(budget, Kind::kConnectionOpened, 3), 3u);
  // One line is left: too little for a message, enough for a connection.
  EXPECT_EQ(Spend(budget, Kind::kMessageRefused, 1, "fourth"), 0u);
  EXPECT_EQ(Spend(budget, Kind::kConnectionClosed, 2), 1u);
  EXPECT_EQ(Spend(budget, Kind::kConnectionOpened, 7), 0u);
  EXPECT_EQ(budget.CountDue(), kStart + kInterval);

  budget.Pass(kStart + kInterval - 1ms);
  EXPECT_EQ(capture.Count("Left out the lines"), 0u) << "counted before the interval's end";
  budget.Pass(kStart + kInterval);
  EXPECT_EQ(capture.Count(LeftOutWithin(
                "7 connections opened, 1 connections closed and 6 messages that could not be read or were refused")),
            1u);
  EXPECT_EQ(capture.Count("Left out the lines"), 1u);
  EXPECT_FALSE(budget.CountDue());

  EXPECT_EQ(Spend(budget, Kind::kMessageRefused, 2, "flooding"), 1u) << "the next interval's share";
  EXPECT_EQ(Spend(budget, Kind::kConnectionRefused, 20), 10u) << "the next interval's budget";
  // Several intervals at once, as after a long quiet: one line, for the
  // interval that left lines out.
  budget.Pass(kStart + 4 * kInterval + 1ms);
  EXPECT_EQ(capture.Count(LeftOutWithin("1 messages that could not be read or were refused and 10 connections "
                                        "refused")),
            1u);
  EXPECT_EQ(capture.Count("Left out the lines"), 2u);
  // The intervals keep their pace: this one ends a minute after the last
  // one's end, not after the Pass that passed it.
  Spend(budget, Kind::kMessageRefused, 2, "flooding");
  EXPECT_EQ(budget.CountDue(), kStart + 5 * kInterval);
  budget.Pass(kStart + 5 * kInterval);
  EXPECT_EQ(capture.Count(LeftOutWithin("1 messages that could not be read or were refused")), 1u);
}

// The stop counts what the interval under way left out so far, and nothing
// when it left nothing out.
TEST(ClientLineBudgetTest, TheStopCountsWhatTheIntervalUnderWayLeftOut) {
  testing::LogCapture capture;
  ClientLineBudget budget(kLabel, kStart, kLimits);
  Spend(budget, Kind::kMessageRefused, 4990, "flooding");
  budget.End(kStart + 12500ms);
  EXPECT_EQ(capture.Count(std::string(kLabel) +
                          " Left out the lines of 4989 messages that could not be read or were refused within the "
                          "last 12.5 s, before the stop."),
            1u);
  EXPECT_FALSE(budget.CountDue());
  budget.End(kStart + 13s);
  EXPECT_EQ(capture.Count("Left out the lines"), 1u);
}

}  // namespace
}  // namespace vexa::proxy
