/*
 * Finds a device's bulk pipes from its USB descriptors, makes their configuration active and
 * claims their interface, then moves data through libusb's synchronous bulk transfers. Write and
 * Read share one Transfer path. Transfer takes its own reference to the handle under the mutex, so
 * Close can drop the channel's handle while a transfer is still running on that reference. Once
 * the channel is closed, every later transfer reports kClosed.
 */
#include "platform/linux/libusb_bulk_channel.h"

#include <libusb.h>

#include <climits>

namespace device::platform::linux_backend {
namespace {

// Where a channel's pipes live. Zero in an endpoint field means none was found: a bulk endpoint
// always has a nonzero address, since address zero is the control pipe.
struct Pipes {
  uint8_t configuration = 0;
  uint8_t interface = 0;
  uint8_t out_endpoint = 0;
  uint8_t in_endpoint = 0;
};

std::optional<Pipes> FindPipes(libusb_device* device) {
  libusb_device_descriptor descriptor{};
  if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) return std::nullopt;
  for (uint8_t index = 0; index < descriptor.bNumConfigurations; ++index) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_config_descriptor(device, index, &config) != LIBUSB_SUCCESS) continue;
    std::optional<Pipes> found;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
      // Only alternate setting 0 is examined, and an interface that lists no settings is skipped.
      if (config->interface[i].num_altsetting < 1) continue;
      libusb_interface_descriptor const& setting = config->interface[i].altsetting[0];
      Pipes pipes{config->bConfigurationValue, setting.bInterfaceNumber, 0, 0};
      for (int e = 0; e < setting.bNumEndpoints; ++e) {
        libusb_endpoint_descriptor const& endpoint = setting.endpoint[e];
        // If a setting has several bulk endpoints in one direction, the last one listed wins.
        if ((endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) continue;
        if (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
          pipes.in_endpoint = endpoint.bEndpointAddress;
        } else {
          pipes.out_endpoint = endpoint.bEndpointAddress;
        }
      }
      // An interface is chosen only when it has both directions, and the first such interface ends
      // the search.
      if (pipes.in_endpoint != 0 && pipes.out_endpoint != 0) {
        found = pipes;
        break;
      }
    }
    libusb_free_config_descriptor(config);
    // Only the first configuration whose descriptor reads is considered.
    return found;
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<LibusbBulkChannel> LibusbBulkChannel::Open(std::shared_ptr<UsbHandle> handle) {
  auto pipes = FindPipes(libusb_get_device(handle->get()));
  // The configuration is selected before the interface is claimed, because libusb cannot change
  // the configuration while an interface is claimed. Any failed step yields nullptr.
  if (!pipes || !handle->SelectConfiguration(pipes->configuration) || !handle->Claim(pipes->interface)) {
    return nullptr;
  }
  return std::make_shared<LibusbBulkChannel>(Key{}, std::move(handle), pipes->out_endpoint, pipes->in_endpoint);
}

TransferStatus LibusbBulkChannel::Write(std::span<uint8_t const> data, std::chrono::milliseconds timeout,
                                        std::size_t* written) {
  // libusb takes a non-const buffer for both directions; an OUT transfer only
  // reads it.
  return Transfer(out_endpoint_, const_cast<uint8_t*>(data.data()), data.size(), timeout, written);
}

TransferStatus LibusbBulkChannel::Read(std::span<uint8_t> buffer, std::chrono::milliseconds timeout,
                                       std::size_t* received) {
  return Transfer(in_endpoint_, buffer.data(), buffer.size(), timeout, received);
}

TransferStatus LibusbBulkChannel::Transfer(uint8_t endpoint, uint8_t* data, std::size_t length,
                                           std::chrono::milliseconds timeout, std::size_t* transferred) {
  *transferred = 0;
  std::shared_ptr<UsbHandle> handle;
  {
    std::lock_guard lock(mutex_);
    handle = handle_;
  }
  if (!handle) return TransferStatus::kClosed;
  // libusb takes the length as an int, so longer buffers are refused rather than truncated.
  if (length > INT_MAX) return TransferStatus::kInvalid;
  int done = 0;
  // A timeout of 0 makes libusb wait without limit. On a timeout or an error, `done` still holds
  // the bytes moved before it, and the caller gets that count along with the status.
  int result = libusb_bulk_transfer(handle->get(), endpoint, data, static_cast<int>(length), &done,
                                    static_cast<unsigned>(timeout.count()));
  *transferred = static_cast<std::size_t>(done);
  return UsbHandle::StatusOf(result);
}

void LibusbBulkChannel::Close() {
  std::lock_guard lock(mutex_);
  handle_.reset();
}

}  // namespace device::platform::linux_backend
