#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/device_types.h"
#include "managers/dispatch_serial_queue.h"
#include "managers/notarel.h"
#include "platform/usb_entry.h"

namespace device {

class CompositeDevice;
class PnpProvider;

namespace platform {
class UsbBackend;
}

// The one object through which the device service uses the device controller.
//
// It turns the host's USB arrivals and removals into products (full room
// systems, camera-only products), keeps them in a list, polls them every four
// seconds for the devices behind their hubs, answers the service's queries and
// configuration requests, and runs firmware updates, one task per product,
// whose start, progress and end reach the service in order through a serial
// dispatch queue.
//
// Threads that enter it: the service's request thread (the operations), the
// hot-plug monitor's thread (OnDeviceArrival, OnDeviceRemoval), its settle
// timer (DeviceChangeHandler), the polling thread, one task per running
// update, the dispatch worker and the products' own threads.
//
// Locks, always taken in this order: pnp_events_mutex_ (B) before
// products_mutex_ (A), A before fwu_mutex_ (C), A before fwu_check_mutex_ (D).
// Callbacks fire with some of them held (see the list below), so a callback
// only records or publishes; the one operation a callback may call back is
// ReEnumerateCompositeDevice, from the update-finished callback, which runs on
// the dispatch worker without any of them held.
class VexaDeviceManager {
 public:
  using LoggerCallback = std::function<void(std::string const& text, int level)>;
  // 1: a product was added (error: the result of reading its description), or
  // an arriving device was refused.
  using CompositeDeviceAdded = std::function<void(int error, SystemInfo const& info)>;
  // 2: a product was dropped; the uuid of the removed USB device.
  using CompositeDeviceRemoved = std::function<void(std::string const& uuid)>;
  // 3: a component was attached to a product, found no product, or polling
  // found new mic pods or mic-pod hubs.
  using UsbDeviceAdded = std::function<void(int error, SystemInfo const& info)>;
  // 4: a component was detached, or polling lost mic pods or mic-pod hubs.
  using UsbDeviceRemoved = std::function<void(SystemInfo const& info)>;
  // 5 and 6: speakers found or lost by polling, or devices behind a removed hub.
  using UsbPropertyChanged =
      std::function<void(std::string const& product_uuid, std::string const& hub_uuid, SystemInfo const& info)>;
  // 7: an update task began.
  using FirmwareUpdateStarted = std::function<void(std::string const& uuid, std::string const& current_package,
                                                   std::string const& target_package)>;
  // 8: an update ended; the installed package version on success, "" on error.
  using FirmwareUpdateFinished =
      std::function<void(std::string const& uuid, std::string const& version, int error)>;
  // 9: fetch the version file of the newest package for a product kind.
  using RequestVersionFile = std::function<int(ConferenceDeviceType type, std::string* path)>;
  // 10: fetch and unpack the newest package for a product kind.
  using RequestFirmwarePayload = std::function<int(ConferenceDeviceType type, std::string* folder)>;
  // 11: never fired.
  using FirmwareUpdateAvail = std::function<void(std::string const& uuid)>;
  // 12: a product reported update progress.
  using FirmwareUpdateProgress = std::function<void(CompFirmwareUpdateState const& state)>;
  // 13: a configured device is missing.
  using ConfigurationChanged =
      std::function<void(std::string const& uuid, Configuration const& expected, Configuration const& actual)>;
  // 14: a full room system starts (kEnumerating) or ends (kConnected) re-enumerating.
  using DeviceStateChanged = std::function<void(std::string const& uuid, DeviceState state)>;

  using ProductList = std::vector<std::shared_ptr<CompositeDevice>>;

  static constexpr std::chrono::milliseconds kSettleTime{1500};
  static constexpr std::chrono::milliseconds kPollingTick{200};
  static constexpr std::chrono::milliseconds kPollingInterval{4000};
  // How long a read of the attached devices that failed waits to be tried again.
  static constexpr std::chrono::milliseconds kReadRetryDelay{1000};

  // Uses the USB backend the process has chosen (the Linux one unless another
  // was installed).
  VexaDeviceManager();
  // Installs `backend` as the process's USB backend first: the platform layer
  // serves one backend per process, chosen once at start.
  explicit VexaDeviceManager(std::shared_ptr<platform::UsbBackend> backend);
  // Stops, then waits for update tasks that still run.
  virtual ~VexaDeviceManager();
  VexaDeviceManager(VexaDeviceManager const&) = delete;
  VexaDeviceManager& operator=(VexaDeviceManager const&) = delete;

