/*
 * Builds the descriptors and answers of two simulated devices for the transport tests: a bulk
 * device that echoes each write and a camera with one extension-unit control. Each model gives a
 * device descriptor and one configuration, whose total length is filled in from its byte count.
 * The transfer handlers and the test's reads share each model's state under its mutex.
 */
#include "test_models.h"

#include <algorithm>

namespace device::testing {

using platform::TransferStatus;
using platform::UvcRequest;

// Vendor and product ids are stored low byte first, so 0x1234 becomes 0x34, 0x12.
std::vector<uint8_t> DeviceDescriptor(uint16_t vendor_id, uint16_t product_id) {
  return {18,   1,    0x00, 0x02, 0xEF, 0x02, 0x01, 64,
          static_cast<uint8_t>(vendor_id), static_cast<uint8_t>(vendor_id >> 8),
          static_cast<uint8_t>(product_id), static_cast<uint8_t>(product_id >> 8),
          0x00, 0x01, 1,    2,    0,    1};
}

namespace {

// Writes the byte count into bytes 2 and 3, low byte first. It must run after the table is
// complete and needs at least four bytes.
void SetTotalLength(std::vector<uint8_t>* configuration) {
  (*configuration)[2] = static_cast<uint8_t>(configuration->size());
  (*configuration)[3] = static_cast<uint8_t>(configuration->size() >> 8);
}

}  // namespace

std::optional<platform::UsbDescriptors> EchoBulkModel::Descriptors() const {
  std::vector<uint8_t> configuration = {
      9, 2, 0, 0, 1, 1, 0, 0x80, 50,          // configuration 1, one interface
      9, 4, 0, 0, 2, 0xFF, 0, 0, 0,           // interface 0, vendor class, two endpoints
      7, 5, 0x01, 0x02, 0x00, 0x02, 0,        // bulk OUT 1, 512 bytes
      7, 5, 0x81, 0x02, 0x00, 0x02, 0,        // bulk IN 1, 512 bytes
  };
  // Nine, nine, seven and seven bytes give a total length of 32, stored as 32, 0.
  SetTotalLength(&configuration);
  return platform::UsbDescriptors{DeviceDescriptor(vendor_id_, product_id_), {configuration}};
}

TransferStatus EchoBulkModel::OnBulkWrite(std::span<uint8_t const> data) {
  std::lock_guard lock(mutex_);
  // Each write becomes its own queued reply, so replies come back in write order.
  replies_.emplace_back(data.begin(), data.end());
  return TransferStatus::kOk;
}

TransferStatus EchoBulkModel::OnBulkRead(std::size_t max_length, std::vector<uint8_t>* out) {
  std::lock_guard lock(mutex_);
  // When nothing is queued, the read reports a timeout and leaves out untouched.
  if (replies_.empty()) return TransferStatus::kTimeout;
  auto& reply = replies_.front();
  // A shorter read takes the front of the reply and leaves the rest: reading 2 of a 3-byte reply
  // gives 2 bytes, the next read gives the last byte, and then the reply is dropped.
  std::size_t count = std::min(max_length, reply.size());
  out->assign(reply.begin(), reply.begin() + count);
  reply.erase(reply.begin(), reply.begin() + count);
  if (reply.empty()) replies_.pop_front();
  return TransferStatus::kOk;
}

std::optional<platform::UsbDescriptors> TestCameraModel::Descriptors() const {
  std::vector<uint8_t> configuration = {
      9, 2, 0, 0, 2, 1, 0, 0x80, 250,  // configuration 1, two interfaces
      8, 11, 0, 2, 14, 3, 0, 0,        // interface association
      9, 4, kControlInterface, 0, 0, 14, 1, 0, 0,  // VideoControl
      13, 0x24, 1, 0x00, 0x01, 39, 0, 0x00, 0x6C, 0xDC, 0x02, 1, 1,  // VC header
      // extension unit 4, GUID 69678ee4-410f-40db-a850-7420d7d8240e
      26, 0x24, 6, kUnitId,
      0xE4, 0x8E, 0x67, 0x69, 0x0F, 0x41, 0xDB, 0x40, 0xA8, 0x50, 0x74, 0x20, 0xD7, 0xD8, 0x24, 0x0E,
      1, 1, 1, 1, 0x01, 0,
      9, 4, 1, 0, 0, 14, 2, 0, 0,  // VideoStreaming
  };
  // The six descriptors add up to 74 bytes.
  SetTotalLength(&configuration);
  return platform::UsbDescriptors{DeviceDescriptor(vendor_id_, product_id_), {configuration}};
}

TransferStatus TestCameraModel::OnUvcRequest(UvcRequest request, uint8_t unit_id, uint8_t selector,
                                             std::vector<uint8_t>* data) {
  std::lock_guard lock(mutex_);
  // The unit and selector are checked before the request type, so any request to another unit or
  // selector stalls without touching data.
  if (unit_id != kUnitId || selector != kSelector) return TransferStatus::kStall;
  switch (request) {
    case UvcRequest::kGetLen:
      // Each request needs a buffer of its exact size; a wrong size stalls and leaves data as it
      // was.
      if (data->size() != 2) return TransferStatus::kStall;
      (*data)[0] = static_cast<uint8_t>(control_.size());
      (*data)[1] = 0;
      return TransferStatus::kOk;
    case UvcRequest::kGetInfo:
      if (data->size() != 1) return TransferStatus::kStall;
      (*data)[0] = 0x03;
      return TransferStatus::kOk;
    case UvcRequest::kGetCur:
      if (data->size() != control_.size()) return TransferStatus::kStall;
      *data = control_;
      return TransferStatus::kOk;
    case UvcRequest::kSetCur:
      if (data->size() != control_.size()) return TransferStatus::kStall;
      // Replaces the whole control, so a later GetCur or Control() returns the written bytes.
      control_ = *data;
      return TransferStatus::kOk;
  }
  // Reached only for request values outside the four cases.
  return TransferStatus::kStall;
}

std::vector<uint8_t> TestCameraModel::Control() const {
  // mutex_ is mutable so this const reader can lock it; the caller gets a copy.
  std::lock_guard lock(mutex_);
  return control_;
}

}  // namespace device::testing
