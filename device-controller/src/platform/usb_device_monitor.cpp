#include "platform/usb_device_monitor.h"

#include "common/clock.h"
#include "logging/logger.h"
#include "platform/platform_utils.h"
#include "platform/usb_backend.h"

namespace device {

USBDeviceMonitor::USBDeviceMonitor() = default;

USBDeviceMonitor::~USBDeviceMonitor() { stopMonitorThread(); }

USBDeviceMonitor& USBDeviceMonitor::sharedMonitor() {
  static USBDeviceMonitor monitor;
  return monitor;
}

void USBDeviceMonitor::setPlugInCallback(EventCallback const& callback) {
  if (!callback) return;
  std::lock_guard guard(lock);
  plugInCallback = callback;
}

void USBDeviceMonitor::setPlugOutCallback(EventCallback const& callback) {
  if (!callback) return;
  std::lock_guard guard(lock);
  plugOutCallback = callback;
}

void USBDeviceMonitor::setPnpTimerCallback(std::function<void()> const& callback) {
  std::lock_guard guard(lock);
  timer_callback_ = callback;
}

void USBDeviceMonitor::startMonitorThread() {
  if (monitorThread.joinable()) return;
  {
    std::lock_guard guard(lock);
    done = false;
    events_.clear();
    // A request that came while the monitor stood still belongs to the
    // monitoring that ended: an arrival still being delivered when the stop
    // began re-arms the timer after the stop let go of it.
    timer_.reset();
  }
  source_ = platform::GetUsbBackend()->CreateHotPlugSource();
  if (!source_->Start([this](Change change, platform::UsbEntry const& entry) { OnHostEvent(change, entry); })) {
    utils::Logger::Error("USB hot-plug monitoring could not start: devices plugged or unplugged go unnoticed");
  }
  // Read after the source started, so that no change falls between the two,
  // and before any event is delivered.
  std::map<std::string, DeviceInfo> attached;
  bool const read = ReadAttached(&attached);
  if (!read) utils::Logger::Error("USB hot-plug monitoring could not read the attached devices");
  {
    std::lock_guard guard(lock);
    attached_ = std::move(attached);
    attached_read_ = read;
  }
  reread_failing_ = false;
  monitorThread = std::thread([this] { MonitorThreadMain(); });
  timerThread = std::thread([this] { TimerThreadMain(); });
}

void USBDeviceMonitor::stopMonitorThread() {
  if (source_) {
    source_->Stop();
    source_.reset();
  }
  {
    std::lock_guard guard(lock);
    done = true;
  }
  events_changed_.notify_all();
  timer_changed_.notify_all();
  if (monitorThread.joinable()) monitorThread.join();
  if (timerThread.joinable()) timerThread.join();
}

bool USBDeviceMonitor::schedulePnpWork(long milliseconds) {
  {
    std::lock_guard guard(lock);
    timer_ = clock::Now() + std::chrono::milliseconds(milliseconds);
    ++timer_requests_;
  }
  timer_changed_.notify_all();
  return true;
}

void USBDeviceMonitor::OnHostEvent(Change change, platform::UsbEntry const& entry) {
  {
    std::lock_guard guard(lock);
    events_.push_back({change, entry, clock::Now() + kReportDelay});
  }
  events_changed_.notify_all();
}

void USBDeviceMonitor::MonitorThreadMain() {
  std::unique_lock guard(lock);
  while (!done) {
    if (events_.empty()) {
      events_changed_.wait(guard, [&] { return done || !events_.empty(); });
      continue;
    }
    // Each event waits out its own delay from when it happened, so a burst
    // costs one delay, not one per event.
    auto const due = events_.front().due;
    if (clock::Now() < due) {
      clock::WaitUntil(events_changed_, guard, due, [&] { return done; });
      continue;
    }
    PendingEvent event = std::move(events_.front());
    events_.pop_front();
    guard.unlock();
    if (event.change == Change::kLost) {
      CatchUp();
    } else {
      Deliver(event);
    }
    guard.lock();
  }
}

void USBDeviceMonitor::Deliver(PendingEvent const& event) {
  DeviceInfo info;
  bool const known = platform::utils::EntryToDeviceInfo(event.entry, &info);
  // A device whose properties cannot be read is reported with vendor id 0,
  // which the manager ignores.
  if (!known) info = DeviceInfo{};
  if (event.change == Change::kRemoved) {
    if (known) {
      std::lock_guard guard(lock);
      auto held = attached_.find(info.uuid);
      if (held != attached_.end() && held->second.registry_id == info.registry_id) {
        attached_.erase(held);
      } else if (attached_read_) {
        // Reported gone by a catch-up already (the host may send a removal
        // after the re-read that showed it), or never here while monitored.
        // Without a read, a device not held may have been here since Start.
        return;
      }
    }
    invokePlugOutCallback(info);
    return;
  }
  if (known) {
    std::lock_guard guard(lock);
    auto held = attached_.find(info.uuid);
    // Present at start, or reported already when events were lost.
    if (held != attached_.end() && held->second.registry_id == info.registry_id) return;
    attached_[info.uuid] = info;
  }
  invokePlugInCallback(info);
}

void USBDeviceMonitor::CatchUp() {
  if (!reread_failing_) {
    utils::Logger::Error(
        "USB hot-plug events were lost (the host's queue overflowed); reading the attached devices again");
  }
  // Every event still queued came after the host's notice of the loss: those
  // the host had queued before the loss, and changes since. The re-read below
  // shows the outcome of all of them, and applied after it a stale one would
  // undo it (report a device gone that is back, or one present that left).
  // So they are dropped. Events that come from now on are measured against
  // the re-read; one that it shows already (the host may be late to send it)
  // is an arrival of a device held or a removal of one not held, which
  // Deliver passes over.
  {
    std::lock_guard guard(lock);
    events_.clear();
  }
  std::map<std::string, DeviceInfo> now;
  std::set<std::string> unsettled;
  if (!ReadAttached(&now, &unsettled)) {
    if (!reread_failing_) {
      utils::Logger::Error(
          "USB hot-plug monitoring could not read the attached devices after events were lost; trying again");
    }
    reread_failing_ = true;
    // A failed read shows nothing gone and nothing come. The events that come
    // until the next try queue behind it, and it drops them as this one did.
    std::lock_guard guard(lock);
    events_.push_front({Change::kLost, {}, clock::Now() + kReadRetryDelay});
    return;
  }
  if (reread_failing_) utils::Logger::Info("USB hot-plug monitoring has read the attached devices again");
  reread_failing_ = false;
  std::vector<DeviceInfo> left, came;
  {
    std::lock_guard guard(lock);
    auto const holds = [](std::map<std::string, DeviceInfo> const& in, DeviceInfo const& info) {
      auto found = in.find(info.uuid);
      return found != in.end() && found->second.registry_id == info.registry_id;
    };
    std::map<std::string, DeviceInfo> kept;
    for (auto const& [uuid, info] : attached_) {
      if (holds(now, info)) {
        kept[uuid] = info;
      } else {
        left.push_back(info);
      }
    }
    // A device udev has not finished with yet is taken up by the arrival
    // event that udev sends when it has.
    for (auto const& [uuid, info] : now) {
      if (!holds(attached_, info) && !unsettled.contains(uuid)) came.push_back(info);
    }
    for (auto const& info : came) kept[info.uuid] = info;
    attached_ = std::move(kept);
    attached_read_ = true;
  }
  for (auto const& info : left) invokePlugOutCallback(info);
  for (auto const& info : came) invokePlugInCallback(info);
}

bool USBDeviceMonitor::ReadAttached(std::map<std::string, DeviceInfo>* out, std::set<std::string>* unsettled) {
  std::vector<DeviceInfo> devices;
  if (!platform::utils::EnumerateUsbDevices(&devices, unsettled)) return false;
  for (auto& info : devices) {
    std::string uuid = info.uuid;
    (*out)[uuid] = std::move(info);
  }
  return true;
}

void USBDeviceMonitor::TimerThreadMain() {
  std::unique_lock guard(lock);
  while (!done) {
    if (!timer_) {
      timer_changed_.wait(guard, [&] { return done || timer_.has_value(); });
      continue;
    }
    auto const due = *timer_;
    auto const requests = timer_requests_;
    if (clock::Now() < due) {
      clock::WaitUntil(timer_changed_, guard, due, [&] { return done || timer_requests_ != requests; });
      continue;
    }
    timer_.reset();
    guard.unlock();
    performTimerTask();
    guard.lock();
  }
}

void USBDeviceMonitor::invokePlugInCallback(DeviceInfo const& info) {
  EventCallback callback;
  {
    std::lock_guard guard(lock);
    callback = plugInCallback;
  }
  if (callback) callback(info);
}

void USBDeviceMonitor::invokePlugOutCallback(DeviceInfo const& info) {
  EventCallback callback;
  {
    std::lock_guard guard(lock);
    callback = plugOutCallback;
  }
  if (callback) callback(info);
}

void USBDeviceMonitor::performTimerTask() {
  std::function<void()> callback;
  {
    std::lock_guard guard(lock);
    callback = timer_callback_;
  }
  if (callback) callback();
}

}  // namespace device
