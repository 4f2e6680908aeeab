#include "managers/settings_manager.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "common/virtual_clock.h"
#include "platform/linux/platform_utils.h"
#include "test_env.h"

namespace vexa::service {
namespace {

using Settings = std::map<std::string, std::string>;

TEST(SettingsManager, NothingSavedReadsAsThreeEmptyValues) {
  testing::TempHome home;
  SettingsManager manager;
  Settings settings{{"junk", "x"}};
  EXPECT_EQ(manager.ReadConfigs(&settings), 0);
  EXPECT_EQ(settings, (Settings{{"Analytics", ""}, {"Eula", ""}, {"Name", ""}}));
}

TEST(SettingsManager, SaveAndReadBack) {
  testing::TempHome home;
  SettingsManager manager;
  ASSERT_EQ(manager.SaveConfigs({{"ANALYTICS", "true"}, {"Room", "ignored"}, {"eula", "1"}}), 0);
  Settings settings;
  manager.ReadConfigs(&settings);
  EXPECT_EQ(settings, (Settings{{"Analytics", "true"}, {"Eula", "1"}, {"Name", ""}}));

  // A partial set leaves the settings it does not name alone.
  ASSERT_EQ(manager.SaveConfigs({{"Name", "Board room"}}), 0);
  manager.ReadConfigs(&settings);
  EXPECT_EQ(settings, (Settings{{"Analytics", "true"}, {"Eula", "1"}, {"Name", "Board room"}}));

  std::string value;
  EXPECT_EQ(manager.SetEulaOption("0"), 0);
  EXPECT_EQ(manager.ReadEulaOption(value), 0);
  EXPECT_EQ(value, "0");
}

TEST(SettingsManager, AFailedSaveIsReportedAndTheOthersAreStillSaved) {
  testing::TempHome home;
  SettingsManager manager;
  EXPECT_EQ(manager.SaveConfigs({{"Analytics", "yes"}, {"Eula", "\xff"}, {"Name", "Lab"}}), platform::kSettingsError);
  Settings settings;
  manager.ReadConfigs(&settings);
  EXPECT_EQ(settings, (Settings{{"Analytics", "yes"}, {"Eula", ""}, {"Name", "Lab"}}));
}

// The heartbeat on a manual clock: time moves only when the test moves it.
class HeartBeat : public ::testing::Test {
 protected:
  void TearDown() override { clock_->SetMode(device::VirtualClock::Mode::kInstant); }

  int Beats() {
    std::lock_guard lock(mutex_);
    return beats_;
  }
  void BindCounter(SettingsManager& manager) {
    manager.BindHeartBeated([this] {
      std::lock_guard lock(mutex_);
      ++beats_;
      beat_.notify_all();
    });
  }
  // Waits until the heartbeat has beaten `count` times and is back in its
  // wait for the next interval.
  ::testing::AssertionResult BeatsReach(int count) {
    std::unique_lock lock(mutex_);
    if (!beat_.wait_for(lock, std::chrono::seconds(10), [&] { return beats_ >= count; })) {
      return ::testing::AssertionFailure() << "only " << beats_ << " beats";
    }
    lock.unlock();
    if (!clock_->WaitForBlocked(1)) {
      return ::testing::AssertionFailure() << "the heartbeat did not wait again";
    }
    return ::testing::AssertionSuccess();
  }

  std::shared_ptr<device::VirtualClock> clock_ =
      std::make_shared<device::VirtualClock>(device::VirtualClock::Mode::kManual);
  device::ScopedClock scoped_{clock_};
  std::mutex mutex_;
  std::condition_variable beat_;
  int beats_ = 0;
};

TEST_F(HeartBeat, BeatsAtOnceThenEveryIntervalAndStopsWithoutWaiting) {
  SettingsManager manager;
  BindCounter(manager);
  manager.BindHeartBeated(nullptr);  // an empty callback does not replace the bound one
  manager.StartHeartBeat(10);
  ASSERT_TRUE(BeatsReach(1));
  clock_->Advance(std::chrono::seconds(9));
  EXPECT_EQ(Beats(), 1);
  clock_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(BeatsReach(2));

  manager.StartHeartBeat(1);  // already beating: nothing changes
  // The clock never moves again, so this returns only because stopping wakes
  // the thread out of its wait.
  manager.StopHeartBeat();
  EXPECT_EQ(Beats(), 2);
  manager.StopHeartBeat();
}

TEST_F(HeartBeat, ZeroSecondsBeatsOnceASecondAndCanRestart) {
  SettingsManager manager;
  BindCounter(manager);
  manager.StartHeartBeat(0);
  ASSERT_TRUE(BeatsReach(1));
  clock_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(BeatsReach(2));
  manager.StopHeartBeat();

  manager.StartHeartBeat(5);
  ASSERT_TRUE(BeatsReach(3));
  // The destructor stops it.
}

}  // namespace
}  // namespace vexa::service
