#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/transfer_status.h"

struct libusb_context;
struct libusb_device_handle;

namespace device::platform::linux_backend {

// An open USB device through libusb, with the interfaces it claimed released
// and the device closed on destruction. Several channels may share one handle
// and claim the same interface: the kernel gives an interface to one open
// device node at a time, so the claim is counted and the interface released
// when the last of them lets it go.
class UsbHandle {
  // Only the factory can name the key, so every instance is shared.
  struct Key {
    explicit Key() = default;
  };

 public:
  UsbHandle(Key, std::shared_ptr<libusb_context> context, libusb_device_handle* handle)
      : context_(std::move(context)), handle_(handle) {}
  // Whether claiming an interface may take it from a bound kernel driver.
  enum class KernelDrivers { kDetach, kKeep };

  // The device with this bus number and address; nullptr when libusb does not
  // list it or cannot open it (`*open_error` is then the errno of the open, or
  // 0 when the device is gone). With kKeep a claim of an interface that a
  // kernel driver serves fails, as the kernel refuses it.
  static std::shared_ptr<UsbHandle> Open(std::shared_ptr<libusb_context> context, uint32_t bus, uint32_t address,
                                         KernelDrivers drivers, int* open_error);
  // The usbfs node of the device with this bus number and address.
  static std::string Node(uint32_t bus, uint32_t address);
  ~UsbHandle();
  UsbHandle(UsbHandle const&) = delete;
  UsbHandle& operator=(UsbHandle const&) = delete;

  // Claims the interface (once more, when this handle holds it already).
  bool Claim(uint8_t interface);
  // Ends one claim; the interface is released with the last.
  void Release(uint8_t interface);
  // Makes `value` the active configuration unless it already is.
  bool SelectConfiguration(uint8_t value);

  libusb_device_handle* get() const { return handle_; }

  static TransferStatus StatusOf(int libusb_error);

 private:
  std::shared_ptr<libusb_context> context_;
  libusb_device_handle* handle_;
  std::mutex mutex_;
  std::map<uint8_t, int> claims_;
};

}  // namespace device::platform::linux_backend
