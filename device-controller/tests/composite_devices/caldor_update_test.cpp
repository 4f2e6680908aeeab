#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "common/vexa_error.h"
#include "product_fixture.h"

namespace device::testing {
namespace {

using std::chrono::seconds;

// What a client is shown of an update never steps back: the overall progress
// and each device's own only move forward and stay within 100, and the time
// left is never negative.
::testing::AssertionResult NeverStepsBack(std::vector<CompFirmwareUpdateState> const& reports) {
  double overall = 0;
  std::map<std::string, double> device;
  for (size_t i = 0; i < reports.size(); ++i) {
    auto const& report = reports[i];
    auto const last = device.try_emplace(report.device_uuid, report.device_progress).first;
    if (report.overall_progress < overall || report.device_progress < last->second) {
      return ::testing::AssertionFailure() << "report " << i << " of device '" << report.device_uuid
                                           << "' steps back: overall " << overall << " -> "
                                           << report.overall_progress << ", device " << last->second << " -> "
                                           << report.device_progress;
    }
    if (report.overall_progress > 100 + 1e-9 || report.device_progress > 100 || report.seconds_left < 0) {
      return ::testing::AssertionFailure() << "report " << i << " of device '" << report.device_uuid
                                           << "' out of range: overall " << report.overall_progress << ", device "
                                           << report.device_progress << ", " << report.seconds_left
                                           << " s left";
    }
    overall = report.overall_progress;
    last->second = report.device_progress;
  }
  return ::testing::AssertionSuccess();
}

std::vector<int> Percents(std::vector<CompFirmwareUpdateState> const& reports) {
  std::vector<int> percents;
  for (auto const& report : reports) percents.push_back(static_cast<int>(report.device_progress));
  return percents;
}

// The package: table hub 2.0.5, TV hub 2.1.0 with BLE 2.1.1, camera 2.2.0
// with BLE 2.7, mic pods 2.3.0 and mic-pod hubs 2.4.0.
constexpr char kVersionFile[] =
    "Mervane_System_Version:2.0.0\nMervane_TableHub:2.0.5\nMervane_TVHub:2.1.0\nMervane_Audio:2.1.1\n"
    "Mervane_VideoBuild:2.2.0\nMervane_BLE:2.0.7\nMervane_MicPod:2.3.0\nMervane_Splitter:2.4.0\n";

class CaldorUpdateTest : public ProductTest {
 protected:
  void SetUp() override {
    PlugRoomSystem();
    WriteFile("version.txt", std::string(kVersionFile));
    WriteFile("TABLEHUB.bin", std::vector<uint8_t>(700, 0x5A));
    SystemUpToDate();
    table_->SetVersion("1.0.0");
    product_ = MakeRoomSystem();
    product_->SetImageProviderPaths(package_.string(), VersionFile());
    product_->BindCompFirmwareUpdateDidStart(
        [this](std::string const& uuid, std::string const& current, std::string const& target) {
          std::lock_guard lock(mutex_);
          starts_.push_back({uuid, current, target});
        });
    product_->BindCompFirmwareUpdateDidFinish([this](std::string const& uuid, int code) {
      std::lock_guard lock(mutex_);
      finishes_.push_back({uuid, code});
    });
    product_->BindCompFirmwareUpdateDidProgress([this](CompFirmwareUpdateState const& state) {
      {
        std::lock_guard lock(mutex_);
        progress_.push_back(state);
      }
      if (on_progress_) on_progress_(state);
    });
  }

  // What the table hub brings every part to.
  void SystemUpToDate() {
    table_->SetVersion("2.0.5");
    camera_->SetVideoVersion(2, 2, 0);
    camera_->SetBleVersion(2, 7);
    audio_->SetVersion(2, 1, 0);
    audio_->SetAudioBleReply({0, 1, 0, 1, 2});
    TopologyReport report;
    report.package[0] = 2;
    report.nodes = {{0x10, 2, 0, 5}, {0x21, 2, 3, 0}, {0x22, 2, 3, 0}, {0x31, 2, 4, 0}};
    SetTopology(report);
  }

  // Once the table hub has taken its image, the rest of the system follows.
  void SystemFollowsTheTableHub() {
    on_progress_ = [this](CompFirmwareUpdateState const& state) {
      if (state.device_uuid == bus_->InfoOf(table_node_).uuid && state.device_progress == 100) SystemUpToDate();
    };
  }

  std::vector<CompFirmwareUpdateState> ProgressOf(std::string const& device_uuid) {
    std::lock_guard lock(mutex_);
    std::vector<CompFirmwareUpdateState> of;
    std::copy_if(progress_.begin(), progress_.end(), std::back_inserter(of),
                 [&](auto const& state) { return state.device_uuid == device_uuid; });
    return of;
  }

