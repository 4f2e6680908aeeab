// The transports and the registry as every backend must provide them. This
// file is built into the simulated-bus suite and into the umockdev suite of
// the Linux backend, each with its own BusHarness.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "bus_harness.h"
#include "common/virtual_clock.h"
#include "logging/logger.h"
#include "monitor_reports.h"
#include "platform/hid_device.h"
#include "platform/platform_utils.h"
#include "platform/usb_device_monitor.h"
#include "sim/sim_hid_model.h"
#include "test_models.h"

namespace device::testing {
namespace {

using namespace std::chrono_literals;
using platform::TransferStatus;
using platform::UvcRequest;

// Answers every GetDeviceVersion with 30001 and ignores the string argument; everything else is
// HidDevice's own.
class ContractHidDevice : public HidDevice {
 public:
  using HidDevice::HidDevice;
  int GetDeviceVersion(std::string*) override { return 30001; }
};

// Runs every contract test against the harness MakeBusHarness returns, on root hub 3, so every
// location id here starts with 0x3.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = MakeBusHarness();
    root_ = harness_->AddRootHub(3);
    platform::SetUsbBackend(harness_->Backend());
  }

  void TearDown() override {
    // A handle or channel that a test leaves open fails it here, before the backend is uninstalled
    // and the harness destroyed.
    EXPECT_EQ(harness_->OpenFiles(), std::vector<std::string>{});
    platform::SetUsbBackend(nullptr);
    harness_.reset();
  }

  // Returns the first enumerated record with these ids. With none, it records a failure and
  // returns an empty record so the test can go on.
  DeviceInfo Find(uint16_t vendor_id, uint16_t product_id) {
    std::vector<DeviceInfo> all;
    EXPECT_TRUE(platform::utils::EnumerateUsbDevices(&all));
    for (auto const& info : all) {
      if (info.vendor_id == vendor_id && info.product_id == product_id) return info;
    }
    ADD_FAILURE() << "no device " << vendor_id << ":" << product_id;
    return {};
  }

  std::unique_ptr<BusHarness> harness_;
  std::string root_;
};

TEST_F(TransportTest, EnumerationGivesRecordsWithLocationIds) {
  std::string hub = harness_->Plug(root_, 1, {0x05e3, 0x0610, "Hub", 0}, nullptr);
  std::string inner = harness_->Plug(hub, 4, {0x05e3, 0x0610, "Hub", 0}, nullptr);
  // Bus 3, hub port 1, inner hub port 4 and camera port 2 give 0x3142000.
  harness_->Plug(inner, 2, {kVexaVendorId, kCameraPid, "Camera", 0}, nullptr);
  harness_->Plug(hub, 3, {kVexaVendorId, kTableHubPid, "Table hub", 0}, nullptr);

  DeviceInfo camera = Find(kVexaVendorId, kCameraPid);
  EXPECT_EQ(camera.device_path, "0x3142000");
  EXPECT_EQ(camera.uuid, camera.device_path);
  EXPECT_NE(camera.registry_id, "0");

  std::vector<DeviceInfo> all;
  ASSERT_TRUE(platform::utils::EnumerateUsbDevices(&all));
  std::vector<std::string> paths;
  for (auto const& info : all) paths.push_back(info.device_path);
  // Ports ascend within a hub and each device follows its subtree: the table hub on port 3 comes
  // before the inner hub's subtree on port 4, and the root hub comes last.
  EXPECT_EQ(paths, (std::vector<std::string>{"0x3130000", "0x3142000", "0x3140000", "0x3100000", "0x3000000"}));

  std::vector<DeviceInfo> parents;
  ASSERT_TRUE(platform::utils::EnumerateParentDevices(camera, &parents));
  ASSERT_EQ(parents.size(), 3u);
  // Three parents, root first, so the nearest one, the inner hub, is last.
  EXPECT_EQ(parents.back().device_path, "0x3140000");
  EXPECT_EQ(platform::utils::IsPresent(DeviceType::kVideo, camera), platform::Presence::kPresent);
}

