#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "main_loop.h"
#include "signal_watcher.h"

namespace vexa::shell {
namespace {

// Each test blocks the termination signals in the main thread first, as the
// programs do before they start any thread; this executable starts no other
// thread that could take them.
class SignalWatcherTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { SignalWatcher::BlockTerminationSignals(); }
};

TEST_P(SignalWatcherTest, ASignalToTheProcessIsNoticedAndQuitsTheLoop) {
  MainLoop loop;
  std::atomic<int> noticed{0};
  bool gave_up = false;
  SignalWatcher watcher(loop, [&](int signal) { noticed = signal; });
  loop.Post([] { ::kill(::getpid(), GetParam()); });
  // Only a bound for a broken watcher, so the test fails instead of hanging.
  loop.PostAfter(std::chrono::seconds(30), [&] {
    gave_up = true;
    loop.Quit();
  });
  loop.Run();
  EXPECT_EQ(noticed, GetParam());
  EXPECT_FALSE(gave_up);
}

INSTANTIATE_TEST_SUITE_P(Termination, SignalWatcherTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP));

TEST(SignalWatcherStopTest, AWatcherWithoutASignalStopsWithoutNoticing) {
  SignalWatcher::BlockTerminationSignals();
  MainLoop loop;
  bool noticed = false;
  {
    SignalWatcher watcher(loop, [&](int) { noticed = true; });
  }
  EXPECT_FALSE(noticed);
}

}  // namespace
}  // namespace vexa::shell