  std::shared_ptr<image_version> Versions() const {
    auto versions = std::make_shared<image_version>();
    ImageProvider provider;
    provider.SetVersionFilePath(VersionFile());
    provider.GetImageVersions(versions.get());
    return versions;
  }

  size_t SleepsOf(Clock::Duration duration) const {
    auto sleeps = clock_->Sleeps();
    return static_cast<size_t>(std::count(sleeps.begin(), sleeps.end(), duration));
  }

  struct Start {
    std::string uuid, current, target;
    bool operator==(Start const&) const = default;
  };

  std::shared_ptr<CaldorSystem> product_;
  std::mutex mutex_;
  std::vector<Start> starts_;
  std::vector<std::pair<std::string, int>> finishes_;
  std::vector<CompFirmwareUpdateState> progress_;
  std::function<void(CompFirmwareUpdateState const&)> on_progress_;
};

TEST_F(CaldorUpdateTest, OnlyTheTableHubDue) {
  ASSERT_EQ(product_->PerformUpdate(), 0);
  EXPECT_EQ(starts_, (std::vector<Start>{{product_->GetUUID(), "2.0.0", "2.0.0"}}));
  EXPECT_EQ(finishes_, (std::vector<std::pair<std::string, int>>{{product_->GetUUID(), 0}}));
  EXPECT_FALSE(product_->IsUpdating());

  auto table_hub = ProgressOf(bus_->InfoOf(table_node_).uuid);
  ASSERT_GE(table_hub.size(), 2u);
  EXPECT_EQ(table_hub.front().device_progress, 0);
  EXPECT_EQ(table_hub.front().seconds_left, 660);
  EXPECT_EQ(table_hub.front().package_version, "2.0.0");
  EXPECT_EQ(table_hub.front().device_versions,
            (std::map<std::string, std::string>{{bus_->InfoOf(table_node_).uuid, "2.0.5"}}));
  EXPECT_EQ(table_hub.back().device_progress, 100);
  EXPECT_DOUBLE_EQ(table_hub.back().overall_progress, 100);
  EXPECT_EQ(table_hub.back().seconds_left, 0);
  EXPECT_EQ(progress_.size(), table_hub.size());  // no watching phase
  ASSERT_FALSE(clock_->Sleeps().empty()) << "no wait after the table hub's image";
  EXPECT_EQ(clock_->Sleeps().back(), seconds(10));
  EXPECT_TRUE(Logged("Completed firmware update with error 0", 1));
}

TEST_F(CaldorUpdateTest, TableHubCameraAndTwoMicPods) {
  camera_->SetVideoVersion(2, 1, 0);
  TopologyReport old;
  old.nodes = {{0x10}, {0x21, 2, 2, 9}, {0x22, 1, 0, 0}, {0x31, 2, 4, 0}};
  SetTopology(old);
  table_->SetVersion("1.0.0");
  SystemFollowsTheTableHub();

  ASSERT_EQ(product_->PerformUpdate(), 0);
  ASSERT_FALSE(starts_.empty()) << "the update's start was not reported";
  EXPECT_EQ(starts_.front().current, "1.0.0");
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.front().seconds_left, 1020);  // 660 + 120 + 2 x 120
  EXPECT_DOUBLE_EQ(progress_.front().overall_progress, 0);

  auto camera = ProgressOf(bus_->InfoOf(camera_node_).uuid);
  ASSERT_EQ(camera.size(), 1u);
  EXPECT_EQ(camera[0].device_progress, 100);
  EXPECT_DOUBLE_EQ(camera[0].overall_progress, 50);  // table hub 25 + camera 25
  ASSERT_FALSE(camera[0].device_versions.empty()) << "the camera's report names no version";
  EXPECT_EQ(camera[0].device_versions.begin()->second, "2.2.0");

