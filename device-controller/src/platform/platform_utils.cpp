#include "platform/platform_utils.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "common/utils.h"
#include "logging/logger.h"
#include "platform/usb_backend.h"

namespace device::platform::utils {
namespace {

namespace fs = std::filesystem;

// The first match below `folder`, as a path relative to `root`.
std::optional<fs::path> FindBelow(const fs::path& root, const fs::path& relative, const std::string& name) {
  std::error_code error;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(root / relative, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  for (const fs::directory_entry& entry : entries) {
    // symlink_status: a link is judged as itself, never by what it points to.
    const fs::file_type type = entry.symlink_status(error).type();
    if (error) {
      continue;
    }
    const fs::path entry_relative = relative / entry.path().filename();
    if (type == fs::file_type::regular &&
        device::utils::EqualStrings(entry.path().filename().string(), name, true)) {
      return entry_relative;
    }
    if (type == fs::file_type::directory) {
      if (std::optional<fs::path> found = FindBelow(root, entry_relative, name)) {
        return found;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::string AddPathComponent(const std::string& folder, const std::string& name) {
  return name.empty() ? folder : folder + "/" + name;
}

bool FindFileInDir(const std::string& folder, const std::string& name, std::string* out) {
  if (folder.empty() || name.empty() || out == nullptr) {
    return false;
  }
  const std::optional<fs::path> found = FindBelow(folder, fs::path(), name);
  if (!found) {
    return false;
  }
  *out = AddPathComponent(folder, found->string());
  return true;
}

// --- the USB bus ---

namespace {

using device::utils::EqualStrings;
using device::utils::Logger;

std::optional<DeviceInfo> RecordOf(UsbEntry const& entry) {
  DeviceInfo info;
  if (!EntryToDeviceInfo(entry, &info)) return std::nullopt;
  return info;
}

bool SameDevice(DeviceInfo const& a, DeviceInfo const& b) {
  return a.vendor_id == b.vendor_id && a.product_id == b.product_id &&
         EqualStrings(a.device_path, b.device_path, true);
}

bool Listed(std::vector<DeviceInfo> const& list, DeviceInfo const& info) {
  // The vendor id is deliberately not compared.
  return std::any_of(list.begin(), list.end(), [&](DeviceInfo const& listed) {
    return listed.product_id == info.product_id && EqualStrings(listed.device_path, info.device_path, true);
  });
}

enum class Direction { kChildren, kParents };

// Walks the tree from `from` (none: the top of the tree), appending each
// entry after the entries beyond it, so children come out deepest first and
// parents root-most first. A device's own interface entries and entries
// already listed are left out. The uuids of listed devices that are not
// settled go to `unsettled` when it is given.
bool Traverse(UsbRegistry& registry, UsbEntry const* from, Direction direction, std::vector<DeviceInfo>* out,
              std::set<std::string>* unsettled = nullptr) {
  std::vector<UsbEntry> next;
  bool const listed = from == nullptr                      ? registry.ListRootHubs(&next)
                      : direction == Direction::kChildren ? registry.ListChildren(*from, &next)
                                                          : registry.ListParents(*from, &next);
  if (!listed) return false;
  std::optional<DeviceInfo> const walked = from == nullptr ? std::nullopt : RecordOf(*from);
  for (UsbEntry const& entry : next) {
    if (!Traverse(registry, &entry, direction, out, unsettled)) continue;
    auto record = RecordOf(entry);
    if (!record) continue;
    if (walked && SameDevice(*record, *walked)) continue;
    if (Listed(*out, *record)) continue;
    if (unsettled != nullptr && !entry.settled) unsettled->insert(record->uuid);
    out->push_back(std::move(*record));
  }
  return true;
}

Presence GetServiceEntry(UsbRegistry& registry, DeviceInfo const& device, UsbEntry* out) {
  uint32_t location = 0;
  if (!device::utils::HexStringToUnsigned32(device.device_path, &location)) {
    // No attached device has such a path.
    Logger::Write("Failed to convert hex string", Logger::kDebug);
    return Presence::kAbsent;
  }
  return registry.FindDevice(device.vendor_id, device.product_id, location, out);
}

// One enumeration or lookup reads the host's devices once.
class RegistryView {
 public:
  RegistryView() : backend_(GetUsbBackend()), snapshot_(backend_->Registry().Snapshot()) {}
  UsbRegistry& operator*() const { return snapshot_ ? *snapshot_ : backend_->Registry(); }

 private:
  std::shared_ptr<UsbBackend> const backend_;
  std::unique_ptr<UsbRegistry> const snapshot_;
};

// kPresent when the list was made; `out` is touched only then.
Presence WalkRelatives(DeviceInfo const& device, Direction direction, std::vector<DeviceInfo>* out) {
  RegistryView const registry;
  UsbEntry entry;
  Presence const found = GetServiceEntry(*registry, device, &entry);
  if (found != Presence::kPresent) {
    if (direction == Direction::kParents) Logger::Write("Failed get io service entry", Logger::kDebug);
    return found;
  }
  // The walk skips records the caller's list already holds.
  std::vector<DeviceInfo> listed = *out;
  // The device is there, but what is around it could not be read.
  if (!Traverse(*registry, &entry, direction, &listed)) return Presence::kUnreadable;
  *out = std::move(listed);
  return Presence::kPresent;
}

bool EnumerateRelatives(DeviceInfo const& device, Direction direction, std::vector<DeviceInfo>* out,
                        Presence* presence) {
  if (out == nullptr) return false;
  Presence const found = WalkRelatives(device, direction, out);
  if (presence != nullptr) *presence = found;
  return found == Presence::kPresent;
}

}  // namespace

bool EntryToDeviceInfo(UsbEntry const& entry, DeviceInfo* out) {
  if (out == nullptr || !entry.vendor_id || !entry.product_id || !entry.location_id) return false;
  DeviceInfo info;
  info.vendor_id = *entry.vendor_id;
  info.product_id = *entry.product_id;
  info.device_path = device::utils::NumberToHexString(*entry.location_id);
  info.uuid = info.device_path;
  info.registry_id = std::to_string(entry.registry_id);
  *out = std::move(info);
  return true;
}

bool EnumerateUsbDevices(std::vector<DeviceInfo>* out, std::set<std::string>* unsettled) {
  if (out == nullptr) return false;
  RegistryView const registry;
  return Traverse(*registry, nullptr, Direction::kChildren, out, unsettled);
}

bool EnumerateChildrenDevices(DeviceInfo const& device, std::vector<DeviceInfo>* out, Presence* presence) {
  return EnumerateRelatives(device, Direction::kChildren, out, presence);
}

bool EnumerateParentDevices(DeviceInfo const& device, std::vector<DeviceInfo>* out, Presence* presence) {
  return EnumerateRelatives(device, Direction::kParents, out, presence);
}

Presence IsPresent(DeviceType, DeviceInfo const& device) {
  UsbEntry entry;
  return GetServiceEntry(GetUsbBackend()->Registry(), device, &entry);
}

bool VerifyDevicePath(DeviceType, DeviceInfo&) { return true; }

bool FindUsbEntry(uint16_t vendor_id, uint16_t product_id, uint32_t location_id, UsbEntry* out) {
  return out != nullptr &&
         GetUsbBackend()->Registry().FindDevice(vendor_id, product_id, location_id, out) == Presence::kPresent;
}

}  // namespace device::platform::utils
