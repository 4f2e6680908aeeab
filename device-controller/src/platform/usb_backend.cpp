#include "platform/usb_backend.h"

#include <atomic>

#include "platform/linux/linux_usb_backend.h"

namespace device::platform {
namespace {

// Swapped atomically: channels and walks in flight keep the backend they
// started with.
std::atomic<std::shared_ptr<UsbBackend>>& Installed() {
  static std::atomic<std::shared_ptr<UsbBackend>> backend;
  return backend;
}

}  // namespace

void SetUsbBackend(std::shared_ptr<UsbBackend> backend) { Installed().store(std::move(backend)); }

std::shared_ptr<UsbBackend> GetUsbBackend() {
  auto backend = Installed().load();
  if (backend) return backend;
  auto linux_backend = std::make_shared<linux_backend::LinuxUsbBackend>();
  std::shared_ptr<UsbBackend> expected;
  if (Installed().compare_exchange_strong(expected, linux_backend)) return linux_backend;
  return expected;
}

}  // namespace device::platform