  auto mic = ProgressOf("");
  ASSERT_EQ(mic.size(), 1u);
  EXPECT_EQ(mic[0].device_progress, 100);
  EXPECT_TRUE(mic[0].device_versions.empty());
  EXPECT_DOUBLE_EQ(mic[0].overall_progress, 100);
  EXPECT_EQ(mic[0].seconds_left, 0);
  ASSERT_FALSE(finishes_.empty()) << "the update's end was not reported";
  EXPECT_EQ(finishes_.back().second, 0);
  EXPECT_TRUE(Logged("Completed checking camera progress.", 1));
  EXPECT_TRUE(Logged("Completed checking micpods and splitters progress.", 1));
  EXPECT_FALSE(Logged("Checking tvhub progress...", 1));
}

TEST_F(CaldorUpdateTest, CameraWaitsAlsoForTheTvHubTasks) {
  // Table hub, camera, camera BLE, TV hub and TV hub BLE due, and none of
  // them but the table hub ever changes.
  camera_->SetVideoVersion(2, 1, 0);
  camera_->SetBleVersion(2, 6);
  audio_->SetVersion(2, 0, 9);
  audio_->SetAudioBleReply({0, 0, 0, 1, 2});

  ASSERT_EQ(product_->PerformUpdate(), 0);  // each phase's last read succeeded
  ASSERT_FALSE(progress_.empty()) << "no progress was reported";
  EXPECT_EQ(progress_.front().seconds_left, 660 + 240 + 240);
  EXPECT_EQ(SleepsOf(seconds(1)), 480u + 240u);

  // Every sixth of 480 passes but the last: a camera that never reached its
  // version is not shown done.
  auto camera = ProgressOf(bus_->InfoOf(camera_node_).uuid);
  ASSERT_EQ(camera.size(), 79u);
  EXPECT_EQ(camera[0].device_progress, 1);
  EXPECT_DOUBLE_EQ(camera[0].overall_progress, 20 + 40 * 0.01);
  EXPECT_EQ(camera.back().device_progress, 98);

  auto tv_hub = ProgressOf(bus_->InfoOf(audio_node_).uuid);
  ASSERT_EQ(tv_hub.size(), 39u);  // every sixth of 240 passes, without the 100
  EXPECT_EQ(tv_hub.back().device_progress, 97);
}

TEST_F(CaldorUpdateTest, CameraVideoCurrentButBleNeverIsWatchedToTheEnd) {
  camera_->SetBleVersion(2, 6);
  table_->SetVersion("1.0.0");
  on_progress_ = [this](CompFirmwareUpdateState const& state) {
    if (state.device_uuid == bus_->InfoOf(table_node_).uuid && state.device_progress == 100) {
      camera_->SetVideoVersion(2, 2, 0);
    }
  };
  camera_->SetVideoVersion(2, 1, 0);
  ASSERT_EQ(product_->PerformUpdate(), 0);
  EXPECT_EQ(SleepsOf(seconds(1)), 240u);
  auto camera = ProgressOf(bus_->InfoOf(camera_node_).uuid);
  ASSERT_FALSE(camera.empty()) << "the camera phase reported no progress";
  EXPECT_EQ(camera.back().device_progress, 100);
}

TEST_F(CaldorUpdateTest, CameraThatNeverComesBackFailsTheUpdateAfterTwoAttempts) {
  camera_->SetVideoVersion(2, 1, 0);
  std::string const camera_uuid = bus_->InfoOf(camera_node_).uuid;
  on_progress_ = [this](CompFirmwareUpdateState const& state) {
    if (state.device_uuid == bus_->InfoOf(table_node_).uuid && state.device_progress == 100) {
      bus_->Unplug(camera_node_);
    }
  };
  EXPECT_EQ(product_->PerformUpdate(), 10003);  // the last open of the unplugged camera
  EXPECT_EQ(finishes_, (std::vector<std::pair<std::string, int>>{{product_->GetUUID(), 10003}}));
  EXPECT_EQ(SleepsOf(seconds(1)), 240u);
  EXPECT_FALSE(Logged("Completed checking camera progress.", 1));
  EXPECT_FALSE(product_->IsUpdating());

  // Neither the last pass of an attempt nor the second attempt's first
  // passes are shown: the camera stays below 100, at what it reached.
  EXPECT_TRUE(NeverStepsBack(progress_));
  auto const camera = ProgressOf(camera_uuid);
  ASSERT_EQ(camera.size(), 2 * 19u) << "every sixth of 120 passes, twice, without the 100";
  EXPECT_EQ(camera.back().device_progress, 95);
  EXPECT_DOUBLE_EQ(camera.back().overall_progress, 50 + 50 * 0.95);
}

TEST_F(CaldorUpdateTest, MicPodProgressIsTheMeanOverTheDueDevices) {
  TopologyReport pods;
  pods.nodes = {{0x10, 2, 0, 5}, {0x21, 2, 2, 0, 40}, {0x22, 2, 2, 0, 60}, {0x31, 2, 4, 0}};
  SetTopology(pods);
  table_->SetVersion("1.0.0");
  ASSERT_EQ(product_->PerformUpdate(), 0);  // pods never reach 2.3.0: the budget ends the phase
  auto mic = ProgressOf("");
  ASSERT_EQ(mic.size(), 40u);  // 240 passes
  EXPECT_EQ(mic[0].device_progress, 50);
  EXPECT_NEAR(mic[0].overall_progress, 100.0 / 3 + 100.0 / 3, 1e-9);
  EXPECT_NE(mic.back().device_progress, 100);
}

// Two pods due: one at 90 % and one at 20 % gives 55; once the first has
// its version it counts as 100 (60), and the phase ends at 100 when both have.
TEST_F(CaldorUpdateTest, MicPodThatFinishesCountsAsDone) {
  TopologyReport pods;
  pods.nodes = {{0x10, 2, 0, 5}, {0x21, 2, 2, 0, 90}, {0x22, 2, 2, 0, 20}, {0x31, 2, 4, 0}};
  SetTopology(pods);
  int mic_reports = 0;
  on_progress_ = [&](CompFirmwareUpdateState const& state) {
    if (!state.device_uuid.empty() || mic_reports == 2) return;
    pods.nodes[++mic_reports].major = 2;  // the next pod reaches 2.3.0
    pods.nodes[mic_reports].minor = 3;
    SetTopology(pods);
  };
  ASSERT_EQ(product_->PerformUpdate(), 0);
  EXPECT_EQ(Percents(ProgressOf("")), (std::vector<int>{55, 60, 100}));
  EXPECT_TRUE(NeverStepsBack(progress_));
}

// The topology report carries a pod's progress in 7 bits; one above 100 is
// taken as 100, and said once per update.
TEST_F(CaldorUpdateTest, MicPodProgressAbove100IsTakenAs100) {
  struct Case {
    std::vector<uint8_t> statuses;  // of the due pods, which never reach their version
    std::vector<int> shown;         // the mic phase's reports
  };
  std::string const logged = "Caldor Mic Pod 0x0021 reports an update progress of 127; taken as 100.";
  std::vector<Case> const cases = {
      {{127, 20}, std::vector<int>(40, 60)},  // every sixth of 240 passes
      {{127}, {}},                            // 100 is shown only once done
  };
  size_t updates = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.statuses.size());
    progress_.clear();
    table_->SetVersion("1.0.0");
    table_->ScriptProgress({100});
    TopologyReport pods;
    pods.nodes = {{0x10, 2, 0, 5}, {0x21, 2, 2, 0, c.statuses[0]}, {0x22, 2, 3, 0}, {0x31, 2, 4, 0}};
    if (c.statuses.size() > 1) pods.nodes[2] = {0x22, 2, 2, 0, c.statuses[1]};
    SetTopology(pods);
    ASSERT_EQ(product_->PerformUpdate(), 0);
    ++updates;
    EXPECT_EQ(Percents(ProgressOf("")), c.shown);
    EXPECT_TRUE(NeverStepsBack(progress_));
    std::lock_guard lock(log_mutex_);
    EXPECT_EQ(static_cast<size_t>(std::count(log_.begin(), log_.end(), std::pair(logged, 3))), updates);
  }
}

