#include <gtest/gtest.h>
#include <libusb.h>

#include <future>

#include "common/utils.h"
#include "platform/platform_utils.h"
#include "platform/location_id.h"
#include "test_models.h"
#include "umockdev_bus.h"

namespace device::testing {
namespace {

using namespace std::chrono_literals;
using platform::TransferStatus;

class LinuxBackendTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetUsbBackend(bus_.Backend()); }
  void TearDown() override { platform::SetUsbBackend(nullptr); }

  UmockdevBus bus_;
};

TEST_F(LinuxBackendTest, AHostWithoutUsbDevicesAnswersEmptyLists) {
  std::vector<DeviceInfo> all;
  EXPECT_TRUE(platform::utils::EnumerateUsbDevices(&all));
  EXPECT_TRUE(all.empty());
  auto backend = bus_.Backend();
  EXPECT_TRUE(backend->ListHidDevices(kVexaVendorId, kAudioHubPid).empty());
  EXPECT_EQ(backend->OpenUvc(kVexaVendorId, kCameraPid, 0x03100000), nullptr);
  EXPECT_EQ(backend->OpenBulk(kVexaVendorId, kTableHubPid, 0x03100000), nullptr);
}

TEST_F(LinuxBackendTest, PortsBeyondTheLayoutGetTheFallbackId) {
  std::string root = bus_.AddRootHub(3);
  bus_.PlugNamed(root, "3-16", {kVexaVendorId, kCameraPid, "Camera", 0}, nullptr);
  std::vector<DeviceInfo> all;
  ASSERT_TRUE(platform::utils::EnumerateUsbDevices(&all));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].device_path, utils::NumberToHexString(platform::FallbackLocationId("3-16")));
  EXPECT_EQ(all[0].device_path.size(), 8u);  // "0x" and six digits
  EXPECT_TRUE(platform::utils::IsPresent(DeviceType::kVideo, all[0]));
}

TEST_F(LinuxBackendTest, AnUnplugEndsABulkTransferInFlight) {
  std::string root = bus_.AddRootHub(3);
  auto echo = std::make_shared<EchoBulkModel>(kVexaVendorId, kTableHubPid);
  std::string node = bus_.Plug(root, 1, {kVexaVendorId, kTableHubPid, "Table hub", 0}, echo);
  auto channel = bus_.Backend()->OpenBulk(kVexaVendorId, kTableHubPid, 0x03100000);
  ASSERT_NE(channel, nullptr);
  auto read = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buffer(64);
    std::size_t received = 0;
    return channel->Read(buffer, 30s, &received);
  });
  ASSERT_EQ(read.wait_for(200ms), std::future_status::timeout);
  bus_.Unplug(node);
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(read.get(), TransferStatus::kNoDevice);
}

TEST_F(LinuxBackendTest, RelativesAlreadyInTheCallersListAreNotAddedAgain) {
  std::string root = bus_.AddRootHub(3);
  std::string hub = bus_.Plug(root, 1, {0x05e3, 0x0610, "Hub", 0}, nullptr);
  bus_.Plug(hub, 2, {kVexaVendorId, kCameraPid, "Camera", 0}, nullptr);
  std::vector<DeviceInfo> all;
  ASSERT_TRUE(platform::utils::EnumerateUsbDevices(&all));
  ASSERT_EQ(all.size(), 3u);  // camera, hub, root hub
  std::vector<DeviceInfo> children = {all[0]};
  ASSERT_TRUE(platform::utils::EnumerateChildrenDevices(all[1], &children));
  EXPECT_EQ(children.size(), 1u);
}

