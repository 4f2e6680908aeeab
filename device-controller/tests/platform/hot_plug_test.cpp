#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/virtual_clock.h"
#include "failing_listings.h"
#include "logging/logger.h"
#include "monitor_reports.h"
#include "platform/usb_device_monitor.h"
#include "sim_fixture.h"

namespace device::testing {
namespace {

using namespace std::chrono_literals;

// The monitor on the simulated bus, in virtual time that only the test moves.
class HotPlugTest : public SimBusTest {
 protected:
  void SetUp() override {
    SimBusTest::SetUp();
    reports_.Attach(monitor_);
    monitor_.setPnpTimerCallback([this] {
      std::lock_guard lock(mutex_);
      timer_runs_.push_back(clock_->Elapsed());
      changed_.notify_all();
    });
  }

  void TearDown() override {
    clock_->SetMode(VirtualClock::Mode::kInstant);
    monitor_.stopMonitorThread();
    SimBusTest::TearDown();
  }

  // Whether the monitor has reported the `expected`, and nothing else.
  ::testing::AssertionResult ReportsAre(std::vector<ExpectedReport> const& expected) {
    return testing::ReportsAre(reports_.All(), start_, expected);
  }

  // Waits in real time for the monitor's threads to act on what the test did.
  std::vector<std::chrono::nanoseconds> AwaitTimerRuns(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return timer_runs_.size() >= count; });
    return timer_runs_;
  }

  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>(VirtualClock::Mode::kManual);
  ScopedClock installed_{clock_};
  Clock::TimePoint const start_ = clock_->Now();
  MonitorReports reports_;
  USBDeviceMonitor monitor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::chrono::nanoseconds> timer_runs_;
};

TEST_F(HotPlugTest, PlugAndUnplugAreEachReportedOneSecondLaterWithTheSameUuid) {
  PlugHub(root_, 1);  // present before monitoring: not reported
  monitor_.startMonitorThread();

  std::string camera = bus_->Plug(root_, 2, {0x1111, 0x0a01, "Camera", 0});
  DeviceInfo const info = bus_->InfoOf(camera);
  ASSERT_TRUE(clock_->WaitForBlocked(1));
  clock_->Advance(999ms);
  ASSERT_TRUE(clock_->WaitForBlocked(1));
  EXPECT_TRUE(ReportsAre({}));
  clock_->Advance(1ms);
  ASSERT_TRUE(reports_.Await(1));
  std::vector<ExpectedReport> expected = {Arrived(info, 1000ms)};
  ASSERT_TRUE(ReportsAre(expected));
  EXPECT_NE(reports_.All()[0].thread, std::this_thread::get_id());

  bus_->Unplug(camera);
  ASSERT_TRUE(clock_->WaitForBlocked(1));
  clock_->Advance(1s);
  ASSERT_TRUE(reports_.Await(2));
  expected.push_back(Removed(info, 2000ms));
  ASSERT_TRUE(ReportsAre(expected));
  EXPECT_EQ(reports_.All()[1].info.vendor_id, 0x1111);
}

TEST_F(HotPlugTest, ABurstCostsOneDelayAndASubtreeLeavesDeepestFirst) {
  monitor_.startMonitorThread();
  std::string hub = PlugHub(root_, 1);
  std::string inner = PlugHub(hub, 1);
  std::string leaf = bus_->Plug(inner, 3, {0x1111, 0x0001, "Leaf", 0});
  std::string const hub_uuid = PathOf(hub), inner_uuid = PathOf(inner), leaf_uuid = PathOf(leaf);
  ASSERT_TRUE(clock_->WaitForBlocked(1));
  clock_->Advance(1s);
  ASSERT_TRUE(reports_.Await(3));

  bus_->Unplug(hub);
  ASSERT_TRUE(clock_->WaitForBlocked(1));
  clock_->Advance(1s);
  ASSERT_TRUE(reports_.Await(6));
  EXPECT_TRUE(ReportsAre({Arrived(hub_uuid, 1000ms), Arrived(inner_uuid, 1000ms), Arrived(leaf_uuid, 1000ms),
                          Removed(leaf_uuid, 2000ms), Removed(inner_uuid, 2000ms), Removed(hub_uuid, 2000ms)}));
}

