// Firmware update orchestration: the check whether a product has newer
// firmware, one task per product update, and the reports of the products
// turned into the update callbacks, delivered in order by the dispatch queue.

#include <algorithm>
#include <system_error>

#include "common/utils.h"
#include "composite_devices/composite_device.h"
#include "logging/logger.h"
#include "managers/manager_codes.h"
#include "managers/vexa_device_manager.h"

namespace device {

int VexaDeviceManager::UpdateFirmware(std::string const& uuid, std::string* target_version) {
  std::lock_guard products(products_mutex_);
  return CheckAndUpdateFirmware(FindProductLocked(uuid), target_version);
}

void VexaDeviceManager::UpdateAllFirmware(std::map<std::string, std::string>* started,
                                          std::map<std::string, int>* errors) {
  if (started == nullptr || errors == nullptr) return;
  std::lock_guard products(products_mutex_);
  for (auto const& product : products_) {
    std::string target;
    if (int result = CheckAndUpdateFirmware(product, &target); result == 0) {
      (*started)[product->GetUUID()] = target;
    } else {
      (*errors)[product->GetUUID()] = result;
    }
  }
}

bool VexaDeviceManager::IsUpdateTaskRunning(std::string const& uuid) {
  std::lock_guard fwu(fwu_mutex_);
  auto task = fwu_tasks_.find(uuid);
  return task != fwu_tasks_.end() && task->second.valid() &&
         task->second.wait_for(std::chrono::seconds::zero()) != std::future_status::ready;
}

void VexaDeviceManager::WaitForUpdateTaskOf(std::string const& uuid) {
  std::shared_future<int> task;
  {
    std::lock_guard fwu(fwu_mutex_);
    if (auto found = fwu_tasks_.find(uuid); found != fwu_tasks_.end()) task = found->second;
  }
  if (task.valid()) task.wait();
}

// Expects A held, which keeps the checks of two callers apart.
int VexaDeviceManager::CheckAndUpdateFirmware(std::shared_ptr<CompositeDevice> const& product,
                                              std::string* target_version) {
  if (!product) return code::kDeviceNotFound;
  std::string const uuid = product->GetUUID();
  // A task counts as busy only once it writes; before that it is fetching the
  // package, and a second task must not start beside it.
  if (IsRunningFwuLocked(uuid, 0) || IsUpdateTaskRunning(uuid)) return code::kUpdating;
  if (!Get(request_version_file_)) return code::kNoVersionFileCallback;
  std::string version_file;
  bool update_available = false;
  if (int result = CheckFirmwareUpdate(product, &version_file, &update_available); result != 0) return result;
  if (!update_available) return code::kUpToDate;
  if (!Get(request_firmware_payload_)) return code::kNoPayloadCallback;

  product->SetImageProviderVersionPath(version_file);
  std::string target;
  product->GetTargetPackageVersion(&target);
  if (target_version != nullptr) *target_version = target;
  try {
    // Deciding and registering under one hold of C: Stop sets stopped_ before
    // it takes C to collect the tasks it waits for, so a task either is among
    // them or never starts.
    std::lock_guard fwu(fwu_mutex_);
    if (stopped_) return code::kUpdating;
    fwu_tasks_[uuid] =
        std::async(std::launch::async, &VexaDeviceManager::RunUpdateTask, this, product, uuid, target, version_file)
            .share();
  } catch (std::system_error const& error) {
    utils::Logger::Error(std::string("Failed to start the firmware update task: ") + error.what());
    return code::kUnknownError;
  }
  return 0;
}

int VexaDeviceManager::RunUpdateTask(std::shared_ptr<CompositeDevice> product, std::string uuid,
                                     std::string target_version, std::string version_file) {
  if (IsRunningFwu(uuid, 0)) {
    // The update that runs keeps its busy state and progress: only the refusal is told.
    OnCompFirmwareUpdateDidStart(uuid, "", target_version);
    DispatchFinished(uuid, code::kUpdating);
    return code::kUpdating;
  }
  bool listed = false;
  {
    std::lock_guard products(products_mutex_);
    listed = FindProductLocked(uuid) != nullptr;
  }
  if (!listed) {
    OnCompFirmwareUpdateDidStart(uuid, "", target_version);
    OnCompFirmwareUpdateDidFinish(uuid, code::kDeviceNotFound);
    return code::kDeviceNotFound;
  }
  std::string current;
  product->GetCurrentPackageVersion(&current);
  OnCompFirmwareUpdateDidStart(uuid, current, target_version);

  std::string folder;
  auto const request_payload = Get(request_firmware_payload_);
  int const fetched = request_payload ? request_payload(product->GetConferenceDeviceType(), &folder)
                                      : code::kNoPayloadCallback;
  if (fetched != 0) {
    OnCompFirmwareUpdateDidFinish(uuid, fetched);
    return fetched;
  }
  product->SetImageProviderPaths(folder, version_file);

  // The full room system's update takes its devices off the bus and back;
  // polling would read them halfway.
  bool const room_system = product->GetConferenceDeviceType() == ConferenceDeviceType::kCaldor;
  if (room_system) StopPollingThread();
  product->StopHidMonitor();
  int const result = MarkBusyUnlessStopping(uuid) ? WriteFirmware(product, uuid) : EndStoppedUpdate(uuid);
  if (room_system) StartPollingThread();
  product->StartHidMonitor();
  return result;
}

bool VexaDeviceManager::MarkBusyUnlessStopping(std::string const& uuid) {
  // The last moment before the first write. A stop may have come while the
  // package was fetched, and the service then no longer reaches its clients:
  // no write begins after it. A write that has begun runs to its end.
  // Under A, as a client's configuration write checks and writes: that write
  // either ends before the product is busy or is refused as busy.
  std::lock_guard products(products_mutex_);
  std::lock_guard fwu(fwu_mutex_);
  if (stopped_) return false;
  busy_products_.push_back(uuid);
  return true;
}

int VexaDeviceManager::EndStoppedUpdate(std::string const& uuid) {
  utils::Logger::Info("Firmware update of " + uuid + " ends before its first write, with " +
                      std::to_string(code::kStoppingBeforeUpdate) + ": the device manager is stopping.");
  OnCompFirmwareUpdateDidFinish(uuid, code::kStoppingBeforeUpdate);
  return code::kStoppingBeforeUpdate;
}

int VexaDeviceManager::WriteFirmware(std::shared_ptr<CompositeDevice> const& product, std::string const& uuid) {
  utils::Logger::Debug("Updating device " + uuid);
  int const result = product->PerformUpdateSafe();
  bool still_busy = false;
  {
    std::lock_guard fwu(fwu_mutex_);
    still_busy = std::find(busy_products_.begin(), busy_products_.end(), uuid) != busy_products_.end();
  }
  // A product that ended without its finish report would stay busy for good.
  if (still_busy) OnCompFirmwareUpdateDidFinish(uuid, result);

  // The finish report has freed the product: a client's configuration write
  // may come now. It reads and writes the stored record under the list's
  // lock, as the configuration snapshot does; so does this, so that none
  // falls between another's read and write and erases what that one wrote.
  std::lock_guard products(products_mutex_);
  int const stored = product->SetLastUpdateTime(static_cast<uint64_t>(utils::time_since_epoch()),
                                                result == 0 ? kVexaUpdateSuccess : kVexaUpdateFail);
  // Products that keep no such record answer that they do not; any other
  // failure leaves the product's record telling of an earlier update.
  if (stored != 0 && stored != code::kNotSupported) {
    utils::Logger::Error("The last update time of " + uuid + " could not be stored: error " +
                         std::to_string(stored) + ".");
  }
  return result;
}

void VexaDeviceManager::OnCompFirmwareUpdateDidStart(std::string const& uuid, std::string const& current_package,
                                                     std::string const& target_package) {
  {
    std::lock_guard products(products_mutex_);
    if (auto product = FindProductLocked(uuid)) notarel_->RecordFwuStarted(product->GetConferenceDeviceType());
  }
  if (auto started = Get(firmware_update_started_)) {
    dispatch_queue_.Dispatch(
        [started, uuid, current_package, target_package] { started(uuid, current_package, target_package); });
  }
}

void VexaDeviceManager::OnCompFirmwareUpdateDidProgress(CompFirmwareUpdateState const& state) {
  dispatch_queue_.Dispatch([this, state] {
    if (auto progress = Get(firmware_update_progress_)) progress(state);
    std::lock_guard fwu(fwu_mutex_);
    fwu_states_[state.product_uuid] = state;
  });
  std::lock_guard products(products_mutex_);
  if (auto product = FindProductLocked(state.product_uuid)) {
    notarel_->RecordFwuProgress(product->GetConferenceDeviceType(), state);
  }
}

void VexaDeviceManager::OnCompFirmwareUpdateDidFinish(std::string const& uuid, int error) {
  {
    std::lock_guard products(products_mutex_);
    std::lock_guard fwu(fwu_mutex_);
    if (auto product = FindProductLocked(uuid)) {
      SystemInfo description;
      if (product->GetSystemInfo(&description) == 0) notarel_->RecordProductInfo(description);
      notarel_->RecordFwuFinished(product->GetConferenceDeviceType(), error);
    }
    std::erase(busy_products_, uuid);
    fwu_states_.erase(uuid);
  }
  // Progress jobs queued before this report run before this job: erasing again
  // here keeps a finished update from coming back into the states.
  dispatch_queue_.Dispatch([this, uuid] {
    std::lock_guard fwu(fwu_mutex_);
    fwu_states_.erase(uuid);
  });
  DispatchFinished(uuid, error);
}

void VexaDeviceManager::DispatchFinished(std::string const& uuid, int error) {
  auto const finished = Get(firmware_update_finished_);
  if (!finished) return;
  dispatch_queue_.Dispatch([this, finished, uuid, error] {
    // The service answers by dropping and rebuilding the product; the task
    // first finishes its last steps on it (update time, polling, HID monitor).
    WaitForUpdateTaskOf(uuid);
    if (error != 0) {
      finished(uuid, "", error);
      return;
    }
    std::shared_ptr<CompositeDevice> product;
    {
      std::lock_guard products(products_mutex_);
      product = FindProductLocked(uuid);
    }
    if (!product) {
      finished(uuid, "", code::kDeviceNotFound);
      return;
    }
    std::string version;
    product->GetTargetPackageVersion(&version);
    finished(uuid, version, 0);
  });
}

}  // namespace device