// What another program meets on the camera while a control channel is open:
// the kernel gives the VideoControl interface to one open device at a time.
TEST_F(LinuxBackendTest, AClaimedInterfaceIsRefusedToOthersUntilTheChannelCloses) {
  std::string root = bus_.AddRootHub(3);
  auto camera = std::make_shared<TestCameraModel>(kVexaVendorId, kCameraPid, /*has_video_node=*/false);
  std::string node = bus_.Plug(root, 1, {kVexaVendorId, kCameraPid, "Camera", 0}, camera);
  auto channel = bus_.Backend()->OpenUvc(kVexaVendorId, kCameraPid, 0x03100000);
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(bus_.ClaimedInterfaces(node), std::vector<uint8_t>{TestCameraModel::kControlInterface});

  libusb_context* raw_context = nullptr;
  ASSERT_EQ(libusb_init(&raw_context), LIBUSB_SUCCESS);
  std::unique_ptr<libusb_context, void (*)(libusb_context*)> context(raw_context, libusb_exit);
  std::unique_ptr<libusb_device_handle, void (*)(libusb_device_handle*)> other(
      libusb_open_device_with_vid_pid(context.get(), kVexaVendorId, kCameraPid), libusb_close);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(libusb_claim_interface(other.get(), TestCameraModel::kControlInterface), LIBUSB_ERROR_BUSY);

  channel->Close();
  EXPECT_TRUE(bus_.ClaimedInterfaces(node).empty());
  EXPECT_EQ(libusb_claim_interface(other.get(), TestCameraModel::kControlInterface), LIBUSB_SUCCESS);
  EXPECT_EQ(libusb_release_interface(other.get(), TestCameraModel::kControlInterface), LIBUSB_SUCCESS);
  EXPECT_TRUE(bus_.DetachedInterfaces(node).empty());
}

// A HID device that takes report requests and never answers them.
class SilentHidModel : public sim::SimDeviceModel {
 public:
  bool HasHid() const override { return true; }
  std::optional<std::size_t> MaxInputReportSize() const override { return 64; }
  TransferStatus OnGetFeatureReport(std::vector<uint8_t>*) override { return TransferStatus::kTimeout; }
  TransferStatus OnGetInputReport(std::vector<uint8_t>*) override { return TransferStatus::kTimeout; }
};

// A camera whose extension units never answer.
class SilentCameraModel : public TestCameraModel {
 public:
  SilentCameraModel() : TestCameraModel(kVexaVendorId, kCameraPid, /*has_video_node=*/true) {}
  TransferStatus OnUvcRequest(platform::UvcRequest, uint8_t, uint8_t, std::vector<uint8_t>*) override {
    return TransferStatus::kTimeout;
  }
};

TEST_F(LinuxBackendTest, AnUnplugEndsAReportRequestAndAUvcQueryInFlight) {
  std::string root = bus_.AddRootHub(3);
  std::string hub = bus_.Plug(root, 1, {kVexaVendorId, kAudioHubPid, "Audio hub", 0}, std::make_shared<SilentHidModel>());
  std::string camera =
      bus_.Plug(root, 2, {kVexaVendorId, kCameraPid, "Camera", 0}, std::make_shared<SilentCameraModel>());
  auto backend = bus_.Backend();
  auto entries = backend->ListHidDevices(kVexaVendorId, kAudioHubPid);
  ASSERT_EQ(entries.size(), 1u);
  auto hid = backend->OpenHid(entries[0]);
  auto uvc = backend->OpenUvc(kVexaVendorId, kCameraPid, 0x03200000);
  ASSERT_NE(hid, nullptr);
  ASSERT_NE(uvc, nullptr);

  auto report = std::async(std::launch::async, [&] {
    std::vector<uint8_t> feature = {0x19, 0, 0, 0};
    return hid->GetFeatureReport(&feature);
  });
  auto query = std::async(std::launch::async, [&] {
    std::vector<uint8_t> length(2);
    return uvc->Query(platform::UvcRequest::kGetLen, TestCameraModel::kUnitId, TestCameraModel::kSelector, &length);
  });
  ASSERT_EQ(report.wait_for(200ms), std::future_status::timeout);
  ASSERT_EQ(query.wait_for(0ms), std::future_status::timeout);
  bus_.Unplug(hub);
  bus_.Unplug(camera);
  ASSERT_EQ(report.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(query.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(report.get(), TransferStatus::kNoDevice);
  EXPECT_EQ(query.get(), TransferStatus::kNoDevice);
}

}  // namespace
}  // namespace device::testing
