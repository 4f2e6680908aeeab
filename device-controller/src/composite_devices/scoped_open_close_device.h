#pragma once

#include <memory>

#include "usb_devices/usb_device.h"

namespace device {

// Keeps one component open for the length of a scope: opens it on
// construction and closes it on destruction, also when the open failed.
class ScopedOpenCloseDevice {
 public:
  explicit ScopedOpenCloseDevice(std::shared_ptr<UsbDevice> device);
  ~ScopedOpenCloseDevice();
  ScopedOpenCloseDevice(ScopedOpenCloseDevice const&) = delete;
  ScopedOpenCloseDevice& operator=(ScopedOpenCloseDevice const&) = delete;

  // The code of the component's OpenDevice.
  int OpenResult() const { return open_result_; }

 private:
  std::shared_ptr<UsbDevice> device_;
  int open_result_;
};

}  // namespace device
