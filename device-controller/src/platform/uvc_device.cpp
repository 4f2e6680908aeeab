/*
 * Opens a UVC camera function and reaches its extension-unit controls through a ZDXUVCInterface.
 * OpenDevice checks the ids, has the interface claim the VideoControl interface and rebuild its
 * GUID-to-unit table, marks the device open, then looks up the USB product name. Each control call
 * maps a GUID to a unit id through that table; writes send SET_CUR, reads send GET_LEN and then
 * GET_CUR, retried as a whole. The open flag gates every transfer, and CloseDevice releases the
 * interface.
 */
#include "platform/uvc_device.h"

#include "common/utils.h"
#include "platform/usb_backend.h"
#include "common/component_codes.h"
#include "usb_devices/retry.h"

namespace device {

using platform::UvcRequest;

UvcDevice::UvcDevice(DeviceInfo const& info)
    : UsbDevice(info),
      interface_(std::make_shared<ZDXUVCInterface>(info.vendor_id, info.product_id, info.device_path)) {}

int UvcDevice::OpenDevice() {
  // Checked in this order, so a device with both ids zero reports kInvalidVid.
  if (device_info_.vendor_id == 0) return code::kInvalidVid;
  if (device_info_.product_id == 0) return code::kInvalidPid;
  if (!utils::IsVexaVid(device_info_.vendor_id)) return code::kNotVexaDevice;
  // On failure the device is not marked open, so every later control call answers kNotOpen.
  if (!interface_->InitInterface()) return code::kNotOpen;
  SetOpen(true);
  uint32_t location_id = 0;
  // A failed name lookup does not fail the open; the name simply keeps its earlier value.
  if (utils::HexStringToUnsigned32(device_info_.device_path, &location_id)) {
    ReadProductName(device_info_.vendor_id, device_info_.product_id, location_id);
  }
  return code::kOk;
}

// The VideoControl interface is released, so the camera's other components
// and other programs can reach it; the next open rebuilds the table.
void UvcDevice::CloseDevice() {
  interface_->ReleaseInterface();
  SetOpen(false);
}

int UvcDevice::RebootDevice() {
  if (!IsOpen()) return code::kNotOpen;
  // The one-byte payload goes out as SET_CUR; the code of SendXuControl is returned, with no
  // read-back.
  std::vector<uint8_t> reboot = {0x01};
  return SendXuControl(kRebootUnitGuid, kRebootSelector, reboot);
}

int UvcDevice::GetDeviceName(std::string* name) { return DoGetDeviceName(name); }

int UvcDevice::DoGetDeviceName(std::string* name) {
  if (!name) return code::kInvalidPointer;
  *name = name_;
  return code::kOk;
}

int UvcDevice::UnitId(std::string const& guid, uint8_t* unit_id) const {
  int id = 0;
  // The table is built at InitInterface, so a GUID the camera did not declare at open time always
  // fails here.
  if (guid.empty() || !interface_->GetUnitIDFromGUID(guid, &id)) {
    return code::kUnsupportedExtensionUnit;
  }
  *unit_id = static_cast<uint8_t>(id);
  return code::kOk;
}

int UvcDevice::SendXuControl(std::string const& guid, uint8_t selector, std::vector<uint8_t>& data) {
  if (!IsOpen()) return code::kNotOpen;
  // Selector 0 and an empty payload are refused before the GUID is looked up or anything is sent.
  if (selector == 0 || data.empty()) return code::kUnsupportedExtensionUnit;
  uint8_t unit_id = 0;
  if (int rc = UnitId(guid, &unit_id)) return rc;
  if (!interface_->SendData(UvcRequest::kSetCur, selector, unit_id, data)) {
    return code::kIoControlFailed;
  }
  return code::kOk;
}

int UvcDevice::GetXuControl(std::string const& guid, uint8_t selector, std::vector<uint8_t>* data) {
  // Each attempt repeats the whole sequence, GET_LEN included, so a length that changed between
  // attempts is picked up.
  return RetryWithDelay(kReadAttempts, kReadRetryDelay,
                        [&] { return TryGetXuControl(guid, selector, data); });
}

int UvcDevice::TryGetXuControl(std::string const& guid, uint8_t selector, std::vector<uint8_t>* data) {
  if (!IsOpen()) return code::kNotOpen;
  if (selector == 0) return code::kUnsupportedExtensionUnit;
  uint8_t unit_id = 0;
  if (int rc = UnitId(guid, &unit_id)) return rc;
  int size = 0;
  // Repeats the open check and GUID lookup, so UnitId above runs twice per attempt.
  if (int rc = QueryDataSize(guid, selector, &size)) return rc;
  // A control of no bytes has nothing to read: no GET_CUR is sent for it.
  if (size == 0) {
    if (data) data->clear();
    return code::kOk;
  }
  std::vector<uint8_t> buffer(static_cast<size_t>(size), 0);
  // The buffer keeps the length GET_LEN gave: a shorter answer leaves its
  // last bytes zero.
  if (!interface_->GetData(UvcRequest::kGetCur, selector, unit_id, &buffer)) {
    return code::kIoControlFailed;
  }
  // A null `data` is allowed: the control is still read and the bytes are dropped.
  if (data) *data = std::move(buffer);
  return code::kOk;
}

int UvcDevice::QueryDataSize(std::string const& guid, uint8_t selector, int* size) {
  if (!IsOpen()) return code::kNotOpen;
  uint8_t unit_id = 0;
  if (int rc = UnitId(guid, &unit_id)) return rc;
  std::vector<uint8_t> length(2, 0);
  // The size check matters because GetData replaces the buffer by the bytes that arrived, which
  // may be fewer than 2.
  if (!interface_->GetData(UvcRequest::kGetLen, selector, unit_id, &length) || length.size() != 2) {
    return code::kIoControlFailed;
  }
  // Little-endian: bytes {0x10, 0x00} give 16, {0x00, 0x01} give 256.
  if (size) *size = length[0] | length[1] << 8;
  return code::kOk;
}

void UvcDevice::ReadProductName(int vendor_id, int product_id, uint32_t location_id) {
  platform::UsbEntry entry;
  // kAbsent and kUnreadable both leave name_ unchanged, as does an empty product string.
  if (platform::GetUsbBackend()->Registry().FindDevice(static_cast<uint16_t>(vendor_id),
                                                       static_cast<uint16_t>(product_id), location_id,
                                                       &entry) == platform::Presence::kPresent &&
      !entry.product_name.empty()) {
    name_ = entry.product_name;
  }
}

}  // namespace device
