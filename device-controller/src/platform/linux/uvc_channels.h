#pragma once

#include <atomic>
#include <chrono>
#include <span>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/usb_handle.h"
#include "platform/uvc_channel.h"

namespace device::platform::linux_backend {

// Splits the raw descriptors sysfs keeps for a USB device (the device
// descriptor, then each configuration in full) into their parts; nullopt for
// bytes that do not hold a device descriptor.
std::optional<UsbDescriptors> SplitRawDescriptors(std::span<uint8_t const> raw);

// The number of the first VideoControl interface (class 14, subclass 1).
std::optional<uint8_t> FindVideoControlInterface(UsbDescriptors const& descriptors);

// The VideoControl interface of the USB device at `usb_syspath`, from the
// descriptors sysfs keeps.
std::optional<uint8_t> FindVideoControlInterface(std::string const& usb_syspath);

// UVC requests through the video driver's extension-unit query on the
// camera's capture node, so a stream running on the camera goes on
// undisturbed.
class UvcIoctlChannel : public UvcChannel {
  // Only the factory can name the key, so every instance is shared.
  struct Key {
    explicit Key() = default;
  };

 public:
  UvcIoctlChannel(Key, int fd, std::string usb_syspath) : fd_(fd), usb_syspath_(std::move(usb_syspath)) {}
  // nullptr when the node cannot be opened (`*open_error` is then the errno)
  // or is not a video capture node: the driver's metadata and output nodes
  // do not answer the query (`*open_error` is then 0).
  static std::shared_ptr<UvcIoctlChannel> Open(std::string const& video_node, std::string const& usb_syspath,
                                               int* open_error);
  ~UvcIoctlChannel() override;

  bool ReadDescriptors(UsbDescriptors* out) override;
  TransferStatus Query(UvcRequest request, uint8_t unit_id, uint8_t selector, std::vector<uint8_t>* data) override;
  void Close() override;

 private:
  int const fd_;
  std::string const usb_syspath_;
  std::atomic<bool> closed_{false};
};

// UVC requests as control transfers on the claimed VideoControl interface,
// for cameras whose VideoControl interface no kernel driver serves. The claim
// lasts from Open to Close.
class UvcControlChannel : public UvcChannel {
  // Only the factory can name the key, so every instance is shared.
  struct Key {
    explicit Key() = default;
  };

 public:
  UvcControlChannel(Key, std::shared_ptr<UsbHandle> handle, std::string usb_syspath, uint8_t interface)
      : handle_(std::move(handle)), usb_syspath_(std::move(usb_syspath)), interface_(interface) {}
  static constexpr std::chrono::milliseconds kControlTimeout{2000};

  // nullptr when `interface` cannot be claimed.
  static std::shared_ptr<UvcControlChannel> Open(std::shared_ptr<UsbHandle> handle, std::string const& usb_syspath,
                                                 uint8_t interface);
  ~UvcControlChannel() override;

  bool ReadDescriptors(UsbDescriptors* out) override;
  TransferStatus Query(UvcRequest request, uint8_t unit_id, uint8_t selector, std::vector<uint8_t>* data) override;
  void Close() override;

 private:
  std::mutex mutex_;
  std::shared_ptr<UsbHandle> handle_;
  std::string const usb_syspath_;
  uint8_t const interface_;
};

}  // namespace device::platform::linux_backend
