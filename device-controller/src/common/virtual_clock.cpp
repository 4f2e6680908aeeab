#include "common/virtual_clock.h"

#include <algorithm>

namespace device {

VirtualClock::VirtualClock(Mode mode, SystemTimePoint system_start)
    // Far from the steady clock's zero, so that code subtracting intervals never underflows.
    : mode_(mode), start_(TimePoint{} + std::chrono::hours(24)), now_(start_), system_start_(system_start) {}

Clock::TimePoint VirtualClock::Now() {
  std::lock_guard lock(mutex_);
  return now_;
}

Clock::SystemTimePoint VirtualClock::SystemNow() {
  std::lock_guard lock(mutex_);
  return system_start_ + std::chrono::duration_cast<SystemTimePoint::duration>(now_ - start_);
}

void VirtualClock::SleepFor(Duration duration) {
  if (duration <= Duration::zero()) {
    return;
  }
  std::unique_lock lock(mutex_);
  sleeps_.push_back({std::this_thread::get_id(), duration});
  const TimePoint deadline = now_ + duration;
  if (mode_ == Mode::kInstant) {
    MoveTo(deadline);
    return;
  }
  Waiter waiter{deadline, nullptr};
  waiters_.push_back(&waiter);
  changed_.notify_all();
  changed_.wait(lock, [&] { return Released(deadline); });
  MoveTo(deadline);
  std::erase(waiters_, &waiter);
}

bool VirtualClock::WaitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                             TimePoint deadline, const std::function<bool()>& ready) {
  // ready() runs under the caller's lock only, never under mutex_: it may read this clock.
  if (ready()) {
    return true;
  }
  Waiter waiter{deadline, &condition};
  {
    std::lock_guard guard(mutex_);
    waiters_.push_back(&waiter);
    changed_.notify_all();
  }
  bool satisfied = false;
  for (;;) {
    if (ready()) {
      satisfied = true;
      break;
    }
    {
      std::lock_guard guard(mutex_);
      if (Released(deadline)) {
        break;
      }
    }
    condition.wait_for(lock, kLostWakeupBackstop);
  }
  {
    std::lock_guard guard(mutex_);
    std::erase(waiters_, &waiter);
    if (!satisfied) {
      // Released by the deadline or by kInstant: the wait lasted until its deadline.
      MoveTo(deadline);
    }
  }
  return satisfied || ready();
}

void VirtualClock::Advance(Duration duration) {
  std::lock_guard lock(mutex_);
  MoveTo(now_ + std::max(duration, Duration::zero()));
}

void VirtualClock::SetMode(Mode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
  if (mode == Mode::kInstant) {
    // Released waiters move time to their own deadlines as they leave.
    for (Waiter* waiter : waiters_) {
      if (waiter->condition != nullptr) {
        waiter->condition->notify_all();
      }
    }
    waiters_.clear();
    changed_.notify_all();
  }
}

Clock::Duration VirtualClock::Elapsed() const {
  std::lock_guard lock(mutex_);
  return now_ - start_;
}

std::size_t VirtualClock::Blocked() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

bool VirtualClock::WaitForBlocked(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return waiters_.size() >= count; });
}

std::vector<Clock::Duration> VirtualClock::Sleeps() const {
  std::lock_guard lock(mutex_);
  std::vector<Duration> result;
  result.reserve(sleeps_.size());
  for (const SleepRecord& sleep : sleeps_) {
    result.push_back(sleep.duration);
  }
  return result;
}

std::vector<Clock::Duration> VirtualClock::SleepsOf(std::thread::id thread) const {
  std::lock_guard lock(mutex_);
  std::vector<Duration> result;
  for (const SleepRecord& sleep : sleeps_) {
    if (sleep.thread == thread) {
      result.push_back(sleep.duration);
    }
  }
  return result;
}

void VirtualClock::ClearSleeps() {
  std::lock_guard lock(mutex_);
  sleeps_.clear();
}

void VirtualClock::MoveTo(TimePoint time) {
  if (time <= now_) {
    return;
  }
  now_ = time;
  // Waits that have come due stop counting as blocked at once, not only when
  // their threads get to run, so that WaitForBlocked after an Advance waits
  // for those threads to block again.
  std::erase_if(waiters_, [this](Waiter* waiter) {
    if (waiter->deadline > now_) {
      return false;
    }
    if (waiter->condition != nullptr) {
      // Still alive: its thread cannot return before taking mutex_, held here.
      waiter->condition->notify_all();
    }
    return true;
  });
  changed_.notify_all();
}

bool VirtualClock::Released(TimePoint deadline) const { return mode_ == Mode::kInstant || now_ >= deadline; }

}  // namespace device
