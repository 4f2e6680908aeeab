#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace vexa::shell {

// The main thread's run loop of both programs: tasks posted from any thread,
// at once or after a delay, run one at a time on the thread inside Run, until
// Quit.
class MainLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;

  void Post(Task task);
  void PostAfter(Clock::duration delay, Task task);
  // Run returns once the task running now, if any, has finished; tasks not
  // yet run are dropped.
  void Quit();
  void Run();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Ordered by due time, then by posting order, so equal times run in order.
  std::map<std::pair<Clock::time_point, std::uint64_t>, Task> tasks_;
  std::uint64_t posted_ = 0;
  bool quit_ = false;
};

}  // namespace vexa::shell