TEST_F(TransportTest, ArrivalAndRemovalCarryTheEnumeratedIdentity) {
  ScopedClock instant(std::make_shared<VirtualClock>());
  // This device is plugged before the monitor starts, and only two reports, both for the audio
  // hub, are accepted, so it must not be reported.
  harness_->Plug(root_, 1, {0x05e3, 0x0610, "Present before", 0}, nullptr);

  MonitorReports recorded;
  USBDeviceMonitor monitor;
  // The callbacks are set before the thread starts, so the first plug below is caught.
  recorded.Attach(monitor);
  monitor.startMonitorThread();

  std::string node = harness_->Plug(root_, 2, {kVexaVendorId, kAudioHubPid, "Audio", 0}, nullptr);
  // Enumerated while still attached, so both reports can be compared with the identity the device
  // had.
  DeviceInfo const enumerated = Find(kVexaVendorId, kAudioHubPid);
  ASSERT_TRUE(recorded.Await(1));
  harness_->Unplug(node);
  ASSERT_TRUE(recorded.Await(2));
  monitor.stopMonitorThread();

  auto const reports = recorded.All();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[0].arrived);
  EXPECT_FALSE(reports[1].arrived);
  for (auto const& report : reports) {
    EXPECT_EQ(report.info.uuid, enumerated.uuid);
    EXPECT_EQ(report.info.vendor_id, kVexaVendorId);
    EXPECT_EQ(report.info.product_id, kAudioHubPid);
    // The removal carries the same uuid and registry id as the arrival and the enumeration.
    EXPECT_EQ(report.info.registry_id, enumerated.registry_id);
  }
}

class HidTransportTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    // model_ is a member initialiser, so it exists before SetUp plugs it in.
    node_ = harness_->Plug(root_, 2, {kVexaVendorId, kAudioHubPid, "Audio hub", 0}, model_);
    device_ = std::make_unique<ContractHidDevice>(Find(kVexaVendorId, kAudioHubPid));
    ASSERT_EQ(device_->OpenDevice(), 0);
  }

  void TearDown() override {
    // The device and its monitor handle are closed before the base TearDown checks that no files
    // remain open.
    device_->CloseHidMonitorHandle();
    device_.reset();
    TransportTest::TearDown();
  }

  // Built with 64; the notifications test expects reads of 64 bytes.
  std::shared_ptr<sim::SimHidModel> model_ = std::make_shared<sim::SimHidModel>(64);
  std::string node_;
  std::unique_ptr<ContractHidDevice> device_;
};

