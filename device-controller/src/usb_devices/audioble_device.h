#pragma once

#include <string>

#include "platform/hid_device.h"

namespace device {

// The BLE radio of the full room system's audio hub; it only reports its version.
class AudioBleDevice : public HidDevice {
 public:
  explicit AudioBleDevice(DeviceInfo const& info);

  int GetDeviceVersion(std::string* version) override;
  int IsBrisemo(bool* brisemo) override;

 private:
  int ReadVersion(std::string* version);
};

}  // namespace device
