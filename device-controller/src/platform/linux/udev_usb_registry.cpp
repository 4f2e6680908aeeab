/*
 * Answers the UsbRegistry questions from a list of attached USB entries. Each question takes that
 * list from Devices, which gives either the list a snapshot holds or a fresh read through
 * UdevDevices, and the question fails when the read failed. The tree is rebuilt from the keys
 * alone. A root hub is an entry whose sysfs name has no port, and a child is an entry whose key's
 * directory is the parent's key. A snapshot made by Snapshot answers every later question from
 * that one read.
 */
#include "platform/linux/udev_usb_registry.h"

#include <algorithm>
#include <charconv>

#include "platform/linux/udev_devices.h"

namespace device::platform::linux_backend {
namespace {

// The key up to its last '/': "/sys/x/usb3/3-1" gives "/sys/x/usb3". A path without '/' gives an
// empty view.
std::string_view Dirname(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

// The port a device hangs on: the number after the last '.' or '-' of its
// sysfs name ("3-1.4" is on port 4); 0 for a root hub.
uint32_t PortOf(std::string_view key) {
  // With no '/', rfind gives npos and npos + 1 wraps to 0, so the whole key is taken as the name.
  auto name = key.substr(key.rfind('/') + 1);
  auto separator = name.find_last_of(".-");
  // A root hub's name, such as "usb3", has neither '.' nor '-'.
  if (separator == std::string_view::npos) return 0;
  uint32_t port = 0;
  // A tail that does not start with digits leaves port at 0, so ListRootHubs counts such a device
  // as a root hub.
  std::from_chars(name.data() + separator + 1, name.data() + name.size(), port);
  return port;
}

bool Attached(std::vector<UsbEntry> const& devices, std::string_view key) {
  return std::any_of(devices.begin(), devices.end(), [&](UsbEntry const& e) { return e.key == key; });
}

}  // namespace

std::optional<std::vector<UsbEntry>> UdevUsbRegistry::Devices() const {
  // Returns a copy of the snapshot's list, so callers may move entries out of it without changing
  // the snapshot.
  return snapshot_ ? devices_ : UdevDevices::ListUsbDevices(*failures_);
}

std::unique_ptr<UsbRegistry> UdevUsbRegistry::Snapshot() {
  // A snapshot answers from memory and takes none.
  if (snapshot_) return nullptr;
  // The snapshot holds no ReadFailureLog; its questions never read again.
  return std::make_unique<UdevUsbRegistry>(UdevDevices::ListUsbDevices(*failures_));
}

bool UdevUsbRegistry::ListRootHubs(std::vector<UsbEntry>* out) {
  auto devices = Devices();
  if (!devices) return false;
  std::vector<UsbEntry> roots;
  for (auto& device : *devices) {
    if (PortOf(device.key) == 0) roots.push_back(std::move(device));
  }
  // Root hubs come out in location id order, whatever order udev listed them in.
  std::sort(roots.begin(), roots.end(), [](UsbEntry const& a, UsbEntry const& b) {
    return a.location_id < b.location_id;
  });
  // Appends, so any entries already in `out` are kept.
  out->insert(out->end(), roots.begin(), roots.end());
  return true;
}

Presence UdevUsbRegistry::FindDevice(uint16_t vendor_id, uint16_t product_id, uint32_t location_id,
                                      UsbEntry* out) {
  auto devices = Devices();
  if (!devices) return Presence::kUnreadable;
  for (auto& device : *devices) {
    // The first entry that matches all three values is returned.
    if (device.vendor_id == vendor_id && device.product_id == product_id && device.location_id == location_id) {
      *out = std::move(device);
      return Presence::kPresent;
    }
  }
  return Presence::kAbsent;
}

bool UdevUsbRegistry::ListChildren(UsbEntry const& entry, std::vector<UsbEntry>* out) {
  auto devices = Devices();
  // An entry that is no longer attached fails rather than reporting no children, so a caller can
  // tell a gone device from a leaf.
  if (!devices || !Attached(*devices, entry.key)) return false;
  std::vector<UsbEntry> children;
  for (auto& device : *devices) {
    // Only direct children match: a device two hubs down has its own hub's key as its directory.
    if (Dirname(device.key) == entry.key) children.push_back(std::move(device));
  }
  std::sort(children.begin(), children.end(),
            [](UsbEntry const& a, UsbEntry const& b) { return PortOf(a.key) < PortOf(b.key); });
  out->insert(out->end(), children.begin(), children.end());
  return true;
}

bool UdevUsbRegistry::ListParents(UsbEntry const& entry, std::vector<UsbEntry>* out) {
  auto devices = Devices();
  if (!devices || !Attached(*devices, entry.key)) return false;
  // When no listed entry holds the key's directory, as for a root hub, true is returned with
  // nothing appended.
  auto parent = std::find_if(devices->begin(), devices->end(),
                             [&](UsbEntry const& device) { return device.key == Dirname(entry.key); });
  if (parent != devices->end()) out->push_back(std::move(*parent));
  return true;
}

}  // namespace device::platform::linux_backend
