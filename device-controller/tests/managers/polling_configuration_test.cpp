#include <gtest/gtest.h>

#include "failing_listings.h"
#include "manager_fixture.h"
#include "stand_in_product.h"

namespace device::testing {
namespace {

using std::chrono::seconds;

// A product whose stored configuration cannot be read; it keeps what is
// written to it.
class UnreadableConfigurationProduct : public StandInProduct {
 public:
  using StandInProduct::StandInProduct;

  int GetDeviceConfig(Configuration*) override { return 10009; }
  int SetDeviceConfig(Configuration const& config) override {
    written.push_back(config);
    return 0;
  }

  std::vector<Configuration> written;
};

TEST_F(DeviceManagerTest, PollingPassesComeFourSecondsApart) {
  auto product = std::make_shared<StandInProduct>("0x1234", clock_);
  VexaDeviceManagerTestPeer::List(*manager_, product);
  PauseScope paused(*this);
  auto const start = clock_->Elapsed();
  manager_->Start();
  // Tick by tick: the polling thread is the only one waiting on the clock.
  for (int tick = 0; tick < 60; ++tick) {
    ASSERT_TRUE(clock_->WaitForBlocked(1));
    clock_->Advance(VexaDeviceManager::kPollingTick);
  }
  ASSERT_TRUE(clock_->WaitForBlocked(1));
  EXPECT_EQ(product->PolledAt(), (std::vector<std::chrono::nanoseconds>{start + seconds(4), start + seconds(8),
                                                                       start + seconds(12)}));
}

TEST_F(DeviceManagerTest, WithoutAFirstEnumerationNothingIsPolledButHotPlugStillWorks) {
  auto host = std::make_shared<FailingListings>(bus_, true);
  CreateManager(host);
  auto product = std::make_shared<StandInProduct>("0x1234", clock_);
  VexaDeviceManagerTestPeer::List(*manager_, product);
  manager_->Start();
  LetTimePass(seconds(12));
  EXPECT_TRUE(product->PolledAt().empty());
  host->SetFailing(false);

  bus_->Plug(root_, 1, {kVexaVendorId, kTableHubPid, "Table Hub", 0});
  auto const fired = AwaitCallback(3);
  ASSERT_FALSE(fired.empty()) << "the table hub's refusal (callback 3) never came";
  EXPECT_EQ(fired.back().error, 20001);
  LetTimePass(seconds(8));
  EXPECT_TRUE(product->PolledAt().empty());
}

class PollingTest : public DeviceManagerTest {
 protected:
  void SetUp() override {
    PlugRoomSystem();
    manager_->Start();
    AwaitCallback(1);
    AwaitListed();
    ClearFired();
    product_ = Uuid(system_hub_);
  }

