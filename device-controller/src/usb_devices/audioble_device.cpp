/*
 * Reads the BLE audio device's firmware version over HID. ReadVersion sends one 141-byte request
 * headed 0x60 0x01 and reads a six-byte reply templated with first byte 0x61; GetDeviceVersion
 * retries it through RetryVersionRead. The brand flag query is not implemented.
 */
#include "usb_devices/audioble_device.h"

#include "common/utils.h"
#include "common/component_codes.h"
#include "usb_devices/retry.h"

namespace device {
namespace {

constexpr int kVersionAttempts = 3;
constexpr std::chrono::milliseconds kVersionRetryDelay{500};
constexpr size_t kRequestLength = 141;

}  // namespace

AudioBleDevice::AudioBleDevice(DeviceInfo const& info) : HidDevice(info) {
  SetDeviceType(DeviceType::kAudioBle);
}

int AudioBleDevice::ReadVersion(std::string* version) {
  // Checked again here because each retry attempt calls this directly.
  if (!IsOpen()) return code::kNotOpen;
  std::vector<uint8_t> request(kRequestLength, 0);
  request[0] = 0x60;
  request[1] = 0x01;
  if (int rc = SendHidReport(request)) return rc;
  std::vector<uint8_t> reply = {0x61, 0, 0, 0, 0, 0};
  if (int rc = GetHidReport(&reply)) return rc;
  *version = utils::GetVersionString(reply[5], reply[4], reply[2] | reply[3] << 8);
  return code::kOk;
}

int AudioBleDevice::GetDeviceVersion(std::string* version) {
  if (!IsOpen()) return code::kNotOpen;
  if (!version) return code::kInvalidPointer;
  return RetryVersionRead(kVersionAttempts, kVersionRetryDelay, version,
                          [this](std::string* text) { return ReadVersion(text); });
}

int AudioBleDevice::IsBrisemo(bool* brisemo) {
  // The flag is cleared before kNotImplemented so a caller never keeps a stale value.
  if (brisemo) *brisemo = false;
  return code::kNotImplemented;
}

}  // namespace device

