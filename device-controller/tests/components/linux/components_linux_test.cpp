#include <gtest/gtest.h>

#include "common/utils.h"
#include "common/virtual_clock.h"
#include "platform/linux/platform_utils.h"
#include "sim/models/audio_hub_model.h"
#include "sim/models/camera_model.h"
#include "sim/models/table_hub_model.h"
#include "umockdev_bus.h"
#include "usb_devices/audio_device.h"
#include "usb_devices/tablehub_device.h"
#include "usb_devices/video_device.h"

namespace device::testing {
namespace {

// The components over the Linux backend: the video driver's query, usbfs bulk
// transfers and hidraw, all answered by the device models of the simulated
// bus inside a umockdev testbed.
class ComponentsOnLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetUsbBackend(bus_.Backend());
    root_ = bus_.AddRootHub(3);
  }
  void TearDown() override { platform::SetUsbBackend(nullptr); }

  DeviceInfo Plug(uint16_t product_id, std::shared_ptr<sim::SimDeviceModel> model) {
    bus_.Plug(root_, 1, {kVexaVendorId, product_id, "Caldor", 0}, std::move(model));
    std::vector<DeviceInfo> devices;
    EXPECT_TRUE(platform::utils::EnumerateUsbDevices(&devices));
    for (auto const& device : devices) {
      if (device.product_id == product_id) return device;
    }
    ADD_FAILURE() << "device not enumerated";
    return {};
  }

  // Retries and time-outs of the components run in virtual time.
  ScopedClock clock_{std::make_shared<VirtualClock>()};
  UmockdevBus bus_;
  std::string root_;
};

TEST_F(ComponentsOnLinuxTest, CameraVersionThroughTheVideoQuery) {
  auto camera = std::make_shared<sim::CameraModel>();
  camera->SetVideoVersion(2, 3, 266);
  VideoDevice video(Plug(kCameraPid, camera));
  ASSERT_EQ(video.OpenDevice(), 0);
  std::string version;
  ASSERT_EQ(video.GetDeviceVersion(&version), 0);
  EXPECT_EQ(version, "2.3.266");
  EXPECT_TRUE(camera->Violations().empty());
}

TEST_F(ComponentsOnLinuxTest, TableHubVersionOverTheBulkPipes) {
  auto model = std::make_shared<sim::TableHubModel>();
  model->SetVersion("1.2.345");
  TableHubDevice hub(Plug(kTableHubPid, model));
  ASSERT_EQ(hub.OpenDevice(), 0);
  std::string version;
  ASSERT_EQ(hub.GetDeviceVersion(&version), 0);
  EXPECT_EQ(version, "1.2.345");
  EXPECT_TRUE(model->Violations().empty());
}

TEST_F(ComponentsOnLinuxTest, AudioHubConfigurationOverHidraw) {
  auto model = std::make_shared<sim::AudioHubModel>();
  AudioDevice audio(Plug(kAudioHubPid, model));
  ASSERT_EQ(audio.OpenDevice(), 0);
  std::vector<uint8_t> bytes(Configuration::kSize);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0x40 + i);
  const Configuration written = *Configuration::Unpack(bytes);
  ASSERT_EQ(audio.SetDeviceConfig(written), 0);
  Configuration read;
  ASSERT_EQ(audio.GetDeviceConfig(&read), 0);
  EXPECT_EQ(read, written);
  EXPECT_TRUE(model->Violations().empty());
}

}  // namespace
}  // namespace device::testing
