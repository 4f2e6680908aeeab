#pragma once

#include <optional>
#include <vector>

#include "platform/linux/read_failure_log.h"
#include "platform/usb_registry.h"

namespace device::platform::linux_backend {

// The USB device tree as udev sees it. Keys are sysfs paths; a device's
// children are the USB devices in its sysfs directory, its parent the one
// that holds it (interfaces are never devices here). Each question reads the
// attached devices afresh; a snapshot reads them once and answers from that.
// Every question fails when its read failed.
class UdevUsbRegistry : public UsbRegistry {
 public:
  // Reads the attached devices for each question; a failed read is told to
  // `failures`, which must outlive the registry and its snapshots' reads.
  explicit UdevUsbRegistry(ReadFailureLog& failures) : failures_(&failures) {}
  // Answers from these devices only; from a read that failed (nothing), every
  // question fails.
  explicit UdevUsbRegistry(std::optional<std::vector<UsbEntry>> devices)
      : snapshot_(true), devices_(std::move(devices)) {}

  bool ListRootHubs(std::vector<UsbEntry>* out) override;
  Presence FindDevice(uint16_t vendor_id, uint16_t product_id, uint32_t location_id, UsbEntry* out) override;
  bool ListChildren(UsbEntry const& entry, std::vector<UsbEntry>* out) override;
  bool ListParents(UsbEntry const& entry, std::vector<UsbEntry>* out) override;
  std::unique_ptr<UsbRegistry> Snapshot() override;

 private:
  std::optional<std::vector<UsbEntry>> Devices() const;

  ReadFailureLog* const failures_ = nullptr;
  bool const snapshot_ = false;
  std::optional<std::vector<UsbEntry>> const devices_;
};

}  // namespace device::platform::linux_backend