TEST_F(HotPlugTest, TimerRunsOnceAfterTheLastRequestOfABurst) {
  monitor_.startMonitorThread();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      ASSERT_TRUE(clock_->WaitForBlocked(1));
      clock_->Advance(500ms);
    }
    monitor_.schedulePnpWork(1500);
  }
  ASSERT_TRUE(clock_->WaitForBlocked(1));
  clock_->Advance(1499ms);
  ASSERT_TRUE(clock_->WaitForBlocked(1));
  clock_->Advance(1ms);
  auto runs = AwaitTimerRuns(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], 2500ms);
  clock_->Advance(10s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(AwaitTimerRuns(1).size(), 1u);
}

TEST_F(HotPlugTest, AfterStopNothingIsReportedAndTheMonitorCanStartAgain) {
  monitor_.startMonitorThread();
  bus_->Plug(root_, 1, {0x1111, 0x0001, "A", 0});
  ASSERT_TRUE(clock_->WaitForBlocked(1));
  monitor_.stopMonitorThread();  // drops the pending report
  bus_->Plug(root_, 2, {0x1111, 0x0002, "B", 0});
  clock_->Advance(5s);
  EXPECT_TRUE(ReportsAre({}));

  monitor_.startMonitorThread();
  bus_->Plug(root_, 3, {0x1111, 0x0003, "C", 0});
  ASSERT_TRUE(clock_->WaitForBlocked(1));
  clock_->Advance(1s);
  ASSERT_TRUE(reports_.Await(1));
  EXPECT_TRUE(ReportsAre({Arrived("0x1300000", 6000ms)}));
}

TEST_F(HotPlugTest, StoppingCancelsAPendingTimer) {
  monitor_.startMonitorThread();
  monitor_.schedulePnpWork(1500);
  ASSERT_TRUE(clock_->WaitForBlocked(1));
  monitor_.stopMonitorThread();
  clock_->Advance(5s);

  monitor_.startMonitorThread();
  // Room for a stale timer to fire at once, as it would without the cancel.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(timer_runs_.empty());
  }
  // A request after the restart is the only one that runs, at its own time.
  monitor_.schedulePnpWork(1500);
  ASSERT_TRUE(clock_->WaitForBlocked(1));
  clock_->Advance(1500ms);
  auto runs = AwaitTimerRuns(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], 6500ms);
}

// The host's queue overflowed: the monitor reads what is attached and reports
// the difference, and the arrival whose event did come after all is not
// reported twice.
TEST_F(HotPlugTest, LostEventsAreMadeUpForFromWhatIsAttached) {
  PlugHub(root_, 1);  // present before monitoring: not reported
  std::string const leaving = bus_->Plug(root_, 2, {0x1111, 0x0001, "A", 0});
  monitor_.startMonitorThread();
  std::string const leaving_uuid = PathOf(leaving);

  bus_->LoseHotPlugEvents();
  bus_->Unplug(leaving);
  std::string const coming = bus_->Plug(root_, 3, {0x1111, 0x0002, "B", 0});
  ASSERT_TRUE(clock_->WaitForBlocked(1));
  clock_->Advance(999ms);
  ASSERT_TRUE(clock_->WaitForBlocked(1));
  EXPECT_TRUE(ReportsAre({}));
  clock_->Advance(1ms);
  ASSERT_TRUE(reports_.Await(2));
  // Reports come in order: the one after the next plug shows what came
  // between.
  std::string const later = bus_->Plug(root_, 4, {0x1111, 0x0003, "C", 0});
  ASSERT_TRUE(clock_->WaitForBlocked(1));
  clock_->Advance(1s);
  ASSERT_TRUE(reports_.Await(3));
  ASSERT_TRUE(ReportsAre({Removed(leaving_uuid, 1000ms), Arrived(PathOf(coming), 1000ms), Arrived(PathOf(later))}));
  EXPECT_EQ(reports_.All()[0].info.vendor_id, 0x1111);
}

