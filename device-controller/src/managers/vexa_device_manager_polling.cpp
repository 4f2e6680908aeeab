// Polling: the devices behind a full room system's hubs (mic pods, mic-pod
// hubs, speakers) are no USB devices of their own, so their coming and going
// is learnt by asking every product every four seconds.

#include "common/clock.h"
#include "common/utils.h"
#include "composite_devices/caldor_system.h"
#include "managers/vexa_device_manager.h"

namespace device {
namespace {

bool IsPodKind(DeviceType type) { return type == DeviceType::kMicPod || type == DeviceType::kMicPodHub; }

bool IsSpeakerKind(DeviceType type) { return type == DeviceType::kLeftSpeaker || type == DeviceType::kRightSpeaker; }

// The header of `source` with the components of the kinds `keep` accepts.
template <typename Keep>
SystemInfo Select(SystemInfo const& source, Keep keep) {
  // The copy keeps the header fields, type included, so RedirectCallbacks' selections keep the
  // source's header; only the list is refilled.
  SystemInfo selected = source;
  selected.devices.clear();
  for (auto const& component : source.devices) {
    if (keep(component.type)) selected.devices.push_back(component);
  }
  return selected;
}

}  // namespace

// A call does nothing after a stop or while a thread exists. polling_control_mutex_ keeps starts
// and stops apart.
void VexaDeviceManager::StartPollingThread() {
  std::lock_guard control(polling_control_mutex_);
  if (stopped_ || polling_thread_.joinable()) return;
  polling_ = true;
  polling_thread_ = std::thread([this] { PollingLoop(); });
}

void VexaDeviceManager::StopPollingThread() {
  std::lock_guard control(polling_control_mutex_);
  {
    std::lock_guard sleep(polling_sleep_mutex_);
    // Cleared under the sleep mutex, so a waiter cannot miss the notify between checking its
    // predicate and starting to wait.
    polling_ = false;
  }
  polling_wake_.notify_all();
  if (polling_thread_.joinable()) polling_thread_.join();
}

void VexaDeviceManager::PollingLoop() {
  // Waits one tick, or less when polling is stopped meanwhile.
  auto const tick = [this] {
    std::unique_lock sleep(polling_sleep_mutex_);
    clock::WaitFor(polling_wake_, sleep, kPollingTick, [this] { return !polling_; });
  };
  // Only ticks taken outside hot-plug work add to elapsed, and each poll resets it, so the poll's
  // own duration is not counted.
  auto elapsed = std::chrono::milliseconds::zero();
  while (polling_) {
    if (device_changing_ > 0) {
      // Hot-plug work and configuration writes go first; this time is not counted.
      tick();
    } else if (elapsed >= kPollingInterval) {
      PollProducts();
      elapsed = std::chrono::milliseconds::zero();
    } else {
      tick();
      elapsed += kPollingTick;
    }
  }
}

void VexaDeviceManager::PollProducts() {
  std::lock_guard products(products_mutex_);
  for (auto const& product : products_) {
    // Products under firmware update are skipped, as are those whose SnapshotDiff fails.
    if (IsRunningFwuLocked(product->GetUUID(), 0)) continue;
    SystemInfo current, removed, added;
    if (product->SnapshotDiff(&current, &removed, &added) != 0) continue;
    notarel_->RecordProductInfo(current);
    SnapshotConfiguration(product, false, true);
    RedirectCallbacks(product, removed, added);
    CheckCaldorIsEnumerating(product, current, removed);
  }
}

void VexaDeviceManager::RedirectCallbacks(std::shared_ptr<CompositeDevice> const& product, SystemInfo const& removed,
                                          SystemInfo const& added) {
  // Only room systems are redirected. Pods and pod hubs go out as USB devices added, with error 0,
  // or removed. Speakers go out as properties of the audio hub. Each callback fires only when its
  // selection is not empty.
  if (removed.type != ConferenceDeviceType::kCaldor) return;
  SystemInfo const added_units = Select(added, IsPodKind);
  SystemInfo const added_speakers = Select(added, IsSpeakerKind);
  SystemInfo const removed_units = Select(removed, IsPodKind);
  SystemInfo const removed_speakers = Select(removed, IsSpeakerKind);

  if (auto callback = Get(usb_device_added_); callback && !added_units.devices.empty()) callback(0, added_units);
  if (auto callback = Get(usb_device_removed_); callback && !removed_units.devices.empty()) {
    callback(removed_units);
  }
  std::string const product_uuid = product->GetUUID();
  std::string const hub_uuid = product->GetComponentUUID(DeviceType::kAudio);
  if (auto callback = Get(usb_property_added_); callback && !added_speakers.devices.empty()) {
    callback(product_uuid, hub_uuid, added_speakers);
  }
  if (auto callback = Get(usb_property_removed_); callback && !removed_speakers.devices.empty()) {
    callback(product_uuid, hub_uuid, removed_speakers);
  }
}

void VexaDeviceManager::CheckCaldorIsEnumerating(std::shared_ptr<CompositeDevice> const& product,
                                                 SystemInfo const& /*current*/, SystemInfo const& removed) {
  // While enumerating, overdue entries are dropped. Any removal drops further entries, and once
  // the queue is empty the state ends and kConnected is reported.
  auto caldor = std::dynamic_pointer_cast<CaldorSystem>(product);
  if (!caldor) return;
  auto const ended = [&] {
    if (!caldor->IsEnumeratingQueueEmpty()) return;
    caldor->SetEnumeratingState(false);
    if (auto changed = Get(device_state_changed_)) changed(caldor->GetUUID(), kConnected);
  };
  if (caldor->IsEnumerating()) {
    caldor->RemoveOvertimeEnumeration(static_cast<uint64_t>(utils::time_since_epoch()));
    ended();
  }
  // IsEnumerating is read again here, so an end already reported above is not reported a second
  // time.
  if (!removed.devices.empty() && caldor->IsEnumerating()) {
    caldor->RemoveEnumeration(2);
    ended();
  }
}

}  // namespace device
