#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/hot_plug_source.h"
#include "platform/linux/udev_devices.h"

namespace device::platform::linux_backend {

// Arrivals and removals of USB devices from udev's netlink monitor, read on a
// thread of the source that an eventfd wakes for Stop. An overflow of the
// socket is reported as a loss. A message that libudev refuses is passed
// over, and each reason for refusing is logged once; monitoring ends, with an
// error logged, only when the socket itself is gone or cannot be polled.
class UdevHotPlugSource : public HotPlugSource {
 public:
  // How long the source waits, on the controller's clock, before it receives
  // again after a failed receive that followed another one: a failure that
  // leaves its message queued would otherwise be met again at once, forever.
  static constexpr std::chrono::milliseconds kPauseAfterRepeatedFailure{100};

  UdevHotPlugSource() = default;
  ~UdevHotPlugSource() override;

  bool Start(Handler handler) override;
  void Stop() override;

 private:
  void Run();
  // False when monitoring must end.
  bool Receive();
  void Report(udev_device* device);
  // After a failed receive that leaves the socket usable; false when Stop
  // came during the pause.
  bool PassOver(int error);
  void Ended(std::string const& why);

  Handler handler_;
  UdevPtr<udev> context_;
  UdevPtr<udev_monitor> monitor_;
  int wake_fd_ = -1;
  // Used by the thread only.
  std::set<int> logged_errors_;
  bool failed_last_ = false;

  std::mutex mutex_;
  std::condition_variable stop_changed_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace device::platform::linux_backend
