#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "common/clock.h"
#include "common/device_types.h"
#include "platform/usb_device_monitor.h"

namespace device::testing {

// What a monitor reports, in order: arrived or not, the device, and when on
// the installed clock. Made before the monitor, so that it outlives the
// monitor's threads.
class MonitorReports {
 public:
  struct Report {
    bool arrived = false;
    DeviceInfo info;
    Clock::TimePoint at;
  };

  void Attach(USBDeviceMonitor& monitor) {
    monitor.setPlugInCallback([this](DeviceInfo const& info) { Add(true, info); });
    monitor.setPlugOutCallback([this](DeviceInfo const& info) { Add(false, info); });
  }

  // Waits in real time for the monitor's thread to report `count` in all.
  bool Await(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return reports_.size() >= count; });
  }

  std::vector<Report> All() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  void Add(bool arrived, DeviceInfo const& info) {
    Report report{arrived, info, clock::Now()};
    std::lock_guard lock(mutex_);
    reports_.push_back(std::move(report));
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Report> reports_;
};

}  // namespace device::testing