// While events were lost, a device was unplugged and plugged back (same
// uuid, new attachment), and another came that the host has not finished
// setting up. The catch-up reports the first as gone and back, and leaves
// the other to its own arrival.
TEST_F(HotPlugTest, ACatchUpTellsAReplugFromAStayAndLeavesUnsettledDevicesToTheirArrival) {
  std::string const replugged = bus_->Plug(root_, 1, {0x1111, 0x0001, "A", 0});
  DeviceInfo const before = bus_->InfoOf(replugged);
  monitor_.startMonitorThread();
  bus_->LoseHotPlugEvents();
  bus_->Unplug(replugged);
  bus_->Plug(root_, 1, {0x1111, 0x0001, "A", 0});
  DeviceInfo const after = bus_->InfoOf(replugged);
  std::string const unsettled = bus_->Plug(root_, 2, {0x1111, 0x0002, "B", 0, false});
  ASSERT_TRUE(clock_->WaitForBlocked(1));
  clock_->Advance(1s);
  ASSERT_TRUE(reports_.Await(2));
  bus_->Settle(unsettled);
  ASSERT_TRUE(clock_->WaitForBlocked(1));
  clock_->Advance(1s);
  ASSERT_TRUE(reports_.Await(3));
  ASSERT_EQ(after.uuid, before.uuid);
  EXPECT_TRUE(ReportsAre({Removed(before, 1000ms), Arrived(after, 1000ms), Arrived(PathOf(unsettled), 2000ms)}));
}

// A device that only a catch-up reported is held like any other: its unplug
// is reported, once.
TEST_F(HotPlugTest, ADeviceACatchUpReportedIsReportedGoneWhenItLeaves) {
  monitor_.startMonitorThread();
  bus_->LoseHotPlugEvents();
  std::string const device = bus_->Plug(root_, 1, {0x1111, 0x0001, "A", 0});
  std::string const uuid = PathOf(device);
  ASSERT_TRUE(clock_->WaitForBlocked(1));
  clock_->Advance(1s);
  ASSERT_TRUE(reports_.Await(1));
  bus_->Unplug(device);
  ASSERT_TRUE(clock_->WaitForBlocked(1));
  clock_->Advance(1s);
  ASSERT_TRUE(reports_.Await(2));
  // Reports come in order: the one after the next plug shows what came
  // between.
  std::string const later = bus_->Plug(root_, 2, {0x1111, 0x0002, "B", 0});
  ASSERT_TRUE(clock_->WaitForBlocked(1));
  clock_->Advance(1s);
  ASSERT_TRUE(reports_.Await(3));
  EXPECT_TRUE(ReportsAre({Arrived(uuid, 1000ms), Removed(uuid, 2000ms), Arrived(PathOf(later), 3000ms)}));
}

// A catch-up whose read fails reports nothing, not even the device that left,
// and tries again every second until a read succeeds. That read reports what
// changed since the last one, and supersedes the events that came meanwhile:
// a device that came and went between the reads is not reported.
TEST_F(HotPlugTest, ACatchUpWhoseReadFailsReportsNothingAndTriesAgainUntilARead) {
  auto host = std::make_shared<FailingListings>(bus_, false);
  platform::SetUsbBackend(host);
  std::string const leaving = bus_->Plug(root_, 1, {0x1111, 0x0001, "A", 0});
  std::string const leaving_uuid = PathOf(leaving);
  monitor_.startMonitorThread();

  host->SetFailing(true);
  bus_->LoseHotPlugEvents();
  bus_->Unplug(leaving);
  std::string const coming = bus_->Plug(root_, 2, {0x1111, 0x0002, "B", 0});
  ASSERT_TRUE(clock_->WaitForBlocked(1));
  clock_->Advance(1s);
  // The monitor waits to try again.
  ASSERT_TRUE(clock_->WaitForBlocked(1));
  EXPECT_EQ(host->Refused(), 1);
  std::string const passing = bus_->Plug(root_, 3, {0x1111, 0x0003, "C", 0});
  bus_->Unplug(passing);
  clock_->Advance(1s);
  ASSERT_TRUE(clock_->WaitForBlocked(1));
  EXPECT_EQ(host->Refused(), 2);
  EXPECT_TRUE(ReportsAre({}));

  host->SetFailing(false);
  clock_->Advance(1s);
  ASSERT_TRUE(reports_.Await(2));
  std::string const later = bus_->Plug(root_, 4, {0x1111, 0x0004, "D", 0});
  ASSERT_TRUE(clock_->WaitForBlocked(1));
  clock_->Advance(1s);
  ASSERT_TRUE(reports_.Await(3));
  EXPECT_TRUE(ReportsAre({Removed(leaving_uuid, 3000ms), Arrived(PathOf(coming), 3000ms), Arrived(PathOf(later))}));
}

