#include "idle_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vexa::proxy {
namespace {

using namespace std::chrono_literals;

// The verdicts of a run of readings, one character each: '-' nothing, 'p'
// ping, 'd' drop. `readings` holds one character per reading: 'a' when the
// client's program acted since the reading before, '.' when it did not, '?'
// when it did not as far as the reading shows, which could not have shown
// what it took.
std::string Verdicts(IdleWatch& watch, const std::string& readings) {
  std::string verdicts;
  for (const char reading : readings) {
    switch (watch.Reading(reading == 'a', reading != '?')) {
      case IdleWatch::Verdict::kNothing:
        verdicts += '-';
        break;
      case IdleWatch::Verdict::kPing:
        verdicts += 'p';
        break;
      case IdleWatch::Verdict::kDrop:
        verdicts += 'd';
        break;
    }
  }
  return verdicts;
}

// Four readings per half idle time-out: the ping comes at the fourth quiet
// reading in a row, the drop at the eighth, and a sign of life at any
// reading starts the count again.
TEST(IdleWatchTest, PingsAtHalfTheQuietAndDropsAtTheWholeCountedFromTheLastSign) {
  const struct {
    const char* what;
    const char* readings;
    const char* verdicts;
  } cases[] = {
      {"silent from the start", "........", "---p---d"},
      {"quiet from the fourth reading on", "..a........", "------p---d"},
      {"a sign just before the ping", "...a........", "-------p---d"},
      {"the ping answered, then quiet again", "....a........", "---p----p---d"},
      {"a sign at the reading before the drop", ".......a........", "---p-------p---d"},
      {"signs at every other reading", "a.a.a.a.a.a.a.a.", "----------------"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    IdleWatch watch(60s);
    EXPECT_EQ(Verdicts(watch, test.readings), test.verdicts);
  }
}

// The readings' pace and the drop's figure both come from the idle time-out:
// the drop reports the quiet it counted after the ping, half the time-out.
TEST(IdleWatchTest, TheDropReportsTheQuietCountedAfterThePing) {
  for (const auto idle_timeout : {60000ms, 2000ms, 1000ms}) {
    SCOPED_TRACE(idle_timeout.count());
    IdleWatch watch(idle_timeout);
    EXPECT_EQ(watch.Interval(), idle_timeout / 8);
    ASSERT_EQ(Verdicts(watch, "a........"), "----p---d");
    EXPECT_EQ(watch.QuietAfterPing(), idle_timeout / 2);
  }
}

// A drop says that the client took nothing only when every reading after the
// ping would have shown what it took.
TEST(IdleWatchTest, TheDropTellsWhetherTheReadingsAfterThePingShowedWhatWasTaken) {
  const struct {
    const char* readings;
    bool taking_shown;
  } cases[] = {
      {"........", true},
      {"????....", true},
      {"....???.", false},
      {".......?", false},
      {"a???????a........", true},
      {"........a??????..", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.readings);
    IdleWatch watch(60s);
    const std::string verdicts = Verdicts(watch, test.readings);
    ASSERT_EQ(verdicts.back(), 'd');
    EXPECT_EQ(watch.TakingShownAfterPing(), test.taking_shown);
  }
}

}  // namespace
}  // namespace vexa::proxy
