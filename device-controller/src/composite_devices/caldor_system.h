#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "composite_devices/composite_device.h"
#include "composite_devices/update_phase.h"
#include "platform/hid_device.h"

namespace device {

// One node record of the audio hub's topology report (12 bytes on the wire).
struct SystemTopology {
  static constexpr std::size_t kSize = 12;

  uint8_t node_id = 0;  // 0x10 table hub, 0x21..0x27 mic pod, 0x31..0x37 mic-pod hub
  uint8_t status = 0;   // bits 0..6: update progress in percent
  uint8_t major = 0;
  uint8_t minor = 0;
  uint16_t build = 0;

  // Reads the record from its first kSize bytes, which the caller guarantees.
  static SystemTopology FromBytes(std::span<uint8_t const> bytes);
};

// The full room system: a table hub, the audio hub at the display (the TV hub)
// with its BLE radio, and the camera with its EEPROM and BLE radio, each a USB
// device; mic pods, mic-pod hubs and speakers are known only from the audio
// hub's topology report.
//
// Besides the product operations it runs the HID monitor, a thread of its own
// from construction to destruction, that waits for the audio hub's
// re-enumeration notices and keeps the enumeration queue; and it compares the
// devices behind its hubs between polls (SnapshotDiff).
//
// Locks: enumeration_mutex_, topology_mutex_ and config_mutex_ are never held
// together; each is taken around one queue access, one topology report read,
// one configuration read or write.
class CaldorSystem : public CompositeDevice {
 public:
  // One entry of the enumeration queue.
  struct Enumeration {
    uint8_t kind = 0;   // the notice's enumeration state, 1 or 2
    uint64_t time = 0;  // seconds since 1970 when it was queued
  };

  // The topology report.
  static constexpr uint8_t kTopologyReportId = 0x3E;
  static constexpr std::size_t kTopologyReportSize = 513;
  static constexpr std::size_t kTopologyNodeCount = 15;
  static constexpr std::size_t kTopologyNodeOffset = 4;
  static constexpr uint8_t kTableHubNode = 0x10;
  // The table hub's name, whether described from USB or from the report.
  static constexpr char kTableHubName[] = "Caldor Table Hub";
  static constexpr uint32_t kLeftSpeakerId = 0xAABB;
  static constexpr uint32_t kRightSpeakerId = 0xAACC;

  // The HID monitor.
  static constexpr std::size_t kNotificationSize = 256;
  static constexpr std::chrono::milliseconds kMonitorIdle{1000};
  static constexpr uint64_t kEnumerationMaxAgeSeconds = 9;

  // The update.
  static constexpr int kTableHubTaskSeconds = 660;
  static constexpr int kTaskSeconds = 120;
  static constexpr int kProgressEveryPasses = 6;
  static constexpr int kPhaseAttempts = 2;
  static constexpr std::chrono::seconds kUpdateSettle{10};

  CaldorSystem();
  ~CaldorSystem() override;

  // --- Assembly and description ---
  int InitDevices(std::string const& uuid, std::vector<DeviceInfo> const& children) override;
  int GetSystemInfo(SystemInfo* info) override;
  int GetAvailSystemFirmwareInfo(std::string const& version_file, AvailSystemFirmwareInfo* info) override;
  bool AddVideoDevices(DeviceInfo const& info) override;
  bool AddAudioDevices(DeviceInfo const& info) override;
  int SetLastUpdateTime(uint64_t const& time, uint8_t const& status) override;
  int GetLastUpdateTime(uint64_t& time, uint8_t& status) override;
  int GetDeviceConfig(Configuration* config) override;
  int SetDeviceConfig(Configuration const& config) override;
  int GetBleAddress(DeviceType type, std::string* address) override;
  int GetSerialNumber(DeviceType type, std::string* serial) override;
  int GetCurrentPackageVersion(std::string* version) override;
  int DetectIsBrisemo(bool* brisemo) override;
  int SetBrisemoInfo(bool brisemo) override;

  // 10006 without an attached table hub; kIoControlFailed when the host could
  // not tell whether it is attached.
  int GetTableHubInfo(SystemDeviceInfo* out);
  int GetVideoDevicesInfo(std::vector<SystemDeviceInfo>* out);
  int GetInfoFromAudio(std::string* ble, std::string* serial);

