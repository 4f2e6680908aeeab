/*
 * Holds a product made of several USB component objects, and answers questions that span those
 * components. Components join through AddDevice, which binds each one's progress reports back to
 * this product weakly, and leave through RemoveDevice, which closes them. Lookups copy the list
 * under state_mutex_ and then call the components without holding the lock. Descriptions, the
 * configuration snapshot and brand detection each open a component, ask it, and close it again. An
 * update claims the flag with BeginUpdate and clears it through EndUpdate or CleanUpUpdate, which
 * also reports the result to the bound finish callback.
 */
#include "composite_devices/composite_device.h"

#include <algorithm>
#include <array>

#include "common/utils.h"
#include "common/vexa_error.h"
#include "composite_devices/product_codes.h"
#include "composite_devices/scoped_open_close_device.h"
#include "logging/logger.h"
#include "usb_devices/eeprom_device.h"
#include "usb_devices/video_device.h"
#include "usb_devices/videoble_device.h"

namespace device {
namespace {

using utils::Logger;

// Identifiers are compared with letter case ignored, as the header's lookup comment states.
bool SameUuid(std::string const& a, std::string const& b) { return utils::EqualStrings(a, b, true); }

// The video function: the camera's video, EEPROM, BLE and MCU components. GetAllVideoDevices and
// the whole-function description use this set.
bool IsVideoKind(DeviceType type) {
  return type == DeviceType::kVideo || type == DeviceType::kEeprom || type == DeviceType::kVideoBle ||
         type == DeviceType::kMcu;
}

// The audio function: the audio hub, codec and audio BLE components.
bool IsAudioKind(DeviceType type) {
  return type == DeviceType::kAudio || type == DeviceType::kCodec || type == DeviceType::kAudioBle;
}

// Counts the records whose type is any of `types`, capped at 255 so the count fits the uint8_t
// configuration fields. For example, 300 matching records yield 255, and a left and a right
// speaker yield 2.
uint8_t CountOf(SystemInfo const& description, std::initializer_list<DeviceType> types) {
  auto count = std::count_if(description.devices.begin(), description.devices.end(), [&](auto const& record) {
    return std::find(types.begin(), types.end(), record.type) != types.end();
  });
  return static_cast<uint8_t>(std::min<std::ptrdiff_t>(count, 255));
}

// 1 when the component's device is attached, 0 when there is none; false
// when the host could not tell, which is no count at all.
bool PresentCount(std::shared_ptr<UsbDevice> const& component, uint8_t* count) {
  // A null component counts as absent, so a product without that component reports 0 instead of
  // failing.
  platform::Presence const presence = component ? component->IsPresent() : platform::Presence::kAbsent;
  *count = presence == platform::Presence::kPresent ? 1 : 0;
  return presence != platform::Presence::kUnreadable;
}

// Raises the stored count to the attached one; a smaller attached count marks
// the expected device as missing. The stored count is never lowered here.
void Compare(uint8_t attached, uint8_t* stored, bool* changed, bool* missing) {
  // Example: with attached 2 and stored 3, missing is set and 3 is kept. With attached 4 and
  // stored 3, 4 is stored and changed is set. The flags are only ever set, never cleared, so they
  // accumulate over all six calls.
  if (attached > *stored) {
    *stored = attached;
    *changed = true;
  } else if (attached < *stored) {
    *missing = true;
  }
}

}  // namespace

// Every product starts with its own image provider, so the path setters can use it without a null
// check.
CompositeDevice::CompositeDevice(ConferenceDeviceType type)
    : type_(type), image_provider_(std::make_shared<ImageProvider>()) {}

// Components that are shared elsewhere outlive the product, but they are left closed.
CompositeDevice::~CompositeDevice() { CloseDevices(); }

// The flag is cleared before the finish callback runs, so a callback that starts another update
// finds BeginUpdate succeeding. The callback is a copy taken under the lock and called outside it.
void CompositeDevice::CleanUpUpdate(int code) {
  is_updating_ = false;
  if (auto finish = FinishCallback()) finish(GetUUID(), code);
}

// --- Identity ---

ConferenceDeviceType CompositeDevice::GetConferenceDeviceType() const { return type_; }

void CompositeDevice::SetConferenceDeviceType(ConferenceDeviceType type) { type_ = type; }

std::string CompositeDevice::GetUUID() const {
  std::lock_guard lock(state_mutex_);
  return uuid_;
}

void CompositeDevice::SetUUID(std::string const& uuid) {
  std::lock_guard lock(state_mutex_);
  uuid_ = uuid;
}

// Returns a copy, so callers can iterate and call components without holding state_mutex_.
// Components added or removed afterwards are not seen in that copy.
CompositeDevice::DeviceList CompositeDevice::GetDevices() const {
  std::lock_guard lock(state_mutex_);
  return devices_;
}

std::size_t CompositeDevice::GetDeviceCount() const {
  std::lock_guard lock(state_mutex_);
  return devices_.size();
}

// Iterates a copy, so CloseDevice is called without the lock held.
void CompositeDevice::CloseDevices() {
  for (auto const& component : GetDevices()) component->CloseDevice();
}

// --- Lookups ---

std::shared_ptr<UsbDevice> CompositeDevice::FindDevice(DeviceType type) const {
  std::lock_guard lock(state_mutex_);
  // The first match in list order wins: when several components share a kind, the earliest one
  // added is returned.
  auto it = std::find_if(devices_.begin(), devices_.end(),
                         [type](auto const& component) { return component->GetDeviceType() == type; });
  return it == devices_.end() ? nullptr : *it;
}

std::shared_ptr<UsbDevice> CompositeDevice::FindDevice(std::string const& uuid) const {
  // An empty identifier finds nothing, not even a component whose identifier is also empty.
  if (uuid.empty()) return nullptr;
  std::lock_guard lock(state_mutex_);
  auto it = std::find_if(devices_.begin(), devices_.end(), [&uuid](auto const& component) {
    return SameUuid(component->GetMutableDeviceInfo().uuid, uuid);
  });
  return it == devices_.end() ? nullptr : *it;
}

// Returns an empty string when the product has no component of that kind.
std::string CompositeDevice::GetComponentUUID(DeviceType type) const {
  auto component = FindDevice(type);
  return component ? component->GetDeviceInfo().uuid : std::string();
}

// `out` is cleared first, so results never mix with a previous call's.
void CompositeDevice::GetAllVideoDevices(DeviceList* out) const {
  out->clear();
  for (auto const& component : GetDevices()) {
    if (IsVideoKind(component->GetDeviceType())) out->push_back(component);
  }
}

void CompositeDevice::GetAllAudioDevices(DeviceList* out) const {
  out->clear();
  for (auto const& component : GetDevices()) {
    if (IsAudioKind(component->GetDeviceType())) out->push_back(component);
  }
}

// Empty identifiers never match, so components without an identifier are never treated as
// duplicates of each other.
bool CompositeDevice::IsDeviceInList(std::shared_ptr<UsbDevice> const& component) const {
  if (!component) return false;
  std::string const uuid = component->GetDeviceInfo().uuid;
  if (uuid.empty()) return false;
  for (auto const& listed : GetDevices()) {
    std::string const listed_uuid = listed->GetDeviceInfo().uuid;
    if (!listed_uuid.empty() && SameUuid(listed_uuid, uuid) &&
        listed->GetDeviceType() == component->GetDeviceType()) {
      return true;
    }
  }
  return false;
}

// --- The component list ---

bool CompositeDevice::AddDevice(std::shared_ptr<UsbDevice> const& component) {
  // The identifier is read only for the log lines. A null component fails the duplicate check,
  // which returns false, and is then refused on the null check below.
  std::string const uuid = component ? component->GetDeviceInfo().uuid : std::string();
  if (IsDeviceInList(component)) {
    Logger::Debug("CompositeDevice::AddDevice - device already exists uuid:" + uuid);
    return false;
  }
  if (!component) return false;
  Logger::Debug("CompositeDevice::AddDevice - added device w uuid: " + uuid);
  // The progress callback is bound before the component joins the list. If the product is not
  // owned by a shared_ptr, weak_from_this is empty and progress is dropped.
  component->BindFirmwareUpdateDidProgress(
      [product = weak_from_this()](DeviceType type, DeviceInfo const& info, int percent) {
        if (auto self = product.lock()) self->UpdateProgress(type, info, percent);
      });
  std::lock_guard lock(state_mutex_);
  devices_.push_back(component);
  return true;
}

// Loops until no component with the identifier remains, because one USB device carries several
// components. Each one is erased under the lock, then closed and logged with the lock released.
bool CompositeDevice::RemoveDevice(std::string const& uuid, bool* was_audio_hub) {
  *was_audio_hub = false;
  bool removed_any = false;
  for (;;) {
    std::shared_ptr<UsbDevice> removed;
    {
      std::lock_guard lock(state_mutex_);
      auto it = std::find_if(devices_.begin(), devices_.end(), [&uuid](auto const& component) {
        return SameUuid(component->GetMutableDeviceInfo().uuid, uuid);
      });
      if (it == devices_.end()) break;
      removed = *it;
      devices_.erase(it);
    }
    // Only the kAudio component sets the flag; a codec or audio BLE component with the same
    // identifier does not.
    if (removed->GetDeviceType() == DeviceType::kAudio) *was_audio_hub = true;
    removed->CloseDevice();
    Logger::Debug("CompositeDevice::RemoveDevice - removed usb device " + removed->GetDeviceInfo().device_path);
    removed_any = true;
  }
  return removed_any;
}

// Returns false, leaving `out` untouched, when no description is cached yet.
bool CompositeDevice::RemoveNonUsbDevices(DeviceType type, SystemInfo* out) {
  std::lock_guard lock(state_mutex_);
  if (!system_info_) return false;
  // Readers may hold the cached description, so the change goes to a copy.
  auto remaining = std::make_shared<SystemInfo>(*system_info_);
  SystemInfo moved;
  moved.CopyWithoutAllDeviceInfoAndUpdateState(*remaining);
  moved.update_state = remaining->update_state;
  for (auto const& record : remaining->devices) {
    if (record.type == type) moved.devices.push_back(record);
  }
  // Each moved record removes the first cached record with a case-insensitively equal identifier.
  // For example, two mic pods moved remove two cached entries.
  for (auto const& record : moved.devices) {
    auto it = std::find_if(remaining->devices.begin(), remaining->devices.end(),
                           [&record](auto const& cached) { return SameUuid(cached.uuid, record.uuid); });
    if (it != remaining->devices.end()) remaining->devices.erase(it);
  }
  // The replacement happens under the lock, so readers see either the old description or the new
  // one, never a half-edited one.
  system_info_ = std::move(remaining);
  // True only when at least one record of `type` was cached.
  bool const moved_any = !moved.devices.empty();
  *out = std::move(moved);
  return moved_any;
}

// Without whole_function, only the found component is chosen. With it, a video or audio hit brings
// in every component of that function and a table hub stands alone. Any other kind chooses
// nothing, which the caller turns into kDeviceNotFound.
void CompositeDevice::ChooseFunctionComponents(std::shared_ptr<UsbDevice> const& found, bool whole_function,
                                               DeviceList* chosen) const {
  if (!whole_function) {
    chosen->push_back(found);
    return;
  }
  switch (found->GetDeviceType()) {
    case DeviceType::kVideo:
      GetAllVideoDevices(chosen);
      break;
    case DeviceType::kAudio:
      GetAllAudioDevices(chosen);
      break;
    case DeviceType::kTableHub:
      chosen->push_back(found);
      break;
    default:
      break;
  }
}

int CompositeDevice::GetUsbSystemInfo(std::string const& uuid, bool whole_function, SystemInfo* out) {
  auto found = FindDevice(uuid);
  if (!found) return code::kDeviceNotFound;
  DeviceList chosen;
  ChooseFunctionComponents(found, whole_function, &chosen);
  if (chosen.empty()) return code::kDeviceNotFound;

  SystemInfo description;
  description.type = type_;
  description.uuid = GetUUID();
  for (auto const& component : chosen) {
    SystemDeviceInfo record;
    DeviceInfo const info = component->GetDeviceInfo();
    record.type = component->GetDeviceType();
    record.pid = info.product_id;
    record.uuid = info.uuid;
    // Name and version are read only through an open handle. A component that does not open still
    // gets a record with its kind, product id and identifier.
    if (component->OpenDevice() == 0) {
      component->GetDeviceName(&record.name);
      component->GetDeviceVersion(&record.version);
      component->CloseDevice();
    }
    description.devices.push_back(std::move(record));
  }
  *out = std::move(description);
  return 0;
}

// --- Callbacks ---

void CompositeDevice::BindCompDeviceStateChanged(DeviceStateChanged callback) {
  std::lock_guard lock(state_mutex_);
  if (callback) device_state_changed_ = std::move(callback);
}

void CompositeDevice::BindCompFirmwareUpdateDidProgress(FirmwareUpdateDidProgress callback) {
  std::lock_guard lock(state_mutex_);
  if (callback) firmware_update_did_progress_ = std::move(callback);
}

void CompositeDevice::BindCompFirmwareUpdateDidStart(FirmwareUpdateDidStart callback) {
  std::lock_guard lock(state_mutex_);
  if (callback) firmware_update_did_start_ = std::move(callback);
}

void CompositeDevice::BindCompFirmwareUpdateDidFinish(FirmwareUpdateDidFinish callback) {
  std::lock_guard lock(state_mutex_);
  if (callback) firmware_update_did_finish_ = std::move(callback);
}

// Callbacks are returned by copy, so callers invoke them outside state_mutex_.
CompositeDevice::DeviceStateChanged CompositeDevice::DeviceStateChangedCallback() const {
  std::lock_guard lock(state_mutex_);
  return device_state_changed_;
}

CompositeDevice::FirmwareUpdateDidProgress CompositeDevice::ProgressCallback() const {
  std::lock_guard lock(state_mutex_);
  return firmware_update_did_progress_;
}

CompositeDevice::FirmwareUpdateDidStart CompositeDevice::StartCallback() const {
  std::lock_guard lock(state_mutex_);
  return firmware_update_did_start_;
}

CompositeDevice::FirmwareUpdateDidFinish CompositeDevice::FinishCallback() const {
  std::lock_guard lock(state_mutex_);
  return firmware_update_did_finish_;
}

std::shared_ptr<SystemInfo> CompositeDevice::CachedSystemInfo() const {
  std::lock_guard lock(state_mutex_);
  return system_info_;
}

void CompositeDevice::SetCachedSystemInfo(std::shared_ptr<SystemInfo> info) {
  std::lock_guard lock(state_mutex_);
  system_info_ = std::move(info);
}

// --- Firmware package ---

void CompositeDevice::SetImageProviderPaths(std::string const& image_folder, std::string const& version_file) {
  image_provider_->SetImagePath(image_folder);
  image_provider_->SetVersionFilePath(version_file);
}

void CompositeDevice::SetImageProviderVersionPath(std::string const& version_file) {
  image_provider_->SetVersionFilePath(version_file);
}

// Parses into a local first and publishes it under the lock only on success, so a failed parse
// keeps the previous version.
int CompositeDevice::LoadImageVersion() {
  if (!image_provider_) return code::kImageReadFailed;
  image_version parsed;
  if (!image_provider_->GetImageVersions(&parsed)) return code::kImageVersionFailed;
  auto shared = std::make_shared<image_version>(std::move(parsed));
  std::lock_guard lock(state_mutex_);
  image_version_ = std::move(shared);
  return 0;
}

// Builds a local map and writes `images` only after every writer has prepared, so on failure the
// caller's map is unchanged. Images are keyed by the type PrepareImage reports, and a later image
// of the same type replaces an earlier one.
int CompositeDevice::PrepareUpdateImages(DeviceList const& writers, PreparedImages* images) const {
  PreparedImages prepared;
  for (auto const& component : writers) {
    PreparedImage image;
    if (int result = component->PrepareImage(*image_provider_, &image); result != 0) {
      Logger::Error("The firmware package's image of device type " +
                    std::to_string(static_cast<int>(component->GetDeviceType())) +
                    " is refused before the update writes anything: " + vexa::error::toString(result));
      return result;
    }
    prepared[image.type] = std::move(image);
  }
  *images = std::move(prepared);
  return 0;
}

// Reloads the version file on every call, so a package changed on disk is picked up.
int CompositeDevice::GetTargetPackageVersion(std::string* version) {
  if (int result = LoadImageVersion(); result != 0) return result;
  *version = ParsedPackageVersion();
  return 0;
}

std::shared_ptr<image_version> CompositeDevice::ImageVersion() const {
  std::lock_guard lock(state_mutex_);
  return image_version_;
}

std::string CompositeDevice::ParsedPackageVersion() const {
  auto parsed = ImageVersion();
  return parsed ? parsed->package_version : std::string();
}

// --- Configuration snapshot ---

int CompositeDevice::SnapshotConfiguration(bool from_device, Configuration* expected, Configuration* actual,
                                           bool* missing) {
  // Only kCaldor supports the snapshot; other kinds return before any attempt is made.
  if (type_ != ConferenceDeviceType::kCaldor) return code::kUnsupportedProduct;
  if (!expected || !actual || !missing) return code::kInvalidPointer;
  int result = 0;
  // Makes up to kSnapshotAttempts tries, sleeping kSnapshotRetryDelay after each failure,
  // including the last. Three failures therefore spend about 1.5 s waiting and return the last
  // try's code.
  for (int attempt = 0; attempt < kSnapshotAttempts; ++attempt) {
    result = TrySnapshotConfiguration(from_device, expected, actual, missing);
    if (result == 0) return 0;
    utils::SleepForMs(kSnapshotRetryDelay.count());
  }
  return result;
}

// Mic pods, hubs and speakers are counted from the description's records. Camera, table hub and TV
// hub are counted from whether their USB component reports itself present. The && chain stops at
// the first unreadable presence, so the later counts are not read.
int CompositeDevice::CountAttached(SystemInfo const& description, Configuration* actual) const {
  actual->mic_pod_count = CountOf(description, {DeviceType::kMicPod});
  actual->mic_pod_hub_count = CountOf(description, {DeviceType::kMicPodHub});
  actual->speaker_count = CountOf(description, {DeviceType::kLeftSpeaker, DeviceType::kRightSpeaker});
  bool const told = PresentCount(FindDevice(DeviceType::kVideo), &actual->camera_count) &&
                    PresentCount(FindDevice(DeviceType::kTableHub), &actual->table_hub_count) &&
                    PresentCount(FindDevice(DeviceType::kAudio), &actual->tv_hub_count);
  return told ? 0 : code::kIoControlFailed;
}

int CompositeDevice::TrySnapshotConfiguration(bool from_device, Configuration* expected, Configuration* actual,
                                              bool* missing) {
  if (type_ != ConferenceDeviceType::kCaldor) return code::kUnsupportedProduct;
  if (!expected || !actual || !missing) return code::kInvalidPointer;
  *missing = false;
  Configuration stored;
  if (int result = GetDeviceConfig(&stored); result != 0) return result;
  // A stored configuration outside its limits is refused before anything is compared or written
  // back.
  if (!stored.IsWithinLimits()) return code::kAbnormalConfiguration;

  SystemInfo description;
  auto cached = CachedSystemInfo();
  // When from_device is set or nothing is cached yet, a fresh description is read from the
  // product. Otherwise the cached copy is used as it stands.
  if (from_device || !cached) {
    if (int result = GetSystemInfo(&description); result != 0) return result;
  } else {
    description = *cached;
  }

  Configuration attached;
  // Without the counts nothing is compared: a device that could not be told
  // is neither missing nor to be stored as expected.
  if (int result = CountAttached(description, &attached); result != 0) return result;
  // Example: with 2 mic pods stored and 3 attached, 3 is stored and written back. With 1 attached
  // instead, missing is set and 2 stays expected.
  bool changed = false;
  Compare(attached.mic_pod_count, &stored.mic_pod_count, &changed, missing);
  Compare(attached.mic_pod_hub_count, &stored.mic_pod_hub_count, &changed, missing);
  Compare(attached.speaker_count, &stored.speaker_count, &changed, missing);
  Compare(attached.camera_count, &stored.camera_count, &changed, missing);
  Compare(attached.table_hub_count, &stored.table_hub_count, &changed, missing);
  Compare(attached.tv_hub_count, &stored.tv_hub_count, &changed, missing);

  // The configuration is written only when some count rose. A write failure is returned, but
  // expected and actual are still filled in.
  int const result = changed ? SetDeviceConfig(stored) : 0;
  // The actual configuration takes the stored update time and status, because counting attached
  // devices cannot tell them.
  attached.last_update_time = stored.last_update_time;
  attached.last_update_status = stored.last_update_status;
  *expected = stored;
  *actual = attached;
  // Runs after every try that reaches this point, including one whose write failed.
  utils::SleepForMs(kSnapshotSettle.count());
  return result;
}

// --- Second brand and update ---

int CompositeDevice::DetectIsBrisemo(bool* brisemo) {
  // Each of the three kinds is asked. A kind that fails is ignored as long as another one answers,
  // and a single yes makes the product the second brand.
  constexpr std::array kinds = {DeviceType::kVideo, DeviceType::kAudio, DeviceType::kEeprom};
  bool any_answer = false;
  bool any_brisemo = false;
  for (DeviceType kind : kinds) {
    bool flag = false;
    if (DetectIsBrisemoBy(kind, &flag) == 0) {
      any_answer = true;
      any_brisemo = any_brisemo || flag;
    }
  }
  // Returns kBrisemoUnknown only when none of the three answered, for example because none was
  // found or none opened. `brisemo` is left untouched then.
  if (!any_answer) {
    Logger::Error("Failed to check Brisemo on all devices.");
    return code::kBrisemoUnknown;
  }
  *brisemo = any_brisemo;
  return 0;
}

int CompositeDevice::DetectIsBrisemoBy(DeviceType type, bool* brisemo) {
  auto component = FindDevice(type);
  if (!component) return code::kDeviceNotFound;
  ScopedOpenCloseDevice guard(component);
  // The open's failure code is returned as it is.
  if (guard.OpenResult() != 0) return guard.OpenResult();
  return component->IsBrisemo(brisemo);
}

void CompositeDevice::DisableTdeMode() {
  // A missing component, one that is not a VideoDevice, or one that fails to open makes this
  // return silently, and the update still proceeds.
  auto video = std::dynamic_pointer_cast<VideoDevice>(FindDevice(DeviceType::kVideo));
  if (!video || video->OpenDevice() != 0) return;
  // The mode is written only when it reads as enabled.
  if (video->IsTdeModeEnabled()) video->SetTdeMode(VideoDevice::kTdeModeOff);
  video->CloseDevice();
}

// TDE mode is switched off first, so the update does not find it enabled. The result is
// PerformUpdate's alone.
int CompositeDevice::PerformUpdateSafe() {
  DisableTdeMode();
  return PerformUpdate();
}

// Reaches only the components present now; components added later do not get the flag from here.
void CompositeDevice::SetForceUpdate(bool force) {
  force_update_ = force;
  for (auto const& component : GetDevices()) component->SetForceUpdate(force);
}

bool CompositeDevice::IsUpdating() const { return is_updating_; }

// compare_exchange makes the check and the set a single step, so of two concurrent callers only
// one gets true.
bool CompositeDevice::BeginUpdate() {
  bool expected = false;
  return is_updating_.compare_exchange_strong(expected, true);
}

int CompositeDevice::EndUpdate(int code) {
  CleanUpUpdate(code);
  return code;
}

int CompositeDevice::CountComponentTask(UsbDevice& component, std::string const& target, UpdateTasks* tasks,
                                        bool* opened) {
  int const open = component.OpenDevice();
  *opened = open == 0;
  // A component the package offers nothing has nothing to count. One that
  // is offered an image but cannot be asked is not up to date: left out,
  // the update would write the others and leave it unwatched.
  if (!*opened) return target.empty() ? 0 : open;
  // Example: if CheckUpdate succeeds with needed false, the entry keeps whatever it held before.
  // If CheckUpdate returns an error, the entry is set to 0.
  bool needed = false;
  int const result = component.CheckUpdate(target, &needed);
  // Closed before the result is examined, so every successful open is matched by a close.
  component.CloseDevice();
  DeviceType const type = component.GetDeviceType();
  if (result != 0) {
    (*tasks)[type] = 0;
  } else if (needed) {
    (*tasks)[type] = 1;
  }
  return result;
}

CompositeDevice::VersionRead CompositeDevice::ReadComponentVersion(UsbDevice& component) {
  VersionRead result;
  result.open = component.OpenDevice();
  if (result.open != 0) return result;
  result.read = component.GetDeviceVersion(&result.version);
  // A failed read clears whatever the component may have written into the version.
  if (result.read != 0) result.version.clear();
  component.CloseDevice();
  return result;
}

bool CompositeDevice::AddCameraComponents(DeviceInfo const& info, bool with_ble) {
  // Any component already on this identifier refuses the whole camera, which keeps one set of
  // components per USB device.
  if (FindDevice(info.uuid)) return false;
  // The video component is added before the EEPROM. If the EEPROM is refused, the video component
  // already added stays in the list.
  if (!AddDevice(std::make_shared<VideoDevice>(info)) || !AddDevice(std::make_shared<EepromDevice>(info))) {
    return false;
  }
  // The BLE component is added only when asked for; without it, the result is true.
  return !with_ble || AddDevice(std::make_shared<VideoBleDevice>(info));
}

// Unlike AddCameraComponents, each kind is checked on its own, so a partly assembled camera gets
// completed.
void CompositeDevice::AddMissingCameraComponents(DeviceInfo const& info, bool with_ble) {
  AddMissing<VideoDevice>(DeviceType::kVideo, info);
  AddMissing<EepromDevice>(DeviceType::kEeprom, info);
  if (with_ble) AddMissing<VideoBleDevice>(DeviceType::kVideoBle, info);
}

void CompositeDevice::ReportUpdateProgress(std::string const& device_uuid, std::string const& target,
                                           int percent) {
  // Nothing is built when no progress callback is bound.
  auto progress = ProgressCallback();
  if (!progress) return;
  CompFirmwareUpdateState state;
  state.product_uuid = GetUUID();
  state.package_version = ParsedPackageVersion();
  state.device_uuid = device_uuid;
  // Example: for device "A" at target "2.1", device_versions holds {A: 2.1}. An empty identifier
  // leaves the map empty.
  if (!device_uuid.empty()) state.device_versions[device_uuid] = target;
  state.device_progress = percent;
  // overall_progress_ and seconds_left_ are read as they stand, not under the lock.
  state.overall_progress = overall_progress_;
  state.seconds_left = seconds_left_;
  progress(state);
}

}  // namespace device
