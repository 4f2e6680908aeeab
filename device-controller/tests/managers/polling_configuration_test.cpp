#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>

#include "failing_listings.h"
#include "manager_fixture.h"
#include "stand_in_product.h"

namespace device::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kFirstReadFailed[] =
    "Cannot read the attached USB devices; trying again every second until a read succeeds";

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

// A first read of the attached devices that fails is tried again every
// second, on the controller's clock, until one succeeds. That one does what a
// first read that succeeds does: the devices attached take the road of a
// hot-plug burst, and polling starts. The run of failures is logged once.
TEST_F(DeviceManagerTest, AFailedFirstEnumerationIsTriedAgainEverySecondUntilOneSucceeds) {
  auto host = std::make_shared<FailingListings>(bus_, true);
  CreateManager(host);
  PlugRoomSystem();
  auto product = std::make_shared<StandInProduct>("0x1234", clock_);
  VexaDeviceManagerTestPeer::List(*manager_, product);
  ClearFired();
  {
    // Time moves only here; the manager's tries are the only waits on the clock.
    PauseScope paused(*this);
    manager_->Start();
    for (int second = 0; second < 3; ++second) {
      ASSERT_TRUE(clock_->WaitForBlocked(1));
      int const refused = host->Refused();
      clock_->Advance(milliseconds(999));
      ASSERT_TRUE(clock_->WaitForBlocked(1));
      EXPECT_EQ(host->Refused(), refused) << "tried again before a second had passed";
      clock_->Advance(milliseconds(1));
      ASSERT_TRUE(clock_->WaitForBlocked(1));
      EXPECT_EQ(host->Refused(), refused + 1) << "not tried again after a second";
    }
  }
  EXPECT_TRUE(FiredSoFar().empty());
  EXPECT_TRUE(product->PolledAt().empty());
  EXPECT_EQ(LinesLogged(kFirstReadFailed), 1u);

  host->SetFailing(false);
  auto const added = AwaitCallback(1);
  ASSERT_FALSE(added.empty()) << "the room system attached at start (callback 1) never came";
  EXPECT_EQ(added[0].error, 0);
  EXPECT_EQ(added[0].uuid, Uuid(system_hub_));
  EXPECT_TRUE(LetTimePassUntil([&] { return !product->PolledAt().empty(); })) << "polling did not start";
  EXPECT_EQ(LinesLogged(kFirstReadFailed), 1u);
}

// Stop ends the tries at once: it does not wait for the next one, and nothing
// is read afterwards.
TEST_F(DeviceManagerTest, StopEndsTheTriesOfAFailedFirstEnumerationAtOnce) {
  auto host = std::make_shared<FailingListings>(bus_, true);
  CreateManager(host);
  PauseScope paused(*this);
  manager_->Start();
  ASSERT_TRUE(clock_->WaitForBlocked(1));
  int const refused = host->Refused();
  clock_->Advance(seconds(1));
  ASSERT_TRUE(clock_->WaitForBlocked(1));
  ASSERT_EQ(host->Refused(), refused + 1) << "not tried again after a second";

  // With time standing still, a Stop that waited for the next try would not return.
  auto stopping = std::async(std::launch::async, [this] { manager_->Stop(); });
  bool const prompt = stopping.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!prompt) clock_->SetMode(VirtualClock::Mode::kInstant);
  stopping.wait();
  EXPECT_TRUE(prompt) << "Stop waited for the next try";
  clock_->Advance(seconds(5));
  EXPECT_EQ(host->Refused(), refused + 1);
}

// The simulated bus, except that whether one device is attached cannot be
// read while the test says so: its look-up answers that the devices cannot be
// read, while the walks and the look-ups of every other device answer as the
// bus does. Any thread may ask.
class UnreadablePresence : public ForwardingBackend {
 public:
  explicit UnreadablePresence(std::shared_ptr<sim::SimUsbBus> bus) : ForwardingBackend(bus), registry_(bus) {}

  // The device at `location`, or none.
  void FailPresenceOf(std::optional<uint32_t> location) { registry_.SetFailing(location); }

  platform::UsbRegistry& Registry() override { return registry_; }