TEST_F(HidTransportTest, ReportsTravelBothWaysInTheWireLayout) {
  std::string name;
  EXPECT_EQ(device_->GetDeviceName(&name), 0);
  // The name is the one given in the spec when the device was plugged.
  EXPECT_EQ(name, "Audio hub");

  // Output reports reach the model byte for byte, including a leading report id of 0.
  EXPECT_EQ(device_->SendHidReport({0x1B, 0x04, 0, 0, 0}), 0);
  EXPECT_EQ(device_->SendHidReport({0x00, 0xAA, 0xBB}), 0);
  EXPECT_EQ(model_->OutputReports(),
            (std::vector<std::vector<uint8_t>>{{0x1B, 0x04, 0, 0, 0}, {0x00, 0xAA, 0xBB}}));

  model_->SetFeatureReport(0x19, {0x19, 0x2C, 0x01, 0x01, 0x02});
  // The first byte selects the report id, and the model's report overwrites the buffer.
  std::vector<uint8_t> report = {0x19, 0, 0, 0, 0};
  EXPECT_EQ(device_->GetHidReport(&report), 0);
  EXPECT_EQ(report, (std::vector<uint8_t>{0x19, 0x2C, 0x01, 0x01, 0x02}));

  // A report without id carries data from its first byte.
  std::vector<uint8_t> serial(128);
  for (std::size_t i = 0; i < serial.size(); ++i) serial[i] = static_cast<uint8_t>(i);
  model_->SetFeatureReport(0, serial);
  std::vector<uint8_t> read(128, 0);
  EXPECT_EQ(device_->GetHidReport(&read), 0);
  EXPECT_EQ(read, serial);

  model_->SetInputReport(0x29, {0x29, 0x85, 0x08, 0x06});
  std::vector<uint8_t> input = {0x29, 0, 0, 0};
  EXPECT_EQ(device_->GetHidReport(&input), 0);
  // An input report is read the same way as a feature report.
  EXPECT_EQ(input[3], 0x06);

  // A report shorter than the buffer fills its own bytes only.
  model_->SetFeatureReport(0x1C, {0x1C, 0x01, 0x02});
  std::vector<uint8_t> longer = {0x1C, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(device_->GetHidReport(&longer), 0);
  EXPECT_EQ(longer, (std::vector<uint8_t>{0x1C, 0x01, 0x02, 0xEE, 0xEE}));

  std::vector<uint8_t> unknown = {0x42, 0, 0};
  // An id the model has no report for gives an error code instead of 0.
  EXPECT_EQ(device_->GetHidReport(&unknown), 10009);
}

TEST_F(HidTransportTest, NotificationsAreTakenOneAtATime) {
  std::vector<uint8_t> report(256);
  // The first wait opens the monitor's view of the device; reports sent from
  // then on are kept.
  model_->QueueInputReport({0x71, 0x00, 0x05});
  model_->QueueInputReport({0x71, 0x00, 0x06});
  // The 256-byte buffer comes back resized to 64 bytes and holds the first queued report.
  ASSERT_TRUE(device_->GetHidReportUnblocking(&report));
  EXPECT_EQ(report.size(), 64u);
  EXPECT_EQ(report[2], 0x05);
  // The buffer is regrown before the next call, which gets the second report.
  report.assign(256, 0);
  ASSERT_TRUE(device_->GetHidReportUnblocking(&report));
  EXPECT_EQ(report[2], 0x06);
}

TEST_F(HidTransportTest, AnUnplugEndsAWaitAtOnce) {
  auto backend = harness_->Backend();
  // Works below HidDevice on the backend's own channel, to block in WaitInputReport.
  auto entries = backend->ListHidDevices(kVexaVendorId, kAudioHubPid);
  ASSERT_EQ(entries.size(), 1u);
  auto channel = backend->OpenHid(entries[0]);
  ASSERT_NE(channel, nullptr);
  auto waited = std::async(std::launch::async, [&] {
    std::vector<uint8_t> report;
    return channel->WaitInputReport(30s, &report);
  });
  // Gives the wait time to begin; a 30 s wait that returns within 10 s shows that the unplug ended
  // it.
  std::this_thread::sleep_for(50ms);
  harness_->Unplug(node_);
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  TransferStatus status = waited.get();
  // The status is neither success nor an expired wait.
  EXPECT_NE(status, TransferStatus::kOk);
  EXPECT_NE(status, TransferStatus::kTimeout);
}

// The parameter is whether the camera has a video node.
class UvcTransportTest : public TransportTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UvcTransportTest, ExtensionUnitRequests) {
  auto camera = std::make_shared<TestCameraModel>(kVexaVendorId, kCameraPid, /*has_video_node=*/GetParam());
  harness_->Plug(root_, 1, {kVexaVendorId, kCameraPid, "Camera", 0}, camera);
  DeviceInfo info = Find(kVexaVendorId, kCameraPid);
  // 0x03100000 is bus 3, port 1, where the camera is plugged.
  auto channel = harness_->Backend()->OpenUvc(kVexaVendorId, kCameraPid, 0x03100000);
  ASSERT_NE(channel, nullptr);

  platform::UsbDescriptors descriptors;
  ASSERT_TRUE(channel->ReadDescriptors(&descriptors));
  EXPECT_EQ(descriptors.device.size(), 18u);
  ASSERT_EQ(descriptors.configurations.size(), 1u);
  // The channel reads back the configuration bytes the model built.
  EXPECT_EQ(descriptors.configurations[0], camera->Descriptors()->configurations[0]);

