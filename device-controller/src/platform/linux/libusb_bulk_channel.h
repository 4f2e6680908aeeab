#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "platform/bulk_channel.h"
#include "platform/linux/usb_handle.h"

namespace device::platform::linux_backend {

// The bulk pipes of a device through libusb: the first configuration whose
// descriptor reads is made active, and the first interface (alternate setting
// 0) that holds both a bulk OUT and a bulk IN endpoint is claimed.
class LibusbBulkChannel : public BulkChannel {
  // Only the factory can name the key, so every instance is shared.
  struct Key {
    explicit Key() = default;
  };

 public:
  LibusbBulkChannel(Key, std::shared_ptr<UsbHandle> handle, uint8_t out_endpoint, uint8_t in_endpoint)
      : handle_(std::move(handle)), out_endpoint_(out_endpoint), in_endpoint_(in_endpoint) {}
  static std::shared_ptr<LibusbBulkChannel> Open(std::shared_ptr<UsbHandle> handle);

  TransferStatus Write(std::span<uint8_t const> data, std::chrono::milliseconds timeout,
                       std::size_t* written) override;
  TransferStatus Read(std::span<uint8_t> buffer, std::chrono::milliseconds timeout,
                      std::size_t* received) override;
  void Close() override;

 private:
  TransferStatus Transfer(uint8_t endpoint, uint8_t* data, std::size_t length, std::chrono::milliseconds timeout,
                          std::size_t* transferred);

  std::mutex mutex_;
  std::shared_ptr<UsbHandle> handle_;
  uint8_t const out_endpoint_;
  uint8_t const in_endpoint_;
};

}  // namespace device::platform::linux_backend
