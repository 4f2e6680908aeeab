#include "managers/settings_manager.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/virtual_clock.h"
#include "logging/service_logger.h"
#include "ordinary_user.h"
#include "platform/linux/platform_utils.h"
#include "test_env.h"

namespace vexa::service {
namespace {

using Settings = std::map<std::string, std::string>;
using ::testing::HasSubstr;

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

// The settings files of a fresh home, with the service's log in a file of
// its own.
class SettingsFiles : public ::testing::Test {
 protected:
  SettingsFiles() { Logger::Get()->Initialize(LogPath(), "settings-test"); }
  ~SettingsFiles() override { Logger::Destroy(); }

  std::string LogPath() const { return (home_.root() / "service.log").string(); }
  std::string Log() const { return testing::ReadFile(LogPath()); }
  std::filesystem::path File() const { return home_.ConfigFolder() / platform::kVexaSettingsFileName; }
  std::filesystem::path Copy() const { return File().string() + platform::kMalformedSettingsSuffix; }
  // The names in the settings file's folder.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(home_.ConfigFolder())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  testing::TempHome home_;
  SettingsManager manager_;
};

// Saves the room name alone in a child process as an ordinary user, whom the
// file's mode stops (root it would not), and tells the result.
[[noreturn]] void SaveTheRoomNameAsAnOrdinaryUser() {
  if (!vexa::test::DropRootRights()) std::_Exit(2);
  SettingsManager manager;
  std::fprintf(stderr, "code=%d\n", manager.SaveConfigs({{"Name", "Lab"}}));
  std::_Exit(0);
}

TEST_F(SettingsFiles, AFileThatCannotBeReadIsNeverReplaced) {
  if (const auto refusal = vexa::test::OrdinaryUserRefusal(); !refusal.empty()) GTEST_SKIP() << refusal;
  ASSERT_EQ(manager_.SaveConfigs({{"Analytics", "yes"}, {"Eula", "1"}, {"Name", "Board room"}}), 0);
  const std::string before = testing::ReadFile(File());
  vexa::test::GiveToOrdinaryUser(home_.root());
  std::filesystem::permissions(File(), std::filesystem::perms::none);

  EXPECT_EXIT(SaveTheRoomNameAsAnOrdinaryUser(), ::testing::ExitedWithCode(0), "code=60000");
  std::filesystem::permissions(File(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(testing::ReadFile(File()), before) << "the accepted licence and the analytics choice are gone";
  EXPECT_EQ(Names(), std::set<std::string>{platform::kVexaSettingsFileName});
  EXPECT_THAT(Log(), HasSubstr("error - Cannot read the settings file " + File().string() +
                               ": Permission denied. It is left as it is and Name is not saved."));
}

// Reading fails alike for every user when a folder stands in the file's place.
TEST_F(SettingsFiles, AFileThatCannotBeReadFailsTheSaveForAnyUser) {
  std::filesystem::create_directories(File());
  EXPECT_EQ(manager_.SaveConfigs({{"Name", "Lab"}}), platform::kSettingsError);
  EXPECT_TRUE(std::filesystem::is_directory(File()));
  EXPECT_THAT(Log(), HasSubstr("Cannot save Name: the settings file " + File().string() +
                               " is not used: it is a folder. It is left as it is."));
}

TEST_F(SettingsFiles, AFileThatHoldsNoObjectIsReplacedAndItsBytesAreKeptInOneCopy) {
  const auto saved = [this] { return nlohmann::json::parse(testing::ReadFile(File())); };
  const std::string stray_comma = "{\"Eula\": \"1\", \"Name\": \"Lab\",}\n";
  home_.Write(File().lexically_relative(home_.root()), stray_comma);
  ASSERT_EQ(manager_.SaveConfigs({{"Analytics", "yes"}}), 0);
  EXPECT_EQ(saved(), (nlohmann::json{{"Analytics", "yes"}}));
  EXPECT_EQ(testing::ReadFile(Copy()), stray_comma);
  EXPECT_THAT(Log(), HasSubstr("warning - The settings file " + File().string() +
                               " holds no JSON object; it is replaced by one that holds Analytics, and its old bytes "
                               "are kept in " + Copy().string() + "."));

  // A later one takes the copy's place: one copy, of the last file lost.
  home_.Write(File().lexically_relative(home_.root()), "[\"Name\"]");
  ASSERT_EQ(manager_.SaveConfigs({{"Name", "Lab"}}), 0);
  EXPECT_EQ(saved(), (nlohmann::json{{"Name", "Lab"}}));
  EXPECT_EQ(testing::ReadFile(Copy()), "[\"Name\"]");
  EXPECT_EQ(Names(), (std::set<std::string>{platform::kVexaSettingsFileName,
                                            std::string(platform::kVexaSettingsFileName) +
                                                platform::kMalformedSettingsSuffix}));

  // Blanks hold nothing to keep, and the copy stays.
  home_.Write(File().lexically_relative(home_.root()), " \n");
  ASSERT_EQ(manager_.SaveConfigs({{"Eula", "1"}}), 0);
  EXPECT_EQ(saved(), (nlohmann::json{{"Eula", "1"}}));
  EXPECT_EQ(testing::ReadFile(Copy()), "[\"Name\"]");
  EXPECT_THAT(Log(), HasSubstr("The settings file " + File().string() + " is empty; it is replaced by one that "
                               "holds Eula."));

  // Without its copy, the file is not replaced.
  std::filesystem::remove(Copy());
  std::filesystem::create_directories(Copy());
  home_.Write(File().lexically_relative(home_.root()), "{bad");
  EXPECT_EQ(manager_.SaveConfigs({{"Name", "Lab"}}), platform::kSettingsError);
  EXPECT_EQ(testing::ReadFile(File()), "{bad");
  EXPECT_THAT(Log(), HasSubstr("error - Cannot save Name: the settings file " + File().string() +
                               " holds no JSON object, and its bytes cannot be kept in " + Copy().string() +
                               ": Is a directory. It is left as it is."));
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