// The mic pods a second update watches are the ones it counted as due
// itself: a pod due in the last update that has its version now adds nothing
// to this one's progress, so a pod due now shows its own 40 %.
TEST_F(CaldorUpdateTest, ASecondUpdateCountsOnlyItsOwnMicPodsAsDue) {
  TopologyReport both_due;
  both_due.nodes = {{0x10, 2, 0, 5}, {0x21, 2, 2, 0}, {0x22, 2, 2, 0}, {0x31, 2, 4, 0}};
  SetTopology(both_due);
  SystemFollowsTheTableHub();
  ASSERT_EQ(product_->PerformUpdate(), 0);
  ASSERT_EQ(Percents(ProgressOf("")), std::vector<int>{100}) << "the first update's pods did not arrive";

  progress_.clear();
  on_progress_ = nullptr;
  table_->SetVersion("1.0.0");
  table_->ScriptProgress({100});
  TopologyReport one_due;  // and it never arrives
  one_due.nodes = {{0x10, 2, 0, 5}, {0x21, 2, 2, 0, 40}, {0x22, 2, 3, 0}, {0x31, 2, 4, 0}};
  SetTopology(one_due);
  ASSERT_EQ(product_->PerformUpdate(), 0);
  EXPECT_EQ(Percents(ProgressOf("")), std::vector<int>(20, 40));  // every sixth of 120 passes
}

// Each update of a product is shown from 0: what the phases of the last one
// reached does not carry over into the next one's reports.
TEST_F(CaldorUpdateTest, ASecondUpdateStartsItsProgressFromZero) {
  TopologyReport pods_due;
  pods_due.nodes = {{0x10, 2, 0, 5}, {0x21, 2, 2, 0}, {0x22, 2, 2, 0}, {0x31, 2, 4, 0}};
  for (int update = 1; update <= 2; ++update) {
    SCOPED_TRACE(::testing::Message() << "update " << update);
    progress_.clear();
    table_->SetVersion("1.0.0");
    table_->ScriptProgress({100});
    SetTopology(pods_due);
    SystemFollowsTheTableHub();
    ASSERT_EQ(product_->PerformUpdate(), 0);
    ASSERT_FALSE(progress_.empty()) << "no progress was reported";
    EXPECT_DOUBLE_EQ(progress_.front().overall_progress, 0);
    EXPECT_EQ(progress_.front().device_progress, 0);
    EXPECT_EQ(progress_.front().seconds_left, 660 + 2 * 120);
    EXPECT_DOUBLE_EQ(progress_.back().overall_progress, 100);
    EXPECT_TRUE(NeverStepsBack(progress_));
  }
}

