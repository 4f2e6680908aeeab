/*
 * Tests the global clock that the device code sleeps and waits through. A VirtualClock installed
 * by ScopedClock records sleeps and moves its time without waiting in instant mode. In manual mode
 * it holds sleepers and timed waits until Advance reaches their end. The tests also cover
 * switching modes, restoring the previous clock and a real WaitFor on the caller's condition.
 */
#include "common/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/virtual_clock.h"

namespace device {
namespace {

using namespace std::chrono_literals;
using Mode = VirtualClock::Mode;

TEST(VirtualClockTest, InstantSleepsAreRecordedAndMoveTimeWithoutWaiting) {
  auto virtual_clock = std::make_shared<VirtualClock>();
  ScopedClock installed(virtual_clock);
  const auto started = clock::Now();

  for (int i = 0; i < 3; ++i) {
    clock::SleepFor(500ms);
  }
  // A zero sleep is neither recorded nor moves time, so the record stays at three entries.
  clock::SleepFor(0ms);  // not a sleep

  EXPECT_EQ(virtual_clock->Sleeps(), (std::vector<Clock::Duration>{500ms, 500ms, 500ms}));
  EXPECT_EQ(clock::Now() - started, 1500ms);
  // System time starts at kDefaultSystemStart and moves with the virtual time: 3 × 500 ms.
  EXPECT_EQ(clock::SystemNow(), VirtualClock::kDefaultSystemStart + 1500ms);
}

TEST(VirtualClockTest, SleepsAreRecordedPerThread) {
  auto virtual_clock = std::make_shared<VirtualClock>();
  ScopedClock installed(virtual_clock);
  std::thread other([] { clock::SleepFor(7s); });
  other.join();
  clock::SleepFor(2s);

  // The other thread's 7 s sleep is not among this thread's, but Sleeps() returns both.
  EXPECT_EQ(virtual_clock->SleepsOf(std::this_thread::get_id()), std::vector<Clock::Duration>{2s});
  EXPECT_EQ(virtual_clock->Sleeps().size(), 2u);
  virtual_clock->ClearSleeps();
  EXPECT_TRUE(virtual_clock->Sleeps().empty());
  // ClearSleeps empties the record only; elapsed time keeps both sleeps, 7 s + 2 s.
  EXPECT_EQ(virtual_clock->Elapsed(), 9s);
}

TEST(VirtualClockTest, InstantTimedWaitEndsAtOnce) {
  auto virtual_clock = std::make_shared<VirtualClock>();
  ScopedClock installed(virtual_clock);
  std::mutex mutex;
  std::condition_variable condition;
  std::unique_lock lock(mutex);

  // A predicate that is already true ends the wait without moving time.
  EXPECT_TRUE(clock::WaitFor(condition, lock, 1s, [] { return true; }));
  EXPECT_EQ(virtual_clock->Elapsed(), 0s);
  // A false predicate makes the full timeout pass; the wait moves time but is not recorded as a
  // sleep.
  EXPECT_FALSE(clock::WaitFor(condition, lock, 1s, [] { return false; }));
  EXPECT_EQ(virtual_clock->Elapsed(), 1s);
  EXPECT_TRUE(virtual_clock->Sleeps().empty());
}

TEST(VirtualClockTest, ManualSleepEndsOnlyWhenTimeReachesItsEnd) {
  auto virtual_clock = std::make_shared<VirtualClock>(Mode::kManual);
  ScopedClock installed(virtual_clock);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock::SleepFor(420s);
    woke = true;
  });

  // Advancing before the sleep has begun would move time past a sleep that then starts later, so
  // the test waits until the thread is blocked.
  ASSERT_TRUE(virtual_clock->WaitForBlocked(1));
  virtual_clock->Advance(419s);
  // 419 s of 420 s leaves the sleeper blocked.
  EXPECT_EQ(virtual_clock->Blocked(), 1u);
  EXPECT_FALSE(woke);
  virtual_clock->Advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(virtual_clock->Blocked(), 0u);
}

