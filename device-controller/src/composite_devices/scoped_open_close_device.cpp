/*
 * Opens the component during construction, once device_ (declared first) holds it, and closes it
 * on destruction whatever OpenDevice returned.
 */
#include "composite_devices/scoped_open_close_device.h"

namespace device {

ScopedOpenCloseDevice::ScopedOpenCloseDevice(std::shared_ptr<UsbDevice> device)
    : device_(std::move(device)), open_result_(device_->OpenDevice()) {}

ScopedOpenCloseDevice::~ScopedOpenCloseDevice() { device_->CloseDevice(); }

}  // namespace device