  // Every log line of the device controller goes to `callback` from now on.
  void SetLoggerCallback(LoggerCallback callback);

  // Each stores the function only when it is not empty.
  void BindCompositeDeviceAdded(CompositeDeviceAdded callback);
  void BindCompositeDeviceRemoved(CompositeDeviceRemoved callback);
  void BindUsbDeviceAdded(UsbDeviceAdded callback);
  void BindUsbDeviceRemoved(UsbDeviceRemoved callback);
  void BindUsbPropertyAdded(UsbPropertyChanged callback);
  void BindUsbPropertyRemoved(UsbPropertyChanged callback);
  void BindFirmwareUpdateStarted(FirmwareUpdateStarted callback);
  void BindFirmwareUpdateFinished(FirmwareUpdateFinished callback);
  void BindRequestVersionFile(RequestVersionFile callback);
  void BindRequestFirmwarePayload(RequestFirmwarePayload callback);
  void BindFirmwareUpdateAvail(FirmwareUpdateAvail callback);
  void BindFirmwareUpdateProgress(FirmwareUpdateProgress callback);
  void BindConfigurationChanged(ConfigurationChanged callback);
  void BindDeviceStateChanged(DeviceStateChanged callback);

  // Starts hot-plug monitoring, assembles the products already attached (by
  // the same settle timer as a hot-plug burst) and starts polling. When the
  // attached devices cannot be read, the read is tried again every
  // kReadRetryDelay until one succeeds, which then does both. Called once.
  void Start();
  // Ends the reads that are tried again, stops polling, waits for every
  // update task that started, stops monitoring, closes and drops every
  // product, and sends later log lines to standard output. From its start on,
  // update requests start no task: they are refused with 10023.
  void Stop();

  // --- Operations of the service; status codes of the error table, 0 success ---
  int GetAllSystemInfo(std::vector<SystemInfo>* out, std::map<std::string, int>* errors);
  int GetSystemInfoByUUID(std::string const& uuid, SystemInfo* out);
  int GetLatestFirmware(std::string const& uuid, AvailSystemFirmwareInfo* out);
  int GetDeviceConfigByUUID(std::string const& uuid, Configuration* out);
  int GetDeviceConfigSnapShot(std::string const& uuid, bool from_device, Configuration* expected,
                              Configuration* actual, bool* missing);
  // A record whose last_update_time is 0 keeps the stored time and result of
  // the last update, and is not written when the stored record cannot be read.
  int SetDeviceConfigByUUID(std::string const& uuid, Configuration const& config);
  // Drops the product and rebuilds it from a fresh enumeration, by the settle
  // timer. Fires no removal for a product whose devices the enumeration
  // shows; those it no longer shows are removed as unplugged devices are, so
  // a product that left while it was busy is announced gone. When the
  // enumeration fails, the product stays listed and the rebuild waits for a
  // read that succeeds, tried every kReadRetryDelay.
  void ReEnumerateCompositeDevice(std::string const& uuid);
  int UpdateFirmware(std::string const& uuid, std::string* target_version);
  void UpdateAllFirmware(std::map<std::string, std::string>* started, std::map<std::string, int>* errors);
  // Empty while no update reports progress.
  void GetFirmwareUpdateStates(std::map<std::string, CompFirmwareUpdateState>* out);

  // --- Hot-plug entry points (bound to the monitor; public for it) ---
  void OnDeviceArrival(DeviceInfo const& info);
  void OnDeviceRemoval(DeviceInfo const& info);
  void DeviceChangeHandler();

  // A copy of the product record book.
  std::map<std::string, ProductRecord> GetAllProductRecords() const { return notarel_->GetProductRecords(); }

 private:
  // --- Shared checks ---
  // Is this product, or this component, under update. Takes A then C.
  bool IsRunningFwu(std::string const& uuid, unsigned int product_id);
  // The same, for a caller that holds A already.
  bool IsRunningFwuLocked(std::string const& uuid, unsigned int product_id);
  int CheckFirmwareUpdate(std::shared_ptr<CompositeDevice> const& product, std::string* version_file_path,
                          bool* update_available);
  void SnapshotConfiguration(std::shared_ptr<CompositeDevice> const& product, bool from_device, bool notify);
  // Expect A held.
  std::shared_ptr<CompositeDevice> FindProductLocked(std::string const& uuid) const;
  bool IsDeviceInList(DeviceInfo const& info) const;