// The table hub's own reports, while it applies its image, are shown without
// a step back: 80 % of the span from 15 to 55 is 47, and a later 20 % keeps it
// there.
TEST_F(CaldorUpdateTest, TableHubThatReportsLessThanBeforeIsShownWhereItWas) {
  table_->ScriptProgress({80, 20, 100});
  ASSERT_EQ(product_->PerformUpdate(), 0);
  auto const table_hub = Percents(ProgressOf(bus_->InfoOf(table_node_).uuid));
  ASSERT_GE(table_hub.size(), 7u);
  EXPECT_EQ(std::vector<int>(table_hub.begin(), table_hub.begin() + 7), (std::vector<int>{0, 5, 10, 15, 47, 47, 55}));
  EXPECT_EQ(table_hub.back(), 100);
  EXPECT_TRUE(NeverStepsBack(progress_));
}

// A component's own report above 100 counts as 100: the time left never
// goes negative.
TEST_F(CaldorUpdateTest, ReportAbove100CountsAs100) {
  ASSERT_EQ(product_->LoadImageVersion(), 0);
  ASSERT_EQ(product_->PrepareForUpdate(), 0);
  product_->UpdateProgress(DeviceType::kTableHub, product_->FindDevice(DeviceType::kTableHub)->GetDeviceInfo(), 130);
  ASSERT_EQ(progress_.size(), 1u);
  EXPECT_EQ(progress_[0].device_progress, 100);
  EXPECT_DOUBLE_EQ(progress_[0].overall_progress, 100);
  EXPECT_EQ(progress_[0].seconds_left, 0);
}

// The table hub refuses the download mode: the update ends with 10011 before
// any of the image is sent, and goes no further.
TEST_F(CaldorUpdateTest, TableHubThatRefusesItsImageEndsTheUpdate) {
  camera_->SetVideoVersion(2, 1, 0);
  table_->SetDownloadModeReply({0x01, 0x00, 0x01, 0x00, 0, 0, 0, 0});
  EXPECT_EQ(product_->PerformUpdate(), 10011);
  EXPECT_EQ(finishes_, (std::vector<std::pair<std::string, int>>{{product_->GetUUID(), 10011}}));
  EXPECT_TRUE(table_->ReceivedImage().empty());
  EXPECT_FALSE(Logged("Completed updating tablehub.", 1));
  EXPECT_FALSE(Logged("Checking camera update progress...", 1));
  EXPECT_FALSE(product_->IsUpdating());
}

// A component whose version cannot be read while the update is planned ends
// it with that read's code before the table hub is written: it is not left
// out of the plan. Nor are the mic pods of a topology report that cannot be
// read: they are unknown, not up to date.
TEST_F(CaldorUpdateTest, ComponentUnreadableWhenPlannedEndsTheUpdateBeforeTheImage) {
  struct Case {
    char const* what;
    std::function<void()> make_unreadable;
    int code;
  };
  Case const cases[] = {
      {"the camera opens, its version reads fail",
       [this] { bus_->FailNext(camera_node_, sim::SimOperation::kUvcQuery, 1000); }, 10009},
      {"the camera does not open", [this] { bus_->FailNext(camera_node_, sim::SimOperation::kOpen, 1000); },
       10003},
      {"the topology report does not parse",
       [this] {
         TopologyReport report;
         report.nodes = {{0x10, 2, 0, 5}, {0x21, 2, 2, 0}};
         report.tv_hub = -1;
         SetTopology(report);
       },
       10011},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    SystemUpToDate();
    table_->SetVersion("1.0.0");
    camera_->SetVideoVersion(2, 1, 0);
    c.make_unreadable();
    starts_.clear();
    finishes_.clear();
    progress_.clear();
    int const code = product_->PerformUpdate();
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(finishes_, (std::vector<std::pair<std::string, int>>{{product_->GetUUID(), code}}));
    EXPECT_TRUE(starts_.empty());
    EXPECT_TRUE(progress_.empty());
    EXPECT_EQ(table_->AnnouncedVersion(), "");
    EXPECT_TRUE(table_->ReceivedImage().empty());
    EXPECT_FALSE(product_->IsUpdating());
    bus_->FailNext(camera_node_, sim::SimOperation::kUvcQuery, 0);
    bus_->FailNext(camera_node_, sim::SimOperation::kOpen, 0);
  }
}

