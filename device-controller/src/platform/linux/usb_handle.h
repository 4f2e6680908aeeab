#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/transfer_status.h"

struct libusb_context;
struct libusb_device_handle;

namespace device::platform::linux_backend {

// An open USB device through libusb, with the interfaces it claimed released
// and the device closed on destruction.
class UsbHandle {
  // Only the factory can name the key, so every instance is shared.
  struct Key {
    explicit Key() = default;
  };

 public:
  UsbHandle(Key, std::shared_ptr<libusb_context> context, libusb_device_handle* handle)
      : context_(std::move(context)), handle_(handle) {}
  // The device with this bus number and address; nullptr when libusb does not
  // list it or cannot open it.
  static std::shared_ptr<UsbHandle> Open(std::shared_ptr<libusb_context> context, uint32_t bus, uint32_t address);
  ~UsbHandle();
  UsbHandle(UsbHandle const&) = delete;
  UsbHandle& operator=(UsbHandle const&) = delete;

  // Claims the interface, detaching a kernel driver bound to it.
  bool Claim(uint8_t interface);
  // Makes `value` the active configuration unless it already is.
  bool SelectConfiguration(uint8_t value);

  libusb_device_handle* get() const { return handle_; }

  static TransferStatus StatusOf(int libusb_error);

 private:
  std::shared_ptr<libusb_context> context_;
  libusb_device_handle* handle_;
  std::optional<uint8_t> claimed_;
};

}  // namespace device::platform::linux_backend
