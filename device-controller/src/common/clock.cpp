/*
 * Supplies the process-wide clock: a real clock over the std::chrono steady and system clocks,
 * kept in one atomic slot that Get reads and Install swaps.
 */
#include "common/clock.h"

#include <atomic>
#include <thread>

namespace device {
namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  SystemTimePoint SystemNow() override { return std::chrono::system_clock::now(); }

  void SleepFor(Duration duration) override {
    // A zero or negative duration returns without putting the thread to sleep.
    if (duration > Duration::zero()) {
      std::this_thread::sleep_for(duration);
    }
  }

  bool WaitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline, const std::function<bool()>& ready) override {
    return condition.wait_until(lock, deadline, ready);
  }
};

// The slot is a function-local static, so it holds a real clock from first use; because it is
// atomic, concurrent Get and Install calls each see a whole pointer.
std::atomic<std::shared_ptr<Clock>>& InstalledClock() {
  static std::atomic<std::shared_ptr<Clock>> installed{std::make_shared<RealClock>()};
  return installed;
}

}  // namespace

std::shared_ptr<Clock> Clock::Get() { return InstalledClock().load(); }

std::shared_ptr<Clock> Clock::Install(std::shared_ptr<Clock> clock) {
  // Null becomes a fresh real clock, so the slot never holds null and Get always returns a usable
  // clock.
  if (!clock) {
    clock = std::make_shared<RealClock>();
  }
  return InstalledClock().exchange(std::move(clock));
}

}  // namespace device
