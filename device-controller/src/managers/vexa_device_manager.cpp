// The device manager as a whole: construction, start and stop, the callbacks,
// the operations of the service and the checks the other parts share.

#include "managers/vexa_device_manager.h"

#include <algorithm>
#include <utility>

#include "common/clock.h"
#include "common/utils.h"
#include "composite_devices/composite_device.h"
#include "managers/manager_codes.h"
#include "logging/logger.h"
#include "managers/changing_scope.h"
#include "platform/platform_utils.h"
#include "platform/platform_pnp_provider.h"
#include "platform/usb_backend.h"

namespace device {
namespace {

// Every maker device that a full room system update may take off the bus and
// bring back: while one runs, events of these devices are not acted upon.
constexpr std::array<uint16_t, 7> kCaldorUpdateBusyPids = {kCameraPid,     kAudioHubPid,   kTableHubPid, kCaldorPartPid,
                                                            kSystemHubPidA, kSystemHubPidB, kUsb3HubPid};

// Logged once, by Start, when its first read fails; RereadLoop logs nothing for the failures that
// follow, so a run of failed reads leaves this one line until kReadAgainLine marks the read that
// succeeds.
constexpr char kFirstReadFailedLine[] =
    "Cannot read the attached USB devices; trying again every second until a read succeeds";
constexpr char kReadAgainLine[] = "The attached USB devices are read again";

// A linear search of the seven ids; each uint16_t entry is widened for the comparison, so an id
// above 0xFFFF never matches.
bool IsCaldorUpdatePid(unsigned int product_id) {
  return std::find(kCaldorUpdateBusyPids.begin(), kCaldorUpdateBusyPids.end(), product_id) !=
         kCaldorUpdateBusyPids.end();
}

}  // namespace

// Builds the platform monitor and an empty record book only; no thread runs and no device is read
// until Start.
VexaDeviceManager::VexaDeviceManager()
    : pnp_provider_(std::make_unique<PlatformPnpProvider>()), notarel_(std::make_unique<Notarel>()) {}

// Delegates first so that every member exists before the backend is swapped; a null backend leaves
// the process's current one in place.
VexaDeviceManager::VexaDeviceManager(std::shared_ptr<platform::UsbBackend> backend) : VexaDeviceManager() {
  if (backend) platform::SetUsbBackend(std::move(backend));
}

// Stop returns at once when it already ran, so destroying a manager that was stopped explicitly
// repeats none of its steps.
VexaDeviceManager::~VexaDeviceManager() {
  Stop();
  // A task started by a request that raced with Stop.
  WaitForUpdateTasks();
}

// Goes to the static Logger, not to this instance; Stop's Logger::Reset drops the callback again.
void VexaDeviceManager::SetLoggerCallback(LoggerCallback callback) { utils::Logger::SetCallback(std::move(callback)); }

// Store ignores an empty function, so binding an empty one never clears a callback bound earlier.
void VexaDeviceManager::BindCompositeDeviceAdded(CompositeDeviceAdded callback) {
  Store(composite_device_added_, std::move(callback));
}
void VexaDeviceManager::BindCompositeDeviceRemoved(CompositeDeviceRemoved callback) {
  Store(composite_device_removed_, std::move(callback));
}
void VexaDeviceManager::BindUsbDeviceAdded(UsbDeviceAdded callback) { Store(usb_device_added_, std::move(callback)); }
void VexaDeviceManager::BindUsbDeviceRemoved(UsbDeviceRemoved callback) {
  Store(usb_device_removed_, std::move(callback));
}
void VexaDeviceManager::BindUsbPropertyAdded(UsbPropertyChanged callback) {
  Store(usb_property_added_, std::move(callback));
}
void VexaDeviceManager::BindUsbPropertyRemoved(UsbPropertyChanged callback) {
  Store(usb_property_removed_, std::move(callback));
}
void VexaDeviceManager::BindFirmwareUpdateStarted(FirmwareUpdateStarted callback) {
  Store(firmware_update_started_, std::move(callback));
}
void VexaDeviceManager::BindFirmwareUpdateFinished(FirmwareUpdateFinished callback) {
  Store(firmware_update_finished_, std::move(callback));
}
void VexaDeviceManager::BindRequestVersionFile(RequestVersionFile callback) {
  Store(request_version_file_, std::move(callback));
}
void VexaDeviceManager::BindRequestFirmwarePayload(RequestFirmwarePayload callback) {
  Store(request_firmware_payload_, std::move(callback));
}
void VexaDeviceManager::BindFirmwareUpdateAvail(FirmwareUpdateAvail callback) {
  Store(firmware_update_avail_, std::move(callback));
}
void VexaDeviceManager::BindFirmwareUpdateProgress(FirmwareUpdateProgress callback) {
  Store(firmware_update_progress_, std::move(callback));
}
void VexaDeviceManager::BindConfigurationChanged(ConfigurationChanged callback) {
  Store(configuration_changed_, std::move(callback));
}
void VexaDeviceManager::BindDeviceStateChanged(DeviceStateChanged callback) {
  Store(device_state_changed_, std::move(callback));
}

// --- Start and stop ---

void VexaDeviceManager::Start() {
  // A Start after Stop does nothing: no monitor, no threads.
  if (stopped_) return;
  // Handlers and timer are registered before the monitor starts, and the monitor starts before the
  // read below, so a device plugged in during that read still reaches OnDeviceArrival.
  pnp_provider_->ListenForEvents([this](DeviceInfo const& info) { OnDeviceArrival(info); },
                                 [this](DeviceInfo const& info) { OnDeviceRemoval(info); });
  pnp_provider_->SetPnpTimerCallback([this] { DeviceChangeHandler(); });
  pnp_provider_->Start();

  std::vector<DeviceInfo> devices;
  // On this path polling is not started here; the reread thread starts it through AdoptAttached
  // once a read succeeds.
  if (!platform::utils::EnumerateUsbDevices(&devices)) {
    // The monitor reports changes only: without a read that succeeds, the
    // products attached now would never be found.
    utils::Logger::Error(kFirstReadFailedLine);
    ReadAgainForFirstEnumeration();
    return;
  }
  AdoptAttached(devices);
}

// Runs on the caller of Start or on the reread thread; arrivals go through OnDeviceArrival before
// polling begins, so polling starts only after every attached device has been handed to hot-plug
// handling.
void VexaDeviceManager::AdoptAttached(std::vector<DeviceInfo> const& devices) {
  // The devices already attached take the road of a hot-plug burst.
  for (auto const& info : devices) OnDeviceArrival(info);
  StartPollingThread();
}

void VexaDeviceManager::Stop() {
  // Setting stopped_ first is what makes StartRereadsLocked and the update paths refuse to start
  // anything while the steps below run.
  if (stopped_.exchange(true)) return;
  utils::Logger::Debug("Stopped periodic fwu check");
  // Rereads end first: a pending AdoptAttached on that thread finishes, or never runs, before
  // polling is stopped.
  StopRereads();
  StopPollingThread();
  // An update is never cut short: writing firmware halfway leaves a device
  // that may not start again.
  WaitForUpdateTasks();
  // Monitoring ends before the list is emptied, so that no settle timer can
  // add a product that nobody closes.
  pnp_provider_->Stop();
  {
    // B and A are taken one after the other, never together, so the lock order is not in play
    // here.
    std::lock_guard events(pnp_events_mutex_);
    pnp_events_.clear();
  }
  {
    std::lock_guard products(products_mutex_);
    // Products are closed under A, so no operation of the service can reach a product while it
    // closes.
    for (auto const& product : products_) product->CloseDevices();
    products_.clear();
  }
  utils::Logger::Reset();
}

// --- Reads of the attached devices that failed, tried again ---

void VexaDeviceManager::ReadAgainForFirstEnumeration() {
  // One flag, not a count: a second failed first read before a successful one adds no extra work.
  std::lock_guard rereads(reread_mutex_);
  first_enumeration_waits_ = true;
  StartRereadsLocked();
}

void VexaDeviceManager::ReadAgainForRebuild(std::string const& uuid) {
  std::lock_guard rereads(reread_mutex_);
  // A uuid already waiting is not added twice, compared as FindProductLocked compares uuids; one
  // successful read serves every waiting rebuild.
  auto const waiting =
      std::find_if(rebuilds_waiting_.begin(), rebuilds_waiting_.end(),
                   [&uuid](std::string const& other) { return utils::EqualStrings(other, uuid, true); });
  if (waiting == rebuilds_waiting_.end()) rebuilds_waiting_.push_back(uuid);
  StartRereadsLocked();
}

void VexaDeviceManager::StartRereadsLocked() {
  // Stop sets stopped_ before it takes reread_mutex_ to collect the thread:
  // a thread either is started before and joined, or never starts.
  if (stopped_) return;
  // Once started, the thread stays joinable until StopRereads takes it, so it is started at most
  // once; the notify wakes it from its idle wait.
  if (!reread_thread_.joinable()) reread_thread_ = std::thread([this] { RereadLoop(); });
  reread_wake_.notify_all();
}

void VexaDeviceManager::RereadLoop() {
  // The mutex is held except around the USB read and the work after it, so callers queuing work
  // never wait on a device read.
  std::unique_lock rereads(reread_mutex_);
  while (!stopped_) {
    if (!first_enumeration_waits_ && rebuilds_waiting_.empty()) {
      reread_wake_.wait(rereads,
                        [this] { return stopped_ || first_enumeration_waits_ || !rebuilds_waiting_.empty(); });
      continue;
    }
    // Each attempt waits kReadRetryDelay first; a Stop ends the wait at once through the
    // predicate.
    clock::WaitFor(reread_wake_, rereads, kReadRetryDelay, [this] { return stopped_.load(); });
    if (stopped_) break;
    rereads.unlock();
    std::vector<DeviceInfo> devices;
    // The read runs without reread_mutex_; work queued during it is still taken below, because the
    // exchanges happen after the lock is taken again.
    bool const read = platform::utils::EnumerateUsbDevices(&devices);
    rereads.lock();
    // A run of failures was logged where it began.
    if (!read) continue;
    bool const first_enumeration = std::exchange(first_enumeration_waits_, false);
    std::vector<std::string> const rebuilds = std::exchange(rebuilds_waiting_, {});
    // Released before RebuildProduct and AdoptAttached, which take A and B: reread_mutex_ is never
    // held with another lock. A rebuild queued while these run waits for the next successful read.
    rereads.unlock();
    utils::Logger::Info(kReadAgainLine);
    for (auto const& uuid : rebuilds) RebuildProduct(uuid, devices);
    if (first_enumeration) AdoptAttached(devices);
    rereads.lock();
  }
}

void VexaDeviceManager::StopRereads() {
  std::thread rereads;
  {
    // stopped_ is set: the loop sees it at its next look, and no thread starts
    // any more.
    std::lock_guard lock(reread_mutex_);
    rereads = std::move(reread_thread_);
  }
  reread_wake_.notify_all();
  // Joined without reread_mutex_ held: the loop has to take it again to see stopped_ and leave.
  if (rereads.joinable()) rereads.join();
}

void VexaDeviceManager::WaitForUpdateTasks() {
  // Tasks are moved out under C and waited for without it, so C is not held for the length of an
  // update; a task stored after this swap is not waited for here.
  std::map<std::string, std::shared_future<int>> tasks;
  {
    std::lock_guard fwu(fwu_mutex_);
    tasks.swap(fwu_tasks_);
  }
  for (auto& [uuid, task] : tasks) {
    // An entry without a shared state has nothing to wait for and is skipped.
    if (task.valid()) task.wait();
  }
}

// --- Operations of the service ---

int VexaDeviceManager::GetAllSystemInfo(std::vector<SystemInfo>* out, std::map<std::string, int>* errors) {
  if (out == nullptr || errors == nullptr) return code::kInvalidPointer;
  std::vector<SystemInfo> collected;
  // Holds the last failure seen: when two products fail with 1 and then 2, the call returns 2,
  // while errors keeps both per uuid.
  int result = 0;
  std::lock_guard products(products_mutex_);
  for (auto const& product : products_) {
    std::string const uuid = product->GetUUID();
    // product_id 0 turns off the Caldor id check; a busy product appears neither in out nor in
    // errors, and its record in the book is not refreshed.
    if (IsRunningFwuLocked(uuid, 0)) {
      utils::Logger::Debug("[GetAllSystemInfo] - Device is running firmware update: Will skip reading SystemInfo." +
                           uuid);
      continue;
    }
    SystemInfo info;
    if (int read = product->GetSystemInfo(&info); read != 0) {
      (*errors)[uuid] = read;
      result = read;
    }
    // Recorded and returned even when the read failed, with whatever the product filled in.
    notarel_->RecordProductInfo(info);
    collected.push_back(std::move(info));
  }
  *out = std::move(collected);
  return result;
}

int VexaDeviceManager::GetSystemInfoByUUID(std::string const& uuid, SystemInfo* out) {
  if (out == nullptr) return code::kInvalidPointer;
  // The locking form is used because A is not held yet; it takes and releases A before A is taken
  // again below.
  if (IsRunningFwu(uuid, 0)) return code::kUpdating;
  std::lock_guard products(products_mutex_);
  auto product = FindProductLocked(uuid);
  if (!product) return code::kDeviceNotFound;
  int const result = product->GetSystemInfo(out);
  notarel_->RecordProductInfo(*out);
  return result;
}

int VexaDeviceManager::GetLatestFirmware(std::string const& uuid, AvailSystemFirmwareInfo* out) {
  if (out == nullptr) return code::kInvalidPointer;
  std::lock_guard products(products_mutex_);
  auto product = FindProductLocked(uuid);
  if (!product) return code::kDeviceNotFound;
  // The copy is called with A held, so the callback must not call back into the manager.
  auto request_version_file = Get(request_version_file_);
  if (!request_version_file) return code::kNoVersionFileCallback;
  std::string path;
  if (int result = request_version_file(product->GetConferenceDeviceType(), &path); result != 0) return result;
  // The book records out even when this read fails.
  int const result = product->GetAvailSystemFirmwareInfo(path, out);
  notarel_->RecordProductInfo(*out);
  return result;
}

int VexaDeviceManager::GetDeviceConfigByUUID(std::string const& uuid, Configuration* out) {
  if (out == nullptr) return code::kInvalidPointer;
  if (IsRunningFwu(uuid, 0)) return code::kUpdating;
  std::lock_guard products(products_mutex_);
  auto product = FindProductLocked(uuid);
  if (!product) return code::kDeviceNotFound;
  return product->GetDeviceConfig(out);
}

int VexaDeviceManager::GetDeviceConfigSnapShot(std::string const& uuid, bool from_device, Configuration* expected,
                                               Configuration* actual, bool* missing) {
  if (expected == nullptr || actual == nullptr || missing == nullptr) return code::kInvalidPointer;
  if (IsRunningFwu(uuid, 0)) return code::kUpdating;
  std::lock_guard products(products_mutex_);
  auto product = FindProductLocked(uuid);
  if (!product) return code::kDeviceNotFound;
  return product->SnapshotConfiguration(from_device, expected, actual, missing);
}

int VexaDeviceManager::SetDeviceConfigByUUID(std::string const& uuid, Configuration const& config) {
  // Counts this write among the holders of device_changing_ for the whole call, on every return
  // path, so polling waits until it ends.
  ChangingScope changing(device_changing_);
  // Checked under the hold that writes: an update marks its product busy
  // under A too, so it never begins while this write reaches the product.
  std::lock_guard products(products_mutex_);
  if (IsRunningFwuLocked(uuid, 0)) return code::kUpdating;
  auto product = FindProductLocked(uuid);
  if (!product) return code::kDeviceNotFound;
  // Example: a client sends counts with last_update_time 0 while the product stores time 500 and
  // status 3; the written record carries 500 and 3.
  Configuration record = config;
  // A record without a time stamp keeps the stored one: clients set and clear
  // counts, only an update sets the time and outcome of the last update. When
  // the stored record cannot be read, writing would lose them.
  if (record.last_update_time == 0) {
    Configuration stored;
    if (int result = product->GetDeviceConfig(&stored); result != 0) return result;
    record.last_update_time = stored.last_update_time;
    record.last_update_status = stored.last_update_status;
  }
  return product->SetDeviceConfig(record);
}

void VexaDeviceManager::GetFirmwareUpdateStates(std::map<std::string, CompFirmwareUpdateState>* out) {
  // A null out is ignored; no code is returned.
  if (out == nullptr) return;
  std::lock_guard fwu(fwu_mutex_);
  *out = fwu_states_;
}

// --- Shared checks ---

std::shared_ptr<CompositeDevice> VexaDeviceManager::FindProductLocked(std::string const& uuid) const {
  // First match wins; the uuid is compared with EqualStrings and the same flag used everywhere
  // else in this file.
  for (auto const& product : products_) {
    if (utils::EqualStrings(product->GetUUID(), uuid, true)) return product;
  }
  return nullptr;
}

// Calls FindProductLocked, so the caller must hold A.
bool VexaDeviceManager::IsDeviceInList(DeviceInfo const& info) const { return FindProductLocked(info.uuid) != nullptr; }

bool VexaDeviceManager::IsRunningFwu(std::string const& uuid, unsigned int product_id) {
  // A then C, the order the class keeps.
  std::lock_guard products(products_mutex_);
  return IsRunningFwuLocked(uuid, product_id);
}

bool VexaDeviceManager::IsRunningFwuLocked(std::string const& uuid, unsigned int product_id) {
  std::lock_guard fwu(fwu_mutex_);
  if (busy_products_.empty()) return false;
  bool caldor_busy = false;
  // A busy uuid matches directly, or through a component the busy product holds; a busy uuid no
  // longer listed is skipped.
  for (auto const& busy : busy_products_) {
    if (utils::EqualStrings(busy, uuid, true)) return true;
    auto product = FindProductLocked(busy);
    if (!product) continue;
    if (product->GetConferenceDeviceType() == ConferenceDeviceType::kCaldor) caldor_busy = true;
    if (product->FindDevice(uuid)) return true;
  }
  // Example: during a Caldor update, a device arriving with kCameraPid counts as busy even though
  // no product knows its uuid yet; with product_id 0, or with no Caldor product busy, the check is
  // false.
  return product_id != 0 && caldor_busy && IsCaldorUpdatePid(product_id);
}

int VexaDeviceManager::CheckFirmwareUpdate(std::shared_ptr<CompositeDevice> const& product,
                                           std::string* version_file_path, bool* update_available) {
  // D serializes every check; callers that hold A take it after A, as the order requires.
  std::lock_guard check(fwu_check_mutex_);
  auto request_version_file = Get(request_version_file_);
  if (!request_version_file) return code::kNoVersionFileCallback;
  // The callback fills version_file_path; its nonzero code is returned unchanged and nothing is
  // recorded.
  if (int result = request_version_file(product->GetConferenceDeviceType(), version_file_path); result != 0) {
    return result;
  }
  product->SetImageProviderVersionPath(*version_file_path);
  if (int result = product->CheckUpdate(update_available); result != 0) return result;
  AvailSystemFirmwareInfo available;
  // The result of this read is ignored: the book records what was filled in, and the check still
  // returns 0.
  product->GetAvailSystemFirmwareInfo(*version_file_path, &available);
  notarel_->RecordProductInfo(available);
  return 0;
}

void VexaDeviceManager::SnapshotConfiguration(std::shared_ptr<CompositeDevice> const& product, bool from_device,
                                              bool notify) {
  Configuration expected;
  Configuration actual;
  bool missing = false;
  // The book records both configurations even when the snapshot fails.
  int const result = product->SnapshotConfiguration(from_device, &expected, &actual, &missing);
  notarel_->RecordProductInfo(product->GetConferenceDeviceType(), expected, actual);
  // The callback fires only on success, when notify is asked for and something configured is
  // missing.
  if (result != 0 || !notify || !missing) return;
  if (auto changed = Get(configuration_changed_)) changed(product->GetUUID(), expected, actual);
}

}  // namespace device
