/*
 * Tasks wait in a map keyed by due time and posting count. Run takes the earliest one once it is
 * due, runs it with the mutex released, and otherwise sleeps on the condition variable until a
 * post, a quit or that due time.
 */
#include "main_loop.h"

namespace vexa::shell {

void MainLoop::Post(Task task) { PostAfter(Clock::duration::zero(), std::move(task)); }

void MainLoop::PostAfter(Clock::duration delay, Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.emplace(std::make_pair(Clock::now() + delay, posted_++), std::move(task));
  }
  changed_.notify_one();
}

void MainLoop::Quit() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  changed_.notify_one();
}

void MainLoop::Run() {
  std::unique_lock lock(mutex_);
  while (!quit_) {
    if (tasks_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto next = tasks_.begin();
    if (next->first.first > Clock::now()) {
      changed_.wait_until(lock, next->first.first);
      continue;
    }
    Task task = std::move(next->second);
    tasks_.erase(next);
    // Unlocked while the task runs, so that the task can Post or Quit without deadlocking on the
    // mutex.
    lock.unlock();
    task();
    lock.lock();
  }
  tasks_.clear();
}

}  // namespace vexa::shell
