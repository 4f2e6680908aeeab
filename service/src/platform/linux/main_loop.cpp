/*
 * Tasks wait in due_ under mutex_, ordered by due time then posting order; Post and PostAfter
 * insert and wake Run, which sleeps until the earliest is due and runs it with the lock released,
 * so tasks may post more.
 */
#include "platform/linux/main_loop.h"

namespace vexa::service::platform {

void MainLoop::Post(Task task) { PostAfter(Clock::duration::zero(), std::move(task)); }

void MainLoop::PostAfter(Clock::duration delay, Task task) {
  {
    std::lock_guard lock(mutex_);
    due_.emplace(std::make_pair(Clock::now() + delay, sequence_++), std::move(task));
  }
  wake_.notify_one();
}

void MainLoop::Quit() {
  {
    std::lock_guard lock(mutex_);
    quitting_ = true;
  }
  wake_.notify_one();
}

void MainLoop::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return quitting_ || !due_.empty(); });
    if (quitting_) break;
    auto first = due_.begin();
    if (first->first.first > Clock::now()) {
      // Wakes early when a sooner task is posted or Quit is called; continue re-checks from the
      // top.
      wake_.wait_until(lock, first->first.first);
      continue;
    }
    Task task = std::move(first->second);
    due_.erase(first);
    lock.unlock();
    task();
    lock.lock();
  }
  due_.clear();
}

}  // namespace vexa::service::platform
