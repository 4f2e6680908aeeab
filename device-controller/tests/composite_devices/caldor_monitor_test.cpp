/*
 * Tests the room system's HID monitor thread, its enumerating-state queue and its snapshot
 * difference over the devices behind the hubs. The monitor sleeps on a virtual clock that the
 * tests step by hand. Real-time waits in Eventually give the monitor thread time to act, and the
 * states it reports are gathered under a mutex. The snapshot tests feed topology reports to the
 * simulated audio hub and compare the removed, added and current device lists against a cache.
 * That cache is replaced only when a description succeeds.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/utils.h"
#include "product_fixture.h"

namespace device::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Waits in real time for what another thread does.
template <typename Predicate>
bool Eventually(Predicate done) {
  // Polls every millisecond for at most 10 real seconds and returns false on timeout, so a hung
  // thread fails the assertion instead of blocking the test.
  auto const limit = std::chrono::steady_clock::now() + seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

class CaldorMonitorTest : public ProductTest {
 protected:
  void SetUp() override { PlugRoomSystem(); }

  void TearDown() override {
    // Lets every sleeper finish so that the monitor can be joined.
    clock_->SetMode(VirtualClock::Mode::kInstant);
    product_.reset();
  }

  void RecordStates() {
    // The callback can run on the monitor thread while the test reads, so both sides hold
    // states_mutex_.
    product_->BindCompDeviceStateChanged([this](std::string const& uuid, DeviceState state) {
      std::lock_guard lock(states_mutex_);
      states_.push_back({uuid, state});
    });
  }

  std::vector<std::pair<std::string, DeviceState>> States() {
    std::lock_guard lock(states_mutex_);
    return states_;
  }

  std::shared_ptr<CaldorSystem> product_;
  std::mutex states_mutex_;
  std::vector<std::pair<std::string, DeviceState>> states_;
};

TEST_F(CaldorMonitorTest, NotificationsOfTheAudioHubDriveTheEnumeratingState) {
  product_ = MakeRoomSystem();
  RecordStates();
  clock_->SetMode(VirtualClock::Mode::kManual);
  bus_->ClearTransfers();
  product_->StartHidMonitor();
  // Waits until the monitor is parked in its first sleep before stepping the clock, so the step
  // wakes it.
  ASSERT_TRUE(clock_->WaitForBlocked(1));
  clock_->Advance(milliseconds(1000));  // the first idle pass finds the audio hub and opens it
  ASSERT_TRUE(Eventually([&] {
    for (auto const& transfer : bus_->Transfers()) {
      if (transfer.node == audio_node_ && transfer.operation == sim::SimOperation::kOpen) return true;
    }
    return false;
  }));

  audio_->NotifyEnumeration(3);  // not a state the monitor knows
  audio_->NotifyEnumeration(1);
  ASSERT_TRUE(Eventually([&] { return !States().empty(); }));
  // The unknown value 3 adds no state, and value 1 reports enumerating once for the product's
  // uuid.
  EXPECT_EQ(States(), (std::vector<std::pair<std::string, DeviceState>>{{product_->GetUUID(), kEnumerating}}));
  EXPECT_TRUE(product_->IsEnumerating());

  audio_->NotifyEnumeration(1);
  audio_->NotifyEnumeration(0);
  ASSERT_TRUE(Eventually([&] { return product_->IsEnumeratingQueueEmpty(); }));
  // A repeated 1 while already enumerating adds no report, and the 0 empties the queue.
  EXPECT_EQ(States().size(), 1u);
  // Only the poll ends the state.
  EXPECT_TRUE(product_->IsEnumerating());

  // A state-0 notice ends state-1 entries only.
  audio_->NotifyEnumeration(2);
  ASSERT_TRUE(Eventually([&] { return !product_->IsEnumeratingQueueEmpty(); }));
  product_->SetEnumeratingState(false);
  audio_->NotifyEnumeration(0);
  audio_->NotifyEnumeration(1);
  // With the state reset, the next 1 reports again. The 0 before it left the entry for 2 in place.
  ASSERT_TRUE(Eventually([&] { return States().size() == 2; }));
  product_->RemoveEnumeration(1);
  EXPECT_FALSE(product_->IsEnumeratingQueueEmpty());
  product_->RemoveEnumeration(2);
  EXPECT_TRUE(product_->IsEnumeratingQueueEmpty());

  // Stopping ends the wait at once and lets the audio hub go.
  product_->StopHidMonitor();
  auto hub = std::dynamic_pointer_cast<HidDevice>(product_->FindDevice(DeviceType::kAudio));
  EXPECT_FALSE(hub->IsMonitoring());
  EXPECT_FALSE(hub->IsOpen());
}

TEST_F(CaldorMonitorTest, WithoutAudioHubTheMonitorOnlyIdles) {
  clock_->SetMode(VirtualClock::Mode::kManual);
  product_ = std::make_shared<CaldorSystem>();
  // Constructing the product starts the monitor by itself, so one sleeper appears without
  // StartHidMonitor.
  ASSERT_TRUE(clock_->WaitForBlocked(1));
  clock_->Advance(milliseconds(1000));
  // The second idle pass has begun its sleep.
  ASSERT_TRUE(Eventually([&] { return clock_->Sleeps().size() == 2 && clock_->Blocked() == 1; }));
  auto stopped = std::async(std::launch::async, [this] { product_->StopHidMonitor(); });
  // StopHidMonitor waits for the running 1 s sleep, so it cannot finish until the clock is stepped
  // again.
  EXPECT_EQ(stopped.wait_for(milliseconds(50)), std::future_status::timeout);
  clock_->Advance(milliseconds(1000));
  EXPECT_EQ(stopped.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(clock_->Sleeps(), (std::vector<Clock::Duration>(2, milliseconds(1000))));
}

TEST_F(CaldorMonitorTest, StartingARunningMonitorKeepsIt) {
  clock_->SetMode(VirtualClock::Mode::kManual);
  product_ = std::make_shared<CaldorSystem>();
  // The constructor already started the monitor, so this call finds it running.
  product_->StartHidMonitor();
  ASSERT_TRUE(clock_->WaitForBlocked(1));
  clock_->SetMode(VirtualClock::Mode::kInstant);
  product_->StopHidMonitor();
  product_->StartHidMonitor();  // after a stop it starts again
  product_->StopHidMonitor();
}

TEST_F(CaldorMonitorTest, FirstEntryStartsTheStateAndAgedEntriesGo) {
  product_ = MakeRoomSystem();
  RecordStates();
  // Entries are stamped with utils::time_since_epoch, and reading it before the pushes keeps their
  // stamps at or after queued.
  uint64_t const queued = static_cast<uint64_t>(utils::time_since_epoch());
  product_->PushEnumerationEventToQueue(1);
  product_->PushEnumerationEventToQueue(2);
  // Only the first entry starts the state; the second push while enumerating reports nothing.
  EXPECT_EQ(States().size(), 1u);

  product_->RemoveOvertimeEnumeration(queued + 9);
  EXPECT_FALSE(product_->IsEnumeratingQueueEmpty());
  // At queued + 9 the queue still holds entries, and at queued + 10 it is empty. Removing entries
  // does not end the enumerating state.
  product_->RemoveOvertimeEnumeration(queued + 10);
  EXPECT_TRUE(product_->IsEnumeratingQueueEmpty());
  EXPECT_TRUE(product_->IsEnumerating());

  product_->PushEnumerationEventToQueue(1);
  EXPECT_EQ(States().size(), 1u);  // still enumerating: no second report
  product_->RemoveOvertimeEnumeration(queued - 1);  // stamped after "now": gone as well
  EXPECT_TRUE(product_->IsEnumeratingQueueEmpty());

  product_->SetEnumeratingState(false);
  EXPECT_FALSE(product_->IsEnumerating());
  // After the state is reset, a push reports again, whatever value it carries.
  product_->PushEnumerationEventToQueue(2);
  EXPECT_EQ(States().size(), 2u);
}

class CaldorSnapshotTest : public ProductTest {
 protected:
  void SetUp() override {
    PlugRoomSystem();
    TopologyReport report;
    // Three hub nodes plus the left speaker flag form the topology that the first snapshot is
    // built from.
    report.nodes = {{0x10}, {0x21}, {0x22}};
    report.left_speaker = 1;
    SetTopology(report);
    product_ = MakeRoomSystem();
  }

  std::shared_ptr<CaldorSystem> product_;
};

TEST_F(CaldorSnapshotTest, FirstDifferenceReportsEverythingAsAdded) {
  SystemInfo current, removed, added;
  // Pre-sized so the test can see that removed is emptied rather than appended to.
  removed.devices.resize(2);
  ASSERT_EQ(product_->SnapshotDiff(&current, &removed, &added), 0);
  EXPECT_EQ(removed.type, ConferenceDeviceType::kCaldor);
  EXPECT_EQ(added.uuid, product_->GetUUID());
  EXPECT_TRUE(removed.devices.empty());
  EXPECT_EQ(added.devices.size(), 9u);  // table hub, 2 pods, TV hub and BLE, speaker, camera x3
  EXPECT_EQ(Uuids(current.devices), Uuids(added.devices));
}

TEST_F(CaldorSnapshotTest, DevicesBehindTheHubsAreComparedWithTheCache) {
  SystemInfo current, removed, added;
  ASSERT_EQ(product_->SnapshotDiff(&current, &removed, &added), 0);

  current = SystemInfo();
  ASSERT_EQ(product_->SnapshotDiff(&current, &removed, &added), 0);
  EXPECT_TRUE(removed.devices.empty());
  EXPECT_TRUE(added.devices.empty());
  EXPECT_TRUE(current.devices.empty());  // unchanged without a difference

  TopologyReport report;
  report.nodes = {{0x10}, {0x22}, {0x23}};
  report.right_speaker = 1;
  // Node 0x21 leaves, 0x23 arrives and the speaker flag moves from left to right. Together these
  // give two removed and two added entries.
  SetTopology(report);
  ASSERT_EQ(product_->SnapshotDiff(&current, &removed, &added), 0);
  EXPECT_EQ(Uuids(removed.devices), (std::vector<std::string>{"0x0021", "0xaabb"}));
  EXPECT_EQ(Uuids(added.devices), (std::vector<std::string>{"0x0023", "0xaacc"}));
  EXPECT_EQ(current.devices.size(), 9u);

  // The cache was refreshed: the same report is no difference any more.
  ASSERT_EQ(product_->SnapshotDiff(&current, &removed, &added), 0);
  EXPECT_TRUE(removed.devices.empty());
  EXPECT_TRUE(added.devices.empty());

  SystemInfo removed_pods;
  EXPECT_TRUE(product_->RemoveNonUsbDevices(DeviceType::kMicPod, &removed_pods));
  // The mic pods are taken from the refreshed cache, which now holds 0x22 and 0x23.
  EXPECT_EQ(Uuids(removed_pods.devices), (std::vector<std::string>{"0x0022", "0x0023"}));
}

TEST_F(CaldorSnapshotTest, FailedTopologyReadLeavesCacheAndCurrentAlone) {
  SystemInfo current, removed, added;
  ASSERT_EQ(product_->SnapshotDiff(&current, &removed, &added), 0);
  audio_->SetTopologyReport({});
  current.uuid = "untouched";
  // An empty topology reply fails the read. The cache keeps the first snapshot, and current is not
  // written.
  EXPECT_EQ(product_->SnapshotDiff(&current, &removed, &added), 10009);
  EXPECT_TRUE(Logged("Failed to get system info 10009", 3));
  EXPECT_EQ(current.uuid, "untouched");

  // The difference is found once the report reads again.
  TopologyReport report;
  report.nodes = {{0x10}, {0x21}};
  SetTopology(report);
  ASSERT_EQ(product_->SnapshotDiff(&current, &removed, &added), 0);
  // Compared with the first snapshot, which was kept, node 0x22 and the entry 0xaabb are gone.
  EXPECT_EQ(Uuids(removed.devices), (std::vector<std::string>{"0x0022", "0xaabb"}));
}

TEST_F(CaldorSnapshotTest, FirstDifferenceThatCannotDescribeCachesNothing) {
  SystemInfo current, removed, added;
  current.uuid = "untouched";
  // A camera that fails to open makes the first description fail. Nothing is cached, so there are
  // no pods to remove afterwards.
  bus_->FailNext(camera_node_, sim::SimOperation::kOpen, 1);
  EXPECT_NE(product_->SnapshotDiff(&current, &removed, &added), 0);
  EXPECT_EQ(current.uuid, "untouched");
  SystemInfo moved;
  EXPECT_FALSE(product_->RemoveNonUsbDevices(DeviceType::kMicPod, &moved));
}

}  // namespace
}  // namespace device::testing
