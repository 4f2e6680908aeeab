#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/bulk_channel.h"
#include "platform/hid_channel.h"
#include "platform/hot_plug_source.h"
#include "platform/usb_registry.h"
#include "platform/uvc_channel.h"

namespace device::platform {

// Everything the controller asks of the host's USB stack. One backend serves
// the process: the Linux one over udev, hidraw, the video driver and libusb,
// or the simulated bus of the tests.
class UsbBackend {
 public:
  virtual ~UsbBackend() = default;

  virtual UsbRegistry& Registry() = 0;

  // A fresh, stopped source of hot-plug events.
  virtual std::unique_ptr<HotPlugSource> CreateHotPlugSource() = 0;

  // The HID interfaces of devices with these ids, in a stable order.
  virtual std::vector<HidDeviceEntry> ListHidDevices(uint16_t vendor_id, uint16_t product_id) = 0;

  // nullptr when the device is gone or cannot be opened.
  virtual std::shared_ptr<HidChannel> OpenHid(HidDeviceEntry const& entry) = 0;

  // The VideoControl interface of the device with these ids at `location_id`;
  // nullptr when there is no such device or it cannot be opened.
  virtual std::shared_ptr<UvcChannel> OpenUvc(uint16_t vendor_id, uint16_t product_id,
                                              uint32_t location_id) = 0;

  // The bulk pipes of the device with these ids at `location_id`: the first
  // configuration whose descriptor reads, the interface holding both bulk
  // endpoints. nullptr when there is none or it cannot be claimed.
  virtual std::shared_ptr<BulkChannel> OpenBulk(uint16_t vendor_id, uint16_t product_id,
                                                uint32_t location_id) = 0;
};

// Chooses the backend for the whole process; done once at start (tests set
// the simulated bus). Without a call, the Linux backend serves.
void SetUsbBackend(std::shared_ptr<UsbBackend> backend);

// The backend in use; never null.
std::shared_ptr<UsbBackend> GetUsbBackend();

}  // namespace device::platform
