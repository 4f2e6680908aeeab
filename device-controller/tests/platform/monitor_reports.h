#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/device_types.h"
#include "platform/usb_device_monitor.h"

namespace device::testing {

// What a monitor reports, in order: arrived or not, the device, when on the
// installed clock, and from which thread. Made before the monitor, so that it
// outlives the monitor's threads.
class MonitorReports {
 public:
  struct Report {
    bool arrived = false;
    DeviceInfo info;
    Clock::TimePoint at;
    std::thread::id thread;
  };

  void Attach(USBDeviceMonitor& monitor) {
    monitor.setPlugInCallback([this](DeviceInfo const& info) { Record(true, info); });
    monitor.setPlugOutCallback([this](DeviceInfo const& info) { Record(false, info); });
  }

  // For a test whose own callback passes the monitor's reports on.
  void Record(bool arrived, DeviceInfo const& info) {
    Report report{arrived, info, clock::Now(), std::this_thread::get_id()};
    std::lock_guard lock(mutex_);
    reports_.push_back(std::move(report));
    changed_.notify_all();
  }

  // Waits in real time for the monitor's thread to report `count` in all;
  // if it does not within seconds, what it reported.
  ::testing::AssertionResult Await(std::size_t count) {
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, kWait, [&] { return reports_.size() >= count; })) {
      return ::testing::AssertionSuccess();
    }
    auto failure = ::testing::AssertionFailure();
    failure << "waited " << kWait.count() << " s for " << count << " reports of the monitor; it made "
            << reports_.size();
    for (auto const& report : reports_) failure << "\n  " << Line(report);
    return failure;
  }

  std::vector<Report> All() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

  // The report, for a failure's message: arrived or removed, the uuid and
  // the registry id.
  static std::string Line(Report const& report) {
    return (report.arrived ? "arrived " : "removed ") + report.info.uuid + " #" + report.info.registry_id;
  }

 private:
  static constexpr std::chrono::seconds kWait{10};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Report> reports_;
};

// A report as a test expects it. Without a registry id it matches any
// attachment of the device, and without a time, any time; the time is what
// has passed since the test's start.
struct ExpectedReport {
  bool arrived = false;
  std::string uuid;
  std::string registry_id;
  std::optional<Clock::Duration> at;
};

inline ExpectedReport Arrived(std::string uuid, std::optional<Clock::Duration> at = std::nullopt) {
  return {true, std::move(uuid), {}, at};
}
inline ExpectedReport Removed(std::string uuid, std::optional<Clock::Duration> at = std::nullopt) {
  return {false, std::move(uuid), {}, at};
}
// This attachment of the device: a replug keeps the uuid and not the registry id.
inline ExpectedReport Arrived(DeviceInfo const& info, std::optional<Clock::Duration> at = std::nullopt) {
  return {true, info.uuid, info.registry_id, at};
}
inline ExpectedReport Removed(DeviceInfo const& info, std::optional<Clock::Duration> at = std::nullopt) {
  return {false, info.uuid, info.registry_id, at};
}

// Whether the monitor's `reports` are the `expected` ones, in order, timed
// from `start`; if not, both lists, a report a line.
inline ::testing::AssertionResult ReportsAre(std::vector<MonitorReports::Report> const& reports,
                                             Clock::TimePoint start, std::vector<ExpectedReport> const& expected) {
  auto const matches = [start](MonitorReports::Report const& report, ExpectedReport const& expected) {
    return report.arrived == expected.arrived && report.info.uuid == expected.uuid &&
           (expected.registry_id.empty() || report.info.registry_id == expected.registry_id) &&
           (!expected.at || report.at - start == *expected.at);
  };
  auto const milliseconds = [](Clock::Duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  };
  std::size_t same = 0;
  while (same < reports.size() && same < expected.size() && matches(reports[same], expected[same])) ++same;
  if (same == reports.size() && same == expected.size()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << "the monitor's reports differ from #" << same << " on; it reported:";
  for (auto const& report : reports) {
    failure << "\n  " << MonitorReports::Line(report) << " at " << milliseconds(report.at - start) << " ms";
  }
  failure << "\nwhere expected:";
  for (auto const& report : expected) {
    failure << "\n  " << (report.arrived ? "arrived " : "removed ") << report.uuid;
    if (!report.registry_id.empty()) failure << " #" << report.registry_id;
    if (report.at) failure << " at " << milliseconds(*report.at) << " ms";
  }
  return failure;
}

}  // namespace device::testing
