// The HID monitor of the full room system, its enumeration queue, and the
// difference between the cached description and the devices behind the hubs.

#include <algorithm>

#include "common/utils.h"
#include "composite_devices/caldor_system.h"
#include "logging/logger.h"

namespace device {
namespace {

constexpr uint8_t kEnumerationEnded = 0;
constexpr uint8_t kEnumerationStateOne = 1;
constexpr uint8_t kEnumerationStateTwo = 2;
constexpr std::size_t kEnumerationStateOffset = 2;

bool IsTopologyKind(DeviceType type) {
  return type == DeviceType::kMicPod || type == DeviceType::kMicPodHub || type == DeviceType::kLeftSpeaker ||
         type == DeviceType::kRightSpeaker;
}

std::vector<SystemDeviceInfo> TopologyRecords(SystemInfo const& description) {
  std::vector<SystemDeviceInfo> records;
  std::copy_if(description.devices.begin(), description.devices.end(), std::back_inserter(records),
               [](auto const& record) { return IsTopologyKind(record.type); });
  return records;
}

}  // namespace

// --- The monitor thread ---

void CaldorSystem::StartHidMonitor() {
  // A second start would replace a running thread, which ends the process.
  if (hid_monitor_thread_.joinable()) return;
  hid_monitor_running_.exchange(true);
  hid_monitor_thread_ = std::thread([this] { HidMonitorLoop(); });
}

void CaldorSystem::StopHidMonitor() {
  // The flag goes first: a monitor that sees it makes no further wait, so the
  // hold on the audio hub ended below cannot be taken up again.
  hid_monitor_running_.exchange(false);
  auto hub = std::dynamic_pointer_cast<HidDevice>(FindDevice(DeviceType::kAudio));
  if (hub) hub->CloseHidMonitorHandle();
  if (hid_monitor_thread_.joinable()) hid_monitor_thread_.join();
  // A wait that had begun just before the flag changed may have reopened it.
  if (hub) hub->CloseHidMonitorHandle();
}

std::shared_ptr<HidDevice> CaldorSystem::WaitForAudioHub() {
  while (hid_monitor_running_) {
    utils::SleepForMs(kMonitorIdle.count());
    if (auto hub = std::dynamic_pointer_cast<HidDevice>(FindDevice(DeviceType::kAudio))) return hub;
  }
  return nullptr;
}

void CaldorSystem::HidMonitorLoop() {
  std::shared_ptr<HidDevice> hub = WaitForAudioHub();
  while (hub && hid_monitor_running_) {
    std::vector<uint8_t> report(kNotificationSize, 0);
    if (hub->GetHidReportUnblocking(&report)) OnHubNotification(report);
  }
}

void CaldorSystem::OnHubNotification(std::vector<uint8_t> const& report) {
  if (report.size() <= kEnumerationStateOffset) return;
  switch (report[kEnumerationStateOffset]) {
    case kEnumerationStateTwo:
      PushEnumerationEventToQueue(kEnumerationStateTwo);
      break;
    case kEnumerationStateOne:
      PushEnumerationEventToQueue(kEnumerationStateOne);
      break;
    case kEnumerationEnded:
      RemoveEnumeration(kEnumerationStateOne);
      break;
    default:
      break;
  }
}

// --- The enumeration queue ---

void CaldorSystem::PushEnumerationEventToQueue(uint8_t kind) {
  std::lock_guard lock(enumeration_mutex_);
  enumeration_queue_.push_back({kind, static_cast<uint64_t>(utils::time_since_epoch())});
  if (enumerating_) return;
  enumerating_ = true;
  if (auto changed = DeviceStateChangedCallback()) changed(GetUUID(), kEnumerating);
}

void CaldorSystem::RemoveEnumeration(uint8_t kind) {
  std::lock_guard lock(enumeration_mutex_);
  std::erase_if(enumeration_queue_, [kind](Enumeration const& entry) { return entry.kind == kind; });
}

void CaldorSystem::RemoveOvertimeEnumeration(uint64_t now) {
  std::lock_guard lock(enumeration_mutex_);
  // Unsigned on purpose: an entry stamped after `now` counts as aged too.
  std::erase_if(enumeration_queue_,
                [now](Enumeration const& entry) { return now - entry.time > kEnumerationMaxAgeSeconds; });
}

void CaldorSystem::SetEnumeratingState(bool enumerating) {
  std::lock_guard lock(enumeration_mutex_);
  enumerating_ = enumerating;
}

bool CaldorSystem::IsEnumerating() const {
  std::lock_guard lock(enumeration_mutex_);
  return enumerating_;
}

bool CaldorSystem::IsEnumeratingQueueEmpty() const {
  std::lock_guard lock(enumeration_mutex_);
  return enumeration_queue_.empty();
}

// --- Snapshot difference ---

int CaldorSystem::SnapshotDiff(SystemInfo* current, SystemInfo* removed, SystemInfo* added) {
  removed->type = added->type = type_;
  removed->uuid = added->uuid = GetUUID();
  auto fresh = std::make_shared<SystemInfo>();

  auto cached = CachedSystemInfo();
  if (!cached) {
    if (int result = GetSystemInfo(fresh.get()); result != 0) return result;
    SetCachedSystemInfo(fresh);
    *current = *fresh;
    removed->devices.clear();
    added->devices = fresh->devices;
    return 0;
  }

  if (int result = GetTopologyInfo(fresh.get()); result != 0) {
    utils::Logger::Warning("Failed to get system info " + std::to_string(result));
    return result;
  }
  std::vector<SystemDeviceInfo> gone = TopologyRecords(*cached);
  std::vector<SystemDeviceInfo> appeared = TopologyRecords(*fresh);
  std::erase_if(appeared, [&gone](SystemDeviceInfo const& record) {
    return std::erase_if(gone, [&record](SystemDeviceInfo const& old) {
             return old.type == record.type && utils::EqualStrings(old.uuid, record.uuid, true);
           }) > 0;
  });
  removed->devices = std::move(gone);
  added->devices = std::move(appeared);
  if (removed->devices.empty() && added->devices.empty()) return 0;

  *fresh = SystemInfo();
  if (int result = GetSystemInfo(fresh.get()); result != 0) return result;
  SetCachedSystemInfo(fresh);
  *current = *fresh;
  return 0;
}

}  // namespace device
