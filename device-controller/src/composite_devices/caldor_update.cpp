// The firmware update of the full room system: the table hub takes the whole
// package and updates the other parts itself; the product writes that one
// image and then watches the camera, the TV hub and the devices behind the
// hubs reach the package's versions, reporting progress as they go.

#include <utility>

#include "common/utils.h"
#include "composite_devices/caldor_system.h"
#include "composite_devices/product_codes.h"
#include "logging/logger.h"

namespace device {
namespace {

using utils::Logger;

// GetUpdateTasks zeroes every kind listed here first, so each has an entry even when no component
// counts a task for it.
constexpr std::array kTaskKinds = {DeviceType::kVideo,    DeviceType::kEeprom, DeviceType::kVideoBle,
                                   DeviceType::kAudio,    DeviceType::kAudioBle, DeviceType::kMicPod,
                                   DeviceType::kMicPodHub, DeviceType::kTableHub};

// A kind without an entry counts as 0; using find keeps the const map from gaining entries.
int TaskCount(CompositeDevice::UpdateTasks const& tasks, DeviceType type) {
  auto it = tasks.find(type);
  return it == tasks.end() ? 0 : it->second;
}

int TaskSum(CompositeDevice::UpdateTasks const& tasks, std::initializer_list<DeviceType> types) {
  int sum = 0;
  for (DeviceType type : types) sum += TaskCount(tasks, type);
  return sum;
}

bool IsProgressPass(int pass) { return pass % CaldorSystem::kProgressEveryPasses == 0; }

// Truncates: pass 6 of a 240-pass budget is 2.5, reported as 2. Pass 240 gives 100, which
// ReportsPass holds back.
int PassPercent(int pass, int budget) { return static_cast<int>(pass * 100.0 / budget); }

// Whether a watching pass reports `percent`. Every sixth pass does, but never
// with 100: a client takes 100 for done, and a phase is done only once what
// it watches has arrived, which the phase then reports itself.
bool ReportsPass(int pass, int percent) { return IsProgressPass(pass) && percent < 100; }

bool IsTopologyTaskKind(DeviceType type) { return type == DeviceType::kMicPod || type == DeviceType::kMicPodHub; }

}  // namespace

std::string CaldorSystem::GetImageVersion(DeviceType type, image_version const& versions) {
  switch (type) {
    case DeviceType::kTableHub:
      return versions.tablehub_version;
    case DeviceType::kVideo:
      return versions.video_version;
    case DeviceType::kVideoBle:
      return versions.video_ble_version;
    case DeviceType::kAudio:
      return versions.tvhub_version;
    case DeviceType::kAudioBle:
      return versions.tvhub_ble_version;
    case DeviceType::kMicPod:
      return versions.micpod_version;
    case DeviceType::kMicPodHub:
      return versions.splitter_version;
    case DeviceType::kEeprom:
      // The table hub brings no EEPROM image; only a forced update writes it.
      return "0.0";
    default:
      return "";
  }
}

// Only the table hub's version decides: an update is needed when it is below the package's table
// hub version, or whenever force_update_ is set. An error from the version read is returned as is.
int CaldorSystem::CheckUpdate(bool* needed) {
  if (!needed) return code::kInvalidPointer;
  auto table_hub = FindDevice(DeviceType::kTableHub);
  if (!table_hub) return code::kTableHubNotFound;
  if (int result = LoadImageVersion(); result != 0) return result;
  VersionRead const read = ReadComponentVersion(*table_hub);
  if (int result = read.Code(); result != 0) return result;
  auto versions = ImageVersion();
  *needed = utils::CompareVersions(read.version, versions->tablehub_version) < 0 || force_update_;
  return 0;
}

int CaldorSystem::CountTopologyTasks(image_version const& versions, UpdateTasks* tasks) {
  // The mic pods and their hubs are known from the topology report alone.
  SystemInfo description;
  if (int result = GetTopologyInfo(&description); result != 0) return result;
  for (auto const& record : description.devices) {
    if (!IsTopologyTaskKind(record.type)) continue;
    // Each due record adds one task of its kind, so three outdated mic pods give kMicPod a count
    // of 3. The record's hex identifier also joins due_topology_devices_ for the progress tally.
    if (force_update_ || utils::CompareVersions(record.version, GetImageVersion(record.type, versions)) < 0) {
      ++(*tasks)[record.type];
      due_topology_devices_.insert(record.uuid);
    }
  }
  return 0;
}

int CaldorSystem::GetUpdateTasks(std::shared_ptr<image_version> const& versions, UpdateTasks* tasks) {
  if (!versions || !tasks) return code::kInvalidPointer;
  for (DeviceType type : kTaskKinds) (*tasks)[type] = 0;
  // Cleared here so the due set matches only the tasks counted in this call.
  due_topology_devices_.clear();
  int pending_error = 0;
  for (auto const& component : GetDevices()) {
    DeviceType const type = component->GetDeviceType();
    bool opened = false;
    // A failing component does not stop the count. The loop goes on, the last nonzero code is the
    // one returned, and the tasks of every readable component are still counted.
    if (int result = CountComponentTask(*component, GetImageVersion(type, *versions), tasks, &opened)) {
      pending_error = result;
    }
    // The topology report is read only after the audio hub itself was opened for its own count; if
    // it could not be opened, the mic pods and mic-pod hubs stay at 0 tasks.
    if (!opened || type != DeviceType::kAudio) continue;
    if (int result = CountTopologyTasks(*versions, tasks); result != 0) pending_error = result;
  }
  return pending_error;
}

int CaldorSystem::PrepareForUpdate() {
  // Progress, time left, the phases and the cap log are reset before any check, so an up-to-date
  // or failing call still leaves them at zero.
  overall_progress_ = 0.0;
  seconds_left_ = 0;
  for (UpdatePhase* phase : {&table_hub_phase_, &camera_phase_, &tv_hub_phase_, &mic_phase_}) phase->Reset();
  progress_cap_logged_ = false;
  bool needed = false;
  if (int result = CheckUpdate(&needed); result != 0) return result;
  if (!needed) return code::kUpToDate;
  if (int result = GetUpdateTasks(ImageVersion(), &update_tasks_); result != 0) return result;

  int const table_hub = TaskCount(update_tasks_, DeviceType::kTableHub);
  int const camera = TaskSum(update_tasks_, {DeviceType::kVideo, DeviceType::kVideoBle});
  int const tv_hub = TaskSum(update_tasks_, {DeviceType::kAudio, DeviceType::kAudioBle});
  int const mic = TaskSum(update_tasks_, {DeviceType::kMicPod, DeviceType::kMicPodHub});
  // GetUpdateTasks counts EEPROM tasks, but they belong to no phase here, so they add nothing to
  // the total.
  int const total = table_hub + camera + tv_hub + mic;
  if (total == 0) return code::kNoTask;

  // Each task gets an equal share of 100: with 1 table hub task, 2 camera, 2 TV hub and 3 mic
  // tasks the total is 8, and each task is worth 12.5.
  double const share = 100.0 / total;
  table_hub_phase_.Plan(table_hub, share, kTableHubTaskSeconds);
  camera_phase_.Plan(camera, share, kTaskSeconds);
  tv_hub_phase_.Plan(tv_hub, share, kTaskSeconds);
  mic_phase_.Plan(mic, share, kTaskSeconds);
  // The starting time estimate is the sum of the four phases' planned budgets.
  seconds_left_ = static_cast<int32_t>(table_hub_phase_.budget + camera_phase_.budget + tv_hub_phase_.budget +
                                       mic_phase_.budget);
  return 0;
}

int CaldorSystem::PerformUpdate() {
  if (!BeginUpdate()) return code::kUpdating;
  if (int result = LoadImageVersion(); result != 0) return EndUpdate(result);
  if (int result = PrepareForUpdate(); result != 0) return EndUpdate(result);
  auto versions = ImageVersion();

  // The client is told the installed and the offered package versions before anything is written.
  if (auto started = StartCallback()) {
    SystemInfo description;
    GetSystemInfo(&description);
    started(GetUUID(), description.package_version, versions->package_version);
  }

  Logger::Debug("Updating tablehub...");
  auto table_hub = FindDevice(DeviceType::kTableHub);
  if (!table_hub) return EndUpdate(code::kTableHubNotFound);
  PreparedImages images;
  if (int result = PrepareUpdateImages({table_hub}, &images); result != 0) return EndUpdate(result);
  if (int result = table_hub->OpenDevice(); result != 0) return EndUpdate(result);
  UpdateProgress(DeviceType::kTableHub, table_hub->GetDeviceInfo(), 0);
  // Only the table hub's image is written; every later phase only reads versions and waits.
  int const written = table_hub->WriteImage(images.at(DeviceType::kTableHub));
  table_hub->CloseDevice();
  if (written != 0) return EndUpdate(written);
  Logger::Debug("Completed updating tablehub.");

  // Phases run in this order, and a phase with zero weight is skipped. The first phase to fail
  // ends the update with its code.
  if (camera_phase_.weight != 0) {
    if (int result = RunPhase("Checking camera update progress...", "Completed checking camera progress.",
                              DeviceType::kVideo, *versions);
        result != 0) {
      return EndUpdate(result);
    }
  }
  if (tv_hub_phase_.weight != 0) {
    if (int result = RunPhase("Checking tvhub progress...", "Completed checking tvhub progress.",
                              DeviceType::kAudio, *versions);
        result != 0) {
      return EndUpdate(result);
    }
  }
  if (mic_phase_.weight != 0) {
    if (int result = RunPhase("Checking micpods and splitters progress...",
                              "Completed checking micpods and splitters progress.",
                              DeviceType::kMicPod, *versions);
        result != 0) {
      return EndUpdate(result);
    }
  }

  // A fixed settle time passes before the update is cleaned up and reported done.
  utils::SleepForSeconds(static_cast<double>(kUpdateSettle.count()));
  CleanUpUpdate(0);
  Logger::Debug("Completed firmware update with error " + std::to_string(0));
  return 0;
}

int CaldorSystem::RunPhase(const char* start, const char* done, DeviceType type, image_version const& versions) {
  Logger::Debug(start);
  // Starting from an error makes the loop run at least once. It stops at the first success or
  // after kPhaseAttempts tries, and the last try's code is returned.
  int result = code::kUnknownError;
  for (int attempt = 0; attempt < kPhaseAttempts && result != 0; ++attempt) {
    result = TryUpdateDevice(type, versions, update_tasks_);
  }
  if (result != 0) return result;
  Logger::Debug(done);
  return 0;
}

int CaldorSystem::WatchVersions(Watched& first, Watched& second, int budget, DeviceType type) {
  // Read once, so every progress report of the phase names the first component as it was before
  // watching began.
  DeviceInfo const reported = first.component->GetDeviceInfo();
  int result = code::kUnknownError;
  auto read = [&result](Watched& watched) {
    if (!watched.pending) return;
    VersionRead const read = ReadComponentVersion(*watched.component);
    result = read.Code();
    // A component is done only when its version equals the target exactly; a failed read or a
    // different version keeps it pending. Each read overwrites result, so only the last read's
    // code survives.
    if (result == 0 && utils::CompareVersions(read.version, watched.target) == 0) watched.pending = false;
  };
  // With a budget of 0 the loop never runs and the error result is returned; callers decide by the
  // pending flags, not by the code alone.
  for (int pass = 0; (first.pending || second.pending) && pass < budget;) {
    read(first);
    read(second);
    utils::SleepForSeconds(1);
    ++pass;
    // The pass count is raised first, so with a 240-pass budget reports come at passes 6, 12 and
    // so on, up to pass 234 at 97%.
    if (int const percent = PassPercent(pass, budget); ReportsPass(pass, percent)) {
      UpdateProgress(type, reported, percent);
    }
  }
  return result;
}

int CaldorSystem::TryUpdateCamera(image_version const& versions, UpdateTasks const& tasks) {
  auto video = FindDevice(DeviceType::kVideo);
  auto ble = FindDevice(DeviceType::kVideoBle);
  if (!video || !ble) return code::kDeviceNotFound;
  Watched watched_video{video, versions.video_version, TaskCount(tasks, DeviceType::kVideo) != 0};
  Watched watched_ble{ble, versions.video_ble_version, TaskCount(tasks, DeviceType::kVideoBle) != 0};
  // The camera also waits out the TV hub's tasks: the table hub updates both
  // before the camera comes back.
  int const budget = TaskSum(tasks, {DeviceType::kVideo, DeviceType::kVideoBle, DeviceType::kAudio,
                                     DeviceType::kAudioBle}) *
                     kTaskSeconds;
  // With one task each for Video, VideoBle, Audio and AudioBle, the budget is 4 × 120 = 480
  // one-second passes.
  int const result = WatchVersions(watched_video, watched_ble, budget, DeviceType::kVideo);
  // Only the camera decides the outcome; a camera BLE radio still pending after the budget does
  // not fail the phase.
  if (watched_video.pending) return result;
  UpdateProgress(DeviceType::kVideo, video->GetDeviceInfo(), 100);
  return 0;
}

int CaldorSystem::TryUpdateTVHub(image_version const& versions, UpdateTasks const& tasks) {
  auto hub = FindDevice(DeviceType::kAudio);
  auto ble = FindDevice(DeviceType::kAudioBle);
  if (!hub || !ble) return code::kDeviceNotFound;
  Watched watched_hub{hub, versions.tvhub_version, TaskCount(tasks, DeviceType::kAudio) != 0};
  Watched watched_ble{ble, versions.tvhub_ble_version, TaskCount(tasks, DeviceType::kAudioBle) != 0};
  int const budget = TaskSum(tasks, {DeviceType::kAudio, DeviceType::kAudioBle}) * kTaskSeconds;
  int const result = WatchVersions(watched_hub, watched_ble, budget, DeviceType::kAudio);
  // Here both the TV hub and its BLE radio must arrive for the phase to succeed.
  if (watched_hub.pending || watched_ble.pending) return result;
  UpdateProgress(DeviceType::kAudio, hub->GetDeviceInfo(), 100);
  return 0;
}

int CaldorSystem::TryUpdateMicpodSplitter(image_version const& versions, UpdateTasks const& tasks) {
  bool pods_pending = TaskCount(tasks, DeviceType::kMicPod) != 0;
  bool hubs_pending = TaskCount(tasks, DeviceType::kMicPodHub) != 0;
  int const devices = TaskSum(tasks, {DeviceType::kMicPod, DeviceType::kMicPodHub});
  // Without any due mic pods or mic-pod hubs the phase succeeds at once.
  if (devices <= 0) return 0;
  int const budget = devices * kTaskSeconds;
  int result = 0;
  for (int pass = 0; (pods_pending || hubs_pending) && pass < budget;) {
    SystemInfo scratch;
    result = GetTopologyInfo(&scratch);
    ++pass;
    // A failed read still uses up a pass and a second of the budget, so an unreadable report
    // cannot hold the phase beyond it.
    if (result != 0) {
      utils::SleepForSeconds(1);
      continue;
    }
    MicTally const tally = TallyMicDevices(scratch, versions);
    // A kind is done only when the report lists at least one device of that kind and all of them
    // are at the package's version; a report listing none keeps it pending.
    if (pods_pending && tally.pods.seen > 0 && tally.pods.outdated == 0) pods_pending = false;
    if (hubs_pending && tally.hubs.seen > 0 && tally.hubs.outdated == 0) hubs_pending = false;
    utils::SleepForSeconds(1);
    // Averages over the due devices: with 3 due, one arrived (100) and two at 40 and 70, the sum
    // is 210 and the percent is 70. A percent of 0 is not reported.
    int const percent = tally.due_progress / devices;
    if (percent != 0 && ReportsPass(pass, percent)) UpdateProgress(DeviceType::kMicPod, DeviceInfo(), percent);
  }
  // When a kind is still pending, the code of the last topology read is returned.
  if (pods_pending || hubs_pending) return result;
  UpdateProgress(DeviceType::kMicPod, DeviceInfo(), 100);
  return 0;
}

CaldorSystem::MicTally CaldorSystem::TallyMicDevices(SystemInfo const& report, image_version const& versions) {
  MicTally tally;
  for (auto const& record : report.devices) {
    if (!IsTopologyTaskKind(record.type)) continue;
    Tally& kind = record.type == DeviceType::kMicPod ? tally.pods : tally.hubs;
    ++kind.seen;
    // Arrival means an exact match with the package's version, for due and not-due devices alike.
    bool const arrived = utils::CompareVersions(record.version, GetImageVersion(record.type, versions)) == 0;
    if (!arrived) ++kind.outdated;
    if (due_topology_devices_.contains(record.uuid)) tally.due_progress += arrived ? 100 : DueProgress(record);
  }
  return tally;
}

int CaldorSystem::DueProgress(SystemDeviceInfo const& record) {
  // Progress comes from the masked status byte, so it lies within 0..127.
  if (record.progress <= 100) return record.progress;
  // PrepareForUpdate resets the flag, so the warning appears at most once per update.
  if (!std::exchange(progress_cap_logged_, true)) {
    Logger::Warning(record.name + " " + record.uuid + " reports an update progress of " +
                    std::to_string(record.progress) + "; taken as 100.");
  }
  return 100;
}

int CaldorSystem::TryUpdateDevice(DeviceType type, image_version const& versions, UpdateTasks const& tasks) {
  switch (type) {
    case DeviceType::kVideo:
      return TryUpdateCamera(versions, tasks);
    case DeviceType::kAudio:
      return TryUpdateTVHub(versions, tasks);
    case DeviceType::kMicPod:
      return TryUpdateMicpodSplitter(versions, tasks);
    default:
      return code::kInvalidInput;
  }
}

// Only the four watched kinds have a phase; the BLE radios, the mic-pod hub, the EEPROM and every
// other kind get none.
UpdatePhase* CaldorSystem::PhaseOf(DeviceType type) {
  switch (type) {
    case DeviceType::kVideo:
      return &camera_phase_;
    case DeviceType::kAudio:
      return &tv_hub_phase_;
    case DeviceType::kTableHub:
      return &table_hub_phase_;
    case DeviceType::kMicPod:
      return &mic_phase_;
    default:
      return nullptr;
  }
}

void CaldorSystem::UpdateProgress(DeviceType type, DeviceInfo const& info, int percent) {
  auto versions = ImageVersion();
  std::string target;
  if (UpdatePhase* phase = PhaseOf(type)) {
    // The result of the phase's Advance replaces percent as the value reported. A kind without a
    // phase reports percent unchanged, with an empty target version.
    percent = phase->Advance(percent);
    if (versions) target = GetImageVersion(type, *versions);
  }
  // Overall progress and time left are always summed over all four phases, whichever phase moved.
  overall_progress_ = table_hub_phase_.progress + camera_phase_.progress + tv_hub_phase_.progress +
                      mic_phase_.progress;
  seconds_left_ = static_cast<int32_t>(table_hub_phase_.seconds_left + camera_phase_.seconds_left +
                                       tv_hub_phase_.seconds_left + mic_phase_.seconds_left);
  // Mic pods and mic-pod hubs are reported together, without one device's identity.
  bool const topology_device = type == DeviceType::kMicPod || type == DeviceType::kMicPodHub;
  ReportUpdateProgress(topology_device ? std::string() : info.uuid, target, percent);
}

}  // namespace device
