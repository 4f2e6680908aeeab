#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "composite_devices/composite_device.h"

namespace device {

// The maker's product ids of the Brevin conference device.
inline constexpr uint16_t kBrevinPid = 0x0a40;       // camera and audio in one device
inline constexpr uint16_t kBrevinVideoPid = 0x0a41;  // the separate video device
inline constexpr uint16_t kBrevinAudioPid = 0x0a42;  // the separate audio device

// A conference device that combines a camera (video and EEPROM functions) with
// an audio part (audio hub, codec and audio BLE functions), in one USB device
// or as separate video and audio devices. It describes itself and reads BLE
// addresses and the brand flag; it has no firmware update.
class BrevinSystem : public CompositeDevice {
 public:
  BrevinSystem();

  int InitDevices(std::string const& uuid, std::vector<DeviceInfo> const& children) override;
  int GetSystemInfo(SystemInfo* info) override;
  int GetAvailSystemFirmwareInfo(std::string const& version_file, AvailSystemFirmwareInfo* info) override;
  int SnapshotDiff(SystemInfo* current, SystemInfo* removed, SystemInfo* added) override;
  void StartHidMonitor() override;
  void StopHidMonitor() override;
  bool AddVideoDevices(DeviceInfo const& info) override;
  bool AddAudioDevices(DeviceInfo const& info) override;
  int SetLastUpdateTime(uint64_t const& time, uint8_t const& status) override;
  int GetLastUpdateTime(uint64_t& time, uint8_t& status) override;
  int PrepareForUpdate() override;
  int CheckUpdate(bool* needed) override;
  void UpdateProgress(DeviceType type, DeviceInfo const& info, int percent) override;
  int GetDeviceConfig(Configuration* config) override;
  int SetDeviceConfig(Configuration const& config) override;
  int GetBleAddress(DeviceType type, std::string* address) override;
  int GetSerialNumber(DeviceType type, std::string* serial) override;
  int GetCurrentPackageVersion(std::string* version) override;
  int SetBrisemoInfo(bool brisemo) override;
  int PerformUpdate() override;

  bool IsAllInOne() const { return is_all_in_one_; }

 private:
  // Adds the audio components that the product does not have yet.
  void AddAudioSet(DeviceInfo const& info);

  bool is_all_in_one_ = false;
};

}  // namespace device
