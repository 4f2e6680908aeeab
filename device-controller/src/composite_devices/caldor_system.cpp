/*
 * Assembles the Caldor room system from its USB children and answers description, configuration
 * and per-component queries. The constructor starts the HID monitor and resets the enumeration
 * state, and the destructor stops the monitor. InitDevices adds the table hub, audio hub and
 * camera components, then reads the configuration stored in the audio hub and writes it back if a
 * count is out of range. Configuration reads and writes go through AccessConfiguration, which
 * holds config_mutex_ and opens and closes the audio hub around each access. GetSystemInfo
 * combines topology, camera and audio-hub reads into one description.
 */
#include "composite_devices/caldor_system.h"

#include "common/utils.h"
#include "composite_devices/product_codes.h"
#include "logging/logger.h"
#include "usb_devices/audio_device.h"
#include "usb_devices/audioble_device.h"
#include "usb_devices/tablehub_device.h"

namespace device {
namespace {

using utils::Logger;

constexpr char kCameraName[] = "Caldor Camera";
constexpr char kCameraEepromName[] = "Caldor Camera EEPROM";
constexpr char kCameraBleName[] = "Caldor Camera BLE";

// Counts a stored record cannot hold; InitDevices resets them to 0.
void Repair(uint8_t* count, uint8_t limit, bool* repaired) {
  // The limit itself is kept: with limit 1, a stored count of 1 stays and a count of 2 becomes 0.
  // *repaired is only ever set, so one flag collects every call.
  if (*count > limit) {
    *count = 0;
    *repaired = true;
  }
}

}  // namespace

CaldorSystem::CaldorSystem() : CompositeDevice(ConferenceDeviceType::kCaldor) {
  StartHidMonitor();
  SetEnumeratingState(false);
  std::lock_guard lock(enumeration_mutex_);
  enumeration_queue_.clear();
}

// Stopping the monitor joins its thread, so that thread no longer runs against this object once
// destruction goes on.
CaldorSystem::~CaldorSystem() { StopHidMonitor(); }

// --- Assembly ---

int CaldorSystem::InitDevices(std::string const& uuid, std::vector<DeviceInfo> const& children) {
  // Children with another vendor id or an unknown product id are skipped without a log.
  for (auto const& child : children) {
    if (!utils::IsVexaVid(child.vendor_id)) continue;
    if (child.product_id == kTableHubPid) {
      AddMissing<TableHubDevice>(DeviceType::kTableHub, child);
    } else if (child.product_id == kAudioHubPid) {
      AddMissing<AudioDevice>(DeviceType::kAudio, child);
      AddMissing<AudioBleDevice>(DeviceType::kAudioBle, child);
    } else if (child.product_id == kCameraPid) {
      AddMissingCameraComponents(child, true);
    }
  }
  SetUUID(uuid);

  Configuration stored;
  // Reading the configuration needs the audio hub. Without one, this returns kAudioHubNotFound
  // after the components and the UUID are already in place.
  if (int result = GetDeviceConfig(&stored); result != 0) return result;
  bool repaired = false;
  Repair(&stored.table_hub_count, 1, &repaired);
  Repair(&stored.tv_hub_count, 1, &repaired);
  Repair(&stored.mic_pod_count, Configuration::kMaxComponentCount, &repaired);
  Repair(&stored.mic_pod_hub_count, Configuration::kMaxComponentCount, &repaired);
  Repair(&stored.speaker_count, Configuration::kMaxComponentCount, &repaired);
  Repair(&stored.camera_count, 1, &repaired);
  // The configuration is written back only when a count was reset; otherwise nothing is written
  // and 0 is returned.
  return repaired ? SetDeviceConfig(stored) : 0;
}

bool CaldorSystem::AddVideoDevices(DeviceInfo const& info) { return AddCameraComponents(info, true); }

bool CaldorSystem::AddAudioDevices(DeviceInfo const& info) {
  if (FindDevice(info.uuid)) return false;
  return AddDevice(std::make_shared<AudioDevice>(info)) && AddDevice(std::make_shared<AudioBleDevice>(info));
}

// --- Description ---

int CaldorSystem::GetSystemInfo(SystemInfo* out) {
  SystemInfo description;
  int const topology = GetTopologyInfo(&description);
  // When the topology read fails, only the table hub is described in its place, and a failure
  // there is dropped. The topology error is still returned unless the camera read fails too.
  if (topology != 0) {
    SystemDeviceInfo table_hub;
    if (GetTableHubInfo(&table_hub) == 0) description.devices.push_back(std::move(table_hub));
  }

  std::vector<SystemDeviceInfo> camera;
  // If a camera part fails to open, the vector stays empty. A read failure still yields records,
  // with whatever version was read.
  int const video = GetVideoDevicesInfo(&camera);
  description.devices.insert(description.devices.end(), camera.begin(), camera.end());

  std::string ble;
  std::string serial;
  // Audio-hub failures are only logged and never change the result.
  if (int result = GetInfoFromAudio(&ble, &serial); result != 0) {
    Logger::Error("Failed to read tvhub ble address or serial number " + std::to_string(result));
  }
  if (!serial.empty()) description.serial_number = serial;
  // The address goes to the first audio record, if the topology produced one; otherwise it is
  // dropped.
  if (!ble.empty()) {
    auto hub = std::find_if(description.devices.begin(), description.devices.end(),
                            [](auto const& record) { return record.type == DeviceType::kAudio; });
    if (hub != description.devices.end()) hub->ble_address = ble;
  }

  description.type = ConferenceDeviceType::kCaldor;
  description.uuid = GetUUID();
  description.connection_state = kConnected;
  *out = std::move(description);
  // *out is written on every path. A camera error wins over a topology error: topology failing
  // with code X and the camera succeeding returns X, with the table-hub fallback described.
  if (video != 0) return video;
  return topology;
}

int CaldorSystem::GetTableHubInfo(SystemDeviceInfo* out) {
  auto table_hub = FindDevice(DeviceType::kTableHub);
  if (!table_hub) return code::kDeviceNotFound;
  // Absent and unreadable are told apart: absent gives kDeviceNotFound, unreadable
  // kIoControlFailed.
  switch (table_hub->IsPresent()) {
    case platform::Presence::kPresent:
      break;
    case platform::Presence::kAbsent:
      return code::kDeviceNotFound;
    case platform::Presence::kUnreadable:
      return code::kIoControlFailed;
  }
  VersionRead const read = ReadComponentVersion(*table_hub);
  if (read.open != 0) return read.open;
  DeviceInfo const info = table_hub->GetDeviceInfo();
  *out = SystemDeviceInfo::MakeDefaultInfo(DeviceType::kTableHub, info.product_id, info.uuid, kTableHubName,
                                           read.version);
  // Once the open succeeds, *out is filled even when the version read failed, and that read's code
  // is returned.
  return read.read;
}

int CaldorSystem::GetVideoDevicesInfo(std::vector<SystemDeviceInfo>* out) {
  struct Part {
    DeviceType type;
    const char* name;
    const char* failure;
  };
  static constexpr Part kParts[] = {
      {DeviceType::kVideo, kCameraName, "Unable to retrieve video version."},
      {DeviceType::kEeprom, kCameraEepromName, "Unable to retrieve video eeprom version."},
      {DeviceType::kVideoBle, kCameraBleName, "Unable to retrieve video ble version."},
  };
  std::vector<SystemDeviceInfo> records;
  int last_read = 0;
  // Parts that are not present are skipped. An open failure returns at once without writing *out.
  for (Part const& part : kParts) {
    auto component = FindDevice(part.type);
    if (!component) continue;
    VersionRead const read = ReadComponentVersion(*component);
    if (read.open != 0) return read.open;
    // last_read holds only the last present part's read result. Example: the video read fails and
    // the EEPROM and BLE reads succeed, so 0 is returned and the failure shows only as a warning.
    last_read = read.read;
    if (last_read != 0) Logger::Warning(part.failure);
    // Only the video function is reported with the camera's USB identity.
    bool const own_identity = part.type == DeviceType::kVideo;
    DeviceInfo const info = component->GetDeviceInfo();
    records.push_back(SystemDeviceInfo::MakeDefaultInfo(part.type, own_identity ? info.product_id : 0,
                                                        own_identity ? info.uuid : std::string(), part.name,
                                                        read.version));
  }
  *out = std::move(records);
  return last_read;
}

int CaldorSystem::GetInfoFromAudio(std::string* ble, std::string* serial) {
  auto hub = FindDevice(DeviceType::kAudio);
  // Without an audio hub, 0 is returned and both strings stay untouched.
  if (!hub) return 0;
  if (int result = hub->OpenDevice(); result != 0) return result;
  std::string address;
  if (int result = hub->GetBleAddress(&address); result != 0) {
    Logger::Warning("CaldorSystem::GetInfoFromAudio - Unable to get audio ble address: " + std::to_string(result));
  } else {
    *ble = address;
  }
  std::string number;
  // The serial number asked for is the table hub's, read through the audio hub. Only this read
  // decides the result; a BLE failure is just logged.
  int const serial_read = hub->GetSerialNumber(DeviceType::kTableHub, &number);
  if (serial_read != 0) {
    Logger::Warning("CaldorSystem::GetInfoFromAudio - Unable to get tableHub serial number: " +
                    std::to_string(serial_read));
  } else {
    *serial = number;
  }
  hub->CloseDevice();
  return serial_read;
}

int CaldorSystem::GetAvailSystemFirmwareInfo(std::string const& version_file, AvailSystemFirmwareInfo* out) {
  // An empty path or a failed version read gives kImageVersionFailed, and *out is not touched in
  // either case.
  if (version_file.empty()) return code::kImageVersionFailed;
  ImageProvider provider;
  provider.SetVersionFilePath(version_file);
  image_version versions;
  if (!provider.GetImageVersions(&versions)) return code::kImageVersionFailed;
  out->type = ConferenceDeviceType::kCaldor;
  out->uuid = GetUUID();
  out->package_version = versions.package_version;
  out->release_date = versions.release_date;
  // An empty release-note link keeps whatever link *out already held.
  if (!versions.release_note_url.empty()) out->release_note_url = versions.release_note_url;
  out->versions = {
      {DeviceType::kVideo, versions.video_version},       {DeviceType::kVideoBle, versions.video_ble_version},
      {DeviceType::kAudio, versions.tvhub_version},       {DeviceType::kAudioBle, versions.tvhub_ble_version},
      {DeviceType::kTableHub, versions.tablehub_version}, {DeviceType::kMicPod, versions.micpod_version},
      {DeviceType::kMicPodHub, versions.splitter_version},
  };
  return 0;
}

int CaldorSystem::GetCurrentPackageVersion(std::string* version) {
  SystemInfo scratch;
  if (int result = GetTopologyInfo(&scratch); result != 0) return result;
  *version = scratch.package_version;
  return 0;
}

// --- Configuration kept in the audio hub ---

int CaldorSystem::AccessConfiguration(const std::function<int(UsbDevice&)>& access) {
  // The lock spans open, access and close, so two accesses never interleave on the hub. A read
  // followed by a write, as in SetLastUpdateTime, takes it twice, once per call.
  std::lock_guard lock(config_mutex_);
  auto hub = FindDevice(DeviceType::kAudio);
  if (!hub) return code::kAudioHubNotFound;
  if (int result = hub->OpenDevice(); result != 0) return result;
  // The hub is closed whatever the access returned. An open failure skips both the access and the
  // close.
  int const result = access(*hub);
  hub->CloseDevice();
  return result;
}

int CaldorSystem::GetDeviceConfig(Configuration* config) {
  if (!config) return code::kInvalidPointer;
  return AccessConfiguration([config](UsbDevice& hub) { return hub.GetDeviceConfig(config); });
}

int CaldorSystem::SetDeviceConfig(Configuration const& config) {
  return AccessConfiguration([&config](UsbDevice& hub) { return hub.SetDeviceConfig(config); });
}

int CaldorSystem::SetLastUpdateTime(uint64_t const& time, uint8_t const& status) {
  // Only the time is checked; any status is accepted. On rejection nothing is read or written.
  if (time == 0) {
    Logger::Debug("GetLastUpdateTime - Invalid data " + std::to_string(time));
    return code::kInvalidInput;
  }
  Configuration stored;
  if (int result = GetDeviceConfig(&stored); result != 0) {
    Logger::Debug("GetLastUpdateTime - failed to get last update time: " + std::to_string(result));
    return result;
  }
  // Every other stored field is written back exactly as it was read.
  stored.last_update_time = time;
  stored.last_update_status = status;
  return SetDeviceConfig(stored);
}

int CaldorSystem::GetLastUpdateTime(uint64_t& time, uint8_t& status) {
  Configuration stored;
  if (int result = GetDeviceConfig(&stored); result != 0) {
    Logger::Debug("GetLastUpdateTime - failed to get last update time: " + std::to_string(result));
    return result;
  }
  // On failure, time and status keep the caller's values.
  time = stored.last_update_time;
  status = stored.last_update_status;
  return 0;
}

// --- Reads through one component ---

int CaldorSystem::GetBleAddress(DeviceType type, std::string* address) {
  if (!address) return code::kInvalidPointer;
  // A null pointer gives kInvalidPointer before the type is checked; only the video and audio
  // components are asked for an address.
  if (type != DeviceType::kVideo && type != DeviceType::kAudio) return code::kDeviceNotFound;
  auto component = FindDevice(type);
  if (!component) return code::kDeviceNotFound;
  if (int result = component->OpenDevice(); result != 0) return result;
  int const result = component->GetBleAddress(address);
  component->CloseDevice();
  return result;
}

int CaldorSystem::GetSerialNumber(DeviceType type, std::string* serial) {
  if (!serial) return code::kInvalidPointer;
  // The audio hub answers for every part of the product but the camera.
  auto component = FindDevice(type == DeviceType::kVideo ? DeviceType::kVideo : DeviceType::kAudio);
  if (!component) {
    Logger::Warning("CaldorSystem::GetSerialNumber - device not found. ");
    return code::kDeviceNotFound;
  }
  if (int result = component->OpenDevice(); result != 0) {
    Logger::Warning("CaldorSystem::GetSerialNumber - failed to open device: " + std::to_string(result));
    return result;
  }
  // The requested type is passed on unchanged: GetSerialNumber(kTableHub) opens the audio hub and
  // asks it for the kTableHub number.
  int const result = component->GetSerialNumber(type, serial);
  component->CloseDevice();
  return result;
}

// Both brand-flag calls return kNotImplemented without touching their argument.
int CaldorSystem::DetectIsBrisemo(bool*) { return code::kNotImplemented; }

int CaldorSystem::SetBrisemoInfo(bool) { return code::kNotImplemented; }

}  // namespace device
