/*
 * Opens a libusb device by bus number and address, and counts interface claims so that channels
 * sharing one handle claim and release each interface only once. Open walks libusb's device list,
 * opens the match and frees the list. The handle keeps the libusb context alive through its shared
 * pointer, and the destructor releases every interface still claimed before it closes the device.
 * Claim and Release share a mutex over the per-interface counts. libusb error codes become errno
 * values for failed opens and TransferStatus values for transfers.
 */
#include "platform/linux/usb_handle.h"

#include <libusb.h>

#include <cerrno>
#include <cstdio>

namespace device::platform::linux_backend {
namespace {

int ErrnoOf(int libusb_error) {
  switch (libusb_error) {
    case LIBUSB_ERROR_ACCESS:
      return EACCES;
    case LIBUSB_ERROR_BUSY:
      return EBUSY;
    case LIBUSB_ERROR_NOT_FOUND:
      return ENOENT;
    case LIBUSB_ERROR_NO_MEM:
      return ENOMEM;
    // Any other libusb error is reported as a generic I/O error.
    default:
      return EIO;
  }
}

}  // namespace

std::shared_ptr<UsbHandle> UsbHandle::Open(std::shared_ptr<libusb_context> context, uint32_t bus, uint32_t address,
                                           KernelDrivers drivers, int* open_error) {
  *open_error = 0;
  libusb_device** list = nullptr;
  // A negative count is a libusb error code, not a length.
  ssize_t count = libusb_get_device_list(context.get(), &list);
  if (count < 0) {
    *open_error = ErrnoOf(static_cast<int>(count));
    return nullptr;
  }
  libusb_device_handle* handle = nullptr;
  // Starts as NO_DEVICE, so a device missing from the list is treated like one that left.
  int result = LIBUSB_ERROR_NO_DEVICE;
  for (ssize_t i = 0; i < count; ++i) {
    if (libusb_get_bus_number(list[i]) == bus && libusb_get_device_address(list[i]) == address) {
      result = libusb_open(list[i], &handle);
      break;
    }
  }
  // The second argument drops the list's device references; libusb_open takes its own reference,
  // so the opened handle stays valid.
  libusb_free_device_list(list, 1);
  if (result != LIBUSB_SUCCESS) {
    // A device that left between the listing and here is no failure to tell.
    if (result != LIBUSB_ERROR_NO_DEVICE) *open_error = ErrnoOf(result);
    return nullptr;
  }
  // With kDetach, libusb detaches a bound kernel driver when an interface is claimed and
  // reattaches it on release.
  libusb_set_auto_detach_kernel_driver(handle, drivers == KernelDrivers::kDetach ? 1 : 0);
  return std::make_shared<UsbHandle>(Key{}, std::move(context), handle);
}

std::string UsbHandle::Node(uint32_t bus, uint32_t address) {
  char node[32];
  // Numbers are zero-padded to three digits: bus 1, address 7 gives "/dev/bus/usb/001/007".
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", bus, address);
  return node;
}

UsbHandle::~UsbHandle() {
  // Each interface still held is released once, whatever its count.
  for (auto const& [interface, count] : claims_) libusb_release_interface(handle_, interface);
  libusb_close(handle_);
}

bool UsbHandle::Claim(uint8_t interface) {
  std::lock_guard lock(mutex_);
  // operator[] inserts a zero count for a new interface; if the claim then fails, the erase
  // removes it, so claims_ holds only claimed interfaces.
  int& count = claims_[interface];
  // Only the first claim reaches libusb; later ones just raise the count.
  if (count == 0 && libusb_claim_interface(handle_, interface) != LIBUSB_SUCCESS) {
    claims_.erase(interface);
    return false;
  }
  ++count;
  return true;
}

void UsbHandle::Release(uint8_t interface) {
  std::lock_guard lock(mutex_);
  auto claim = claims_.find(interface);
  // A Release for an interface never claimed is ignored; libusb releases the interface only when
  // the count falls to 0.
  if (claim == claims_.end() || --claim->second > 0) return;
  claims_.erase(claim);
  libusb_release_interface(handle_, interface);
}

bool UsbHandle::SelectConfiguration(uint8_t value) {
  int active = 0;
  // If the active configuration cannot be read, the code falls through and sets the configuration
  // anyway.
  if (libusb_get_configuration(handle_, &active) == LIBUSB_SUCCESS && active == value) return true;
  return libusb_set_configuration(handle_, value) == LIBUSB_SUCCESS;
}

TransferStatus UsbHandle::StatusOf(int libusb_error) {
  switch (libusb_error) {
    case LIBUSB_SUCCESS:
      return TransferStatus::kOk;
    case LIBUSB_ERROR_PIPE:
      return TransferStatus::kStall;
    case LIBUSB_ERROR_TIMEOUT:
      return TransferStatus::kTimeout;
    case LIBUSB_ERROR_NO_DEVICE:
      return TransferStatus::kNoDevice;
    case LIBUSB_ERROR_INVALID_PARAM:
    // Both mean the request itself was wrong: a bad argument, or a device that sent more than the
    // buffer holds.
    case LIBUSB_ERROR_OVERFLOW:
      return TransferStatus::kInvalid;
    default:
      return TransferStatus::kError;
  }
}

}  // namespace device::platform::linux_backend
