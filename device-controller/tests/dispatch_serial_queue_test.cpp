/*
 * Checks a queue that runs dispatched jobs one at a time on a worker. Jobs from several threads
 * keep each thread's order, and a job may dispatch another that lands behind the ones already
 * queued. Destroying the queue lets the running job finish and destroys the queued ones without
 * running them. Each test waits for a last dispatched job to signal a promise before it checks
 * what ran.
 */
#include "managers/dispatch_serial_queue.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <future>
#include <memory>
#include <vector>

namespace device {
namespace {

TEST(DispatchSerialQueueTest, RunsJobsOneAtATimeInEachThreadsOrder) {
  constexpr int kJobsPerThread = 500;
  std::vector<std::pair<int, int>> ran;  // (thread, sequence); only the worker touches it
  int running = 0;
  int overlaps = 0;
  std::promise<void> done;
  {
    DispatchSerialQueue queue;
    auto producer = [&](int thread) {
      for (int i = 0; i < kJobsPerThread; ++i) {
        queue.Dispatch([&, thread, i] {
          // A job that starts while `running` is non-zero counts as an overlap, so any overlap
          // means two jobs ran at once.
          overlaps += running++ != 0;
          ran.emplace_back(thread, i);
          --running;
        });
      }
    };
    std::thread first(producer, 0);
    std::thread second(producer, 1);
    first.join();
    second.join();
    // Dispatched after both producers joined, so it runs after all 1000 jobs; waiting for it makes
    // `ran` complete before the queue is destroyed.
    queue.Dispatch([&] { done.set_value(); });
    done.get_future().wait();
  }
  ASSERT_EQ(ran.size(), 2u * kJobsPerThread);
  EXPECT_EQ(overlaps, 0);
  int next[2] = {0, 0};
  // Each thread's sequences must come out as 0, 1, 2, … in turn, whatever the interleaving of the
  // two threads.
  for (const auto& [thread, sequence] : ran) {
    EXPECT_EQ(sequence, next[thread]++);
  }
}

TEST(DispatchSerialQueueTest, JobMayDispatchAnotherThatRunsAfterTheQueuedOnes) {
  std::vector<std::string> ran;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> done;
  DispatchSerialQueue queue;
  queue.Dispatch([&] {
    // Holding the first job here makes sure "second" is queued before "nested" is dispatched.
    released.wait();
    ran.push_back("first");
    queue.Dispatch([&] {
      ran.push_back("nested");
      done.set_value();
    });
  });
  queue.Dispatch([&] { ran.push_back("second"); });
  release.set_value();
  done.get_future().wait();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "nested"}));
}

// Whether thread `tid` of this process is asleep in the kernel (state S).
bool IsAsleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t end_of_name = line.rfind(')');
  // A stat line reads like "123 (name) S …", and the name may itself hold ')', so the last ')' is
  // used; the state letter sits two characters after it.
  return end_of_name != std::string::npos && line.size() > end_of_name + 2 && line[end_of_name + 2] == 'S';
}

TEST(DispatchSerialQueueTest, DestructionFinishesTheRunningJobAndDropsTheQueued) {
  std::atomic<int> queued_runs{0};
  std::atomic<bool> running_finished{false};
  // Copied into each of the three queued jobs, so its use count returns to 1 only when those jobs
  // are destroyed.
  auto dropped_capture = std::make_shared<int>(0);
  std::promise<void> started;
  std::atomic<bool> destroying{false};
  const pid_t main_thread = static_cast<pid_t>(::gettid());
  {
    DispatchSerialQueue queue;
    queue.Dispatch([&] {
      started.set_value();
      // Finish only once the destructor is waiting for this job: it has then
      // marked the queue as stopping, which nothing else here puts to sleep.
      while (!destroying || !IsAsleep(main_thread)) {
        std::this_thread::yield();
      }
      running_finished = true;
    });
    for (int i = 0; i < 3; ++i) {
      queue.Dispatch([&, dropped_capture] { ++queued_runs; });
    }
    started.get_future().wait();
    destroying = true;
  }
  EXPECT_TRUE(running_finished);
  EXPECT_EQ(queued_runs, 0);
  EXPECT_EQ(dropped_capture.use_count(), 1);  // the dropped jobs were destroyed
}

TEST(DispatchSerialQueueTest, IdleQueueStopsPromptly) {
  // A queue that never got a job must still be destroyed promptly, or this loop would hang.
  for (int i = 0; i < 20; ++i) {
    DispatchSerialQueue queue;
  }
}

}  // namespace
}  // namespace device