// Without a read at start the monitor does not know what was there, so it
// reports a removal of a device it never held. The first read that succeeds
// tells it: what it read and never held comes as arrivals, and from then on a
// removal of a device not held is passed over again.
TEST_F(HotPlugTest, AfterAFailedReadAtStartRemovalsAreReportedUntilARead) {
  auto host = std::make_shared<FailingListings>(bus_, true);
  platform::SetUsbBackend(host);
  std::string const leaving = bus_->Plug(root_, 1, {0x1111, 0x0001, "A", 0});
  std::string const leaving_uuid = PathOf(leaving);
  std::string const staying = bus_->Plug(root_, 2, {0x1111, 0x0002, "B", 0});
  monitor_.startMonitorThread();
  EXPECT_EQ(host->Refused(), 1);

  bus_->Unplug(leaving);
  ASSERT_TRUE(clock_->WaitForBlocked(1));
  clock_->Advance(1s);
  ASSERT_TRUE(reports_.Await(1));

  host->SetFailing(false);
  bus_->LoseHotPlugEvents();
  std::string const coming = bus_->Plug(root_, 3, {0x1111, 0x0003, "C", 0});
  ASSERT_TRUE(clock_->WaitForBlocked(1));
  clock_->Advance(1s);
  ASSERT_TRUE(reports_.Await(4));
  // The arrivals in uuid order, the root hub first.
  std::vector<ExpectedReport> expected = {Removed(leaving_uuid, 1000ms), Arrived(PathOf(root_), 2000ms),
                                          Arrived(PathOf(staying), 2000ms), Arrived(PathOf(coming), 2000ms)};
  ASSERT_TRUE(ReportsAre(expected));
  EXPECT_EQ(reports_.All()[0].info.vendor_id, 0x1111);

  // Never settled, so never reported nor held.
  bus_->Unplug(bus_->Plug(root_, 4, {0x1111, 0x0004, "D", 0, false}));
  std::string const later = bus_->Plug(root_, 5, {0x1111, 0x0005, "E", 0});
  ASSERT_TRUE(clock_->WaitForBlocked(1));
  clock_->Advance(1s);
  ASSERT_TRUE(reports_.Await(5));
  expected.push_back(Arrived(PathOf(later), 3000ms));
  EXPECT_TRUE(ReportsAre(expected));
}

TEST_F(HotPlugTest, AHostWithoutNotificationsIsLoggedAsAnError) {
  bus_->RefuseHotPlug();
  std::vector<std::string> errors;
  utils::Logger::SetCallback([&](std::string const& text, int level) {
    if (level == utils::Logger::kError) errors.push_back(text);
  });
  monitor_.startMonitorThread();
  monitor_.stopMonitorThread();
  utils::Logger::Reset();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("hot-plug"), std::string::npos) << errors[0];
}

// The manager re-arms the timer from its arrival handler; an arrival still
// being delivered when the stop begins re-arms it after the stop has let go of
// it. A restart must not run that request.
TEST_F(HotPlugTest, ATimerRequestRacingTheStopDoesNotRunAfterARestart) {
  std::mutex stage_mutex;
  std::condition_variable stage_changed;
  bool delivering = false;
  bool racing = true;
  monitor_.setPlugInCallback([&](DeviceInfo const& info) {
    {
      std::unique_lock lock(stage_mutex);
      if (racing) {
        delivering = true;
        stage_changed.notify_all();
        lock.unlock();
        // The pending timer's thread leaves its wait once the stop has begun.
        for (int i = 0; i < 10000 && clock_->Blocked() != 0; ++i) std::this_thread::sleep_for(1ms);
        monitor_.schedulePnpWork(1500);
      }
    }
    reports_.Record(true, info);
  });
  monitor_.startMonitorThread();
  monitor_.schedulePnpWork(5000);
  bus_->Plug(root_, 1, {0x1111, 0x0001, "A", 0});
  ASSERT_TRUE(clock_->WaitForBlocked(2));
  clock_->Advance(1s);
  {
    std::unique_lock lock(stage_mutex);
    ASSERT_TRUE(stage_changed.wait_for(lock, 10s, [&] { return delivering; }));
    racing = false;
  }
  monitor_.stopMonitorThread();
  EXPECT_EQ(clock_->Blocked(), 0u);

  monitor_.startMonitorThread();
  bus_->Plug(root_, 2, {0x1111, 0x0002, "B", 0});
  ASSERT_TRUE(clock_->WaitForBlocked(1));
  clock_->Advance(2s);
  ASSERT_TRUE(reports_.Await(2));
  monitor_.stopMonitorThread();
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(timer_runs_.empty());
}

}  // namespace
}  // namespace device::testing
