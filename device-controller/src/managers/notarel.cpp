/*
 * Keeps one record per product, keyed by the string from kProductKeys, and folds into it
 * descriptions, offered firmware, configurations, connection changes and update events. Every
 * public entry holds mutex_, and FindRecord and RecordAvailFwuWithoutLock rely on their callers
 * holding it. Only the SystemInfo overload of RecordProductInfo creates records. The other entries
 * change existing records and do nothing for a product never described or whose kind maps to the
 * empty key. Each change stamps last_change_time, and GetProductRecords hands out a copy.
 */
#include "managers/notarel.h"

#include "common/utils.h"

namespace device {
namespace {

double Now() { return static_cast<double>(utils::time_since_epoch()); }

// Mic pods, mic-pod hubs and speakers come several to a product; they are told
// apart by identifier, every other kind by kind alone.
bool IsCountedKind(DeviceType type) {
  return type == DeviceType::kMicPod || type == DeviceType::kMicPodHub || type == DeviceType::kLeftSpeaker ||
         type == DeviceType::kRightSpeaker;
}

// The kind must match, and for counted kinds the identifier too: two mic pods with different uuids
// are two entries, while a video entry under a new uuid matches the stored video entry.
bool SameComponent(const SystemDeviceInfo& stored, const SystemDeviceInfo& incoming) {
  return stored.type == incoming.type &&
         (!IsCountedKind(incoming.type) || utils::EqualStrings(stored.uuid, incoming.uuid, true));
}

void MergeComponents(std::vector<SystemDeviceInfo>& stored, const std::vector<SystemDeviceInfo>& incoming) {
  for (SystemDeviceInfo& component : stored) {
    // Marked first, so a stored component that no incoming one matches stays in the list with its
    // old data and the disconnected state.
    component.connection_state = kDisconnected;
  }
  for (const SystemDeviceInfo& component : incoming) {
    bool matched = false;
    // The loop does not stop at a match: an incoming entry refreshes every stored entry it
    // matches. Entries appended earlier in this call are matched too, so a second uncounted entry
    // of the same kind merges into the first.
    for (SystemDeviceInfo& known : stored) {
      if (SameComponent(known, component)) {
        known.CopyInfoWithoutUpdateState(component);
        matched = true;
      }
    }
    if (!matched) {
      stored.push_back(component);
    }
  }
}

}  // namespace

// The kNone entry's empty key is what every lookup treats as "no record"; any kind missing from
// the map falls back to it.
const std::map<ConferenceDeviceType, std::string> kProductKeys = {
    {ConferenceDeviceType::kNone, ""},
    {ConferenceDeviceType::kCaldor, "room_system"},
    {ConferenceDeviceType::kCaldorCamera, "room_camera"},
    {ConferenceDeviceType::kBrevin, "compact_system"},
    {static_cast<ConferenceDeviceType>(4), "camera_model_4"},
    {static_cast<ConferenceDeviceType>(5), "camera_model_5"},
    {static_cast<ConferenceDeviceType>(6), "camera_model_6"},
    {static_cast<ConferenceDeviceType>(7), "camera_model_7"},
    {static_cast<ConferenceDeviceType>(8), "camera_model_8"},
    {static_cast<ConferenceDeviceType>(9), "camera_model_9"},
    {static_cast<ConferenceDeviceType>(10), "camera_model_10"},
};

std::string Notarel::CreateProductKey(ConferenceDeviceType type) {
  const auto found = kProductKeys.find(type);
  return found == kProductKeys.end() ? kProductKeys.at(ConferenceDeviceType::kNone) : found->second;
}

ProductRecord* Notarel::FindRecord(ConferenceDeviceType type) {
  const std::string key = CreateProductKey(type);
  if (key.empty()) {
    return nullptr;
  }
  const auto found = records_.find(key);
  return found == records_.end() ? nullptr : &found->second;
}

void Notarel::RecordProductInfo(const SystemInfo& info) {
  std::lock_guard lock(mutex_);
  const std::string key = CreateProductKey(info.type);
  if (key.empty()) {
    return;
  }
  auto [entry, created] = records_.try_emplace(key);
  ProductRecord& record = entry->second;
  // The first description is stored whole. Later ones copy the product's fields except its
  // components and update state, then merge the components, so update states survive a new
  // description.
  if (created) {
    record.system_info = info;
  } else {
    record.system_info.CopyWithoutAllDeviceInfoAndUpdateState(info);
    MergeComponents(record.system_info.devices, info.devices);
  }
  record.last_change_time = Now();
}

void Notarel::RecordProductInfo(const AvailSystemFirmwareInfo& info) {
  std::lock_guard lock(mutex_);
  if (ProductRecord* record = FindRecord(info.type)) {
    RecordAvailFwuWithoutLock(*record, info);
  }
}

void Notarel::RecordAvailFwuWithoutLock(ProductRecord& record, const AvailSystemFirmwareInfo& info) {
  SystemInfo& product = record.system_info;
  bool up_to_date = true;
  for (SystemDeviceInfo& component : product.devices) {
    const auto offered = info.versions.find(component.type);
    if (offered == info.versions.end()) {
      continue;
    }
    // A newer offer moves a component to update-available only from up-to-date, so updating or
    // failed states stay. A component not offered is left alone and does not count against the
    // product.
    if (utils::CompareVersions(component.version, offered->second) < 0) {
      up_to_date = false;
      if (component.update_state == kUpToDate) {
        component.update_state = kUpdateAvailable;
      }
    } else {
      component.update_state = kUpToDate;
    }
  }
  // The full room system is judged by its package version alone.
  if (info.type == ConferenceDeviceType::kCaldor) {
    // For this kind the package comparison replaces the verdict of the components.
    up_to_date = utils::CompareVersions(product.package_version, info.package_version) >= 0;
  }
  if (up_to_date) {
    product.update_state = kUpToDate;
  } else if (product.update_state == kUpToDate) {
    product.update_state = kUpdateAvailable;
  }
  record.available_firmware = info;
  record.last_change_time = Now();
}

void Notarel::RecordProductInfo(ConferenceDeviceType type, const Configuration& expected,
                                const Configuration& actual) {
  std::lock_guard lock(mutex_);
  if (ProductRecord* record = FindRecord(type)) {
    record->expected_configuration = expected;
    record->actual_configuration = actual;
    record->last_change_time = Now();
  }
}

void Notarel::RecordProductInfo(ConferenceDeviceType type, bool connected) {
  std::lock_guard lock(mutex_);
  ProductRecord* record = FindRecord(type);
  if (record == nullptr) {
    return;
  }
  const DeviceState state = connected ? kConnected : kDisconnected;
  record->system_info.connection_state = state;
  for (SystemDeviceInfo& component : record->system_info.devices) {
    component.connection_state = state;
  }
  if (!connected) {
    // A disconnected product keeps its expected configuration but loses the actual one.
    record->actual_configuration = Configuration{};
  }
  record->last_change_time = Now();
}

void Notarel::RecordFwuStarted(ConferenceDeviceType type) {
  std::lock_guard lock(mutex_);
  if (ProductRecord* record = FindRecord(type)) {
    record->system_info.update_state = kUpdateStarted;
    // The result of an earlier update is cleared when a new one starts.
    record->last_update_result = 0;
    record->last_change_time = Now();
  }
}

void Notarel::RecordFwuProgress(ConferenceDeviceType type, const CompFirmwareUpdateState& state) {
  std::lock_guard lock(mutex_);
  ProductRecord* record = FindRecord(type);
  if (record == nullptr) {
    return;
  }
  record->system_info.update_state = kUpdating;
  for (SystemDeviceInfo& component : record->system_info.devices) {
    // Every component whose uuid matches changes together. With TundrilSystem, whose components
    // share the camera's identifier, this means all three change together.
    if (utils::EqualStrings(component.uuid, state.device_uuid, true)) {
      // A component counts as up to date from 100 percent on.
      component.update_state = state.device_progress >= 100.0 ? kUpToDate : kUpdating;
    }
  }
  record->update_progress = state;
  record->last_change_time = Now();
}

void Notarel::RecordFwuFinished(ConferenceDeviceType type, int result) {
  std::lock_guard lock(mutex_);
  ProductRecord* record = FindRecord(type);
  if (record == nullptr) {
    return;
  }
  record->last_update_result = result;
  SystemInfo& product = record->system_info;
  if (result == 0) {
    product.update_state = kUpToDate;
    for (SystemDeviceInfo& component : product.devices) {
      component.update_state = kUpToDate;
    }
  } else {
    product.update_state = kUpdateFailed;
    // On failure, only components still marked as updating become failed; the rest keep their
    // state.
    for (SystemDeviceInfo& component : product.devices) {
      if (component.update_state == kUpdating) {
        component.update_state = kUpdateFailed;
      }
    }
  }
  record->last_change_time = Now();
}

std::map<std::string, ProductRecord> Notarel::GetProductRecords() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so callers read it without holding mutex_.
  return records_;
}

}  // namespace device
