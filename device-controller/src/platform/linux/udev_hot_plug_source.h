#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "platform/hot_plug_source.h"
#include "platform/linux/udev_devices.h"

namespace device::platform::linux_backend {

// Arrivals and removals of USB devices from udev's netlink monitor, read on a
// thread of the source that an eventfd wakes for Stop. An overflow of the
// socket is reported as a loss; monitoring ends, with an error logged, only
// when the socket itself fails.
class UdevHotPlugSource : public HotPlugSource {
 public:
  UdevHotPlugSource() = default;
  ~UdevHotPlugSource() override;

  bool Start(Handler handler) override;
  void Stop() override;

 private:
  void Run();
  // False when monitoring must end.
  bool Receive();
  void Ended(std::string const& why);

  Handler handler_;
  UdevPtr<udev> context_;
  UdevPtr<udev_monitor> monitor_;
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace device::platform::linux_backend
