#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/transfer_status.h"
#include "platform/uvc_channel.h"

namespace device::sim {

// What a model may do to the bus it sits on.
class SimModelHost {
 public:
  virtual ~SimModelHost() = default;
  // Queues an unsolicited input report (wire layout) on every HID channel that
  // is open on the device, as a device sending on its interrupt pipe does.
  // May be called from any thread, also from inside a model call.
  virtual void EmitInputReport(std::vector<uint8_t> report) = 0;
};

// The behaviour of one simulated USB device: how it answers HID reports, UVC
// class requests and bulk transfers. The same models answer the simulated bus
// and the umockdev testbed of the Linux backend, so both see one device.
//
// Reports use the wire layout of platform::HidChannel (numbered reports start
// with their id; report id 0 carries data only). Calls into one model never
// overlap; a model needs no lock of its own for them.
class SimDeviceModel {
 public:
  virtual ~SimDeviceModel() = default;

  // `host` stays valid until Detach; a model is attached to one device at a
  // time.
  virtual void Attach(SimModelHost* host) { (void)host; }
  virtual void Detach() {}

  // --- HID ---
  virtual bool HasHid() const { return false; }
  virtual std::optional<std::size_t> MaxInputReportSize() const { return std::nullopt; }
  virtual platform::TransferStatus OnOutputReport(std::span<uint8_t const> report) {
    (void)report;
    return platform::TransferStatus::kStall;
  }
  // `report` arrives as the host prepared it (byte 0 the report id, its size
  // the length asked for); the model overwrites the bytes it answers and, for
  // a report shorter than the length asked for, cuts the list to its length.
  virtual platform::TransferStatus OnGetFeatureReport(std::vector<uint8_t>* report) {
    (void)report;
    return platform::TransferStatus::kStall;
  }
  virtual platform::TransferStatus OnGetInputReport(std::vector<uint8_t>* report) {
    (void)report;
    return platform::TransferStatus::kStall;
  }

  // --- UVC (VideoControl class requests) ---
  // The raw descriptors; nullopt for a device that cannot report them.
  virtual std::optional<platform::UsbDescriptors> Descriptors() const { return std::nullopt; }
  // Whether the host's video driver would bind the device (a /dev/videoN
  // exists); without one, UVC requests travel as plain control transfers.
  virtual bool HasVideoNode() const { return false; }
  // GET requests: `data`'s size is the length asked for and the model fills
  // it. SET_CUR: `data` holds the bytes sent.
  virtual platform::TransferStatus OnUvcRequest(platform::UvcRequest request, uint8_t unit_id,
                                                uint8_t selector, std::vector<uint8_t>* data) {
    (void)request, (void)unit_id, (void)selector, (void)data;
    return platform::TransferStatus::kStall;
  }

  // --- Bulk pipes ---
  virtual bool HasBulk() const { return false; }
  virtual platform::TransferStatus OnBulkWrite(std::span<uint8_t const> data) {
    (void)data;
    return platform::TransferStatus::kStall;
  }
  // Fills at most `max_length` bytes into `out` (replaced). kTimeout means
  // the device has nothing to say; the host then waits out its time-out.
  virtual platform::TransferStatus OnBulkRead(std::size_t max_length, std::vector<uint8_t>* out) {
    (void)max_length, (void)out;
    return platform::TransferStatus::kTimeout;
  }
};

}  // namespace device::sim
