#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace vexa::service::platform {

// The main thread's loop: tasks posted from any thread, at once or after a
// delay, run one at a time on the thread inside Run, until Quit.
class MainLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;

  void Post(Task task);
  void PostAfter(Clock::duration delay, Task task);
  // Run returns after the task it is running, if any; later tasks are dropped.
  void Quit();
  void Run();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  // Keyed by due time and then by posting order, so equal times run in order.
  std::map<std::pair<Clock::time_point, std::uint64_t>, Task> due_;
  std::uint64_t sequence_ = 0;
  bool quitting_ = false;
};

}  // namespace vexa::service::platform
