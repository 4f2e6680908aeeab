#pragma once

#include <cstdint>
#include <vector>

#include "usb_devices/s19_image.h"
#include "usb_devices/video_device.h"

namespace device {

// The camera's EEPROM: its version, the second-brand flag kept in one EEPROM
// byte, and new content written byte by byte from an S19 image.
class EepromDevice : public VideoDevice {
 public:
  static constexpr uint16_t kBrisemoAddress = 0x0121;
  static constexpr uint8_t kBrisemoFlag = 0xAA;
  static constexpr uint8_t kNotBrisemoFlag = 0xBB;
  static constexpr int kWriteAttempts = 3;

  explicit EepromDevice(DeviceInfo const& info);

  int GetDeviceVersion(std::string* version) override;
  int IsBrisemo(bool* brisemo) override;
  int PerformUpdate(std::shared_ptr<ImageProvider> const& provider) override;
  int GetBleAddress(std::string* address) override;
  int GetSerialNumber(DeviceType type, std::string* serial) override;
  // The camera's mode is its video component's to report, not this one's.
  bool IsTdeModeEnabled() override;
  int VerifyImage(std::shared_ptr<ImageProvider> const& provider) override;

  virtual int SetBrisemoInfo(bool brisemo);
  int WriteEepromByte(uint16_t address, uint8_t value);
  int SendImage(std::vector<S19Block> const& blocks);
};

}  // namespace device