  // --- Hot-plug handling and product assembly ---
  // Answered by the arrival steps that could not read the attached devices,
  // and never fired: the arrival is applied again with the next burst. Not a
  // code of the error table.
  static constexpr int kReadAgain = -1;

  void QueuePnpEvent(bool arrived, DeviceInfo const& info);
  int AddSupportDevice(DeviceInfo const& info);
  int RemoveDevice(DeviceInfo const& info);
  // Nothing when the camera's parents could not be read.
  std::optional<bool> IsMervaneCamera(DeviceInfo const& info);
  int AddMervaneSystem(DeviceInfo const& hub);
  int AddTundrilSystem(DeviceInfo const& camera);
  int AddSystemComponent(DeviceType type, DeviceInfo const& info);
  int ProccessAddedSystem(std::shared_ptr<CompositeDevice> const& product);
  // The product above the device, or null when none is; nothing when the
  // device's parents could not be read.
  std::optional<std::shared_ptr<CompositeDevice>> FindParentCompositeDevice(DeviceInfo const& info);
  // Nothing when the device's parents could not be read.
  std::optional<bool> ShouldIgnoreDeviceInfo(ConferenceDeviceType type, DeviceInfo const& info);
  // False when what is behind the hub could not be read.
  bool AddUSB3CaldorHubChildren(std::vector<DeviceInfo>& children);
  // The devices below the hub a product is built on: 0; or, for a hub that
  // left, 20006 with the refusal fired for the `arrived` device; or
  // kReadAgain.
  int EnumerateProductChildren(DeviceInfo const& hub, std::string const& arrived, std::vector<DeviceInfo>* children);
  // kPresent with the list made, kAbsent when the device is not attached,
  // kUnreadable when the devices could not be read; each after two attempts.
  platform::Presence TryEnumerateChildren(DeviceInfo const& info, std::vector<DeviceInfo>* children);
  platform::Presence TryEnumerateParents(DeviceInfo const& info, std::vector<DeviceInfo>* parents);
  void FireRefusal(int error, std::string const& uuid);
  void DetachDevicesBehindHub(std::shared_ptr<CompositeDevice> const& product, SystemInfo const& removed);
  void OnCompDeviceStateChanged(std::string const& uuid, DeviceState state);
  // ReEnumerateCompositeDevice once the attached devices are read.
  void RebuildProduct(std::string const& uuid, std::vector<DeviceInfo> const& attached);
  // The USB devices of the product that `attached` does not show, its own
  // device first. Takes A.
  std::vector<DeviceInfo> DevicesLeft(std::string const& uuid, std::vector<DeviceInfo> const& attached) const;

  // --- Reads of the attached devices that failed, tried again ---
  // What the first enumeration does once it has read the devices.
  void AdoptAttached(std::vector<DeviceInfo> const& devices);
  void ReadAgainForFirstEnumeration();
  void ReadAgainForRebuild(std::string const& uuid);
  // Expects reread_mutex_ held.
  void StartRereadsLocked();
  void RereadLoop();
  void StopRereads();

  // --- Polling ---
  void StartPollingThread();
  void StopPollingThread();
  void PollingLoop();
  void PollProducts();
  void RedirectCallbacks(std::shared_ptr<CompositeDevice> const& product, SystemInfo const& removed,
                         SystemInfo const& added);
  void CheckCaldorIsEnumerating(std::shared_ptr<CompositeDevice> const& product, SystemInfo const& current,
                                SystemInfo const& removed);