// Due pods that the audio hub's report no longer lists (the table hub is
// restarting) are not done: the phase watches them for its whole budget and
// never shows them done.
TEST_F(CaldorUpdateTest, DueMicPodsMissingFromTheReportAreNotDone) {
  TopologyReport pods;
  pods.nodes = {{0x10, 2, 0, 5}, {0x21, 2, 2, 0}, {0x22, 2, 2, 0}, {0x31, 2, 4, 0}};
  SetTopology(pods);
  on_progress_ = [this](CompFirmwareUpdateState const& state) {
    if (state.device_uuid != bus_->InfoOf(table_node_).uuid || state.device_progress != 100) return;
    TopologyReport without_pods;
    without_pods.nodes = {{0x10, 2, 0, 5}, {0x31, 2, 4, 0}};
    SetTopology(without_pods);
  };
  ASSERT_EQ(product_->PerformUpdate(), 0);  // the last report was read
  EXPECT_EQ(SleepsOf(seconds(1)), 240u);
  EXPECT_TRUE(ProgressOf("").empty());
}

TEST_F(CaldorUpdateTest, NothingToDoEndsAtOnceWithItsCode) {
  table_->SetVersion("2.0.5");
  EXPECT_EQ(product_->PerformUpdate(), 10025);
  EXPECT_EQ(finishes_, (std::vector<std::pair<std::string, int>>{{product_->GetUUID(), 10025}}));
  EXPECT_TRUE(starts_.empty());
  EXPECT_FALSE(product_->IsUpdating());

  // A forced update counts every mic pod and hub too.
  product_->SetForceUpdate(true);
  bool needed = false;
  ASSERT_EQ(product_->CheckUpdate(&needed), 0);
  EXPECT_TRUE(needed);
}

TEST_F(CaldorUpdateTest, TasksAreCountedPerKind) {
  camera_->SetBleVersion(2, 6);
  audio_->SetAudioBleReply({0, 0, 0, 1, 2});
  TopologyReport report;
  report.nodes = {{0x10}, {0x21, 2, 2, 9}, {0x22, 2, 3, 0}, {0x23, 1, 0, 0}, {0x31, 2, 3, 9}, {0x32, 3, 0, 0}};
  SetTopology(report);
  CompositeDevice::UpdateTasks tasks;
  ASSERT_EQ(product_->GetUpdateTasks(Versions(), &tasks), 0);
  EXPECT_EQ(tasks, (CompositeDevice::UpdateTasks{{DeviceType::kVideo, 0},
                                                 {DeviceType::kEeprom, 0},
                                                 {DeviceType::kVideoBle, 1},
                                                 {DeviceType::kAudio, 0},
                                                 {DeviceType::kAudioBle, 1},
                                                 {DeviceType::kTableHub, 1},
                                                 {DeviceType::kMicPod, 2},
                                                 {DeviceType::kMicPodHub, 1}}));
}

TEST_F(CaldorUpdateTest, SecondUpdateWhileOneRunsIsRefused) {
  std::vector<int> nested;
  on_progress_ = [&](CompFirmwareUpdateState const&) { nested.push_back(product_->PerformUpdate()); };
  ASSERT_EQ(product_->PerformUpdate(), 0);
  ASSERT_FALSE(nested.empty());
  EXPECT_TRUE(std::all_of(nested.begin(), nested.end(), [](int code) { return code == 10023; }));
  EXPECT_EQ(finishes_.size(), 1u);
  EXPECT_EQ(starts_.size(), 1u);
}

TEST_F(CaldorUpdateTest, TableHubFailuresEndTheUpdate) {
  table_->SetVersionReply({'1', '.', 0xFF});
  bool needed = false;
  int const unreadable = product_->CheckUpdate(&needed);
  EXPECT_EQ(unreadable, 10011);
  EXPECT_FALSE(product_->FindDevice(DeviceType::kTableHub)->IsOpen());
  EXPECT_EQ(product_->PerformUpdate(), unreadable);
  ASSERT_EQ(finishes_.size(), 1u) << "the update's end was not reported";
  EXPECT_EQ(finishes_.back().second, unreadable);

  table_->SetVersion("1.0.0");
  std::filesystem::remove(package_ / "TABLEHUB.bin");
  EXPECT_EQ(product_->PerformUpdate(), 10017);
  ASSERT_EQ(finishes_.size(), 2u) << "the second update's end was not reported";
  EXPECT_EQ(finishes_.back().second, 10017);
  // Without its image, the table hub is not put into download mode.
  EXPECT_EQ(table_->AnnouncedVersion(), "");
  EXPECT_TRUE(table_->ReceivedImage().empty());

  bool removed_audio = false;
  product_->RemoveDevice(bus_->InfoOf(table_node_).uuid, &removed_audio);
  EXPECT_EQ(product_->CheckUpdate(&needed), 10005);
  EXPECT_EQ(product_->PerformUpdate(), 10005);
  EXPECT_EQ(finishes_.size(), 3u);
}

