/*
 * Tests HidDevice against two simulated audio hubs in virtual time: id checks before any bus
 * access, opening by the record's location, retries with recorded sleeps, report reads and their
 * fallback, and the monitor read that holds the device open. The fixture plugs the hubs; each test
 * builds a device from a record, opens it, then checks the models' reports, the bus's transfer log
 * or the clock's sleeps.
 */
#include "platform/hid_device.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/virtual_clock.h"
#include "sim/sim_hid_model.h"
#include "sim_fixture.h"

namespace device::testing {
namespace {

using namespace std::chrono_literals;
using sim::SimHidModel;
using sim::SimOperation;

// Supplies the version query so HidDevice can be built in these tests.
class TestHidDevice : public HidDevice {
 public:
  using HidDevice::HidDevice;
  int GetDeviceVersion(std::string*) override { return 30001; }
};

// The uuid is set to the path, so a hand-made record matches in both.
DeviceInfo Record(uint16_t vendor_id, uint16_t product_id, std::string path) {
  DeviceInfo info;
  info.vendor_id = vendor_id;
  info.product_id = product_id;
  info.device_path = path;
  info.uuid = path;
  return info;
}

// Turns a brace list into a vector, so EXPECT_EQ can compare it with a model's reports.
std::vector<uint8_t> Report(std::initializer_list<uint8_t> bytes) { return bytes; }

// Two audio hubs with the same ids on one bus, in virtual time.
class HidDeviceTest : public SimBusTest {
 protected:
  // Both hubs carry the same vendor and product ids, so only the record's location can tell them
  // apart.
  void SetUp() override {
    SimBusTest::SetUp();
    std::string hub = PlugHub(root_, 1);
    first_node_ = bus_->Plug(hub, 1, {kVexaVendorId, kAudioHubPid, "First hub", 0}, first_);
    second_node_ = bus_->Plug(hub, 2, {kVexaVendorId, kAudioHubPid, "Second hub", 0}, second_);
  }

  // Counts the bus's logged transfers of one kind; a count of zero opens shows a call never
  // reached the bus.
  int CountOf(SimOperation operation) const {
    int count = 0;
    for (auto const& transfer : bus_->Transfers()) count += transfer.operation == operation;
    return count;
  }

