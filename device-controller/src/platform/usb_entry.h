#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace device::platform {

// One attached USB device (never one of its interfaces) as a backend sees it.
// The fields a device cannot report stay empty; the registry functions then
// build no record from it.
struct UsbEntry {
  // The backend's own handle of the node (a sysfs path, a simulated node id).
  std::string key;
  std::optional<uint16_t> vendor_id;
  std::optional<uint16_t> product_id;
  // Bus number in the top byte, one nibble per port from the root below it
  // (see location_id.h).
  std::optional<uint32_t> location_id;
  // A number that names this attachment of the device; 0 when unknown.
  uint64_t registry_id = 0;
  // The USB product string; empty when the device has none.
  std::string product_name;
  // False while the host is still setting the device up (on Linux: udev has
  // not yet run its rules for it, so its nodes may not be open to the user);
  // its arrival event is still to come.
  bool settled = true;
};

// Whether a device is attached, as far as the host could tell. A host that
// cannot read its devices says neither "here" nor "gone": a caller that took
// such an answer for an absence would drop what is still attached.
enum class Presence { kPresent, kAbsent, kUnreadable };

}  // namespace device::platform
