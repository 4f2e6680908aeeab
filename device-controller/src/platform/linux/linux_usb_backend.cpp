#include "platform/linux/linux_usb_backend.h"

#include <libusb.h>

#include "platform/linux/hidraw_channel.h"
#include "platform/linux/libusb_bulk_channel.h"
#include "platform/linux/udev_devices.h"
#include "platform/linux/udev_hot_plug_source.h"
#include "platform/linux/udev_usb_registry.h"
#include "platform/linux/usb_handle.h"
#include "platform/linux/uvc_channels.h"

namespace device::platform::linux_backend {

LinuxUsbBackend::LinuxUsbBackend() : registry_(std::make_unique<UdevUsbRegistry>()) {}

LinuxUsbBackend::~LinuxUsbBackend() = default;

UsbRegistry& LinuxUsbBackend::Registry() { return *registry_; }

std::unique_ptr<HotPlugSource> LinuxUsbBackend::CreateHotPlugSource() {
  return std::make_unique<UdevHotPlugSource>();
}

std::vector<HidDeviceEntry> LinuxUsbBackend::ListHidDevices(uint16_t vendor_id, uint16_t product_id) {
  std::vector<HidDeviceEntry> found;
  for (auto& node : UdevDevices::ListNodes("hidraw")) {
    UsbEntry const& usb = node.usb_device;
    if (usb.vendor_id != vendor_id || usb.product_id != product_id) continue;
    found.push_back({node.devnode, vendor_id, product_id, usb.location_id, usb.product_name});
  }
  return found;
}

std::shared_ptr<HidChannel> LinuxUsbBackend::OpenHid(HidDeviceEntry const& entry) {
  return HidrawChannel::Open(entry.key);
}

std::shared_ptr<UvcChannel> LinuxUsbBackend::OpenUvc(uint16_t vendor_id, uint16_t product_id, uint32_t location_id) {
  UsbEntry device;
  if (!registry_->FindDevice(vendor_id, product_id, location_id, &device)) return nullptr;
  for (auto const& node : UdevDevices::ListNodes("video4linux")) {
    if (node.usb_device.key != device.key) continue;
    if (auto channel = UvcIoctlChannel::Open(node.devnode, device.key)) return channel;
  }
  auto handle = OpenLibusb(device);
  if (!handle) return nullptr;
  return UvcControlChannel::Open(std::move(handle), device.key);
}

std::shared_ptr<BulkChannel> LinuxUsbBackend::OpenBulk(uint16_t vendor_id, uint16_t product_id,
                                                       uint32_t location_id) {
  UsbEntry device;
  if (!registry_->FindDevice(vendor_id, product_id, location_id, &device)) return nullptr;
  auto handle = OpenLibusb(device);
  if (!handle) return nullptr;
  return LibusbBulkChannel::Open(std::move(handle));
}

std::shared_ptr<UsbHandle> LinuxUsbBackend::OpenLibusb(UsbEntry const& device) {
  auto context = Libusb();
  if (!context) return nullptr;
  auto [bus, address] = UdevDevices::BusAndAddress(device);
  return UsbHandle::Open(std::move(context), bus, address);
}

std::shared_ptr<libusb_context> LinuxUsbBackend::Libusb() {
  std::lock_guard lock(libusb_mutex_);
  if (!libusb_) {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != LIBUSB_SUCCESS) return nullptr;
    libusb_.reset(context, [](libusb_context* c) { libusb_exit(c); });
  }
  return libusb_;
}

}  // namespace device::platform::linux_backend
