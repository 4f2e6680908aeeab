#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/usb_entry.h"

namespace device::platform {

// The tree of attached USB devices. Only direct relations are asked for; the
// walks, their orders and the records built from entries are shared code
// (platform_utils). Every operation may run on any thread.
class UsbRegistry {
 public:
  virtual ~UsbRegistry() = default;

  // The root hubs, one per bus, in bus order: the top of the tree. A host
  // without a USB subsystem gives an empty list and true; false when the
  // attached devices cannot be read.
  virtual bool ListRootHubs(std::vector<UsbEntry>* out) = 0;

  // The attached device with these ids at this location: kPresent with `out`
  // filled, kAbsent when there is none, kUnreadable when the attached devices
  // cannot be read (`out` is then untouched).
  virtual Presence FindDevice(uint16_t vendor_id, uint16_t product_id, uint32_t location_id, UsbEntry* out) = 0;

  // The device's direct children in port order. Hosts that list a device's
  // interfaces next to its devices may add entries with the device's own ids
  // and location; the walks leave them out. False when the device is gone
  // or its children cannot be read; `out` is then untouched.
  virtual bool ListChildren(UsbEntry const& entry, std::vector<UsbEntry>* out) = 0;

  // The device's direct parent (none for a root hub: empty list and true).
  // False when the device is gone or its parent cannot be read.
  virtual bool ListParents(UsbEntry const& entry, std::vector<UsbEntry>* out) = 0;

  // The tree as it is now, for a walk that asks many questions in a row and
  // should read the host's devices once; nullptr when this registry answers
  // from memory anyway.
  virtual std::unique_ptr<UsbRegistry> Snapshot() { return nullptr; }
};

}  // namespace device::platform
