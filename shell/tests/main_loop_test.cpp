/*
 * Checks that tasks run in due order and then posting order, that Quit from another thread ends a
 * waiting Run, and that due tasks not yet run are dropped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "main_loop.h"

namespace vexa::shell {
namespace {

using namespace std::chrono_literals;

TEST(MainLoopTest, RunsTasksInDueOrderUntilQuit) {
  MainLoop loop;
  std::vector<int> order;
  std::atomic<bool> from_other_thread{false};
  loop.PostAfter(30ms, [&] { order.push_back(3); });
  loop.PostAfter(10ms, [&] { order.push_back(2); });
  loop.Post([&] { order.push_back(1); });
  // Due in an hour, after the quit, so it never runs and Run does not wait for it.
  loop.PostAfter(1h, [&] { order.push_back(99); });
  std::thread poster([&] { loop.Post([&] { from_other_thread = true; }); });
  poster.join();
  // Posted last, due last.
  loop.PostAfter(30ms, [&] {
    order.push_back(4);
    loop.Quit();
  });
  loop.Run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(from_other_thread);
}

// Quit may come before Run starts or while it waits for the later task; either way quit_ ends the
// loop.
TEST(MainLoopTest, QuitFromAnotherThreadEndsARunWaitingForALaterTask) {
  MainLoop loop;
  bool ran = false;
  loop.PostAfter(1h, [&] { ran = true; });
  std::thread quitter([&] { loop.Quit(); });
  loop.Run();
  quitter.join();
  EXPECT_FALSE(ran);
}

TEST(MainLoopTest, TasksDueButNotYetRunAreDroppedAtQuit) {
  MainLoop loop;
  bool ran = false;
  // This task runs first and sets quit_, so the loop clears the second task even though it is due.
  loop.Post([&] { loop.Quit(); });
  loop.Post([&] { ran = true; });
  loop.Run();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vexa::shell