 private:
  class Questions : public platform::UsbRegistry {
   public:
    explicit Questions(std::shared_ptr<sim::SimUsbBus> bus) : bus_(std::move(bus)) {}

    void SetFailing(std::optional<uint32_t> location) {
      std::lock_guard lock(mutex_);
      failing_ = location;
    }

    bool ListRootHubs(std::vector<platform::UsbEntry>* out) override { return bus_->Registry().ListRootHubs(out); }
    platform::Presence FindDevice(uint16_t vendor_id, uint16_t product_id, uint32_t location_id,
                                  platform::UsbEntry* out) override {
      {
        std::lock_guard lock(mutex_);
        if (failing_ == location_id) return platform::Presence::kUnreadable;
      }
      return bus_->Registry().FindDevice(vendor_id, product_id, location_id, out);
    }
    bool ListChildren(platform::UsbEntry const& entry, std::vector<platform::UsbEntry>* out) override {
      return bus_->Registry().ListChildren(entry, out);
    }
    bool ListParents(platform::UsbEntry const& entry, std::vector<platform::UsbEntry>* out) override {
      return bus_->Registry().ListParents(entry, out);
    }

   private:
    std::shared_ptr<sim::SimUsbBus> const bus_;
    std::mutex mutex_;
    std::optional<uint32_t> failing_;
  };

  Questions registry_;
};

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

// While the attached devices cannot be read, a pass learns nothing of the
// devices it cannot tell: nothing gone, come or missing is reported, and a
// snapshot asked for fails rather than count them 0. Once they can be read
// again, nothing has changed.
TEST_F(DeviceManagerTest, PassesThatCannotReadTheDevicesChangeNothing) {
  auto host = std::make_shared<FailingListings>(bus_, false);
  std::string const product = StartWithRoomSystem(host);

  host->SetFailing(true);
  auto const failing_from = clock_->Elapsed();
  int const refused = host->Refused();
  LetTimePass(seconds(13));
  EXPECT_TRUE(LetTimePassUntil([&] { return host->Refused() > refused; }))
      << "no pass asked while the devices could not be read";
  Configuration expected, actual;
  bool missing = false;
  EXPECT_NE(manager_->GetDeviceConfigSnapShot(product, true, &expected, &actual, &missing), 0);
  EXPECT_FALSE(missing);
  host->SetFailing(false);
  auto const failing_until = clock_->Elapsed();
  LetTimePass(seconds(9));
  auto const changes = Only(FiredSoFar(), {3, 4, 5, 6, 13});
  EXPECT_TRUE(changes.empty()) << "the reads failed from " << Ms(failing_from) << " to " << Ms(failing_until)
                               << " ms; fired:" << Describe(changes);

  ASSERT_EQ(manager_->GetDeviceConfigSnapShot(product, true, &expected, &actual, &missing), 0);
  EXPECT_FALSE(missing);
  EXPECT_EQ(actual.mic_pod_count, 2);
  EXPECT_EQ(actual.camera_count, 1);
}

// A component whose presence cannot be read is given no count: a snapshot
// fails with the read's code rather than count it 0, and neither the snapshot
// nor the polling passes report it missing. Its read alone fails here; the
// walks and the component's own requests answer.
TEST_F(DeviceManagerTest, AComponentWhosePresenceCannotBeReadIsNotReportedMissing) {
  auto host = std::make_shared<UnreadablePresence>(bus_);
  std::string const product = StartWithRoomSystem(host);

  host->FailPresenceOf(bus_->LocationOf(camera_node_));
  Configuration expected, actual;
  bool missing = false;
  EXPECT_EQ(manager_->GetDeviceConfigSnapShot(product, true, &expected, &actual, &missing), 10009);
  EXPECT_FALSE(missing);
  LetTimePass(seconds(9));
  auto const changes = Only(FiredSoFar(), {4, 13});
  EXPECT_TRUE(changes.empty()) << "fired:" << Describe(changes);

  host->FailPresenceOf(std::nullopt);
  ASSERT_EQ(manager_->GetDeviceConfigSnapShot(product, true, &expected, &actual, &missing), 0);
  EXPECT_FALSE(missing);
  EXPECT_EQ(actual.camera_count, 1);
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
