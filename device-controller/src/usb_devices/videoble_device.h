#pragma once

#include "usb_devices/video_device.h"

namespace device {

// The camera's BLE radio: its own version control and the AIT update with the
// BLE commands; the image's first 16 bytes are not written.
class VideoBleDevice : public VideoDevice {
 public:
  static constexpr AitCommand kBleAitInitiate = {0x01, 0x02, 0, 0, 0, 0, 0, 0};
  static constexpr AitCommand kBleAitFinalize = {0x01, 0x03, 0, 0, 0, 0, 0, 0};
  static constexpr size_t kImageHeaderLength = 16;

  explicit VideoBleDevice(DeviceInfo const& info);

  int GetDeviceVersion(std::string* version) override;
  int IsBrisemo(bool* brisemo) override;
  int GetBleAddress(std::string* address) override;
  int GetSerialNumber(DeviceType type, std::string* serial) override;
  // The camera's mode is its video component's to report, not this one's.
  bool IsTdeModeEnabled() override;

  int AitInitiateUpdate() override;
  int AitSendImage(std::vector<uint8_t> image) override;
  int AitFinalizeUpdate() override;

 protected:
  int CheckImage(PreparedImage* image) const override;
};

}  // namespace device
