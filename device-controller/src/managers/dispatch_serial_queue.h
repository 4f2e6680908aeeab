#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace device {

// Runs jobs one at a time, in the order they were handed in, on a worker thread
// of its own. Jobs run without the queue's lock, so a job may dispatch another.
// Destruction lets the running job finish and drops the ones still queued.
class DispatchSerialQueue {
 public:
  DispatchSerialQueue();
  virtual ~DispatchSerialQueue();
  DispatchSerialQueue(const DispatchSerialQueue&) = delete;
  DispatchSerialQueue& operator=(const DispatchSerialQueue&) = delete;

  void Dispatch(const std::function<void()>& job);

 private:
  void HandleDispatch();

  std::deque<std::function<void()>> jobs_;
  std::mutex mutex_;
  std::condition_variable condition_;
  std::atomic<bool> stopping_{false};
  std::thread worker_;  // last: it starts once everything above exists
};

}  // namespace device