  std::string product_;
};

TEST_F(PollingTest, DevicesBehindTheHubsAreReportedAtTheNextPass) {
  // A mic pod plugged into the system, then a speaker unplugged.
  TopologyReport report = DefaultTopology();
  report.nodes.push_back({0x23});
  SetTopology(report);
  auto fired = AwaitCallback(3);
  ASSERT_FALSE(fired.empty()) << "the mic pod's addition (callback 3) never came";
  EXPECT_EQ(fired[0].error, 0);
  EXPECT_EQ(fired[0].uuid, product_);
  ASSERT_EQ(Kinds(fired[0].info.devices), (std::vector{DeviceType::kMicPod}));

  report.right_speaker = 0;
  SetTopology(report);
  fired = AwaitCallback(6);
  auto const removed = FiredOf(6);
  ASSERT_FALSE(removed.empty()) << "the speaker's removal (callback 6) never came";
  EXPECT_EQ(removed[0].uuid, product_);
  EXPECT_EQ(removed[0].hub_uuid, Uuid(audio_node_));
  EXPECT_EQ(Kinds(removed[0].info.devices), (std::vector{DeviceType::kRightSpeaker}));

  // The record book follows each pass.
  auto const record = manager_->GetAllProductRecords().at("room_system");
  EXPECT_EQ(record.actual_configuration.mic_pod_count, 3);
  EXPECT_EQ(record.expected_configuration.mic_pod_count, 3);
}

TEST_F(PollingTest, LostMicPodsAndSpeakersComingAndGoingAreReportedAtTheNextPass) {
  struct Step {
    const char* what;
    std::vector<TopologyReport::Node> nodes;
    uint8_t right_speaker;
    int callback;
    DeviceType kind;
  };
  std::vector<TopologyReport::Node> const one_pod = {{0x10}, {0x21}};
  Step const steps[] = {
      {"a mic pod unplugged", one_pod, 1, 4, DeviceType::kMicPod},
      {"the right speaker unplugged", one_pod, 0, 6, DeviceType::kRightSpeaker},
      {"the right speaker back", one_pod, 1, 5, DeviceType::kRightSpeaker},
  };
  for (Step const& step : steps) {
    ClearFired();
    TopologyReport report = DefaultTopology();
    report.nodes = step.nodes;
    report.right_speaker = step.right_speaker;
    SetTopology(report);
    AwaitCallback(step.callback);
    auto const fired = Only(FiredSoFar(), {3, 4, 5, 6});
    ASSERT_EQ(Numbers(fired), (std::vector{step.callback})) << step.what;
    EXPECT_EQ(fired[0].uuid, product_) << step.what;
    EXPECT_EQ(Kinds(fired[0].info.devices), (std::vector{step.kind})) << step.what;
    if (step.callback != 4) {
      EXPECT_EQ(fired[0].hub_uuid, Uuid(audio_node_)) << step.what;
    }
  }
}

TEST_F(PollingTest, AMissingConfiguredDeviceIsReportedAtEveryPass) {
  TopologyReport report = DefaultTopology();
  report.nodes.pop_back();  // one of the two mic pods is gone
  SetTopology(report);
  auto fired = AwaitCallback(13, 3);
  for (auto const& changed : FiredOf(13)) {
    EXPECT_EQ(changed.uuid, product_);
    EXPECT_EQ(changed.expected.mic_pod_count, 2);
    EXPECT_EQ(changed.actual.mic_pod_count, 1);
  }
  // Lowering the expected count ends it.
  Configuration expected;
  ASSERT_EQ(manager_->GetDeviceConfigByUUID(product_, &expected), 0);
  expected.mic_pod_count = 1;
  ASSERT_EQ(manager_->SetDeviceConfigByUUID(product_, expected), 0);
  LetTimePass(seconds(1));
  ClearFired();
  LetTimePass(seconds(9));
  EXPECT_TRUE(FiredOf(13).empty());
}

TEST_F(PollingTest, ConfigurationGetSetAndClear) {
  Configuration stored;
  ASSERT_EQ(manager_->GetDeviceConfigByUUID(product_, &stored), 0);
  // Raised to what was found when the product was added.
  EXPECT_EQ(stored.mic_pod_count, 2);
  EXPECT_EQ(stored.speaker_count, 2);
  EXPECT_EQ(stored.camera_count, 1);
  EXPECT_EQ(stored.table_hub_count, 1);
  EXPECT_EQ(stored.tv_hub_count, 1);

  // A record without a time keeps the stored time and status.
  Configuration with_time = stored;
  with_time.last_update_time = 1'650'000'000;
  with_time.last_update_status = kVexaUpdateSuccess;
  ASSERT_EQ(manager_->SetDeviceConfigByUUID(product_, with_time), 0);
  Configuration counts;
  counts.mic_pod_count = 7;
  counts.reserved_17[0] = 0x42;
  ASSERT_EQ(manager_->SetDeviceConfigByUUID(product_, counts), 0);
  Configuration read;
  ASSERT_EQ(manager_->GetDeviceConfigByUUID(product_, &read), 0);
  EXPECT_EQ(read.mic_pod_count, 7);
  EXPECT_EQ(read.speaker_count, 0);
  EXPECT_EQ(read.last_update_time, 1'650'000'000u);
  EXPECT_EQ(read.last_update_status, kVexaUpdateSuccess);
  EXPECT_EQ(read.reserved_17[0], 0x42);

  // Cleared (all counts 0): a fresh snapshot raises it again to what is attached.
  ASSERT_EQ(manager_->SetDeviceConfigByUUID(product_, Configuration{}), 0);
  Configuration expected, actual;
  bool missing = true;
  ASSERT_EQ(manager_->GetDeviceConfigSnapShot(product_, true, &expected, &actual, &missing), 0);
  EXPECT_FALSE(missing);
  EXPECT_EQ(expected.mic_pod_count, 2);
  EXPECT_EQ(actual.mic_pod_count, 2);
  EXPECT_EQ(expected.last_update_time, 1'650'000'000u);
}

// Counts are not written over a stored record that cannot be read: the write
// would lose the time and result of the last update.
TEST_F(DeviceManagerTest, CountsAreNotWrittenOverAnUnreadableConfiguration) {
  auto product = std::make_shared<UnreadableConfigurationProduct>("0x1234", clock_);
  VexaDeviceManagerTestPeer::List(*manager_, product);
  Configuration counts;
  counts.mic_pod_count = 3;
  EXPECT_EQ(manager_->SetDeviceConfigByUUID("0x1234", counts), 10009);
  EXPECT_TRUE(product->written.empty());
  // A record with a time of its own is written as it is.
  counts.last_update_time = 1'650'000'000;
  EXPECT_EQ(manager_->SetDeviceConfigByUUID("0x1234", counts), 0);
  EXPECT_EQ(product->written, std::vector<Configuration>{counts});
}

TEST_F(PollingTest, RequestsThatCannotBeServed) {
  Configuration config;
  bool missing = false;
  struct Case {
    std::string uuid;
    Configuration* expected;
    Configuration* actual;
    bool* missing;
    int result;
  };
  for (Case const& c : std::vector<Case>{{product_, nullptr, &config, &missing, 30000},
                                         {product_, &config, nullptr, &missing, 30000},
                                         {product_, &config, &config, nullptr, 30000},
                                         {"0xdead", nullptr, &config, &missing, 30000},
                                         {"0xdead", &config, &config, &missing, 10006}}) {
    EXPECT_EQ(manager_->GetDeviceConfigSnapShot(c.uuid, false, c.expected, c.actual, c.missing), c.result)
        << c.uuid;
  }
  EXPECT_EQ(manager_->GetDeviceConfigByUUID(product_, nullptr), 30000);
  EXPECT_EQ(manager_->GetDeviceConfigByUUID("0xdead", &config), 10006);
  EXPECT_EQ(manager_->SetDeviceConfigByUUID("0xdead", config), 10006);
  SystemInfo info;
  EXPECT_EQ(manager_->GetSystemInfoByUUID("0xdead", &info), 10006);
  // Identifiers are compared ignoring case.
  std::string upper = product_;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(manager_->GetSystemInfoByUUID(upper, &info), 0);
  EXPECT_EQ(info.uuid, product_);

  // Without the version-file callback nothing about firmware can be answered.
  AvailSystemFirmwareInfo available;
  EXPECT_EQ(manager_->GetLatestFirmware(product_, &available), 20008);
  std::string target;
  EXPECT_EQ(manager_->UpdateFirmware(product_, &target), 20008);
  EXPECT_EQ(manager_->UpdateFirmware("0xdead", &target), 10006);
  // An empty function keeps the bound one.
  manager_->BindCompositeDeviceRemoved({});
  Unplug(system_hub_);
  AwaitCallback(2);
  ASSERT_FALSE(FiredOf(2).empty()) << "the product's removal (callback 2) never came";
  EXPECT_EQ(FiredOf(2).back().uuid, product_);
}

TEST_F(PollingTest, EnumeratingStateEndsAtAPassOnceItsEntriesHaveAged) {
  audio_->NotifyEnumeration(1);
  auto fired = AwaitCallback(14);
  ASSERT_FALSE(fired.empty()) << "no state change (callback 14) came";
  EXPECT_EQ(fired.back().state, kEnumerating);
  fired = AwaitCallback(14, 2);
  EXPECT_EQ(fired.back().uuid, product_);
  EXPECT_EQ(fired.back().state, kConnected);
}

}  // namespace
}  // namespace device::testing
