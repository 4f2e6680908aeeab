#pragma once

// The clock seam of the device controller.
//
// Every sleep, timed wait and time reading of the device controller goes through
// the process-wide clock below, never straight to std::this_thread or the
// std::chrono clocks. Production runs on the real steady and system clocks;
// tests install a VirtualClock (virtual_clock.h) so that minutes of device time
// (4 s polling passes, 1.5 s settle timers, 420 s restart waits) run in
// milliseconds and every sleep can be checked afterwards.
//
// Use:
//   device::clock::SleepFor(std::chrono::milliseconds(500));
//   auto started = device::clock::Now();             // monotonic, for intervals
//   auto wall = device::clock::SystemNow();          // wall time, for stamps
//   std::unique_lock lock(mutex_);
//   bool ready = device::clock::WaitFor(condition_, lock, std::chrono::seconds(1),
//                                       [&] { return !queue_.empty(); });
//
// A timed wait takes the caller's own condition variable, mutex and predicate:
// notify the condition as usual, the clock adds the time-out. The predicate is
// called with the caller's lock held, exactly as std::condition_variable does.
// Untimed waits (wait until notified, with no time-out) need no clock and stay
// plain std::condition_variable::wait calls.
//
// Installing: device::ScopedClock keeps a clock installed for its lifetime and
// restores the previous one afterwards. Install before starting threads that
// use the clock and stop them before restoring: a thread holds on to the clock
// it is sleeping in until its sleep ends.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace device {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::steady_clock::time_point;
  using SystemTimePoint = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic time, for intervals and deadlines of timed waits.
  virtual TimePoint Now() = 0;
  // Wall-clock time, for time stamps such as seconds since 1970.
  virtual SystemTimePoint SystemNow() = 0;
  // Blocks the calling thread for `duration`; returns at once when it is not positive.
  virtual void SleepFor(Duration duration) = 0;
  // Waits on `condition`, whose mutex `lock` holds, until `ready()` is true or
  // `deadline` has passed. Returns the final value of `ready()`.
  virtual bool WaitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                         TimePoint deadline, const std::function<bool()>& ready) = 0;

  // The installed clock; the real one when none was installed.
  static std::shared_ptr<Clock> Get();
  // Installs `clock` (null stands for the real clock) and returns the one it replaces.
  static std::shared_ptr<Clock> Install(std::shared_ptr<Clock> clock);
};

// Installs a clock for the lifetime of the object and restores the previous one.
class ScopedClock {
 public:
  explicit ScopedClock(std::shared_ptr<Clock> clock) : previous_(Clock::Install(std::move(clock))) {}
  ~ScopedClock() { Clock::Install(std::move(previous_)); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::shared_ptr<Clock> previous_;
};

namespace clock {

inline Clock::TimePoint Now() { return Clock::Get()->Now(); }
inline Clock::SystemTimePoint SystemNow() { return Clock::Get()->SystemNow(); }
inline void SleepFor(Clock::Duration duration) { Clock::Get()->SleepFor(duration); }

template <typename Predicate>
bool WaitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
               Clock::TimePoint deadline, Predicate ready) {
  return Clock::Get()->WaitUntil(condition, lock, deadline, std::function<bool()>(std::move(ready)));
}

template <typename Predicate>
bool WaitFor(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
             Clock::Duration timeout, Predicate ready) {
  // One clock for both readings, so that the deadline is on the clock that judges it.
  std::shared_ptr<Clock> current = Clock::Get();
  return current->WaitUntil(condition, lock, current->Now() + timeout,
                            std::function<bool()>(std::move(ready)));
}

}  // namespace clock
}  // namespace device
