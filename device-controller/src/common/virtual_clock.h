#pragma once

// A clock for tests: time moves only when the test, or a sleep, moves it.
//
// Two modes decide what a sleep does:
//
// kInstant (the default): a sleep records its length, moves virtual time forward
//   by that length and returns at once. A timed wait returns at once when its
//   predicate holds; otherwise it moves virtual time to its deadline and returns
//   the predicate's value then, so it never blocks either. Suited to code that
//   waits on one thread at a time (retries, update sequences): a test runs it to
//   the end and then checks e.g. "three sleeps of 500 ms". Every thread's sleeps
//   move the one shared time, so a thread that loops on sleeps (a poller) makes
//   time run fast for the others; use kManual for those.
//
// kManual: a sleep records its length and blocks until virtual time has reached
//   its end; a timed wait blocks until its predicate holds (after the usual
//   notify) or virtual time has reached its deadline. Only Advance() moves time.
//   A test lets its threads run into their sleeps (WaitForBlocked), advances
//   time, and checks what happened. Advance() wakes every sleep and wait whose
//   end has come, once: a 200 ms poll loop advanced by 4 s runs one pass that
//   sees the later time, as on a machine that was busy for 4 s; step in 200 ms
//   increments to see every pass.
//
// SetMode(kInstant) releases every blocked sleeper and waiter, each finishing as
// if time had reached its end: call it before stopping threads in a test's
// tear-down so that none is left waiting for an Advance that never comes.
//
// System time starts at a fixed moment (1 700 000 000 s after 1970 unless given)
// and moves with virtual time.

#include <cstddef>
#include <thread>
#include <vector>

#include "common/clock.h"

namespace device {

class VirtualClock final : public Clock {
 public:
  enum class Mode { kInstant, kManual };

  static constexpr SystemTimePoint kDefaultSystemStart{std::chrono::seconds(1'700'000'000)};

  explicit VirtualClock(Mode mode = Mode::kInstant, SystemTimePoint system_start = kDefaultSystemStart);

  TimePoint Now() override;
  SystemTimePoint SystemNow() override;
  void SleepFor(Duration duration) override;
  bool WaitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline, const std::function<bool()>& ready) override;

  // Moves virtual time forward and wakes every sleep and timed wait that has come due.
  void Advance(Duration duration);
  void SetMode(Mode mode);

  // Virtual time passed since construction.
  Duration Elapsed() const;
  // Threads blocked in a sleep or timed wait of this clock whose end has not
  // come (kManual). A thread leaves the count the moment Advance ends its wait;
  // one whose timed wait ends by its condition leaves when it runs again.
  std::size_t Blocked() const;
  // Waits, in real time up to `limit`, until at least `count` threads are blocked here.
  bool WaitForBlocked(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Every positive sleep asked for, in the order asked, from any thread.
  std::vector<Duration> Sleeps() const;
  // The sleeps asked for by one thread.
  std::vector<Duration> SleepsOf(std::thread::id thread) const;
  void ClearSleeps();

 private:
  struct SleepRecord {
    std::thread::id thread;
    Duration duration;
  };
  struct Waiter {
    TimePoint deadline;
    std::condition_variable* condition;  // null for a sleeper, which waits on changed_
  };

  // Both expect mutex_ held.
  void MoveTo(TimePoint time);
  bool Released(TimePoint deadline) const;

  // Covers the window in which a timed waiter has checked the time but not yet
  // started waiting on its own condition, where an Advance's notify is lost.
  static constexpr std::chrono::milliseconds kLostWakeupBackstop{2};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Mode mode_;
  const TimePoint start_;
  TimePoint now_;
  const SystemTimePoint system_start_;
  std::vector<SleepRecord> sleeps_;
  std::vector<Waiter*> waiters_;
};

}  // namespace device
