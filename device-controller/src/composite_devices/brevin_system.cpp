/*
 * Builds the Brevin conference device from its USB children and answers queries through those
 * components. InitDevices sorts each child by product id into camera and audio component sets and
 * marks the all-in-one product. GetSystemInfo opens five component kinds in turn and collects a
 * version and name record from each. BLE addresses and the brand flag are read through one
 * component opened for the call. Serial numbers, configuration, update times and firmware update
 * return not-supported or not-implemented codes.
 */
#include "composite_devices/brevin_system.h"

#include "common/utils.h"
#include "composite_devices/product_codes.h"
#include "composite_devices/scoped_open_close_device.h"
#include "logging/logger.h"
#include "usb_devices/audio_device.h"
#include "usb_devices/audioble_device.h"
#include "usb_devices/codec_device.h"
#include "usb_devices/eeprom_device.h"

namespace device {

BrevinSystem::BrevinSystem() : CompositeDevice(ConferenceDeviceType::kBrevin) {}

// --- Assembly ---

void BrevinSystem::AddAudioSet(DeviceInfo const& info) {
  AddMissing<AudioDevice>(DeviceType::kAudio, info);
  AddMissing<CodecDevice>(DeviceType::kCodec, info);
  AddMissing<AudioBleDevice>(DeviceType::kAudioBle, info);
}

// Children with another vendor id are skipped silently, and unknown product ids are only logged,
// so the result is always 0. The all-in-one id adds both sets and sets is_all_in_one_, which
// GetSystemInfo reads; nothing here clears it again.
int BrevinSystem::InitDevices(std::string const& uuid, std::vector<DeviceInfo> const& children) {
  for (auto const& child : children) {
    if (!utils::IsVexaVid(child.vendor_id)) continue;
    if (child.product_id == kBrevinPid) {
      is_all_in_one_ = true;
      AddMissingCameraComponents(child, false);
      AddAudioSet(child);
    } else if (child.product_id == kBrevinAudioPid) {
      AddAudioSet(child);
    } else if (child.product_id == kBrevinVideoPid) {
      AddMissingCameraComponents(child, false);
    } else {
      utils::Logger::Warning("Unknown device");
    }
  }
  SetUUID(uuid);
  return 0;
}

bool BrevinSystem::AddVideoDevices(DeviceInfo const& info) { return AddCameraComponents(info, false); }

bool BrevinSystem::AddAudioDevices(DeviceInfo const& info) {
  // Refuses a uuid that is already present. The && chain stops at the first AddDevice that fails,
  // so components added before it stay added.
  if (FindDevice(info.uuid)) return false;
  return AddDevice(std::make_shared<AudioDevice>(info)) && AddDevice(std::make_shared<CodecDevice>(info)) &&
         AddDevice(std::make_shared<AudioBleDevice>(info));
}

// --- Description ---

int BrevinSystem::GetSystemInfo(SystemInfo* out) {
  SystemInfo description;
  // A missing component fails the call even for the all-in-one device; only an open failure is
  // skipped, and only then. Records come out in this order: video, EEPROM, audio, codec, audio
  // BLE.
  for (DeviceType type :
       {DeviceType::kVideo, DeviceType::kEeprom, DeviceType::kAudio, DeviceType::kCodec, DeviceType::kAudioBle}) {
    auto component = FindDevice(type);
    if (!component) return code::kDeviceNotFound;
    ScopedOpenCloseDevice guard(component);
    if (guard.OpenResult() != 0) {
      // The one device may carry only some of its functions on this host.
      if (is_all_in_one_) continue;
      return guard.OpenResult();
    }
    DeviceInfo const info = component->GetDeviceInfo();
    SystemDeviceInfo record = SystemDeviceInfo::MakeDefaultInfo(type, info.product_id, info.uuid, "", "");
    // A failed read returns at once, and *out is left as it was, since it is assigned only after
    // the loop.
    if (int result = component->GetDeviceVersion(&record.version); result != 0) return result;
    if (int result = component->GetDeviceName(&record.name); result != 0) return result;
    // The package version shown for the whole system is the video component's version.
    if (type == DeviceType::kVideo) description.package_version = record.version;
    description.devices.push_back(std::move(record));
  }
  description.type = ConferenceDeviceType::kBrevin;
  description.uuid = GetUUID();
  description.connection_state = kConnected;
  *out = std::move(description);
  return 0;
}

// --- Reads ---

int BrevinSystem::GetBleAddress(DeviceType type, std::string* address) {
  // A null pointer gives kInvalidPointer before the type is checked; only the video and audio
  // components are asked for an address.
  if (!address) return code::kInvalidPointer;
  if (type != DeviceType::kVideo && type != DeviceType::kAudio) return code::kDeviceNotFound;
  auto component = FindDevice(type);
  if (!component) return code::kDeviceNotFound;
  ScopedOpenCloseDevice guard(component);
  if (guard.OpenResult() != 0) return guard.OpenResult();
  return component->GetBleAddress(address);
}

int BrevinSystem::SetBrisemoInfo(bool brisemo) {
  auto eeprom = FindDevice<EepromDevice>();
  if (!eeprom) return code::kDeviceNotFound;
  ScopedOpenCloseDevice guard(eeprom);
  if (guard.OpenResult() != 0) return guard.OpenResult();
  return eeprom->SetBrisemoInfo(brisemo);
}

int BrevinSystem::GetSerialNumber(DeviceType, std::string* serial) {
  // The type is ignored: a non-null pointer gives kNotSupported, a null one kInvalidPointer.
  return serial ? code::kNotSupported : code::kInvalidPointer;
}

int BrevinSystem::CheckUpdate(bool* needed) {
  if (!needed) return code::kInvalidPointer;
  // A failed load returns its code and leaves *needed unset; otherwise *needed takes
  // force_update_, but the call still returns kNotImplemented.
  if (int result = LoadImageVersion(); result != 0) return result;
  *needed = force_update_;
  return code::kNotImplemented;
}

// --- What it does not have ---

int BrevinSystem::GetAvailSystemFirmwareInfo(std::string const&, AvailSystemFirmwareInfo*) {
  return code::kNotImplemented;
}
// This and the members below never touch their arguments: the monitor and progress calls do
// nothing, and the rest return kNotImplemented or kNotSupported.
int BrevinSystem::SnapshotDiff(SystemInfo*, SystemInfo*, SystemInfo*) { return code::kNotImplemented; }
void BrevinSystem::StartHidMonitor() {}
void BrevinSystem::StopHidMonitor() {}
int BrevinSystem::SetLastUpdateTime(uint64_t const&, uint8_t const&) { return code::kNotSupported; }
int BrevinSystem::GetLastUpdateTime(uint64_t&, uint8_t&) { return code::kNotSupported; }
int BrevinSystem::PrepareForUpdate() { return code::kNotImplemented; }
void BrevinSystem::UpdateProgress(DeviceType, DeviceInfo const&, int) {}
int BrevinSystem::GetDeviceConfig(Configuration*) { return code::kNotSupported; }
int BrevinSystem::SetDeviceConfig(Configuration const&) { return code::kNotSupported; }
int BrevinSystem::GetCurrentPackageVersion(std::string*) { return code::kNotSupported; }
int BrevinSystem::PerformUpdate() { return code::kNotImplemented; }

}  // namespace device