  // Members start in declaration order, so installed_ takes clock_ once it exists; the device's
  // sleeps are then recorded in virtual time instead of waited out.
  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
  ScopedClock installed_{clock_};
  // The argument sets the input report length the device sees: the monitor read resizes a 256-byte
  // buffer to 64.
  std::shared_ptr<SimHidModel> first_ = std::make_shared<SimHidModel>(64);
  std::shared_ptr<SimHidModel> second_ = std::make_shared<SimHidModel>(64);
  std::string first_node_, second_node_;
};

TEST_F(HidDeviceTest, OpenChecksTheIdsBeforeTouchingTheBus) {
  // Each wrong id gets its own code: both wrong, only the product wrong, only the vendor wrong.
  EXPECT_EQ(TestHidDevice(Record(0, 0, "0x1110000")).OpenDevice(), 10000);
  EXPECT_EQ(TestHidDevice(Record(kVexaVendorId, 0, "0x1110000")).OpenDevice(), 10001);
  EXPECT_EQ(TestHidDevice(Record(0x1234, kAudioHubPid, "0x1110000")).OpenDevice(), 10007);
  EXPECT_EQ(CountOf(SimOperation::kOpen), 0);
}

TEST_F(HidDeviceTest, OpensTheDeviceAtTheRecordsLocation) {
  TestHidDevice device(bus_->InfoOf(second_node_));
  ASSERT_EQ(device.OpenDevice(), 0);
  EXPECT_TRUE(device.IsOpen());
  std::string name;
  EXPECT_EQ(device.GetDeviceName(&name), 0);
  EXPECT_EQ(name, "Second hub");
  // A null out pointer is refused with its own code, the one GetHidReport gives for null too.
  EXPECT_EQ(device.GetDeviceName(nullptr), 30000);

  EXPECT_EQ(device.SendHidReport(Report({0x1B, 0x04, 0, 0, 0})), 0);
  EXPECT_TRUE(first_->OutputReports().empty());
  EXPECT_EQ(second_->OutputReports(), std::vector<std::vector<uint8_t>>{Report({0x1B, 0x04, 0, 0, 0})});
}

// A record the bus holds no device for: five attempts, each followed by a 100 ms sleep.
TEST_F(HidDeviceTest, ADeviceNeverFoundCostsFiveAttemptsAHundredMillisecondsApart) {
  TestHidDevice device(Record(kVexaVendorId, kAudioHubPid, "0x1130000"));
  EXPECT_EQ(device.OpenDevice(), 10003);
  EXPECT_FALSE(device.IsOpen());
  EXPECT_EQ(clock_->Sleeps(), std::vector<Clock::Duration>(5, 100ms));
}

TEST_F(HidDeviceTest, FailedOpensAreRetried) {
  // Two failed opens, then success: three opens, and a sleep only after each failure.
  bus_->FailNext(first_node_, SimOperation::kOpen, 2);
  TestHidDevice device(bus_->InfoOf(first_node_));
  EXPECT_EQ(device.OpenDevice(), 0);
  EXPECT_EQ(CountOf(SimOperation::kOpen), 3);
  EXPECT_EQ(clock_->Sleeps(), std::vector<Clock::Duration>(2, 100ms));
}

TEST_F(HidDeviceTest, ReportsNeedAnOpenDeviceAndData) {
  TestHidDevice device(bus_->InfoOf(first_node_));
  std::vector<uint8_t> report = {0x19, 0, 0, 0, 0};
  EXPECT_EQ(device.SendHidReport(report), 10003);
  EXPECT_EQ(device.GetHidReport(&report), 10003);
  ASSERT_EQ(device.OpenDevice(), 0);
  // Empty data is refused with another code, and only once the device is open; before that the
  // unopened code wins.
  EXPECT_EQ(device.SendHidReport({}), 10008);
  std::vector<uint8_t> empty;
  EXPECT_EQ(device.GetHidReport(&empty), 10008);
  EXPECT_EQ(device.GetHidReport(nullptr), 30000);
  device.CloseDevice();
  EXPECT_FALSE(device.IsOpen());
  EXPECT_EQ(device.SendHidReport(report), 10003);
}

// With only an input report set, the feature read fails and an input read supplies the bytes; once
// a feature report exists it comes first, and an id neither answers leaves the buffer as it was.
TEST_F(HidDeviceTest, AFailedFeatureReadFallsBackToAnInputRead) {
  TestHidDevice device(bus_->InfoOf(first_node_));
  ASSERT_EQ(device.OpenDevice(), 0);
  first_->SetInputReport(0x19, {0x19, 0x2C, 0x01, 0x01, 0x02});
  std::vector<uint8_t> report = {0x19, 0, 0, 0, 0};
  EXPECT_EQ(device.GetHidReport(&report), 0);
  EXPECT_EQ(report, Report({0x19, 0x2C, 0x01, 0x01, 0x02}));

  first_->SetFeatureReport(0x19, {0x19, 7, 7, 7, 7});
  EXPECT_EQ(device.GetHidReport(&report), 0);
  EXPECT_EQ(report, Report({0x19, 7, 7, 7, 7}));

  std::vector<uint8_t> unknown = {0x42, 0, 0};
  EXPECT_EQ(device.GetHidReport(&unknown), 10009);
  EXPECT_EQ(unknown, Report({0x42, 0, 0}));
}

TEST_F(HidDeviceTest, TheMonitorKeepsTheDeviceOpenUntilItsHandleIsClosed) {
  TestHidDevice device(bus_->InfoOf(first_node_));
  ASSERT_EQ(device.OpenDevice(), 0);
  std::vector<uint8_t> report(256);
  // This first monitor read starts the monitor; CloseDevice alone then leaves the device open, and
  // only closing the monitor handle shuts it.
  EXPECT_FALSE(device.GetHidReportUnblocking(&report));
  EXPECT_TRUE(device.IsMonitoring());
  device.CloseDevice();
  EXPECT_TRUE(device.IsOpen());
  EXPECT_EQ(device.SendHidReport(Report({0x1B, 1})), 0);
  device.CloseHidMonitorHandle();
  EXPECT_FALSE(device.IsOpen());
  EXPECT_EQ(device.SendHidReport(Report({0x1B, 1})), 10003);
}

TEST_F(HidDeviceTest, TheTimedWaitTakesOneNotificationAndKeepsTheRest) {
  TestHidDevice device(bus_->InfoOf(first_node_));
  std::vector<uint8_t> report(256);
  // Without an earlier OpenDevice this read opens the device itself, then waits one virtual second
  // for a report.
  EXPECT_FALSE(device.GetHidReportUnblocking(&report));  // opens the device, no report: one second
  EXPECT_EQ(clock_->Elapsed(), 1000ms);
  EXPECT_EQ(report.size(), 64u);

  first_->QueueInputReport({0x19, 1, 2});
  first_->QueueInputReport({0x71, 0x00, 0x05});
  first_->QueueInputReport({0x71, 0x00, 0x06});
  std::vector<uint8_t> fresh(256);
  // The 0x19 report is not returned: each call yields one 0x71 report in queue order, and a fourth
  // call finds none.
  EXPECT_TRUE(device.GetHidReportUnblocking(&fresh));
  EXPECT_EQ(fresh[2], 0x05);
  fresh.assign(256, 0);
  EXPECT_TRUE(device.GetHidReportUnblocking(&fresh));
  EXPECT_EQ(fresh[2], 0x06);
  fresh.assign(256, 0);
  EXPECT_FALSE(device.GetHidReportUnblocking(&fresh));
  device.CloseHidMonitorHandle();
}

TEST_F(HidDeviceTest, AShortNotificationCarriesNoBytesOfTheReportBeforeIt) {
  TestHidDevice device(bus_->InfoOf(first_node_));
  ASSERT_EQ(device.OpenDevice(), 0);  // reports sent before any open are lost
  first_->QueueInputReport({0x19, 0, 1, 5});
  first_->QueueInputReport({0x71, 0x25});
  std::vector<uint8_t> report(256);
  ASSERT_TRUE(device.GetHidReportUnblocking(&report));
  std::vector<uint8_t> expected(64, 0);
  expected[0] = 0x71;
  expected[1] = 0x25;
  // The buffer is cleared for each report, so a short one is zero-padded to 64 bytes.
  EXPECT_EQ(report, expected);  // byte 2, the state the monitor reads, is not the 1 of the report before
  device.CloseHidMonitorHandle();
}

TEST_F(HidDeviceTest, TheListNeverShrinksBelowThreeBytes) {
  auto tiny = std::make_shared<SimHidModel>(1);
  std::string node = bus_->Plug(root_, 2, {kVexaVendorId, 0x0a05, "Tiny", 0}, tiny);
  TestHidDevice device(bus_->InfoOf(node));
  ASSERT_EQ(device.OpenDevice(), 0);  // reports sent before any open are lost
  tiny->QueueInputReport({0x71});
  // A 1-byte model still gives three bytes, and the 0xEE fill is replaced by zeros.
  std::vector<uint8_t> report(256, 0xEE);
  ASSERT_TRUE(device.GetHidReportUnblocking(&report));
  EXPECT_EQ(report, Report({0x71, 0, 0}));
  device.CloseHidMonitorHandle();
}

TEST_F(HidDeviceTest, ClosingTheMonitorHandleWakesAWaitAtOnce) {
  // A manual clock replaces the fixture's for this test, so the wait blocks until something wakes
  // it.
  auto manual = std::make_shared<VirtualClock>(VirtualClock::Mode::kManual);
  ScopedClock installed(manual);
  TestHidDevice device(bus_->InfoOf(first_node_));
  ASSERT_EQ(device.OpenDevice(), 0);
  auto waited = std::async(std::launch::async, [&] {
    std::vector<uint8_t> report(256);
    return device.GetHidReportUnblocking(&report);
  });
  // Ensures the reader is waiting on the clock before the close, so the test exercises a wake and
  // not a close that comes first.
  ASSERT_TRUE(manual->WaitForBlocked(1));
  device.CloseHidMonitorHandle();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waited.get());
  // Zero elapsed shows the close ended the wait, not a timeout.
  EXPECT_EQ(manual->Elapsed(), 0ms);
  // Lets any later wait on this clock finish without the test advancing it.
  manual->SetMode(VirtualClock::Mode::kInstant);
}

}  // namespace
}  // namespace device::testing
