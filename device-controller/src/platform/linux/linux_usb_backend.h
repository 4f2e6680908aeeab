#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/linux/open_failure_log.h"
#include "platform/linux/read_failure_log.h"
#include "platform/linux/usb_handle.h"
#include "platform/usb_backend.h"

namespace device::platform::linux_backend {

// The host's USB stack: the device tree and hot-plug from udev, HID through
// hidraw, UVC requests through the video driver's capture node (or libusb
// control transfers when no kernel driver serves the camera's VideoControl
// interface; a bound driver is never detached for them), bulk pipes through
// libusb. On a host without a USB subsystem every list is empty.
class LinuxUsbBackend : public UsbBackend {
 public:
  LinuxUsbBackend();
  ~LinuxUsbBackend() override;

  UsbRegistry& Registry() override;
  std::unique_ptr<HotPlugSource> CreateHotPlugSource() override;
  std::vector<HidDeviceEntry> ListHidDevices(uint16_t vendor_id, uint16_t product_id) override;
  std::shared_ptr<HidChannel> OpenHid(HidDeviceEntry const& entry) override;
  std::shared_ptr<UvcChannel> OpenUvc(uint16_t vendor_id, uint16_t product_id, uint32_t location_id) override;
  std::shared_ptr<BulkChannel> OpenBulk(uint16_t vendor_id, uint16_t product_id, uint32_t location_id) override;

 private:
  // libusb is started on first use: under test, only after the emulated
  // devices are in place.
  std::shared_ptr<libusb_context> Libusb();
  std::shared_ptr<UsbHandle> OpenLibusb(UsbEntry const& device, UsbHandle::KernelDrivers drivers);
  // The camera's components each open the VideoControl interface, and the
  // kernel lets only one open device node claim it: they share one handle
  // while any of them is open.
  std::shared_ptr<UsbHandle> SharedUvcHandle(UsbEntry const& device);

  // Every failed read of the attached devices is told here; before the
  // registry, which tells it its own.
  ReadFailureLog read_failures_;
  std::unique_ptr<UsbRegistry> registry_;
  // Every failed open of a product node is told here.
  OpenFailureLog open_failures_;
  std::mutex libusb_mutex_;
  std::shared_ptr<libusb_context> libusb_;
  std::mutex uvc_handles_mutex_;
  std::map<std::string, std::weak_ptr<UsbHandle>> uvc_handles_;
};

}  // namespace device::platform::linux_backend
