/*
 * Opens a device reached over bulk pipes and carries single reads and writes on its channel. The
 * device path is read as a hexadecimal location id, which with vendor and product id picks the
 * channel the USB backend opens. OpenDevice makes a second attempt with a fresh channel if the
 * first fails. Any transfer status other than kOk becomes kIoControlFailed.
 */
#include "platform/bulk_device.h"

#include "common/utils.h"
#include "platform/usb_backend.h"
#include "common/component_codes.h"

namespace device {

BulkDevice::BulkDevice(DeviceInfo const& info) : UvcDevice(info) { InitBulkDevice(); }

BulkDevice::~BulkDevice() {
  CloseDevice();
  DeinitBulkDevice();
}

void BulkDevice::InitBulkDevice() {
  channel_.reset();
  // A path that is not hex leaves has_location_ false, so every open fails with kOpenFailed.
  has_location_ = utils::HexStringToUnsigned32(device_info_.device_path, &location_id_);
}

void BulkDevice::DeinitBulkDevice() {
  if (channel_) channel_->Close();
  channel_.reset();
}

int BulkDevice::OpenDevice() {
  if (TryOpenDevice() == code::kOk) return code::kOk;
  DeinitBulkDevice();
  InitBulkDevice();
  return TryOpenDevice();
}

int BulkDevice::TryOpenDevice() {
  if (!has_location_) return code::kOpenFailed;
  // A channel kept from an earlier attempt is reused, not opened again.
  if (!channel_) {
    channel_ = platform::GetUsbBackend()->OpenBulk(device_info_.vendor_id, device_info_.product_id,
                                                   location_id_);
  }
  if (!channel_) return code::kOpenFailed;
  SetOpen(true);
  ReadProductName(device_info_.vendor_id, device_info_.product_id, location_id_);
  return code::kOk;
}

void BulkDevice::CloseDevice() {
  DeinitBulkDevice();
  SetOpen(false);
}

int BulkDevice::RebootDevice() { return code::kNotImplemented; }

int BulkDevice::ReadUsbPipe(std::vector<uint8_t>& data, size_t* received,
                            std::chrono::milliseconds timeout) {
  if (!IsOpen() || !channel_) return code::kNotOpen;
  if (data.empty()) return code::kInvalidInputData;
  size_t count = 0;
  if (channel_->Read(data, timeout, &count) != platform::TransferStatus::kOk) {
    return code::kIoControlFailed;
  }
  // On failure `received` keeps its earlier value.
  if (received) *received = count;
  return code::kOk;
}

int BulkDevice::WriteUsbPipe(std::vector<uint8_t> const& data, std::chrono::milliseconds timeout) {
  if (!IsOpen() || !channel_) return code::kNotOpen;
  size_t written = 0;
  // A write moving fewer bytes than the list holds fails even with kOk.
  if (channel_->Write(data, timeout, &written) != platform::TransferStatus::kOk ||
      written != data.size()) {
    return code::kIoControlFailed;
  }
  return code::kOk;
}

}  // namespace device
