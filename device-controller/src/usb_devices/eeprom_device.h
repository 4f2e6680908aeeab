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
  int GetBleAddress(std::string* address) override;
  int GetSerialNumber(DeviceType type, std::string* serial) override;
  // The camera's mode is its video component's to report, not this one's.
  bool IsTdeModeEnabled() override;
  int WriteImage(PreparedImage const& image) override;

  // As WriteImage, but the image is written with the flag byte of `brisemo`
  // in place of its own, so that the camera's brand is right at every moment
  // of the write, also when it stops part-way.
  int WriteImageKeepingBrand(PreparedImage const& image, bool brisemo);
  virtual int SetBrisemoInfo(bool brisemo);
  int WriteEepromByte(uint16_t address, uint8_t value);
  int SendImage(std::vector<S19Block> const& blocks);

 protected:
  // An S19 image that parses and holds the marker AA 55 at addresses 0 and 1;
  // its records become the image's blocks.
  int CheckImage(PreparedImage* image) const override;

 private:
  static uint8_t BrandFlag(bool brisemo);
  int WriteBlocks(std::vector<S19Block> const& blocks);
};

}  // namespace device