TEST(VirtualClockTest, ManualTimedWaitEndsOnNotifyOrAtItsDeadline) {
  auto virtual_clock = std::make_shared<VirtualClock>(Mode::kManual);
  ScopedClock installed(virtual_clock);
  std::mutex mutex;
  std::condition_variable condition;
  bool ready = false;
  std::atomic<int> notified_result{-1};
  std::atomic<int> timed_out_result{-1};

  std::thread notified([&] {
    std::unique_lock lock(mutex);
    notified_result = clock::WaitFor(condition, lock, 10s, [&] { return ready; }) ? 1 : 0;
  });
  std::mutex other_mutex;
  std::condition_variable other_condition;
  std::thread timed_out([&] {
    std::unique_lock lock(other_mutex);
    timed_out_result = clock::WaitFor(other_condition, lock, 1500ms, [] { return false; }) ? 1 : 0;
  });
  ASSERT_TRUE(virtual_clock->WaitForBlocked(2));

  {
    std::lock_guard lock(mutex);
    ready = true;
  }
  condition.notify_all();
  notified.join();
  EXPECT_EQ(notified_result, 1);
  // A notify ends the wait before its deadline without moving virtual time.
  EXPECT_EQ(virtual_clock->Elapsed(), 0s);

  virtual_clock->Advance(1s);
  // 1 s of the 1.5 s deadline leaves the wait pending.
  EXPECT_EQ(timed_out_result, -1);
  virtual_clock->Advance(500ms);
  timed_out.join();
  EXPECT_EQ(timed_out_result, 0);
}

TEST(VirtualClockTest, StepwiseAdvanceRunsEveryPassOfAPollingLoop) {
  auto virtual_clock = std::make_shared<VirtualClock>(Mode::kManual);
  ScopedClock installed(virtual_clock);
  std::atomic<int> passes{0};
  std::vector<Clock::Duration> seen;  // written by the poller only
  std::thread poller([&] {
    const auto started = clock::Now();
    for (int tick = 0; tick < 20; ++tick) {
      clock::SleepFor(200ms);
      seen.push_back(clock::Now() - started);
      ++passes;
    }
  });
  for (int tick = 0; tick < 20; ++tick) {
    // Waiting for the blocked poller before each Advance makes each 200 ms release exactly one
    // pass, so passes equals tick and every pass sees 200 ms more.
    ASSERT_TRUE(virtual_clock->WaitForBlocked(1));
    EXPECT_EQ(passes, tick);
    virtual_clock->Advance(200ms);
  }
  poller.join();
  ASSERT_EQ(seen.size(), 20u);
  for (std::size_t tick = 0; tick < seen.size(); ++tick) {
    EXPECT_EQ(seen[tick], 200ms * static_cast<int>(tick + 1));
  }
  EXPECT_EQ(virtual_clock->Elapsed(), 4s);
}

TEST(VirtualClockTest, SwitchingToInstantReleasesEveryBlockedThread) {
  auto virtual_clock = std::make_shared<VirtualClock>(Mode::kManual);
  ScopedClock installed(virtual_clock);
  std::mutex mutex;
  std::condition_variable condition;
  std::thread sleeper([] { clock::SleepFor(10s); });
  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    clock::WaitFor(condition, lock, 30s, [] { return false; });
  });
  ASSERT_TRUE(virtual_clock->WaitForBlocked(2));

  virtual_clock->SetMode(Mode::kInstant);
  sleeper.join();
  waiter.join();
  // Releasing ends at the later deadline, 30 s, not at the sum of both, 40 s.
  EXPECT_EQ(virtual_clock->Elapsed(), 30s);
}

TEST(ClockTest, ScopedClockRestoresThePreviousClock) {
  const std::shared_ptr<Clock> original = Clock::Get();
  {
    ScopedClock installed(std::make_shared<VirtualClock>());
    EXPECT_NE(Clock::Get(), original);
  }
  EXPECT_EQ(Clock::Get(), original);
}

TEST(ClockTest, RealClockWaitsOnTheCallersCondition) {
  std::mutex mutex;
  std::condition_variable condition;
  bool ready = false;
  std::thread notifier([&] {
    std::lock_guard lock(mutex);
    ready = true;
    condition.notify_all();
  });
  std::unique_lock lock(mutex);
  // The notifier may set ready before or after the wait begins; the predicate covers both orders.
  EXPECT_TRUE(clock::WaitFor(condition, lock, 60s, [&] { return ready; }));
  lock.unlock();
  notifier.join();
}

}  // namespace
}  // namespace device
