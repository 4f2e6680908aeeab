#pragma once

#include <cstdint>
#include <string>

#include "usb_devices/audio_device.h"

namespace device {

// The audio codec: an audio hub function that reads its version from a memory
// address of the codec; everything else goes to the hub as AudioDevice does.
class CodecDevice : public AudioDevice {
 public:
  struct DeviceVersion {
    uint8_t major = 0;
    uint8_t minor = 0;
    uint16_t build = 0;
    std::string toString() const;
  };

  static constexpr uint16_t kVersionAddress = 6;

  explicit CodecDevice(DeviceInfo const& info);

  int GetDeviceVersion(std::string* version) override;
  int ReadDeviceAddress(uint16_t address, DeviceVersion& out);
};

}  // namespace device