// The table hub's image is read and checked whole before the table hub is
// opened for its update: one it would refuse is never begun, and the update
// ends with the table hub's code, logged with its kind.
TEST_F(CaldorUpdateTest, ATableHubImageThatIsRefusedWritesNothing) {
  struct Case {
    char const* what;
    std::string version_file;
    std::vector<uint8_t> image;
    int code;
  };
  Case const cases[] = {
      {"an empty image", kVersionFile, {}, 10017},
      {"a version too long for the download request", "Mervane_TableHub:123456.789012.345\n",
       std::vector<uint8_t>(700, 0x5A), 10018},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile("version.txt", c.version_file);
    WriteFile("TABLEHUB.bin", c.image);
    finishes_.clear();
    EXPECT_EQ(product_->PerformUpdate(), c.code);
    EXPECT_EQ(finishes_, (std::vector<std::pair<std::string, int>>{{product_->GetUUID(), c.code}}));
    EXPECT_TRUE(Logged("The firmware package's image of device type 8 is refused before the update writes "
                       "anything: " + vexa::error::toString(c.code),
                       4));
  }
  EXPECT_EQ(table_->AnnouncedVersion(), "");
  EXPECT_TRUE(table_->ReceivedImage().empty());
}

// The table hub is written the image and version that were checked, whatever
// becomes of the package folder once the table hub is opened.
TEST_F(CaldorUpdateTest, TheTableHubIsWrittenTheImageThatWasChecked) {
  std::string const table_hub = bus_->InfoOf(table_node_).uuid;
  on_progress_ = [&](CompFirmwareUpdateState const& state) {
    if (state.device_uuid == table_hub && state.device_progress == 0) {
      std::filesystem::remove(package_ / "TABLEHUB.bin");
      std::filesystem::remove(VersionFile());
    }
  };
  ASSERT_EQ(product_->PerformUpdate(), 0);
  EXPECT_EQ(table_->AnnouncedVersion(), "2.0.005");
  EXPECT_EQ(table_->ReceivedImage(), std::vector<uint8_t>(700, 0x5A));
  EXPECT_EQ(finishes_, (std::vector<std::pair<std::string, int>>{{product_->GetUUID(), 0}}));
}

// The TV hub phase ends only when the hub and its BLE radio both report the
// package's versions; a radio that never does keeps it watching to the end of
// its budget (240 passes), without a report of 100.
class CaldorTvHubPhaseTest : public CaldorUpdateTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CaldorTvHubPhaseTest, WaitsForTheHubAndItsBle) {
  bool const ble_follows = GetParam();  // by the phase's first report, at pass 6
  audio_->SetVersion(2, 0, 9);
  audio_->SetAudioBleReply({0, 0, 0, 1, 2});
  std::string const hub_uuid = bus_->InfoOf(audio_node_).uuid;
  on_progress_ = [&](CompFirmwareUpdateState const& state) {
    if (state.device_uuid == bus_->InfoOf(table_node_).uuid && state.device_progress == 100) {
      audio_->SetVersion(2, 1, 0);
    }
    if (ble_follows && state.device_uuid == hub_uuid) audio_->SetAudioBleReply({0, 1, 0, 1, 2});
  };

  ASSERT_EQ(product_->PerformUpdate(), 0);
  std::vector<int> expected = {2, 100};  // 6 x 100 / 240, then done
  if (!ble_follows) {
    expected.clear();
    for (int pass = 6; pass < 240; pass += 6) expected.push_back(pass * 100 / 240);
  }
  auto const tv_hub = ProgressOf(hub_uuid);
  std::vector<int> reported;
  for (auto const& state : tv_hub) reported.push_back(state.device_progress);
  EXPECT_EQ(reported, expected);
  EXPECT_EQ(SleepsOf(seconds(1)), ble_follows ? 7u : 240u);
  ASSERT_FALSE(tv_hub.empty()) << "the TV hub phase reported no progress";
  EXPECT_EQ(tv_hub.back().device_versions, (std::map<std::string, std::string>{{hub_uuid, "2.1.0"}}));
  EXPECT_EQ(finishes_, (std::vector<std::pair<std::string, int>>{{product_->GetUUID(), 0}}));
}

INSTANTIATE_TEST_SUITE_P(Ble, CaldorTvHubPhaseTest, ::testing::Bool(),
                         [](auto const& info) { return info.param ? "Follows" : "NeverFollows"; });

// A watching phase whose component is gone, or whose topology reads keep
// failing, ends the update after its second attempt with that code.
struct PhaseFailure {
  const char* name;
  enum Scenario { kCameraGone, kTvHubGone, kTopologyUnreadable } scenario;
  int code;
  size_t sleeps;  // one-second passes over both attempts
  const char* phase;
};

