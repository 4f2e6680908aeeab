#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/device_types.h"
#include "common/image_provider.h"
#include "usb_devices/prepared_image.h"
#include "usb_devices/usb_device.h"

namespace device {

// The base of every product: a full room system, a camera-only product, a
// Brevin product. A product is several USB devices that the host enumerates
// one by one; this class owns their component objects, the product's identity,
// the description cached by its last snapshot difference, the four callbacks
// through which it reports its state and firmware update, and the reader of
// the firmware package it is updated from.
//
// Products must be created with std::make_shared: the progress callback that
// AddDevice binds into a component holds the product weakly, so a component
// that outlives its product reports nothing.
//
// The component list and the cached description are guarded by a lock of
// their own, held only while they are read or changed and never while a
// component or a callback is called: the full room system's HID monitor looks
// up its audio hub from its own thread while the product is being assembled.
class CompositeDevice : public std::enable_shared_from_this<CompositeDevice> {
 public:
  using DeviceList = std::vector<std::shared_ptr<UsbDevice>>;
  using DeviceStateChanged = std::function<void(std::string const& uuid, DeviceState state)>;
  using FirmwareUpdateDidProgress = std::function<void(CompFirmwareUpdateState const& state)>;
  using FirmwareUpdateDidStart =
      std::function<void(std::string const& uuid, std::string const& current, std::string const& target)>;
  using FirmwareUpdateDidFinish = std::function<void(std::string const& uuid, int result)>;
  // Update tasks per component kind.
  using UpdateTasks = std::map<DeviceType, int>;
  // The images an update writes, by component kind.
  using PreparedImages = std::map<DeviceType, PreparedImage>;

  static constexpr int kSnapshotAttempts = 3;
  static constexpr std::chrono::milliseconds kSnapshotRetryDelay{500};
  static constexpr std::chrono::milliseconds kSnapshotSettle{100};

  explicit CompositeDevice(ConferenceDeviceType type);
  virtual ~CompositeDevice();
  CompositeDevice(CompositeDevice const&) = delete;
  CompositeDevice& operator=(CompositeDevice const&) = delete;

  // --- What each product answers for itself ---
  virtual int InitDevices(std::string const& uuid, std::vector<DeviceInfo> const& children) = 0;
  virtual int GetSystemInfo(SystemInfo* info) = 0;
  virtual int GetAvailSystemFirmwareInfo(std::string const& version_file, AvailSystemFirmwareInfo* info) = 0;
  virtual int SnapshotDiff(SystemInfo* current, SystemInfo* removed, SystemInfo* added) = 0;
  virtual void StartHidMonitor() = 0;
  virtual void StopHidMonitor() = 0;
  virtual bool AddVideoDevices(DeviceInfo const& info) = 0;
  virtual bool AddAudioDevices(DeviceInfo const& info) = 0;
  virtual int SetLastUpdateTime(uint64_t const& time, uint8_t const& status) = 0;
  virtual int GetLastUpdateTime(uint64_t& time, uint8_t& status) = 0;
  virtual int PrepareForUpdate() = 0;
  // Ends an update: clears the updating flag and reports the result.
  virtual void CleanUpUpdate(int code);
  virtual int CheckUpdate(bool* needed) = 0;
  virtual void UpdateProgress(DeviceType type, DeviceInfo const& info, int percent) = 0;
  virtual int GetDeviceConfig(Configuration* config) = 0;
  virtual int SetDeviceConfig(Configuration const& config) = 0;
  virtual int GetBleAddress(DeviceType type, std::string* address) = 0;
  virtual int GetSerialNumber(DeviceType type, std::string* serial) = 0;
  virtual int GetCurrentPackageVersion(std::string* version) = 0;
  // True when any of the video, audio hub and EEPROM components that answer
  // says the product is sold under the second brand.
  virtual int DetectIsBrisemo(bool* brisemo);
  virtual int SetBrisemoInfo(bool brisemo) = 0;
  virtual int PerformUpdate() = 0;

  // --- Identity ---
  ConferenceDeviceType GetConferenceDeviceType() const;
  void SetConferenceDeviceType(ConferenceDeviceType type);
  std::string GetUUID() const;
  DeviceList GetDevices() const;
  std::size_t GetDeviceCount() const;
  void CloseDevices();

  // --- Lookups: list order, first match wins ---
  std::shared_ptr<UsbDevice> FindDevice(DeviceType type) const;
  // Ignores letter case; an empty identifier finds nothing.
  std::shared_ptr<UsbDevice> FindDevice(std::string const& uuid) const;
  // The first component of class T or a class derived from it.
  template <typename T>
  std::shared_ptr<T> FindDevice() const {
    for (auto const& component : GetDevices()) {
      if (auto typed = std::dynamic_pointer_cast<T>(component)) return typed;
    }
    return nullptr;
  }
  std::string GetComponentUUID(DeviceType type) const;
  void GetAllVideoDevices(DeviceList* out) const;
  void GetAllAudioDevices(DeviceList* out) const;
  // Same identifier (ignoring case, both non-empty) and same kind: the camera's
  // functions share one identifier.
  bool IsDeviceInList(std::shared_ptr<UsbDevice> const& component) const;

  // --- The component list ---
  bool AddDevice(std::shared_ptr<UsbDevice> const& component);
  // Removes and closes every component of the USB device with that identifier.
  bool RemoveDevice(std::string const& uuid, bool* was_audio_hub);
  // Moves the cached records of one topology kind (mic pods, mic-pod hubs,
  // speakers) into `out`, under the product's header.
  bool RemoveNonUsbDevices(DeviceType type, SystemInfo* out);
  // The short description of one attached USB device: that component, or with
  // `whole_function` all components of its function.
  int GetUsbSystemInfo(std::string const& uuid, bool whole_function, SystemInfo* out);

