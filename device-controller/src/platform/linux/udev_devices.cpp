/*
 * Reads the attached USB devices and their device nodes from libudev, turning each into a UsbEntry
 * built from sysfs attributes or from udev properties. Each scan builds its own udev context and
 * enumeration and tells the shared ReadFailureLog whether it succeeded. Both are freed when the
 * scan goes out of scope. Node lists carry the USB device above each node and are sorted, so
 * repeated scans give a stable order.
 */
#include "platform/linux/udev_devices.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "common/utils.h"
#include "platform/linux/sysfs_values.h"
#include "platform/location_id.h"

namespace device::platform::linux_backend {
namespace {

uint64_t RegistryId(std::optional<uint32_t> bus, std::optional<uint32_t> address) {
  if (!bus || !address) return 0;
  // The bus goes in the high bits and the address in the low 16: bus 3 and address 7 give 196615,
  // which BusAndAddress splits back. Either part missing gives 0.
  return (uint64_t{*bus} << 16) | *address;
}

// The usb subsystem also lists interfaces; only whole devices carry this devtype.
bool IsUsbDevice(udev_device* device) {
  char const* type = udev_device_get_devtype(device);
  return type != nullptr && std::strcmp(type, "usb_device") == 0;
}

// The devices of one subsystem as libudev lists them, with the context they
// are read in.
struct Scan {
  // Declared before the enumeration, so the enumeration is destroyed first, while its context
  // still lives.
  UdevPtr<udev> context;
  UdevPtr<udev_enumerate> enumerate;
};

std::string FailedScanLine(char const* subsystem, char const* step, int error) {
  return std::string("Cannot read the attached ") + subsystem + " devices: " + step +
         " failed: " + std::strerror(error);
}

// Nothing, with the cause told to `failures`, when libudev cannot list them:
// an empty list would say that none is attached.
std::optional<Scan> ScanSubsystem(char const* subsystem, ReadFailureLog& failures) {
  Scan scan;
  scan.context.reset(udev_new());
  if (!scan.context) {
    // udev_new and udev_enumerate_new return null and set errno on failure.
    failures.Failed(FailedScanLine(subsystem, "udev_new", errno));
    return std::nullopt;
  }
  scan.enumerate.reset(udev_enumerate_new(scan.context.get()));
  if (!scan.enumerate) {
    failures.Failed(FailedScanLine(subsystem, "udev_enumerate_new", errno));
    return std::nullopt;
  }
  // These two return a negative errno.
  if (int const failed = udev_enumerate_add_match_subsystem(scan.enumerate.get(), subsystem); failed < 0) {
    failures.Failed(FailedScanLine(subsystem, "udev_enumerate_add_match_subsystem", -failed));
    return std::nullopt;
  }
  if (int const failed = udev_enumerate_scan_devices(scan.enumerate.get()); failed < 0) {
    failures.Failed(FailedScanLine(subsystem, "udev_enumerate_scan_devices", -failed));
    return std::nullopt;
  }
  // Success is reported only once the whole scan has worked, and it ends any logged run of
  // failures.
  failures.Succeeded();
  return scan;
}

std::optional<UsbEntry> EntryAt(udev* context, char const* syspath) {
  UdevPtr<udev_device> device(udev_device_new_from_syspath(context, syspath));
  // Syspaths that no longer resolve are skipped, as are entries that are not whole USB devices.
  if (!device || !IsUsbDevice(device.get())) return std::nullopt;
  return UdevDevices::EntryFromAttributes(device.get());
}

}  // namespace

std::string UdevDevices::ProductName(udev_device* device) {
  char const* product = udev_device_get_sysattr_value(device, "product");
  // Trailing line feeds and spaces are removed, and a missing attribute gives an empty name.
  std::string name = product != nullptr ? product : "";
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  return name;
}

std::pair<uint32_t, uint32_t> UdevDevices::BusAndAddress(UsbEntry const& entry) {
  return {static_cast<uint32_t>(entry.registry_id >> 16), static_cast<uint32_t>(entry.registry_id & 0xFFFF)};
}

UsbEntry UdevDevices::EntryFromAttributes(udev_device* device) {
  UsbEntry entry;
  entry.key = udev_device_get_syspath(device);
  entry.vendor_id = SysfsNumber<uint16_t>(udev_device_get_sysattr_value(device, "idVendor"), 16);
  entry.product_id = SysfsNumber<uint16_t>(udev_device_get_sysattr_value(device, "idProduct"), 16);
  entry.location_id = LocationIdFromSysfsName(udev_device_get_sysname(device));
  entry.registry_id = RegistryId(SysfsNumber<uint32_t>(udev_device_get_sysattr_value(device, "busnum"), 10),
                                 SysfsNumber<uint32_t>(udev_device_get_sysattr_value(device, "devnum"), 10));
  entry.product_name = ProductName(device);
  // A device counts as settled only when udev reports it initialized; zero and negative results
  // both count as not settled.
  entry.settled = udev_device_get_is_initialized(device) > 0;
  return entry;
}

// Reads only uevent properties, not sysfs attributes, so the product name and the settled flag
// keep their defaults.
UsbEntry UdevDevices::EntryFromProperties(udev_device* device) {
  UsbEntry entry;
  entry.key = udev_device_get_syspath(device);
  const ProductProperty product = ParseProductProperty(udev_device_get_property_value(device, "PRODUCT"));
  entry.vendor_id = product.vendor_id;
  entry.product_id = product.product_id;
  entry.location_id = LocationIdFromSysfsName(udev_device_get_sysname(device));
  entry.registry_id = RegistryId(SysfsNumber<uint32_t>(udev_device_get_property_value(device, "BUSNUM"), 10),
                                 SysfsNumber<uint32_t>(udev_device_get_property_value(device, "DEVNUM"), 10));
  return entry;
}

std::optional<std::vector<UsbEntry>> UdevDevices::ListUsbDevices(ReadFailureLog& failures) {
  auto scan = ScanSubsystem("usb", failures);
  // Unlike ListNodes, a failed scan gives nullopt here, so callers can tell it apart from a bus
  // with nothing attached.
  if (!scan) return std::nullopt;
  std::vector<UsbEntry> entries;
  udev_list_entry* item;
  udev_list_entry_foreach(item, udev_enumerate_get_list_entry(scan->enumerate.get())) {
    if (auto entry = EntryAt(scan->context.get(), udev_list_entry_get_name(item))) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::vector<UdevDevices::Node> UdevDevices::ListNodes(char const* subsystem, ReadFailureLog& failures) {
  std::vector<Node> nodes;
  auto scan = ScanSubsystem(subsystem, failures);
  // A failed scan gives an empty list; the cause has already gone to `failures`.
  if (!scan) return nodes;
  udev_list_entry* item;
  udev_list_entry_foreach(item, udev_enumerate_get_list_entry(scan->enumerate.get())) {
    UdevPtr<udev_device> device(udev_device_new_from_syspath(scan->context.get(), udev_list_entry_get_name(item)));
    if (!device) continue;
    char const* devnode = udev_device_get_devnode(device.get());
    // The parent belongs to the child device and is freed with it, so it is read here while
    // `device` is still alive.
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device.get(), "usb", "usb_device");
    // Nodes without a device file, and nodes not under a USB device, are skipped.
    if (devnode == nullptr || usb == nullptr) continue;
    udev_device* interface = udev_device_get_parent_with_subsystem_devtype(device.get(), "usb", "usb_interface");
    Node node{devnode, udev_device_get_syspath(device.get()), EntryFromAttributes(usb), std::nullopt, 0};
    if (interface != nullptr) {
      // The kernel writes bInterfaceNumber in hexadecimal. A node without a USB interface parent
      // keeps no interface number.
      node.interface_number = SysfsNumber<uint8_t>(udev_device_get_sysattr_value(interface, "bInterfaceNumber"), 16);
    }
    // An unreadable kernel number counts as 0.
    node.number = SysfsNumber<unsigned>(udev_device_get_sysnum(device.get()), 10).value_or(0);
    nodes.push_back(std::move(node));
  }
  // Sorting by USB device, then by interface (none first), then by kernel number gives each scan
  // the same order.
  std::sort(nodes.begin(), nodes.end(), [](Node const& a, Node const& b) {
    return std::tie(a.usb_device.key, a.interface_number, a.number) <
           std::tie(b.usb_device.key, b.interface_number, b.number);
  });
  return nodes;
}

// Empty means no driver name was found: the device, its active configuration or the interface is
// missing, or no driver is bound.
std::string UdevDevices::InterfaceDriver(std::string const& syspath, uint8_t interface) {
  UdevPtr<udev> context(udev_new());
  if (!context) return {};
  UdevPtr<udev_device> device(udev_device_new_from_syspath(context.get(), syspath.c_str()));
  if (!device) return {};
  auto configuration = SysfsNumber<unsigned>(udev_device_get_sysattr_value(device.get(), "bConfigurationValue"), 10);
  // Without a readable active configuration, no interface name can be built.
  if (!configuration) return {};
  // The kernel names an interface "<device>:<configuration>.<interface>".
  std::string const name = std::string(udev_device_get_sysname(device.get())) + ":" +
                           std::to_string(*configuration) + "." + std::to_string(interface);
  // Interfaces are child directories of the device. For sysname "1-2", configuration 1 and
  // interface 0, the path ends in "1-2/1-2:1.0".
  UdevPtr<udev_device> found(udev_device_new_from_syspath(context.get(), (syspath + "/" + name).c_str()));
  char const* driver = found ? udev_device_get_driver(found.get()) : nullptr;
  return driver != nullptr ? driver : "";
}

std::optional<std::vector<uint8_t>> UdevDevices::ReadRawDescriptors(std::string const& syspath) {
  std::vector<uint8_t> bytes;
  // An empty descriptors file counts as unreadable.
  if (!utils::ReadBinaryFileContent(syspath + "/descriptors", &bytes) || bytes.empty()) return std::nullopt;
  return bytes;
}

}  // namespace device::platform::linux_backend