  // --- Firmware update ---
  int CheckAndUpdateFirmware(std::shared_ptr<CompositeDevice> const& product, std::string* target_version);
  int RunUpdateTask(std::shared_ptr<CompositeDevice> product, std::string uuid, std::string target_version,
                    std::string version_file);
  // False, marking nothing, once Stop has begun.
  bool MarkBusyUnlessStopping(std::string const& uuid);
  // Ends a task that found the manager stopping before its first write.
  int EndStoppedUpdate(std::string const& uuid);
  // Runs the product's update and stores its time and outcome on the product.
  int WriteFirmware(std::shared_ptr<CompositeDevice> const& product, std::string const& uuid);
  void OnCompFirmwareUpdateDidStart(std::string const& uuid, std::string const& current_package,
                                    std::string const& target_package);
  void OnCompFirmwareUpdateDidFinish(std::string const& uuid, int error);
  void OnCompFirmwareUpdateDidProgress(CompFirmwareUpdateState const& state);
  void WaitForUpdateTasks();
  // Whether an update task started for this product has not ended yet.
  bool IsUpdateTaskRunning(std::string const& uuid);
  void WaitForUpdateTaskOf(std::string const& uuid);
  // Queues callback 8 for an update that ended with `error`.
  void DispatchFinished(std::string const& uuid, int error);

  // Callbacks are bound before Start, but may be bound again at any time:
  // each firing place takes a copy under callbacks_mutex_ and calls the copy
  // without it.
  template <typename F>
  F Get(F const& callback) const {
    std::lock_guard lock(callbacks_mutex_);
    return callback;
  }
  template <typename F>
  void Store(F& member, F callback) {
    if (!callback) return;
    std::lock_guard lock(callbacks_mutex_);
    member = std::move(callback);
  }

  mutable std::mutex callbacks_mutex_;
  CompositeDeviceAdded composite_device_added_;
  CompositeDeviceRemoved composite_device_removed_;
  UsbDeviceAdded usb_device_added_;
  UsbDeviceRemoved usb_device_removed_;
  UsbPropertyChanged usb_property_added_;
  UsbPropertyChanged usb_property_removed_;
  FirmwareUpdateStarted firmware_update_started_;
  FirmwareUpdateFinished firmware_update_finished_;
  RequestVersionFile request_version_file_;
  RequestFirmwarePayload request_firmware_payload_;
  FirmwareUpdateAvail firmware_update_avail_;
  FirmwareUpdateProgress firmware_update_progress_;
  ConfigurationChanged configuration_changed_;
  DeviceStateChanged device_state_changed_;

  std::thread polling_thread_;
  std::atomic<bool> polling_{false};
  // Holders of the "devices are changing" state: hot-plug application and
  // configuration writes, which may overlap. Polling waits while any holds it.
  std::atomic<int> device_changing_{0};
  std::unique_ptr<PnpProvider> pnp_provider_;
  ProductList products_;
  std::deque<std::shared_ptr<PnpEventInfo>> pnp_events_;
  mutable std::mutex products_mutex_;  // A
  std::mutex pnp_events_mutex_;        // B
  mutable std::mutex fwu_mutex_;       // C
  std::vector<std::string> busy_products_;
  // Guarded by C. Shared, so that the job reporting an update's end can wait
  // for its task to have finished with the product.
  std::map<std::string, std::shared_future<int>> fwu_tasks_;
  std::map<std::string, CompFirmwareUpdateState> fwu_states_;
  std::unique_ptr<Notarel> notarel_;
  std::mutex fwu_check_mutex_;  // D

  // Starting and stopping the polling thread (Stop, update tasks); taken
  // without any other lock. The polling thread waits on polling_wake_ with
  // polling_sleep_mutex_, so that a stop request ends its 200 ms tick at once.
  std::mutex polling_control_mutex_;
  std::mutex polling_sleep_mutex_;
  std::condition_variable polling_wake_;
  // Set by Stop: no polling thread and no update task starts afterwards.
  std::atomic<bool> stopped_{false};

  // Whether a burst left arrivals for the next one because the attached
  // devices could not be read, so that a run of them is logged once. Guarded
  // by B.
  bool burst_waiting_ = false;

  // The work that waits for a read of the attached devices that succeeds:
  // the first enumeration, and rebuilds of products. reread_thread_ tries a
  // read every kReadRetryDelay while there is any; it is started on the first
  // need and ends with Stop. Taken without any other lock.
  std::mutex reread_mutex_;
  std::condition_variable reread_wake_;
  bool first_enumeration_waits_ = false;
  std::vector<std::string> rebuilds_waiting_;
  std::thread reread_thread_;

  // Lets tests list a stand-in product, as hot-plug handling would.
  friend class VexaDeviceManagerTestPeer;

  // Last: its worker runs jobs that use the members above.
  DispatchSerialQueue dispatch_queue_;
};

}  // namespace device
