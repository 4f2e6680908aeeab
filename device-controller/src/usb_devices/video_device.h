#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/uvc_device.h"

namespace device {

// The camera's video function: firmware version, brand, the BLE address and
// serial number kept in the camera's EEPROM, the EEPROM window (TDE mode) and
// the AIT firmware update.
class VideoDevice : public UvcDevice {
 public:
  using AitCommand = std::array<uint8_t, 8>;

  static constexpr uint8_t kVideoVersionSelector = 1;
  static constexpr uint8_t kEepromVersionSelector = 3;
  static constexpr uint8_t kBleVersionSelector = 12;
  static constexpr uint8_t kEepromAddressSelector = 3;
  static constexpr uint8_t kEepromDataSelector = 4;
  static constexpr uint8_t kTdeModeSelector = 10;
  static constexpr uint8_t kAitBlockSelector = 3;
  static constexpr uint8_t kAitCommandSelector = 4;
  static constexpr uint8_t kAitStatusSelector = 5;
  static constexpr uint8_t kTdeModeOn = 8;
  static constexpr uint8_t kTdeModeOff = 0;
  static constexpr size_t kAitBlockSize = 32;
  static constexpr AitCommand kAitInitiate = {0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0};
  static constexpr AitCommand kAitFinalize = {0x01, 0x01, 0x00, 0x00, 0, 0, 0, 0};

  explicit VideoDevice(DeviceInfo const& info);

  int GetDeviceVersion(std::string* version) override;
  int IsBrisemo(bool* brisemo) override;
  int PerformUpdate(std::shared_ptr<ImageProvider> const& provider) override;
  int GetBleAddress(std::string* address) override;
  int GetSerialNumber(DeviceType type, std::string* serial) override;
  bool IsTdeModeEnabled() override;
  int VerifyImage(std::shared_ptr<ImageProvider> const& provider) override;
  int PrepareImage(ImageProvider const& provider, PreparedImage* image) override;
  int WriteImage(PreparedImage const& image) override;

  virtual int SetTdeMode(uint8_t mode);
  virtual int AitInitiateUpdate();
  virtual int AitSendImage(std::vector<uint8_t> image);
  virtual int AitFinalizeUpdate();

 protected:
  VideoDevice(DeviceInfo const& info, DeviceType type);

  // Whether the image read for this function is one its write takes, and
  // the parsed form that write consumes: the one check of both VerifyImage
  // and PrepareImage.
  virtual int CheckImage(PreparedImage* image) const;

  int AitInitiate(AitCommand const& command);
  // Sends the image from `offset` on in 32-byte blocks, the last one padded
  // with zeros.
  int AitSend(std::vector<uint8_t> const& image, size_t offset);
  int AitFinalize(AitCommand const& command);
  int SetEepromAddress(uint16_t address);

 private:
  // Reads `count` EEPROM bytes from `first` with the window switched on, and
  // switches it off again. `caller` names the operation in the log lines.
  int ReadEeprom(uint16_t first, size_t count, const char* caller, std::vector<uint8_t>* bytes);
};

}  // namespace device
