#pragma once

#include <libudev.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/read_failure_log.h"
#include "platform/usb_entry.h"

namespace device::platform::linux_backend {

struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

// USB devices ("usb" subsystem, "usb_device" type) as the registry reports
// them, and the lookups the backend needs on udev's device tree. Each call
// opens its own udev context: libudev objects must not be shared between
// threads.
class UdevDevices {
 public:
  // Every attached USB device (never an interface). Empty without a USB
  // subsystem; nothing, with the cause told to `failures`, when libudev
  // cannot read them.
  static std::optional<std::vector<UsbEntry>> ListUsbDevices(ReadFailureLog& failures);

  // Device nodes of one subsystem ("hidraw", "video4linux") with the USB
  // device each belongs to, ordered by USB device, then by the number of the
  // interface that carries them, then by node number compared as a number
  // (hidraw9 before hidraw10). Empty, with the cause told to `failures`, when
  // libudev cannot read them: a caller then finds no node to open, as for a
  // device without one, and its open fails.
  struct Node {
    std::string devnode;
    std::string syspath;
    UsbEntry usb_device;
    std::optional<uint8_t> interface_number;
    unsigned number = 0;
  };
  static std::vector<Node> ListNodes(char const* subsystem, ReadFailureLog& failures);

  // The name of the kernel driver bound to interface `interface` of the USB
  // device at `syspath` in its active configuration (sysfs "driver" link);
  // empty when none is bound.
  static std::string InterfaceDriver(std::string const& syspath, uint8_t interface);

  // A USB device's raw descriptors as sysfs keeps them: the device descriptor
  // followed by every configuration in full.
  static std::optional<std::vector<uint8_t>> ReadRawDescriptors(std::string const& syspath);

  // The bus number and device address that usbfs and libusb name a device
  // by; the registry id of the backend's entries is made of them.
  static std::pair<uint32_t, uint32_t> BusAndAddress(UsbEntry const& entry);

  // The USB product string of a usb_device; empty without one.
  static std::string ProductName(udev_device* device);

  // The entry of a usb_device, read from its sysfs attributes; settled once
  // udev has handled the device.
  static UsbEntry EntryFromAttributes(udev_device* device);
  // The entry of a usb_device event, read from the event's properties only:
  // a removed device's sysfs directory is gone. Same key, ids, location and
  // registry id as EntryFromAttributes gives while the device is present.
  static UsbEntry EntryFromProperties(udev_device* device);
};

}  // namespace device::platform::linux_backend
