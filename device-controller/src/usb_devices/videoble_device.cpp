/*
 * Is the camera's BLE radio: it reuses VideoDevice's AIT update with the BLE initiate and finalize
 * commands and skips the image's 16-byte header. Its version comes from its own selector, while
 * brand, BLE address and serial number are not supported here.
 */
#include "usb_devices/videoble_device.h"

#include "common/utils.h"
#include "common/component_codes.h"
#include "usb_devices/prepared_image.h"

namespace device {

VideoBleDevice::VideoBleDevice(DeviceInfo const& info) : VideoDevice(info, DeviceType::kVideoBle) {}

int VideoBleDevice::GetDeviceVersion(std::string* version) {
  if (!IsOpen()) return code::kNotOpen;
  if (!version) return code::kInvalidPointer;
  std::vector<uint8_t> data;
  if (int rc = GetXuControl(kVersionUnitGuid, kBleVersionSelector, &data)) return rc;
  // The answer must be exactly 3 bytes: {5, 0x01, 0x02} passes 5 and 0x0201 = 513 to
  // GetVersionString.
  if (data.size() != 3) return code::kIoControlFailed;
  *version = utils::GetVersionString(data[0], data[1] | data[2] << 8);
  return code::kOk;
}

int VideoBleDevice::IsBrisemo(bool* brisemo) {
  // A null pointer still gets kInvalidPointer; otherwise *brisemo is left untouched.
  return brisemo ? code::kNotImplemented : code::kInvalidPointer;
}

int VideoBleDevice::GetBleAddress(std::string*) { return code::kNotImplemented; }

int VideoBleDevice::GetSerialNumber(DeviceType, std::string*) { return code::kNotImplemented; }

bool VideoBleDevice::IsTdeModeEnabled() { return false; }

// An image no longer than its header has nothing to write.
int VideoBleDevice::CheckImage(PreparedImage* image) const {
  // An image of exactly 16 bytes is refused, because AitSend would find nothing past the header.
  return image->bytes.size() <= kImageHeaderLength ? code::kImageVerifyFailed : code::kOk;
}

int VideoBleDevice::AitInitiateUpdate() {
  if (!IsOpen()) return code::kNotOpen;
  return AitInitiate(kBleAitInitiate);
}

int VideoBleDevice::AitSendImage(std::vector<uint8_t> image) {
  if (!IsOpen()) return code::kNotOpen;
  if (image.empty()) return code::kImageReadFailed;
  // Starts sending at byte 16, so the header never reaches the device, and the 60 progress points
  // cover only the bytes after it.
  return AitSend(image, kImageHeaderLength);
}

int VideoBleDevice::AitFinalizeUpdate() {
  if (!IsOpen()) return code::kNotOpen;
  return AitFinalize(kBleAitFinalize);
}

}  // namespace device