  // --- Callbacks; an empty function keeps the one stored ---
  void BindCompDeviceStateChanged(DeviceStateChanged callback);
  void BindCompFirmwareUpdateDidProgress(FirmwareUpdateDidProgress callback);
  void BindCompFirmwareUpdateDidStart(FirmwareUpdateDidStart callback);
  void BindCompFirmwareUpdateDidFinish(FirmwareUpdateDidFinish callback);

  // --- Firmware package ---
  void SetImageProviderPaths(std::string const& image_folder, std::string const& version_file);
  void SetImageProviderVersionPath(std::string const& version_file);
  int LoadImageVersion();
  int GetTargetPackageVersion(std::string* version);

  // --- Expected configuration against what is attached (full room system only) ---
  int SnapshotConfiguration(bool from_device, Configuration* expected, Configuration* actual, bool* missing);
  int TrySnapshotConfiguration(bool from_device, Configuration* expected, Configuration* actual, bool* missing);

  // --- Update ---
  int DetectIsBrisemoBy(DeviceType type, bool* brisemo);
  // Switches the camera's EEPROM window off, so that no update meets it open.
  void DisableTdeMode();
  int PerformUpdateSafe();
  void SetForceUpdate(bool force);
  bool IsUpdating() const;

 protected:
  // Copies of the bound callbacks, taken under the lock; empty when unbound.
  DeviceStateChanged DeviceStateChangedCallback() const;
  FirmwareUpdateDidProgress ProgressCallback() const;
  FirmwareUpdateDidStart StartCallback() const;
  FirmwareUpdateDidFinish FinishCallback() const;

  // The cached description; null before the first snapshot difference.
  std::shared_ptr<SystemInfo> CachedSystemInfo() const;
  void SetCachedSystemInfo(std::shared_ptr<SystemInfo> info);

  // Marks an update as running; false when one already runs.
  bool BeginUpdate();
  // CleanUpUpdate(code), then `code`.
  int EndUpdate(int code);

  // Asks an opened-and-closed component whether it is below `target`: its
  // entry in `tasks` becomes 1 when due; an error resets it to 0 and is
  // returned. A component that does not open (false in `opened`) is left
  // out, with the open's code when it has a target.
  int CountComponentTask(UsbDevice& component, std::string const& target, UpdateTasks* tasks, bool* opened);

  // One version read of a component that is opened for it and closed again.
  struct VersionRead {
    int open = 0;         // the open's code
    int read = 0;         // the read's code; 0 when the open failed
    std::string version;  // empty unless the read succeeded
    // The first failure, or 0.
    int Code() const { return open != 0 ? open : read; }
  };
  static VersionRead ReadComponentVersion(UsbDevice& component);

  // Adds the camera's video and EEPROM components, and its BLE component
  // `with_ble`, all on the camera's one USB device; false when the product
  // already has a component of that device or one is refused.
  bool AddCameraComponents(DeviceInfo const& info, bool with_ble);
  // At assembly: adds a component of `Component`'s kind on `info`'s device
  // unless the product has one of that kind already.
  template <typename Component>
  void AddMissing(DeviceType type, DeviceInfo const& info) {
    if (!FindDevice(type)) AddDevice(std::make_shared<Component>(info));
  }
  void AddMissingCameraComponents(DeviceInfo const& info, bool with_ble);

  // Reports update progress of one device through the bound callback, with
  // the product's overall figures; no version entry for an empty identifier.
  void ReportUpdateProgress(std::string const& device_uuid, std::string const& target, int percent);

  // Prepares the package's image of each of `writers` before an update's
  // first write (UsbDevice::PrepareImage: read once, checked as that
  // component's write checks it), so that a package with one image missing
  // or refused leaves the product as it was. The first failure's code, logged
  // with the component's kind and why; the images by kind otherwise, to be
  // written as they are.
  int PrepareUpdateImages(DeviceList const& writers, PreparedImages* images) const;

  // The parsed version file; null before the first successful LoadImageVersion.
  std::shared_ptr<image_version> ImageVersion() const;
  // The package version of the parsed version file; empty before it was parsed.
  std::string ParsedPackageVersion() const;

  void SetUUID(std::string const& uuid);

  ConferenceDeviceType type_;
  double overall_progress_ = 0.0;
  int32_t seconds_left_ = 0;
  bool force_update_ = false;
  std::shared_ptr<ImageProvider> image_provider_;

 private:
  void ChooseFunctionComponents(std::shared_ptr<UsbDevice> const& found, bool whole_function,
                                DeviceList* chosen) const;
  // The counts of what is attached; kIoControlFailed when the host could not
  // tell whether a USB component's device is.
  int CountAttached(SystemInfo const& description, Configuration* actual) const;

  // Guards uuid_, devices_, system_info_, image_version_ and the callbacks.
  mutable std::mutex state_mutex_;
  std::string uuid_;
  DeviceList devices_;
  std::shared_ptr<SystemInfo> system_info_;
  std::shared_ptr<image_version> image_version_;
  std::atomic<bool> is_updating_{false};
  DeviceStateChanged device_state_changed_;
  FirmwareUpdateDidProgress firmware_update_did_progress_;
  FirmwareUpdateDidStart firmware_update_did_start_;
  FirmwareUpdateDidFinish firmware_update_did_finish_;
};

}  // namespace device
