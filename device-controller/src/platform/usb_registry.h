#pragma once

#include <vector>

#include "platform/usb_entry.h"

namespace device::platform {

// The tree of attached USB devices. Only direct relations are asked for; the
// walks, their orders and the records built from entries are shared code
// (platform_utils). Every operation may run on any thread.
class UsbRegistry {
 public:
  virtual ~UsbRegistry() = default;

  // Every attached USB device, root hubs included. A host without a USB
  // subsystem gives an empty list and true.
  virtual bool ListDevices(std::vector<UsbEntry>* out) = 0;

  // The device's direct children in port order. False when the device is gone
  // or its children cannot be read; `out` is then untouched.
  virtual bool ListChildren(UsbEntry const& entry, std::vector<UsbEntry>* out) = 0;

  // The device's direct parent (none for a root hub: empty list and true).
  virtual bool ListParents(UsbEntry const& entry, std::vector<UsbEntry>* out) = 0;
};

}  // namespace device::platform
