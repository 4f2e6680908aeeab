#include "managers/dispatch_serial_queue.h"

namespace device {

DispatchSerialQueue::DispatchSerialQueue() : worker_([this] { HandleDispatch(); }) {}

DispatchSerialQueue::~DispatchSerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  condition_.notify_all();
  worker_.join();
}

void DispatchSerialQueue::Dispatch(const std::function<void()>& job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(job);
  }
  condition_.notify_all();
}

void DispatchSerialQueue::HandleDispatch() {
  std::unique_lock lock(mutex_);
  for (;;) {
    condition_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
    if (stopping_) {
      return;  // queued jobs are dropped
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    // The job's captures are released before the lock is taken again, outside it.
    job = nullptr;
    lock.lock();
    if (stopping_) {
      return;
    }
  }
}

}  // namespace device
