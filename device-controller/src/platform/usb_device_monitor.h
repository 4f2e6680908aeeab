#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "common/device_types.h"
#include "platform/hot_plug_source.h"

namespace device {

// Watches the USB bus and reports arrivals and removals of whole devices, and
// runs the device manager's settle timer.
//
// Two threads of its own while started: the monitor thread delivers each
// report no earlier than kReportDelay after the host's event (a new device's
// properties need that long to settle), on the monitor thread, in event order
// and without adding up the delays of a burst; the timer thread stands in for
// the main run loop and runs the timer callback once per burst of
// StartPnpTimer requests. All waiting goes through the controller's clock.
// Devices present at Start are not reported: the manager enumerates them.
//
// The monitor keeps what is attached (by uuid and registry id), read at Start
// and kept up by the reports; an arrival of a device it holds already is not
// reported again, nor a removal of one it does not hold. When the host says
// that events were lost, the monitor, after the same delay, drops the events
// that came after that notice, reads the attached devices again and reports
// the difference: removals of the devices that left, then arrivals of those
// that came, except those the host has not finished setting up, which their
// own arrival events report. The devices it reports as arrived it holds from
// then on. A read that fails reports nothing: it is tried again every
// kReadRetryDelay until one succeeds, and the events that come meanwhile are
// dropped as well, since that read shows their outcome.
//
// When the read at Start fails, the monitor does not know what is attached,
// so it reports every removal, held or not: a device present at Start may
// leave. The first read that succeeds (a catch-up's) ends that: the monitor
// holds what it read and reports its difference as any catch-up does. So the
// devices present since Start that it never held come as arrivals, since it
// cannot tell those the manager listed at Start from those whose arrival was
// lost, and an arrival told twice costs less than one never told.
class USBDeviceMonitor {
 public:
  using EventCallback = std::function<void(DeviceInfo const&)>;

  static constexpr std::chrono::milliseconds kReportDelay{1000};
  static constexpr std::chrono::milliseconds kReadRetryDelay{1000};

  USBDeviceMonitor();
  ~USBDeviceMonitor();
  USBDeviceMonitor(USBDeviceMonitor const&) = delete;
  USBDeviceMonitor& operator=(USBDeviceMonitor const&) = delete;

  // The one monitor of the process, created on first use.
  static USBDeviceMonitor& sharedMonitor();

  // Stored only when not empty.
  void setPlugInCallback(EventCallback const& callback);
  void setPlugOutCallback(EventCallback const& callback);
  // Stored even when empty.
  void setPnpTimerCallback(std::function<void()> const& callback);

  // Starts both threads over a hot-plug source of the current USB backend. A
  // monitor stopped before may be started again. A source that cannot start
  // is logged as an error; the monitor then reports nothing.
  void startMonitorThread();
  // Returns when both threads have ended; no callback runs afterwards, and a
  // pending timer never runs: the next start discards it.
  void stopMonitorThread();

  // (Re)arms the one-shot timer: its callback runs `milliseconds` after the
  // latest request, once. Always true.
  bool schedulePnpWork(long milliseconds);

 private:
  using Change = platform::HotPlugSource::Change;

  struct PendingEvent {
    Change change = Change::kArrived;
    platform::UsbEntry entry;
    std::chrono::steady_clock::time_point due;
  };

  void OnHostEvent(Change change, platform::UsbEntry const& entry);
  void MonitorThreadMain();
  void Deliver(PendingEvent const& event);
  // Reads the attached devices again and reports how they differ from those
  // held; when the read fails, queues the next try in front of every event.
  void CatchUp();
  // The attached devices by uuid, and the uuids of those not settled yet
  // (when asked for); false when they cannot be read.
  static bool ReadAttached(std::map<std::string, DeviceInfo>* out, std::set<std::string>* unsettled = nullptr);
  void TimerThreadMain();
  void invokePlugInCallback(DeviceInfo const& info);
  void invokePlugOutCallback(DeviceInfo const& info);
  void performTimerTask();

  // Guards everything below it. Callbacks are called without it held.
  std::mutex lock;
  std::condition_variable events_changed_;
  std::condition_variable timer_changed_;
  bool done = false;
  std::deque<PendingEvent> events_;
  // The devices attached as far as the monitor knows, by uuid, and whether it
  // has read them all (false after a failed read at Start).
  std::map<std::string, DeviceInfo> attached_;
  bool attached_read_ = false;
  // Whether the latest catch-up failed to read, so that a run of failures is
  // logged once. Set by Start before the monitor thread runs, then by it alone.
  bool reread_failing_ = false;
  EventCallback plugInCallback;
  EventCallback plugOutCallback;
  std::function<void()> timer_callback_;
  // The pending one-shot timer: when it fires, and a count of requests so that
  // the timer thread sees a re-arm it slept through.
  std::optional<std::chrono::steady_clock::time_point> timer_;
  uint64_t timer_requests_ = 0;

  std::unique_ptr<platform::HotPlugSource> source_;
  std::thread monitorThread;
  std::thread timerThread;
};

}  // namespace device
