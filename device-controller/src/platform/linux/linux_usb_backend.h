#pragma once

#include <memory>
#include <mutex>

#include "platform/usb_backend.h"

struct libusb_context;

namespace device::platform::linux_backend {

class UsbHandle;

// The host's USB stack: the device tree and hot-plug from udev, HID through
// hidraw, UVC requests through the video driver (or libusb control transfers
// when no driver has bound the camera), bulk pipes through libusb. On a host
// without a USB subsystem every list is empty.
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
  std::shared_ptr<UsbHandle> OpenLibusb(UsbEntry const& device);

  std::unique_ptr<UsbRegistry> registry_;
  std::mutex libusb_mutex_;
  std::shared_ptr<libusb_context> libusb_;
};

}  // namespace device::platform::linux_backend
