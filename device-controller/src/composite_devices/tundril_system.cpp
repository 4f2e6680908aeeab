/*
 * Implements the standalone camera product over its video, EEPROM and BLE components: assembly
 * from enumerated children, description, reads routed through single components, and the firmware
 * update. The update runs through PerformUpdate. CheckUpdate and GetUpdateTasks fill update_tasks_
 * from the loaded package versions. PrepareForUpdate sizes the three UpdatePhase trackers from
 * those counts, and UpdateProgress sums them into overall_progress_ and seconds_left_ as
 * components report. Then due images are prepared, the brand read, each due component written in
 * kUpdateOrder, the camera restarted and its versions polled. Once BeginUpdate succeeds, every
 * return passes through EndUpdate.
 */
#include "composite_devices/tundril_system.h"

#include <array>

#include "common/clock.h"
#include "common/utils.h"
#include "composite_devices/product_codes.h"
#include "logging/logger.h"
#include "usb_devices/eeprom_device.h"
#include "usb_devices/video_device.h"

namespace device {
namespace {

using utils::Logger;

// The order in which the images are written.
constexpr std::array kUpdateOrder = {DeviceType::kVideo, DeviceType::kVideoBle, DeviceType::kEeprom};

}  // namespace

// The product kind given here is also the one GetSystemInfo and GetAvailSystemFirmwareInfo report.
TundrilSystem::TundrilSystem() : CompositeDevice(ConferenceDeviceType::kCaldorCamera) {}

// --- Assembly ---

int TundrilSystem::InitDevices(std::string const& uuid, std::vector<DeviceInfo> const& children) {
  // Only children that pass the vendor check and carry the camera's product id become components;
  // the rest are ignored, and the result is 0 even when none matched.
  for (auto const& child : children) {
    if (!utils::IsVexaVid(child.vendor_id) || child.product_id != kCameraPid) continue;
    AddMissingCameraComponents(child, true);
  }
  SetUUID(uuid);
  return 0;
}

bool TundrilSystem::AddVideoDevices(DeviceInfo const& info) { return AddCameraComponents(info, true); }

// This product takes no audio components, so a hot-plugged audio device is always refused.
bool TundrilSystem::AddAudioDevices(DeviceInfo const&) { return false; }

// --- Description ---

int TundrilSystem::GetSystemInfo(SystemInfo* out) {
  // Built in a local and moved into *out only at the end, so any missing component or failed
  // version read returns its code and leaves *out as it was.
  SystemInfo description;
  for (DeviceType type : {DeviceType::kVideo, DeviceType::kEeprom, DeviceType::kVideoBle}) {
    auto component = FindDevice(type);
    if (!component) return code::kDeviceNotFound;
    VersionRead const read = ReadComponentVersion(*component);
    if (int result = read.Code(); result != 0) return result;
    DeviceInfo const info = component->GetDeviceInfo();
    description.devices.push_back(
        SystemDeviceInfo::MakeDefaultInfo(type, info.product_id, info.uuid, "", read.version));
    // The product's package version is taken to be the video component's version.
    if (type == DeviceType::kVideo) description.package_version = read.version;
  }
  description.type = ConferenceDeviceType::kCaldorCamera;
  description.uuid = GetUUID();
  description.connection_state = kConnected;
  *out = std::move(description);
  return 0;
}

int TundrilSystem::GetAvailSystemFirmwareInfo(std::string const& version_file, AvailSystemFirmwareInfo* out) {
  if (version_file.empty()) return code::kImageVersionFailed;
  ImageProvider provider;
  provider.SetVersionFilePath(version_file);
  image_version versions;
  // An unreadable file leaves every version empty, which is what is offered then.
  provider.GetImageVersions(&versions);
  out->type = ConferenceDeviceType::kCaldorCamera;
  out->uuid = GetUUID();
  out->package_version = versions.video_version;
  out->release_date = versions.release_date;
  // An empty URL leaves whatever out already held.
  if (!versions.release_note_url.empty()) out->release_note_url = versions.release_note_url;
  out->versions = {
      {DeviceType::kVideo, versions.video_version},
      {DeviceType::kVideoBle, versions.video_ble_version},
      {DeviceType::kEeprom, versions.eeprom_version},
  };
  return 0;
}

// --- What a camera on its own does not have ---

int TundrilSystem::SnapshotDiff(SystemInfo*, SystemInfo*, SystemInfo*) { return code::kNotImplemented; }
// HID monitoring has nothing to do for this product; the calls below answer kNotSupported and
// leave their outputs untouched.
void TundrilSystem::StartHidMonitor() {}
void TundrilSystem::StopHidMonitor() {}
int TundrilSystem::SetLastUpdateTime(uint64_t const&, uint8_t const&) { return code::kNotSupported; }
int TundrilSystem::GetLastUpdateTime(uint64_t&, uint8_t&) { return code::kNotSupported; }
int TundrilSystem::GetDeviceConfig(Configuration*) { return code::kNotSupported; }
int TundrilSystem::SetDeviceConfig(Configuration const&) { return code::kNotSupported; }
int TundrilSystem::GetCurrentPackageVersion(std::string*) { return code::kNotSupported; }

// --- Reads through the camera ---

int TundrilSystem::GetBleAddress(DeviceType, std::string* address) {
  if (!address) return code::kInvalidPointer;
  // The video function answers for every kind: it reads the address from the EEPROM.
  auto video = FindDevice(DeviceType::kVideo);
  if (!video) return code::kDeviceNotFound;
  // A failed open returns its code at once; after a successful open, the component is closed
  // whatever the read returned.
  if (int result = video->OpenDevice(); result != 0) return result;
  int const result = video->GetBleAddress(address);
  video->CloseDevice();
  return result;
}

int TundrilSystem::GetSerialNumber(DeviceType type, std::string* serial) {
  if (!serial) return code::kInvalidPointer;
  auto video = FindDevice(DeviceType::kVideo);
  if (!video) {
    Logger::Warning("TundrilSystem::GetSerialNumber - device not found. ");
    return code::kDeviceNotFound;
  }
  if (int result = video->OpenDevice(); result != 0) {
    Logger::Warning("TundrilSystem::GetSerialNumber - failed to open device: " + std::to_string(result));
    return result;
  }
  // Unlike GetBleAddress, the requested kind is passed on to the video component.
  int const result = video->GetSerialNumber(type, serial);
  video->CloseDevice();
  return result;
}

int TundrilSystem::DetectIsBrisemo(bool* brisemo) {
  auto eeprom = FindDevice(DeviceType::kEeprom);
  // A missing EEPROM component and a failed open are both reported as kBrisemoUnknown, so the
  // open's own code is not passed on.
  if (!eeprom || eeprom->OpenDevice() != 0) return code::kBrisemoUnknown;
  int const result = eeprom->IsBrisemo(brisemo);
  eeprom->CloseDevice();
  return result;
}

int TundrilSystem::SetBrisemoInfo(bool brisemo) {
  auto eeprom = FindDevice<EepromDevice>();
  // Either failure here is reported as kBrisemoNotSet.
  if (!eeprom || eeprom->OpenDevice() != 0) return code::kBrisemoNotSet;
  int const result = eeprom->SetBrisemoInfo(brisemo);
  eeprom->CloseDevice();
  return result;
}

// --- Update ---

std::string TundrilSystem::GetImageVersion(DeviceType type, image_version const& versions) {
  switch (type) {
    case DeviceType::kVideo:
      return versions.video_version;
    case DeviceType::kEeprom:
      return versions.eeprom_version;
    case DeviceType::kVideoBle:
      return versions.video_ble_version;
    default:
      return "";
  }
}

int TundrilSystem::GetUpdateTasks(std::shared_ptr<image_version> const& versions, UpdateTasks* tasks) {
  if (!versions || !tasks) return code::kInvalidPointer;
  // Each of the three kinds is zeroed first, so a kind with no component reads 0 instead of an
  // earlier count.
  for (DeviceType type : kUpdateOrder) (*tasks)[type] = 0;
  int pending_error = 0;
  // Every component is counted even after one fails; only the last failure's code is returned, and
  // the counts gathered so far stay in tasks.
  for (auto const& component : GetDevices()) {
    bool opened = false;
    if (int result =
            CountComponentTask(*component, GetImageVersion(component->GetDeviceType(), *versions), tasks, &opened)) {
      pending_error = result;
    }
  }
  return pending_error;
}

int TundrilSystem::CheckUpdate(bool* needed) {
  if (!needed) return code::kInvalidPointer;
  if (int result = LoadImageVersion(); result != 0) return result;
  // update_tasks_ is member state: PrepareForUpdate, ReadBrandToKeep and PerformUpdate read the
  // counts left here.
  if (int result = GetUpdateTasks(ImageVersion(), &update_tasks_); result != 0) return result;
  int total = 0;
  // Sums every entry, including any other kinds the counting added; for example video 1, BLE 0,
  // EEPROM 1 gives 2, so an update is needed.
  for (auto const& [type, count] : update_tasks_) total += count;
  *needed = total > 0;
  return 0;
}

int TundrilSystem::PrepareForUpdate() {
  overall_progress_ = 0.0;
  seconds_left_ = 0;
  // Reset leaves weight and budget alone; Plan below overwrites both before they are used.
  for (UpdatePhase* task : {&video_task_, &video_ble_task_, &eeprom_task_}) task->Reset();
  bool needed = false;
  if (int result = CheckUpdate(&needed); result != 0) return result;
  if (!needed) return code::kUpToDate;
  int total = 0;
  for (DeviceType type : kUpdateOrder) total += update_tasks_[type];
  // This total covers only the three written kinds, so it can be 0 even when CheckUpdate found
  // tasks for other kinds.
  if (total == 0) return code::kNoTask;
  // For example, video 1 and EEPROM 1 give total 2 and a share of 50: each phase gets weight 50
  // and a 60 s budget, and seconds_left_ starts at 120.
  double const share = 100.0 / total;
  for (DeviceType type : kUpdateOrder) TaskOf(type)->Plan(update_tasks_[type], share, kTaskSeconds);
  seconds_left_ =
      static_cast<int32_t>(video_task_.budget + video_ble_task_.budget + eeprom_task_.budget);
  return 0;
}

UpdatePhase* TundrilSystem::TaskOf(DeviceType type) {
  switch (type) {
    case DeviceType::kVideo:
      return &video_task_;
    case DeviceType::kVideoBle:
      return &video_ble_task_;
    case DeviceType::kEeprom:
      return &eeprom_task_;
    default:
      // Other kinds have no phase; UpdateProgress checks for this.
      return nullptr;
  }
}

void TundrilSystem::UpdateProgress(DeviceType type, DeviceInfo const& info, int percent) {
  std::string target;
  if (UpdatePhase* task = TaskOf(type)) {
    // Advance never lets a phase step back. For example, video at weight 50 reporting 40 gives
    // progress 20 and 36 s left; with EEPROM still at 0 the overall is 20 and 96 s remain.
    task->Advance(percent);
    if (auto versions = ImageVersion()) target = GetImageVersion(type, *versions);
  }
  overall_progress_ = video_task_.progress + video_ble_task_.progress + eeprom_task_.progress;
  seconds_left_ =
      static_cast<int32_t>(video_task_.seconds_left + video_ble_task_.seconds_left + eeprom_task_.seconds_left);
  // The raw reported percent is passed on, not the clamped value that Advance returned; target is
  // empty for a kind without a phase or before versions are loaded.
  ReportUpdateProgress(info.uuid, target, percent);
}

int TundrilSystem::PerformDeviceUpdate(DeviceType type, PreparedImage const& image, std::optional<bool> brand) {
  auto component = FindDevice(type);
  // Any missing kind is reported as kVideoNotFound.
  if (!component) return code::kVideoNotFound;
  if (int result = component->OpenDevice(); result != 0) return result;
  // Reporting 0 before the write makes the component's uuid and target visible from the start of
  // its write.
  UpdateProgress(type, component->GetDeviceInfo(), 0);
  auto eeprom = std::dynamic_pointer_cast<EepromDevice>(component);
  // Only the EEPROM component, and only when a brand was read, is written with the camera's own
  // flag; every other case writes the image as prepared.
  int const result = eeprom && brand ? eeprom->WriteImageKeepingBrand(image, *brand) : component->WriteImage(image);
  component->CloseDevice();
  // The pause follows every write, failed or not, after the component is closed.
  utils::SleepForSeconds(static_cast<double>(kAfterTask.count()));
  return result;
}

void TundrilSystem::RestartCamera() {
  auto video = FindDevice(DeviceType::kVideo);
  // Restarting is best effort: a missing or unopenable video component is skipped without a code,
  // and the reboot's result is not checked.
  if (!video || video->OpenDevice() != 0) return;
  video->RebootDevice();
  video->CloseDevice();
}

int TundrilSystem::FinalizeFirmwareUpdate(bool* done) {
  auto versions = ImageVersion();
  if (!versions) return code::kImageVersionFailed;
  for (auto const& component : GetDevices()) {
    VersionRead const read = ReadComponentVersion(*component);
    if (int result = read.Code(); result != 0) return result;
    // A component reading older than the package fails the check; *done is set only when every
    // component passes, and is otherwise left as it was.
    if (utils::CompareVersions(read.version, GetImageVersion(component->GetDeviceType(), *versions)) < 0) {
      return code::kNotUpToDateAfterUpdate;
    }
  }
  *done = true;
  return 0;
}

int TundrilSystem::WaitForNewVersions() {
  // While the camera restarts its components do not open; the check repeats
  // until it is back with the new versions, within a limit so that a camera
  // that never comes back cannot hold the update for ever.
  auto const deadline = clock::Now() + kFinalCheckLimit;
  bool done = false;
  for (;;) {
    int const result = FinalizeFirmwareUpdate(&done);
    if (result == 0 && done) return 0;
    utils::SleepForSeconds(static_cast<double>(kFinalCheckRetry.count()));
    // The deadline is tested after each sleep, so at least one check runs. With a 5 s retry and a
    // 10 min limit, this means about 120 checks, and the code of the last one is returned.
    if (clock::Now() >= deadline) return result;
  }
}

int TundrilSystem::ReadBrandToKeep(std::optional<bool>* brand) {
  // Cleared first, so every early return leaves the caller with no brand.
  brand->reset();
  if (update_tasks_[DeviceType::kEeprom] == 0) return 0;
  // The EEPROM image carries a brand byte of its own. Written in its place,
  // the camera's flag stays right however far the write gets; a camera that
  // does not answer now would have its flag written over.
  bool brisemo = false;
  int const result = DetectIsBrisemoBy(DeviceType::kEeprom, &brisemo);
  if (result == 0) {
    *brand = brisemo;
    return 0;
  }
  // A flag that is neither brand's is no brand to keep: the image's stands.
  if (result == code::kBrisemoUnknown) return 0;
  Logger::Error("Cannot read the camera's brand before its update: " + std::to_string(result));
  // Because PerformUpdate calls this before any write, this error ends the update with nothing
  // written.
  return result;
}

int TundrilSystem::PerformUpdate() {
  // A refused BeginUpdate returns without EndUpdate, since this call never held the update.
  if (!BeginUpdate()) return code::kUpdating;
  if (int result = PrepareForUpdate(); result != 0) return EndUpdate(result);

  auto versions = ImageVersion();
  if (auto started = StartCallback()) {
    SystemInfo description;
    // The description's code is ignored; on failure the start callback gets the default package
    // version.
    GetSystemInfo(&description);
    started(GetUUID(), description.package_version, versions->package_version);
  }

  // Every due image is read and checked before anything is written to the
  // camera: one refused halfway would leave it with some of the package's
  // images and not the others.
  DeviceList writers;
  // writers follows kUpdateOrder, so components are written video, BLE, EEPROM; kinds with no task
  // are left out.
  for (DeviceType type : kUpdateOrder) {
    if (update_tasks_[type] == 0) continue;
    auto component = FindDevice(type);
    if (!component) return EndUpdate(code::kVideoNotFound);
    writers.push_back(component);
  }
  PreparedImages images;
  if (int result = PrepareUpdateImages(writers, &images); result != 0) return EndUpdate(result);

  std::optional<bool> brand;
  if (int result = ReadBrandToKeep(&brand); result != 0) return EndUpdate(result);
  for (auto const& component : writers) {
    DeviceType const type = component->GetDeviceType();
    // The first failed write ends the update with its code, leaving later components unwritten and
    // the camera not restarted.
    if (int result = PerformDeviceUpdate(type, images.at(type), brand); result != 0) return EndUpdate(result);
  }
  RestartCamera();
  return EndUpdate(WaitForNewVersions());
}

}  // namespace device
