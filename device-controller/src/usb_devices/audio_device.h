#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/hid_device.h"

namespace device {

// The HID function of the audio hub at the television: its version, BLE
// address, the serial numbers of the TV hub and the table hub, the brand flag
// and the product configuration the hub keeps. Every exchange is an output
// report followed by the read of the answering report.
class AudioDevice : public HidDevice {
 public:
  explicit AudioDevice(DeviceInfo const& info);

  int GetDeviceVersion(std::string* version) override;
  int IsBrisemo(bool* brisemo) override;
  int GetDeviceConfig(Configuration* config) override;
  int SetDeviceConfig(Configuration const& config) override;
  int GetBleAddress(std::string* address) override;
  int GetSerialNumber(DeviceType type, std::string* serial) override;

  int SendCommandInHidMode(uint8_t command, std::vector<uint8_t>* reply);

 protected:
  AudioDevice(DeviceInfo const& info, DeviceType type);

  // Sends `request`, waits `pause` and reads the answer into `reply`, which
  // holds the prepared report.
  int Exchange(std::vector<uint8_t> const& request, std::chrono::milliseconds pause,
               std::vector<uint8_t>* reply);

 private:
  int ReadSerialNumber(DeviceType type, std::string* serial);
};

}  // namespace device
