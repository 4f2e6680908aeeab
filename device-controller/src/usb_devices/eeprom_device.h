#pragma once

#include <cstdint>
#include <optional>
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

  // As PerformUpdate, but the image is written with the flag byte of
  // `brisemo` in place of its own, so that the camera's brand is right at
  // every moment of the write, also when it stops part-way.
  int PerformUpdateKeepingBrand(std::shared_ptr<ImageProvider> const& provider, bool brisemo);
  virtual int SetBrisemoInfo(bool brisemo);
  int WriteEepromByte(uint16_t address, uint8_t value);
  int SendImage(std::vector<S19Block> const& blocks);

 private:
  static uint8_t BrandFlag(bool brisemo);
  // The update; `brand_flag`, when given, is written at the flag's address.
  int WriteImage(std::shared_ptr<ImageProvider> const& provider, std::optional<uint8_t> brand_flag);
};

}  // namespace device
