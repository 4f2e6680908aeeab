#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "composite_devices/composite_device.h"
#include "composite_devices/update_phase.h"

namespace device {

// The camera used on its own: one camera device behind one of the camera's
// own hubs, described and updated through its video, EEPROM and BLE
// components, which share the camera's identifier. Its update writes the
// video, BLE and EEPROM images in turn (the EEPROM image with the camera's own
// brand flag in place of the image's), restarts the camera and waits until
// every component reports the package's version.
class TundrilSystem : public CompositeDevice {
 public:
  static constexpr int kTaskSeconds = 60;
  static constexpr std::chrono::seconds kAfterTask{1};
  static constexpr std::chrono::seconds kFinalCheckRetry{5};
  // How long the camera may take to come back with the new versions before
  // the update is given up with the last check's code.
  static constexpr std::chrono::minutes kFinalCheckLimit{10};

  TundrilSystem();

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
  int DetectIsBrisemo(bool* brisemo) override;
  int SetBrisemoInfo(bool brisemo) override;
  int PerformUpdate() override;

  int GetUpdateTasks(std::shared_ptr<image_version> const& versions, UpdateTasks* tasks);
  // Writes the prepared image of one component. `brand`, when given, is the
  // camera's own second-brand flag, written in place of the EEPROM image's.
  int PerformDeviceUpdate(DeviceType type, PreparedImage const& image, std::optional<bool> brand);
  int FinalizeFirmwareUpdate(bool* done);
  // What the package offers a camera component; empty for other kinds.
  static std::string GetImageVersion(DeviceType type, image_version const& versions);

 private:
  UpdatePhase* TaskOf(DeviceType type);
  // The camera's brand that a due EEPROM image is written with; none when the
  // image is not due or the camera's flag is neither brand's. An error when
  // the camera does not answer.
  int ReadBrandToKeep(std::optional<bool>* brand);
  void RestartCamera();
  int WaitForNewVersions();

  UpdatePhase video_task_;
  UpdatePhase video_ble_task_;
  UpdatePhase eeprom_task_;
  UpdateTasks update_tasks_;
};

}  // namespace device
