#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/hid_channel.h"

namespace device::platform::linux_backend {

// A HID device through its hidraw node. The kernel queues input reports per
// open node, one report per read, so none is lost between waits.
//
// hidraw puts the report id in front of the data for every report, also for
// report id 0, which carries no id on the wire; this channel adds and strips
// that byte so callers see the wire layout.
class HidrawChannel : public HidChannel {
  // Only the factory can name the key, so every instance is shared.
  struct Key {
    explicit Key() = default;
  };

 public:
  HidrawChannel(Key, int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  // nullptr when the node cannot be opened.
  static std::shared_ptr<HidrawChannel> Open(std::string const& devnode);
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
