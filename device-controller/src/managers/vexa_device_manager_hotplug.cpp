// Hot-plug handling: arrivals and removals of the maker's USB devices are
// queued by the monitor and applied as one burst by the settle timer, the hubs
// that root a product first. Arrivals build products or attach components to
// them; removals detach components and drop products.

#include <algorithm>

#include "common/clock.h"
#include "common/utils.h"
#include "composite_devices/caldor_system.h"
#include "composite_devices/tundril_system.h"
#include "logging/logger.h"
#include "managers/changing_scope.h"
#include "managers/manager_codes.h"
#include "managers/vexa_device_manager.h"
#include "platform/platform_utils.h"
#include "platform/pnp_provider.h"
#include "usb_devices/tablehub_device.h"

namespace device {
namespace {

// The path of a camera's HID function on hosts that give HID functions paths
// of their own; such a function is not the camera's video function.
constexpr char kHidPathMarker[] = "\\\\?\\hid#";

// Logged only when a burst is first put back. burst_waiting_ then stays set, so further waits log
// nothing until kBurstAppliedLine is logged once a whole burst applies.
constexpr char kBurstWaitsLine[] =
    "Cannot read the attached USB devices: arrivals wait for the next burst, after the settle time";
constexpr char kBurstAppliedLine[] = "The attached USB devices are read again: the waiting arrivals are applied";

// Each read is tried twice, with a sleep after every failed try, the last one included. An
// unreadable child list therefore costs about 1000 ms and an unreadable parent list about 500 ms
// before giving up.
constexpr int kEnumerationAttempts = 2;
constexpr std::chrono::milliseconds kChildrenRetryDelay{500};
constexpr std::chrono::milliseconds kParentsRetryDelay{250};

template <std::size_t N>
bool Contains(std::array<uint16_t, N> const& ids, uint16_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool IsHidPath(DeviceInfo const& info) { return utils::contains(info.device_path, kHidPathMarker, true); }

using platform::Presence;

// Returns kPresent on the first call that succeeds. Otherwise it returns the presence the last
// failing call reported. That value starts as kUnreadable, so a call that fails without setting it
// counts as unreadable and the event is retried.
Presence TryEnumerate(bool (*enumerate)(DeviceInfo const&, std::vector<DeviceInfo>*, Presence*),
                      DeviceInfo const& info, std::vector<DeviceInfo>* out, std::chrono::milliseconds retry_delay) {
  Presence presence = Presence::kUnreadable;
  for (int attempt = 0; attempt < kEnumerationAttempts; ++attempt) {
    if (enumerate(info, out, &presence)) return Presence::kPresent;
    clock::SleepFor(retry_delay);
  }
  return presence;
}

}  // namespace

// --- Queuing (monitor thread) ---

void VexaDeviceManager::OnDeviceArrival(DeviceInfo const& info) { QueuePnpEvent(true, info); }

// Removals share the arrivals' queue, so both keep their relative order within a burst.
void VexaDeviceManager::OnDeviceRemoval(DeviceInfo const& info) { QueuePnpEvent(false, info); }

void VexaDeviceManager::QueuePnpEvent(bool arrived, DeviceInfo const& info) {
  // Events of other vendors are dropped before they are logged or queued.
  if (!utils::IsVexaVid(info.vendor_id)) return;
  std::string const text = info.device_path + std::to_string(info.product_id);
  utils::Logger::Debug((arrived ? ">Arrival " : ">Removal ") + text);
  // Events of a device under firmware update are never queued. RebuildProduct later applies the
  // removals of the devices that are missing after the update.
  if (IsRunningFwu(info.uuid, info.product_id)) {
    utils::Logger::Debug(" >Ingored this device because it runnning fwu: " + text);
    return;
  }
  // Only the ids, path and uuid are carried into the event; the other fields of DeviceInfo keep
  // their defaults.
  auto event = std::make_shared<PnpEventInfo>();
  event->arrived = arrived;
  event->info.vendor_id = info.vendor_id;
  event->info.product_id = info.product_id;
  event->info.device_path = info.device_path;
  event->info.uuid = info.uuid;
  {
    // pnp_events_mutex_ guards the queue between the monitor thread and the settle-timer handler.
    std::lock_guard events(pnp_events_mutex_);
    pnp_events_.push_back(std::move(event));
  }
  // Re-arms the settle timer: the burst is applied once, after its last event.
  pnp_provider_->StartPnpTimer(kSettleTime.count());
}

// --- Applying the queue (settle timer) ---

void VexaDeviceManager::DeviceChangeHandler() {
  // device_changing_ stays raised for the whole burst; PollingLoop only ticks, without polling,
  // while it is above zero.
  ChangingScope changing(device_changing_);
  {
    // The queue lock is held until the burst ends, so QueuePnpEvent and RebuildProduct wait. New
    // events therefore land behind any events that are put back.
    std::lock_guard events(pnp_events_mutex_);
    std::vector<std::shared_ptr<PnpEventInfo>> root_hubs;
    std::vector<std::shared_ptr<PnpEventInfo>> others;
    // Drains the queue into a stable split: root-hub events first, then all others, each group in
    // arrival order. Example: with R a root hub, [camera+, R+, audio+] becomes [R+, camera+,
    // audio+], so R's product exists before the audio hub looks for its parent.
    while (!pnp_events_.empty()) {
      auto event = std::move(pnp_events_.front());
      pnp_events_.pop_front();
      if (!utils::IsVexaVid(event->info.vendor_id)) continue;
      (Contains(kRootHubPids, event->info.product_id) ? root_hubs : others).push_back(std::move(event));
    }
    std::vector<std::shared_ptr<PnpEventInfo>> burst = std::move(root_hubs);
    burst.insert(burst.end(), others.begin(), others.end());
    auto event = burst.begin();
    // Removals always run to their end. Only an arrival that returns kReadAgain stops the loop,
    // leaving the iterator on that arrival.
    for (; event != burst.end(); ++event) {
      if (!(*event)->arrived) {
        RemoveDevice((*event)->info);
      } else if (AddSupportDevice((*event)->info) == kReadAgain) {
        break;
      }
    }
    // Example: in the burst [R+, A+, X-], A+ returns kReadAgain. R+ stays applied, A+ and X- go
    // back to the front of the now empty queue in that order, and the timer is re-armed.
    if (event != burst.end()) {
      // What could not be read is not built incomplete, nor refused: this
      // arrival and every event after it wait, in their order, for the next
      // burst, as if they had come again.
      if (!burst_waiting_) utils::Logger::Warning(kBurstWaitsLine);
      burst_waiting_ = true;
      pnp_events_.insert(pnp_events_.begin(), event, burst.end());
      pnp_provider_->StartPnpTimer(kSettleTime.count());
    } else if (burst_waiting_) {
      utils::Logger::Info(kBurstAppliedLine);
      burst_waiting_ = false;
    }
  }
  // The product list is printed under its own lock, after the queue lock is released.
  std::lock_guard products(products_mutex_);
  utils::print_composite_devices(products_);
}

// Dispatches by product id. It returns 0 or a code:: value, or kReadAgain when a topology read
// failed, which DeviceChangeHandler treats as a request to try the event again in the next burst.
int VexaDeviceManager::AddSupportDevice(DeviceInfo const& info) {
  if (!utils::IsVexaVid(info.vendor_id)) return code::kNotVexaDevice;
  if (IsRunningFwu(info.uuid, info.product_id)) {
    utils::Logger::Debug("AddSupportDevice: running firmware update " + info.uuid + " Ignored this device");
    return code::kUpdating;
  }
  switch (info.product_id) {
    case kCameraPid: {
      // A camera below a full room system's hub becomes that product's video component; any other
      // camera roots a product of its own. Unreadable parents mean the camera is retried.
      std::optional<bool> const mervane = IsMervaneCamera(info);
      if (!mervane) return kReadAgain;
      return *mervane ? AddSystemComponent(DeviceType::kVideo, info) : AddTundrilSystem(info);
    }
    case kAudioHubPid:
      return AddSystemComponent(DeviceType::kAudio, info);
    case kSystemHubPidA:
    case kSystemHubPidB:
      return AddMervaneSystem(info);
    case kTableHubPid:
      return AddSystemComponent(DeviceType::kTableHub, info);
    default:
      return code::kUnsupportedProduct;
  }
}

// Three outcomes: nullopt when the parents cannot be read; false for a HID-path function or when
// no parent matches; true when a maker parent has an id in kCaldorCameraParentPids.
std::optional<bool> VexaDeviceManager::IsMervaneCamera(DeviceInfo const& info) {
  if (IsHidPath(info)) {
    utils::Logger::Debug("IsMervaneCamera - camera hid device. Skipping " + info.device_path);
    return false;
  }
  std::vector<DeviceInfo> parents;
  // A camera that left has no parents, and is no part of a full room system.
  if (TryEnumerateParents(info, &parents) == Presence::kUnreadable) return std::nullopt;
  return std::any_of(parents.begin(), parents.end(), [](DeviceInfo const& parent) {
    return utils::IsVexaVid(parent.vendor_id) && Contains(kCaldorCameraParentPids, parent.product_id);
  });
}

// --- Building products ---

void VexaDeviceManager::FireRefusal(int error, std::string const& uuid) {
  // A refusal is reported through the same added callback as a new product, with the error and a
  // SystemInfo that carries only the uuid.
  SystemInfo info;
  info.uuid = uuid;
  if (auto added = Get(composite_device_added_)) added(error, info);
}

// Checks are made under the list lock, children are read outside it, and registration goes through
// ProccessAddedSystem. Refusals fire FireRefusal, the second hub of a product returns 0 silently,
// and an unreadable topology returns kReadAgain with no callback.
int VexaDeviceManager::AddMervaneSystem(DeviceInfo const& hub) {
  int refusal = 0;
  {
    std::lock_guard products(products_mutex_);
    // Checks run in this order: already listed, then second hub, then the one-system limit.
    if (IsDeviceInList(hub)) {
      refusal = code::kAlreadyListed;
    } else if (std::optional<bool> const second = ShouldIgnoreDeviceInfo(ConferenceDeviceType::kCaldor, hub);
               !second) {
      return kReadAgain;
    } else if (*second) {
      // The second system hub of a product that its first hub already roots.
      return 0;
    } else if (std::any_of(products_.begin(), products_.end(), [](auto const& product) {
                 return product->GetConferenceDeviceType() == ConferenceDeviceType::kCaldor;
               })) {
      // One host carries at most one full room system.
      refusal = code::kMultipleSystems;
    }
  }
  // The refusal callback fires only after products_mutex_ is released.
  if (refusal != 0) {
    FireRefusal(refusal, hub.uuid);
    return refusal;
  }
  std::vector<DeviceInfo> children;
  if (int result = EnumerateProductChildren(hub, hub.uuid, &children); result != 0) return result;
  // Children of the maker's USB3 hub, when one is attached, are appended to the same list before
  // the product is built.
  if (!AddUSB3CaldorHubChildren(children)) return kReadAgain;
  auto product = std::make_shared<CaldorSystem>();
  product->InitDevices(hub.uuid, children);
  utils::Logger::Info("AddSystem - Adding system " + hub.uuid);
  return ProccessAddedSystem(product);
}

// Only kCaldor is checked; every other type returns false. The result is true when one system-hub
// id has the other system-hub id among its maker parents, e.g. hub B lying below hub A.
std::optional<bool> VexaDeviceManager::ShouldIgnoreDeviceInfo(ConferenceDeviceType type, DeviceInfo const& info) {
  if (type != ConferenceDeviceType::kCaldor) return false;
  std::vector<DeviceInfo> parents;
  Presence presence = Presence::kUnreadable;
  // A hub that left is below no other; its children are not found either.
  platform::utils::EnumerateParentDevices(info, &parents, &presence);
  if (presence == Presence::kUnreadable) return std::nullopt;
  return std::any_of(parents.begin(), parents.end(), [&info](DeviceInfo const& parent) {
    if (!utils::IsVexaVid(parent.vendor_id)) return false;
    return (info.product_id == kSystemHubPidA && parent.product_id == kSystemHubPidB) ||
           (info.product_id == kSystemHubPidB && parent.product_id == kSystemHubPidA);
  });
}

// The first attached maker device with kUsb3HubPid is taken. Having no such hub returns true; only
// an unreadable device list or unreadable hub children return false, which the caller turns into
// kReadAgain.
bool VexaDeviceManager::AddUSB3CaldorHubChildren(std::vector<DeviceInfo>& children) {
  std::vector<DeviceInfo> devices;
  if (!platform::utils::EnumerateUsbDevices(&devices)) return false;
  auto hub = std::find_if(devices.begin(), devices.end(), [](DeviceInfo const& device) {
    return utils::IsVexaVid(device.vendor_id) && device.product_id == kUsb3HubPid;
  });
  // A hub that left meanwhile has nothing behind it.
  return hub == devices.end() || TryEnumerateChildren(*hub, &children) != Presence::kUnreadable;
}

// kPresent gives 0. kAbsent fires kChildrenNotEnumerated under the `arrived` uuid. kUnreadable
// gives kReadAgain with no refusal, so the arrival is retried.
int VexaDeviceManager::EnumerateProductChildren(DeviceInfo const& hub, std::string const& arrived,
                                                std::vector<DeviceInfo>* children) {
  switch (TryEnumerateChildren(hub, children)) {
    case Presence::kPresent:
      return 0;
    case Presence::kAbsent:
      FireRefusal(code::kChildrenNotEnumerated, arrived);
      return code::kChildrenNotEnumerated;
    case Presence::kUnreadable:
      break;
  }
  return kReadAgain;
}

// The product is rooted at the camera's nearest maker hub with an id in kCameraHubPids, and takes
// that hub's uuid. Refusals are reported under the camera's uuid.
int VexaDeviceManager::AddTundrilSystem(DeviceInfo const& camera) {
  if (IsHidPath(camera)) {
    utils::Logger::Debug("AddTundrilSystem - camera hid device. Skipping " + camera.device_path);
    return code::kCameraHidDevice;
  }
  std::vector<DeviceInfo> parents;
  Presence const camera_presence = TryEnumerateParents(camera, &parents);
  if (camera_presence == Presence::kUnreadable) return kReadAgain;
  // An empty parent list is refused in the same way as an absent camera.
  if (camera_presence == Presence::kAbsent || parents.empty()) {
    FireRefusal(code::kParentsNotEnumerated, camera.uuid);
    return code::kParentsNotEnumerated;
  }
  // The nearest of the camera's own hubs: parents come root first.
  auto hub = std::find_if(parents.rbegin(), parents.rend(), [](DeviceInfo const& parent) {
    return utils::IsVexaVid(parent.vendor_id) && Contains(kCameraHubPids, parent.product_id);
  });
  if (hub == parents.rend()) {
    FireRefusal(code::kParentsNotEnumerated, camera.uuid);
    return code::kParentsNotEnumerated;
  }
  bool listed = false;
  {
    std::lock_guard products(products_mutex_);
    // The list lock covers only this check; children are read after it is released.
    listed = IsDeviceInList(*hub);
  }
  if (listed) {
    FireRefusal(code::kAlreadyListed, camera.uuid);
    return code::kAlreadyListed;
  }
  std::vector<DeviceInfo> children;
  if (int result = EnumerateProductChildren(*hub, camera.uuid, &children); result != 0) return result;
  auto product = std::make_shared<TundrilSystem>();
  utils::Logger::Info("AddSystem - Adding system " + hub->uuid);
  product->InitDevices(hub->uuid, children);
  return ProccessAddedSystem(product);
}

// All of this runs under products_mutex_, composite_device_added_ included. That callback gets
// GetSystemInfo's error, yet the function returns 0 and lists the product whatever that error is.
int VexaDeviceManager::ProccessAddedSystem(std::shared_ptr<CompositeDevice> const& product) {
  std::lock_guard products(products_mutex_);
  SystemInfo info;
  int const error = product->GetSystemInfo(&info);
  notarel_->RecordProductInfo(info);
  notarel_->RecordProductInfo(product->GetConferenceDeviceType(), true);

  std::string version_file;
  bool update_available = false;
  CheckFirmwareUpdate(product, &version_file, &update_available);
  SnapshotConfiguration(product, false, false);
  if (auto added = Get(composite_device_added_)) added(error, info);

  if (product->GetConferenceDeviceType() == ConferenceDeviceType::kCaldor) {
    // The baseline of the topology comparison of later polls.
    SystemInfo current, removed, added;
    product->SnapshotDiff(&current, &removed, &added);
  }
  // The product reaches the manager's update and state handlers only through these bindings, which
  // capture this.
  product->BindCompFirmwareUpdateDidStart(
      [this](std::string const& uuid, std::string const& current, std::string const& target) {
        OnCompFirmwareUpdateDidStart(uuid, current, target);
      });
  product->BindCompFirmwareUpdateDidFinish(
      [this](std::string const& uuid, int error) { OnCompFirmwareUpdateDidFinish(uuid, error); });
  product->BindCompFirmwareUpdateDidProgress(
      [this](CompFirmwareUpdateState const& state) { OnCompFirmwareUpdateDidProgress(state); });
  product->BindCompDeviceStateChanged(
      [this](std::string const& uuid, DeviceState state) { OnCompDeviceStateChanged(uuid, state); });
  // The product is appended only after its added callback has run.
  products_.push_back(product);
  return 0;
}

void VexaDeviceManager::OnCompDeviceStateChanged(std::string const& uuid, DeviceState state) {
  if (auto changed = Get(device_state_changed_)) changed(uuid, state);
}

// --- Attaching components ---

int VexaDeviceManager::AddSystemComponent(DeviceType type, DeviceInfo const& info) {
  // nullopt means the parents could not be read, and the arrival is retried. An engaged but null
  // pointer means no parent product was found, and it is reported as an orphan under
  // kParentNotFound.
  std::optional<std::shared_ptr<CompositeDevice>> const parent = FindParentCompositeDevice(info);
  if (!parent) return kReadAgain;
  std::shared_ptr<CompositeDevice> const& product = *parent;
  if (!product) {
    SystemInfo orphan;
    SystemDeviceInfo component;
    component.pid = info.product_id;
    component.uuid = info.uuid;
    orphan.devices.push_back(component);
    if (auto added = Get(usb_device_added_)) added(code::kParentNotFound, orphan);
    return code::kParentNotFound;
  }
  DeviceInfo copy;
  copy.CopyDeviceInfo(info);
  // The path is checked on a copy. A failure returns kIncorrectDevice without any callback.
  if (!platform::utils::VerifyDevicePath(type, copy)) return code::kIncorrectDevice;

  SystemInfo description;
  int result = 0;
  {
    std::lock_guard products(products_mutex_);
    bool attached = false;
    switch (type) {
      case DeviceType::kTableHub:
        attached = product->AddDevice(std::make_shared<TableHubDevice>(copy));
        break;
      case DeviceType::kAudio:
        attached = product->AddAudioDevices(copy);
        break;
      case DeviceType::kVideo:
        attached = product->AddVideoDevices(copy);
        break;
      default:
        break;
    }
    // A component the product refuses ends here without any callback.
    if (!attached) return code::kAddUsbDeviceFailed;
    // GetUsbSystemInfo's result becomes the callback's error, while the function returns 0 once
    // the component is attached.
    result = product->GetUsbSystemInfo(info.uuid, true, &description);
    product->GetSystemInfo(&description);
    notarel_->RecordProductInfo(description);
    SnapshotConfiguration(product, false, true);
  }
  // The callback runs after products_mutex_ is released.
  if (auto added = Get(usb_device_added_)) added(result, description);
  return 0;
}

std::optional<std::shared_ptr<CompositeDevice>> VexaDeviceManager::FindParentCompositeDevice(
    DeviceInfo const& info) {
  // Returning none gives an engaged optional that holds null, which callers tell apart from
  // nullopt.
  std::shared_ptr<CompositeDevice> const none;
  if (!utils::IsVexaVid(info.vendor_id)) return none;
  std::vector<DeviceInfo> parents;
  switch (TryEnumerateParents(info, &parents)) {
    case Presence::kPresent:
      break;
    case Presence::kAbsent:
      return none;
    case Presence::kUnreadable:
      return std::nullopt;
  }
  std::lock_guard products(products_mutex_);
  // Parents are scanned in the order the read gives them, and the first maker parent whose uuid
  // names a listed product wins.
  for (auto const& parent : parents) {
    if (!utils::IsVexaVid(parent.vendor_id)) continue;
    if (auto product = FindProductLocked(parent.uuid)) return product;
  }
  // A camera with no matching parent falls back to the first product without a video component,
  // whatever the topology. Example: with the list [P1 has video, P2 has none], the camera goes to
  // P2.
  if (info.product_id == kCameraPid) {
    auto without_camera = std::find_if(products_.begin(), products_.end(),
                                       [](auto const& product) { return !product->FindDevice(DeviceType::kVideo); });
    if (without_camera != products_.end()) return *without_camera;
  }
  return none;
}

Presence VexaDeviceManager::TryEnumerateChildren(DeviceInfo const& info, std::vector<DeviceInfo>* children) {
  // A child read that fails is retried after 500 ms.
  return TryEnumerate(&platform::utils::EnumerateChildrenDevices, info, children, kChildrenRetryDelay);
}

Presence VexaDeviceManager::TryEnumerateParents(DeviceInfo const& info, std::vector<DeviceInfo>* parents) {
  // A parent read that fails is retried after 250 ms.
  return TryEnumerate(&platform::utils::EnumerateParentDevices, info, parents, kParentsRetryDelay);
}

// --- Removals ---

int VexaDeviceManager::RemoveDevice(DeviceInfo const& info) {
  if (!utils::IsVexaVid(info.vendor_id)) return code::kNotVexaDevice;
  if (IsRunningFwu(info.uuid, info.product_id)) {
    utils::Logger::Debug("RemoveDevice: running firmware update " + info.uuid + " Ignored this device");
    return code::kUpdating;
  }
  // A device with no uuid matches nothing, so it returns 0 at once.
  if (info.uuid.empty()) return 0;

  std::lock_guard products(products_mutex_);
  bool detached = false;
  // Every product is asked, not just the first match. removed is read before the detach, while the
  // component is still present.
  for (auto const& product : products_) {
    SystemInfo removed;
    product->GetUsbSystemInfo(info.uuid, false, &removed);
    bool was_audio_hub = false;
    if (!product->RemoveDevice(info.uuid, &was_audio_hub)) continue;
    SystemInfo description;
    product->GetSystemInfo(&description);
    notarel_->RecordProductInfo(description);
    // The audio hub stores the configuration: without it there is nothing to compare.
    if (!was_audio_hub) SnapshotConfiguration(product, true, true);
    if (auto removed_callback = Get(usb_device_removed_)) removed_callback(removed);
    // Non-USB devices behind the removed component go with it.
    DetachDevicesBehindHub(product, removed);
    detached = true;
  }

  // The product to drop is the one whose own uuid is the removed device's, e.g. its root hub.
  // Failing that, after a detach, it is the first product left with zero devices.
  auto dropped = std::find_if(products_.begin(), products_.end(), [&info](auto const& product) {
    return utils::EqualStrings(product->GetUUID(), info.uuid, true);
  });
  if (dropped == products_.end() && detached) {
    dropped = std::find_if(products_.begin(), products_.end(),
                           [](auto const& product) { return product->GetDeviceCount() == 0; });
  }
  if (dropped == products_.end()) return 0;
  (*dropped)->CloseDevices();
  utils::Logger::Info("VexaDeviceManager::RemoveDevice - Removing composite device " + info.uuid);
  notarel_->RecordProductInfo((*dropped)->GetConferenceDeviceType(), false);
  products_.erase(dropped);
  if (auto removed_callback = Get(composite_device_removed_)) removed_callback(info.uuid);
  return 0;
}

void VexaDeviceManager::DetachDevicesBehindHub(std::shared_ptr<CompositeDevice> const& product,
                                               SystemInfo const& removed) {
  // Fetched once; each kind actually removed gives one call with the product's uuid and the
  // removed hub's uuid.
  auto const property_removed = Get(usb_property_removed_);
  for (auto const& entry : removed.devices) {
    std::vector<DeviceType> behind;
    // An audio hub takes both speakers with it; a table hub takes the mic pods and mic-pod hubs.
    if (entry.type == DeviceType::kAudio) behind = {DeviceType::kLeftSpeaker, DeviceType::kRightSpeaker};
    if (entry.type == DeviceType::kTableHub) behind = {DeviceType::kMicPod, DeviceType::kMicPodHub};
    for (DeviceType type : behind) {
      SystemInfo detached;
      if (product->RemoveNonUsbDevices(type, &detached) && property_removed) {
        property_removed(product->GetUUID(), entry.uuid, detached);
      }
    }
  }
}

void VexaDeviceManager::ReEnumerateCompositeDevice(std::string const& uuid) {
  utils::Logger::Debug("ReEnumerateCompositeDevice: Removing composite device.\n");
  // Read first: a product dropped before a read that fails would be gone
  // without a word, and nothing would bring it back. It stays listed until a
  // read succeeds.
  std::vector<DeviceInfo> devices;
  if (!platform::utils::EnumerateUsbDevices(&devices)) {
    utils::Logger::Debug("ReEnumerateCompositeDevice: error enumerating.\n");
    ReadAgainForRebuild(uuid);
    return;
  }
  RebuildProduct(uuid, devices);
}

// RemoveDevice and DevicesLeft each take products_mutex_ themselves, so the removals must run
// before this scope takes it. The mutex order is queue first, then list, as in
// DeviceChangeHandler.
void VexaDeviceManager::RebuildProduct(std::string const& uuid, std::vector<DeviceInfo> const& attached) {
  {
    // Applied as a burst is: after and before the bursts of the settle timer,
    // with polling held off.
    ChangingScope changing(device_changing_);
    std::lock_guard events(pnp_events_mutex_);
    // Removals of the product's devices were dropped while it was busy. Those
    // of the devices this read no longer shows are applied now, as they would
    // have been outside an update: a product that left is announced gone.
    for (auto const& left : DevicesLeft(uuid, attached)) RemoveDevice(left);
    std::lock_guard products(products_mutex_);
    auto found = std::find_if(products_.begin(), products_.end(), [&uuid](auto const& product) {
      return utils::EqualStrings(product->GetUUID(), uuid, true);
    });
    // The product is dropped without composite_device_removed_; the arrivals queued below build it
    // again.
    if (found != products_.end()) {
      (*found)->CloseDevices();
      utils::Logger::Info("VexaDeviceManager::ReEnumerateCompositeDevice - Removing composite device " + uuid);
      products_.erase(found);
    }
  }
  utils::Logger::Debug("ReEnumerateCompositeDevice: Re-enumerating composite device.\n");
  // Runs after the scope ends, because QueuePnpEvent takes pnp_events_mutex_ itself. Devices of
  // other vendors are filtered out there.
  for (auto const& info : attached) OnDeviceArrival(info);
}

// Example: product U with components C1 and C2, and a read showing U plus C1 with the same ids,
// yields [C2]. If U is not shown, a root record with vendor kVexaVendorId, path and uuid U, and a
// default product id comes first.
std::vector<DeviceInfo> VexaDeviceManager::DevicesLeft(std::string const& uuid,
                                                       std::vector<DeviceInfo> const& attached) const {
  std::lock_guard products(products_mutex_);
  auto product = FindProductLocked(uuid);
  if (!product) return {};
  // Whether the read shows a device at that location, with these ids when given.
  auto const shown = [&attached](std::string const& device_uuid, DeviceInfo const* ids) {
    return std::any_of(attached.begin(), attached.end(), [&](DeviceInfo const& device) {
      // With ids given, a different device at the same location counts as left.
      return utils::EqualStrings(device.uuid, device_uuid, true) &&
             (ids == nullptr || (device.vendor_id == ids->vendor_id && device.product_id == ids->product_id));
    });
  };
  std::vector<DeviceInfo> left;
  // The product's own device, whose ids the product does not keep: a maker's
  // device, as every product is built on one, at the product's location.
  if (!shown(uuid, nullptr)) {
    DeviceInfo root;
    root.vendor_id = kVexaVendorId;
    root.device_path = uuid;
    root.uuid = uuid;
    left.push_back(root);
  }
  for (auto const& component : product->GetDevices()) {
    DeviceInfo const info = component->GetDeviceInfo();
    // A component that shares a uuid already listed, e.g. the root's, is not added twice.
    bool const listed = std::any_of(left.begin(), left.end(), [&info](DeviceInfo const& device) {
      return utils::EqualStrings(device.uuid, info.uuid, true);
    });
    if (!listed && !shown(info.uuid, &info)) left.push_back(info);
  }
  return left;
}

}  // namespace device
