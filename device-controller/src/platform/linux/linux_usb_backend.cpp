/*
 * Ties the Linux backend together: device lists come from udev scans, and each Open call picks a
 * kernel node or a libusb handle for the product. It reports the outcome to the open-failure log,
 * which is cleared on success and keyed by node or device, so a repeated failure is logged once.
 * Failures carry a device identity built from the sysfs path, the registry id and the node's
 * inode, so a later device that reuses a node name is logged afresh. libusb is started lazily, and
 * camera control handles are shared through a map of weak pointers so several channels use one
 * claim.
 */
#include "platform/linux/linux_usb_backend.h"

#include <libusb.h>
#include <sys/stat.h>

#include <optional>

#include "platform/linux/hidraw_channel.h"
#include "platform/linux/libusb_bulk_channel.h"
#include "platform/linux/udev_devices.h"
#include "platform/linux/udev_hot_plug_source.h"
#include "platform/linux/udev_usb_registry.h"
#include "platform/linux/uvc_channels.h"

namespace device::platform::linux_backend {
namespace {

// The first node of a camera that failed to open with a known errno, kept for the log line.
struct NodeFailure {
  std::string devnode;
  int error = 0;
};

// The device a node serves now. The kernel gives a node's name, and a USB
// device's address, to a later device once theirs has left; the sysfs path
// (for hidraw it holds the number the HID core gives each device it adds),
// the registry id and the node's file, which devtmpfs makes anew for each
// device, tell the devices apart.
std::string DeviceIdentity(std::string const& syspath, uint64_t registry_id, std::string const& devnode) {
  struct stat file {};
  // A node that cannot be stat'ed gives inode 0. For example, syspath "/sys/x", registry id 196615
  // and inode 42 give "/sys/x#196615#42".
  ino_t const inode = ::stat(devnode.c_str(), &file) == 0 ? file.st_ino : 0;
  return syspath + "#" + std::to_string(registry_id) + "#" + std::to_string(inode);
}

// The device behind a hidraw node; empty when the node is gone.
std::string HidrawIdentity(std::string const& devnode, ReadFailureLog& failures) {
  // The node list is scanned afresh, so a failed scan gives an empty identity, just as a vanished
  // node does.
  for (auto const& node : UdevDevices::ListNodes("hidraw", failures)) {
    if (node.devnode == devnode) return DeviceIdentity(node.syspath, node.usb_device.registry_id, devnode);
  }
  return {};
}

}  // namespace

LinuxUsbBackend::LinuxUsbBackend() : registry_(std::make_unique<UdevUsbRegistry>(read_failures_)) {}

LinuxUsbBackend::~LinuxUsbBackend() = default;

UsbRegistry& LinuxUsbBackend::Registry() { return *registry_; }

std::unique_ptr<HotPlugSource> LinuxUsbBackend::CreateHotPlugSource() {
  return std::make_unique<UdevHotPlugSource>();
}

std::vector<HidDeviceEntry> LinuxUsbBackend::ListHidDevices(uint16_t vendor_id, uint16_t product_id) {
  std::vector<HidDeviceEntry> found;
  for (auto& node : UdevDevices::ListNodes("hidraw", read_failures_)) {
    UsbEntry const& usb = node.usb_device;
    // Devices whose ids could not be read hold nullopt, which never equals a requested id, so they
    // are skipped.
    if (usb.vendor_id != vendor_id || usb.product_id != product_id) continue;
    // The devnode path becomes the entry's key, which OpenHid passes back to HidrawChannel::Open.
    found.push_back({node.devnode, vendor_id, product_id, usb.location_id, usb.product_name});
  }
  return found;
}

std::shared_ptr<HidChannel> LinuxUsbBackend::OpenHid(HidDeviceEntry const& entry) {
  int error = 0;
  auto channel = HidrawChannel::Open(entry.key, &error);
  if (channel) {
    open_failures_.Opened(entry.key);
  } else {
    // The identity is looked up only on failure, at the cost of one more hidraw scan.
    open_failures_.Failed(entry.key, HidrawIdentity(entry.key, read_failures_),
                          OpenFailureLog::Describe("HID node", entry.key, error));
  }
  return channel;
}

std::shared_ptr<UvcChannel> LinuxUsbBackend::OpenUvc(uint16_t vendor_id, uint16_t product_id, uint32_t location_id) {
  UsbEntry device;
  if (registry_->FindDevice(vendor_id, product_id, location_id, &device) != Presence::kPresent) return nullptr;
  std::optional<NodeFailure> failure;
  for (auto const& node : UdevDevices::ListNodes("video4linux", read_failures_)) {
    // Nodes are matched by the USB device's sysfs path. ListNodes sorts them by interface and then
    // by node number, so the lowest-numbered node that opens is the one used.
    if (node.usb_device.key != device.key) continue;
    int error = 0;
    if (auto channel = UvcIoctlChannel::Open(node.devnode, device.key, &error)) {
      open_failures_.Opened(device.key);
      return channel;
    }
    // Only the first failure with a nonzero errno is kept; a node that fails with error 0 is
    // passed over silently.
    if (error != 0 && !failure) failure = NodeFailure{node.devnode, error};
  }
  auto const interface = FindVideoControlInterface(device.key);
  if (!interface) return nullptr;
  // A non-empty driver name means a kernel driver holds the VideoControl interface. That driver is
  // never detached, so libusb cannot be used, and the failure is logged instead.
  if (!UdevDevices::InterfaceDriver(device.key, *interface).empty()) {
    // The video driver serves the camera, but none of its nodes could be used.
    open_failures_.Failed(device.key, DeviceIdentity(device.key, device.registry_id, failure ? failure->devnode : ""),
                          failure ? OpenFailureLog::Describe("camera node", failure->devnode, failure->error)
                                  : "Camera " + device.key + " has its video driver bound but no video capture node");
    return nullptr;
  }
  // Reached only when no driver is bound, so libusb control transfers can claim the interface.
  auto handle = SharedUvcHandle(device);
  if (!handle) return nullptr;
  return UvcControlChannel::Open(std::move(handle), device.key, *interface);
}

std::shared_ptr<UsbHandle> LinuxUsbBackend::SharedUvcHandle(UsbEntry const& device) {
  // The registry id changes when the device is plugged again.
  std::string const key = device.key + "#" + std::to_string(device.registry_id);
  std::lock_guard lock(uvc_handles_mutex_);
  // Dead entries are pruned on each call. operator[] below leaves an empty entry when the open
  // fails, and the next call removes it.
  std::erase_if(uvc_handles_, [](auto const& entry) { return entry.second.expired(); });
  if (auto shared = uvc_handles_[key].lock()) return shared;
  auto handle = OpenLibusb(device, UsbHandle::KernelDrivers::kKeep);
  if (handle) uvc_handles_[key] = handle;
  return handle;
}

std::shared_ptr<BulkChannel> LinuxUsbBackend::OpenBulk(uint16_t vendor_id, uint16_t product_id,
                                                       uint32_t location_id) {
  UsbEntry device;
  if (registry_->FindDevice(vendor_id, product_id, location_id, &device) != Presence::kPresent) return nullptr;
  // Unlike the camera path, bulk access detaches any kernel driver, and each call opens its own
  // handle.
  auto handle = OpenLibusb(device, UsbHandle::KernelDrivers::kDetach);
  if (!handle) return nullptr;
  return LibusbBulkChannel::Open(std::move(handle));
}

std::shared_ptr<UsbHandle> LinuxUsbBackend::OpenLibusb(UsbEntry const& device, UsbHandle::KernelDrivers drivers) {
  auto context = Libusb();
  if (!context) return nullptr;
  // Bus and address are recovered from the registry id. An entry whose busnum or devnum could not
  // be read therefore maps to bus 0, address 0.
  auto [bus, address] = UdevDevices::BusAndAddress(device);
  std::string const node = UsbHandle::Node(bus, address);
  int error = 0;
  auto handle = UsbHandle::Open(std::move(context), bus, address, drivers, &error);
  if (handle) {
    open_failures_.Opened(node);
  } else if (error != 0) {
    open_failures_.Failed(node, DeviceIdentity(device.key, device.registry_id, node),
                          OpenFailureLog::Describe("USB device", node, error));
  }
  return handle;
}

std::shared_ptr<libusb_context> LinuxUsbBackend::Libusb() {
  std::lock_guard lock(libusb_mutex_);
  if (!libusb_) {
    libusb_context* context = nullptr;
    // A failed init is not remembered, so the next call tries again.
    if (libusb_init(&context) != LIBUSB_SUCCESS) return nullptr;
    // libusb_exit runs when the last shared reference to the context is released, so the context
    // outlives the backend while any holder keeps it.
    libusb_.reset(context, [](libusb_context* c) { libusb_exit(c); });
  }
  return libusb_;
}

}  // namespace device::platform::linux_backend
