#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/hid_channel.h"

namespace device::platform::linux_backend {

// A HID device through its hidraw node. The kernel queues the input reports
// that arrive while the node is open, one report per read, so reports that
// come between two waits are kept; the queue has 64 slots, and reports that
// arrive while it is full are dropped.
//
// Output reports and get-report requests take the report id in byte 0, also
// report id 0, which does not travel on the wire: this channel puts a zero in
// front of such reports and takes it off the answer, so callers see the wire
// layout. Input reports read from the node come in the wire layout already.
class HidrawChannel : public HidChannel {
  // Only the factory can name the key, so every instance is shared.
  struct Key {
    explicit Key() = default;
  };

 public:
  HidrawChannel(Key, int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  // nullptr when the node cannot be opened; `*open_error` is then the errno.
  static std::shared_ptr<HidrawChannel> Open(std::string const& devnode, int* open_error);
  ~HidrawChannel() override;

  TransferStatus SendOutputReport(std::span<uint8_t const> report) override;
  TransferStatus GetFeatureReport(std::vector<uint8_t>* report) override;
  TransferStatus GetInputReport(std::vector<uint8_t>* report) override;
  TransferStatus WaitInputReport(std::chrono::milliseconds timeout, std::vector<uint8_t>* report) override;
  std::optional<std::size_t> MaxInputReportSize() override;
  void Close() override;

 private:
  TransferStatus GetReport(unsigned long (*request)(std::size_t), std::vector<uint8_t>* report);

  int const fd_;
  int const wake_fd_;
  std::atomic<bool> closed_{false};
};

// The largest input report a HID report descriptor declares, report id byte
// included for numbered reports; nullopt when it declares none.
std::optional<std::size_t> LargestInputReport(std::span<uint8_t const> descriptor);

}  // namespace device::platform::linux_backend
