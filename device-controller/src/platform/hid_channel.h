#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/transfer_status.h"

namespace device::platform {

// One HID interface of an attached USB device, found by vendor and product id.
struct HidDeviceEntry {
  std::string key;                     // the backend's handle (hidraw node, sim node)
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  std::optional<uint32_t> location_id;  // of the USB device that holds the interface
  std::string product_name;
};

// An open HID device. Reports are byte lists as they travel on the wire: a
// numbered report starts with its id; for report id 0 (devices without
// numbered reports) every byte is data. Backends hide the host's own
// conventions (hidraw's extra id byte) behind this layout.
//
// A channel is shared by every thread that uses the component (the monitor
// thread waits on it while others send and read), so all operations are safe
// to call concurrently. Close wakes a running wait and refuses later requests
// with kClosed; the device itself is let go when the last owner drops it.
class HidChannel {
 public:
  virtual ~HidChannel() = default;

  // Sends an output report; byte 0 is the report id.
  virtual TransferStatus SendOutputReport(std::span<uint8_t const> report) = 0;

  // Reads a feature report into `report`, whose byte 0 names the report id and
  // whose size is the report length. The size never changes; bytes the device
  // did not send are left as they were.
  virtual TransferStatus GetFeatureReport(std::vector<uint8_t>* report) = 0;

  // The same for an input report read on request.
  virtual TransferStatus GetInputReport(std::vector<uint8_t>* report) = 0;

  // Takes the oldest unsolicited input report that arrived since the channel
  // was opened, waiting up to `timeout` for one. `report` is replaced by
  // exactly one report. kTimeout when none came, kClosed when the channel was
  // closed before or during the wait.
  virtual TransferStatus WaitInputReport(std::chrono::milliseconds timeout,
                                         std::vector<uint8_t>* report) = 0;

  // The largest input report the device declares; nullopt when unknown.
  virtual std::optional<std::size_t> MaxInputReportSize() = 0;

  virtual void Close() = 0;
};

}  // namespace device::platform
