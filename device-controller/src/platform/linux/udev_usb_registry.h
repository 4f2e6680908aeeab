#pragma once

#include "platform/usb_registry.h"

namespace device::platform::linux_backend {

// The USB device tree as udev sees it. Keys are sysfs paths; a device's
// children are the USB devices in its sysfs directory (interfaces are never
// devices here).
class UdevUsbRegistry : public UsbRegistry {
 public:
  bool ListRootHubs(std::vector<UsbEntry>* out) override;
  bool FindDevice(uint16_t vendor_id, uint16_t product_id, uint32_t location_id, UsbEntry* out) override;
  bool ListChildren(UsbEntry const& entry, std::vector<UsbEntry>* out) override;
  bool ListParents(UsbEntry const& entry, std::vector<UsbEntry>* out) override;
};

}  // namespace device::platform::linux_backend