class CaldorPhaseFailureTest : public CaldorUpdateTest, public ::testing::WithParamInterface<PhaseFailure> {
 protected:
  void MakeDue() {
    switch (GetParam().scenario) {
      case PhaseFailure::kCameraGone:
        camera_->SetVideoVersion(2, 1, 0);
        break;
      case PhaseFailure::kTvHubGone:
        audio_->SetVersion(2, 0, 9);
        break;
      case PhaseFailure::kTopologyUnreadable: {
        TopologyReport old;
        old.nodes = {{0x10}, {0x21, 2, 2, 0}, {0x22, 2, 2, 0}, {0x31, 2, 4, 0}};
        SetTopology(old);
        break;
      }
    }
  }

  void BreakAfterTheImage() {
    bool removed_audio = false;
    switch (GetParam().scenario) {
      case PhaseFailure::kCameraGone:
        product_->RemoveDevice(bus_->InfoOf(camera_node_).uuid, &removed_audio);
        break;
      case PhaseFailure::kTvHubGone:
        product_->RemoveDevice(bus_->InfoOf(audio_node_).uuid, &removed_audio);
        break;
      case PhaseFailure::kTopologyUnreadable:
        bus_->FailNext(audio_node_, sim::SimOperation::kHidFeature, 1000);
        bus_->FailNext(audio_node_, sim::SimOperation::kHidInput, 1000);
        break;
    }
  }
};

TEST_P(CaldorPhaseFailureTest, EndsTheUpdateWithTheCodeOfTheLastAttempt) {
  MakeDue();
  on_progress_ = [this](CompFirmwareUpdateState const& state) {
    if (state.device_uuid == bus_->InfoOf(table_node_).uuid && state.device_progress == 100) BreakAfterTheImage();
  };
  int const code = GetParam().code;
  EXPECT_EQ(product_->PerformUpdate(), code);
  EXPECT_EQ(finishes_, (std::vector<std::pair<std::string, int>>{{product_->GetUUID(), code}}));
  EXPECT_EQ(SleepsOf(seconds(1)), GetParam().sleeps);
  EXPECT_TRUE(Logged(GetParam().phase, 1));
  EXPECT_FALSE(Logged("Completed firmware update with error 0", 1));
  EXPECT_FALSE(product_->IsUpdating());
}

INSTANTIATE_TEST_SUITE_P(
    Phases, CaldorPhaseFailureTest,
    ::testing::Values(
        PhaseFailure{"CameraGone", PhaseFailure::kCameraGone, 10006, 0, "Checking camera update progress..."},
        PhaseFailure{"TvHubGone", PhaseFailure::kTvHubGone, 10006, 0, "Checking tvhub progress..."},
        PhaseFailure{"TopologyUnreadable", PhaseFailure::kTopologyUnreadable, 10009, 2 * 240,
                     "Checking micpods and splitters progress..."}),
    [](auto const& info) { return std::string(info.param.name); });

// One attempt of a watching phase, chosen by the kind that names it.
TEST_F(CaldorUpdateTest, TryUpdateDeviceRunsThePhaseOfItsKind) {
  auto versions = Versions();
  std::string const camera = bus_->InfoOf(camera_node_).uuid;
  std::string const hub = bus_->InfoOf(audio_node_).uuid;
  struct Case {
    DeviceType type;
    CompositeDevice::UpdateTasks tasks;
    int code;
    std::string reported;  // the device whose 100 the phase reports; none when empty
  };
  std::vector<Case> const cases = {
      {DeviceType::kVideo, {{DeviceType::kVideo, 1}, {DeviceType::kVideoBle, 0}}, 0, camera},
      {DeviceType::kAudio, {{DeviceType::kAudio, 1}, {DeviceType::kAudioBle, 0}}, 0, hub},
      {DeviceType::kMicPod, {{DeviceType::kMicPod, 1}, {DeviceType::kMicPodHub, 0}}, 0, ""},
      {DeviceType::kTableHub, {{DeviceType::kTableHub, 1}}, 30002, "-"},
      {DeviceType::kMicPodHub, {{DeviceType::kMicPodHub, 1}}, 30002, "-"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    progress_.clear();
    clock_->ClearSleeps();
    EXPECT_EQ(product_->TryUpdateDevice(c.type, *versions, c.tasks), c.code);
    if (c.code != 0) {
      EXPECT_TRUE(progress_.empty());
      EXPECT_TRUE(clock_->Sleeps().empty());
      continue;
    }
    ASSERT_EQ(progress_.size(), 1u);
    EXPECT_EQ(progress_[0].device_uuid, c.reported);
    EXPECT_EQ(progress_[0].device_progress, 100);
    EXPECT_EQ(SleepsOf(seconds(1)), 1u);
  }
}

}  // namespace
}  // namespace device::testing