  // --- Topology report ---
  int GetTopologyInfo(SystemInfo* out);
  // Turns a read report into the description; `*out` changes only on success.
  // The devices behind the table hub are listed while it is attached; when
  // the host could not tell whether it is, the parse fails (kIoControlFailed).
  int ParseTopologyReport(std::vector<uint8_t> const& report, SystemInfo* out);
  int ParseTablehubTopology(std::shared_ptr<UsbDevice> const& table_hub, std::vector<uint8_t> const& report,
                            SystemInfo* out);
  static void ParseTopology(DeviceType type, int pid, std::string const& name, SystemTopology const& node,
                            SystemDeviceInfo* record);

  // --- HID monitor, enumeration tracking and snapshot difference ---
  void StartHidMonitor() override;
  void StopHidMonitor() override;
  // Acts on one notification of the audio hub as the monitor reads it: the
  // enumeration state is its byte 2.
  void OnHubNotification(std::vector<uint8_t> const& report);
  void PushEnumerationEventToQueue(uint8_t kind);
  void RemoveEnumeration(uint8_t kind);
  void RemoveOvertimeEnumeration(uint64_t now);
  void SetEnumeratingState(bool enumerating);
  bool IsEnumerating() const;
  bool IsEnumeratingQueueEmpty() const;
  int SnapshotDiff(SystemInfo* current, SystemInfo* removed, SystemInfo* added) override;

  // --- Firmware update ---
  int CheckUpdate(bool* needed) override;
  int PrepareForUpdate() override;
  int GetUpdateTasks(std::shared_ptr<image_version> const& versions, UpdateTasks* tasks);
  int PerformUpdate() override;
  int TryUpdateCamera(image_version const& versions, UpdateTasks const& tasks);
  int TryUpdateTVHub(image_version const& versions, UpdateTasks const& tasks);
  int TryUpdateMicpodSplitter(image_version const& versions, UpdateTasks const& tasks);
  // One attempt of the watching phase of the camera (kVideo), the TV hub
  // (kAudio) or the mic pods and mic-pod hubs (kMicPod); 30002 for any other kind.
  int TryUpdateDevice(DeviceType type, image_version const& versions, UpdateTasks const& tasks);
  void UpdateProgress(DeviceType type, DeviceInfo const& info, int percent) override;
  // What the package offers a kind; empty for kinds the update does not watch.
  static std::string GetImageVersion(DeviceType type, image_version const& versions);

 private:
  void HidMonitorLoop();
  std::shared_ptr<HidDevice> WaitForAudioHub();
  int ReadTopologyReport(std::vector<uint8_t>* report);
  int AccessConfiguration(const std::function<int(UsbDevice&)>& access);
  // Runs the watching phase of `type`, with a second attempt when the first fails.
  int RunPhase(const char* start, const char* done, DeviceType type, image_version const& versions);
  // A component that a watching phase reads until it reports its target.
  struct Watched {
    std::shared_ptr<UsbDevice> component;
    std::string target;
    bool pending = false;
  };
  // One pass a second until neither is pending or the budget is used up,
  // reporting progress of `type` every sixth pass. The code of the last read
  // made, or 999999 when none was made.
  int WatchVersions(Watched& first, Watched& second, int budget, DeviceType type);
  // Counts the mic pods and mic-pod hubs behind the hubs that are below the
  // package, and notes them as due. The topology report's code when it
  // cannot be read: the devices it lists are then unknown, not up to date.
  int CountTopologyTasks(image_version const& versions, UpdateTasks* tasks);
  // What one topology report tells of the mic pods and mic-pod hubs.
  struct Tally {
    int seen = 0;
    int outdated = 0;  // not at the package's version
  };
  struct MicTally {
    Tally pods;
    Tally hubs;
    // The progress of the due devices added up, one at its version as 100.
    int due_progress = 0;
  };
  MicTally TallyMicDevices(SystemInfo const& report, image_version const& versions);
  // A due device's own progress, taken as 100 when it reports more (logged
  // once per update).
  int DueProgress(SystemDeviceInfo const& record);
  UpdatePhase* PhaseOf(DeviceType type);

  mutable std::mutex enumeration_mutex_;
  std::mutex topology_mutex_;
  std::mutex config_mutex_;
  UpdatePhase table_hub_phase_;
  UpdatePhase camera_phase_;
  UpdatePhase tv_hub_phase_;
  UpdatePhase mic_phase_;
  UpdateTasks update_tasks_;
  // The identifiers of the mic pods and mic-pod hubs the update counted as due.
  std::set<std::string> due_topology_devices_;
  bool progress_cap_logged_ = false;
  std::atomic<bool> hid_monitor_running_{false};
  std::thread hid_monitor_thread_;
  bool enumerating_ = false;
  std::vector<Enumeration> enumeration_queue_;
};

}  // namespace device
