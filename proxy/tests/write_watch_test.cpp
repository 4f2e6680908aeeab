#include "write_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace vexa::proxy {
namespace {

using namespace std::chrono_literals;
using Clock = WriteWatch::Clock;

constexpr std::chrono::milliseconds kTimeout = 4s;
const Clock::time_point kStart = Clock::now();

// The checks of a write that began at the start, a second apart from one
// second after it to `last`, the client's kernel acknowledging `acknowledged`
// at each; the first check that drops the client, or nothing.
std::optional<std::chrono::seconds> FirstDrop(WriteWatch& watch, std::chrono::seconds last,
                                              std::uint64_t acknowledged = 100) {
  for (std::chrono::seconds at = 1s; at <= last; ++at) {
    if (watch.Check(kStart + at, acknowledged)) {
      return at;
    }
  }
  return std::nullopt;
}

// A client that takes nothing of a waiting write is dropped at the check
// that completes the time-out, and the checks come so that one does.
TEST(WriteWatchTest, AClientThatTakesNothingIsDroppedAtTheTimeOut) {
  WriteWatch watch(kTimeout);
  watch.WriteBegan(kStart);
  EXPECT_EQ(watch.UntilNextCheck(kStart), kTimeout / 4);
  EXPECT_EQ(watch.UntilNextCheck(kStart + 3500ms), 500ms) << "the check after the time-out comes late";
  EXPECT_EQ(FirstDrop(watch, 10s), 4s);
}

// What the client's program takes, and a write that completes, each start
// the time-out again.
TEST(WriteWatchTest, TheTimeOutCountsFromTheLastTakingOrTheWritesStart) {
  {
    SCOPED_TRACE("the program took something");
    WriteWatch watch(kTimeout);
    watch.WriteBegan(kStart);
    watch.ProgramTook(kStart + 3s);
    EXPECT_EQ(FirstDrop(watch, 10s), 7s);
  }
  {
    SCOPED_TRACE("a write completed and the next began");
    WriteWatch watch(kTimeout);
    watch.WriteBegan(kStart);
    watch.ProgramTook(kStart + 1s);
    watch.WriteBegan(kStart + 3s);
    EXPECT_EQ(FirstDrop(watch, 10s), 7s);
  }
}

// Past the time-out, a kernel that still acknowledges has room in its
// buffer: the client is dropped once it took nothing between two checks.
TEST(WriteWatchTest, PastTheTimeOutAKernelThatStillTakesKeepsTheClientUntilItStops) {
  WriteWatch watch(kTimeout);
  watch.WriteBegan(kStart);
  ASSERT_EQ(FirstDrop(watch, 3s), std::nullopt);
  EXPECT_FALSE(watch.Check(kStart + 4s, 200));
  EXPECT_FALSE(watch.Check(kStart + 5s, 300));
  EXPECT_TRUE(watch.Check(kStart + 6s, 300));
}

}  // namespace
}  // namespace vexa::proxy