  uint8_t const unit = TestCameraModel::kUnitId;
  uint8_t const selector = TestCameraModel::kSelector;
  std::vector<uint8_t> length(2);
  ASSERT_EQ(channel->Query(UvcRequest::kGetLen, unit, selector, &length), TransferStatus::kOk);
  EXPECT_EQ(length, (std::vector<uint8_t>{4, 0}));
  std::vector<uint8_t> value(4);
  ASSERT_EQ(channel->Query(UvcRequest::kGetCur, unit, selector, &value), TransferStatus::kOk);
  EXPECT_EQ(value, (std::vector<uint8_t>{1, 2, 3, 4}));
  std::vector<uint8_t> written = {9, 8, 7, 6};
  ASSERT_EQ(channel->Query(UvcRequest::kSetCur, unit, selector, &written), TransferStatus::kOk);
  EXPECT_EQ(camera->Control(), written);
  std::vector<uint8_t> info_byte(1);
  ASSERT_EQ(channel->Query(UvcRequest::kGetInfo, unit, selector, &info_byte), TransferStatus::kOk);
  EXPECT_EQ(info_byte[0], 0x03);

  // A control or unit the camera lacks: the video driver refuses it from
  // the descriptors, the camera itself stalls it.
  TransferStatus const refused = GetParam() && harness_->HasVideoDriver() ? TransferStatus::kInvalid
                                                                          : TransferStatus::kStall;
  // One known unit with an unknown selector, and one unknown unit with the known selector; neither
  // may change the buffer.
  for (auto [unknown_unit, unknown_selector] : {std::pair<uint8_t, uint8_t>{unit, 9}, {5, selector}}) {
    std::vector<uint8_t> untouched = {0xEE, 0xEE};
    EXPECT_EQ(channel->Query(UvcRequest::kGetLen, unknown_unit, unknown_selector, &untouched), refused);
    EXPECT_EQ(untouched, (std::vector<uint8_t>{0xEE, 0xEE}));
  }

  channel->Close();
  // A closed channel refuses requests without reaching the device.
  EXPECT_EQ(channel->Query(UvcRequest::kGetCur, unit, selector, &value), TransferStatus::kClosed);
  // Nothing is plugged at port 2, so no channel opens there.
  EXPECT_EQ(harness_->Backend()->OpenUvc(kVexaVendorId, kCameraPid, 0x03200000), nullptr);
}

// Runs the test once without a video node and once with one.
INSTANTIATE_TEST_SUITE_P(ThroughVideoDriverAndControlTransfers, UvcTransportTest, ::testing::Bool());

TEST_F(TransportTest, BulkRoundTripAndTimeOut) {
  auto echo = std::make_shared<EchoBulkModel>(kVexaVendorId, kTableHubPid);
  harness_->Plug(root_, 1, {kVexaVendorId, kTableHubPid, "Table hub", 0}, echo);
  auto channel = harness_->Backend()->OpenBulk(kVexaVendorId, kTableHubPid, 0x03100000);
  ASSERT_NE(channel, nullptr);

  std::vector<uint8_t> const sent = {0x10, 0x20, 0x30};
  std::size_t written = 0;
  ASSERT_EQ(channel->Write(sent, 1s, &written), TransferStatus::kOk);
  EXPECT_EQ(written, 3u);
  std::vector<uint8_t> buffer(64, 0xEE);
  std::size_t received = 0;
  ASSERT_EQ(channel->Read(buffer, 1s, &received), TransferStatus::kOk);
  ASSERT_EQ(received, 3u);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 3), sent);
  // Only the three received bytes are written; the rest of the buffer keeps its fill.
  EXPECT_EQ(buffer[3], 0xEE);

  // The one reply was consumed, so the next read times out and reports 0 bytes.
  EXPECT_EQ(channel->Read(buffer, 100ms, &received), TransferStatus::kTimeout);
  EXPECT_EQ(received, 0u);

  channel->Close();
  EXPECT_EQ(channel->Write(sent, 1s, &written), TransferStatus::kClosed);
  // The camera's product id does not match the device at this location, so no channel opens.
  EXPECT_EQ(harness_->Backend()->OpenBulk(kVexaVendorId, kCameraPid, 0x03100000), nullptr);
}

}  // namespace
}  // namespace device::testing
