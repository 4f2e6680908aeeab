/*
 * Copies and defaults for the device records, and the fixed 24-byte encoding of Configuration,
 * where Unpack of Pack gives back an equal record.
 */
#include "common/device_types.h"

namespace device {

void DeviceInfo::CopyDeviceInfo(const DeviceInfo& other) { *this = other; }

SystemDeviceInfo SystemDeviceInfo::MakeDefaultInfo(DeviceType type, int pid, const std::string& uuid,
                                                   const std::string& name, const std::string& version) {
  SystemDeviceInfo info;
  info.type = type;
  info.pid = pid;
  info.uuid = uuid;
  info.name = name;
  info.version = version;
  info.connection_state = kConnected;
  info.update_state = kUpToDate;
  return info;
}

void SystemDeviceInfo::CopyInfoWithoutUpdateState(const SystemDeviceInfo& other) {
  // Keeps update_state aside while the whole-object assignment overwrites everything, then puts it
  // back.
  const std::int32_t kept = update_state;
  *this = other;
  update_state = kept;
}

// Assigns field by field rather than assigning the whole object, so this record's devices and
// update_state stay as they were.
void SystemInfo::CopyWithoutAllDeviceInfoAndUpdateState(const SystemInfo& other) {
  type = other.type;
  package_version = other.package_version;
  uuid = other.uuid;
  serial_number = other.serial_number;
  host_link = other.host_link;
  connection_state = other.connection_state;
}

std::array<std::uint8_t, Configuration::kSize> Configuration::Pack() const {
  std::array<std::uint8_t, kSize> bytes{};
  bytes[0] = mic_pod_count;
  bytes[1] = mic_pod_hub_count;
  bytes[2] = speaker_count;
  bytes[3] = camera_count;
  bytes[4] = table_hub_count;
  bytes[5] = tv_hub_count;
  bytes[6] = reserved_6[0];
  bytes[7] = reserved_6[1];
  // Writes last_update_time little-endian: 0x0102 gives bytes[8] = 0x02, bytes[9] = 0x01 and zeros
  // in bytes 10 to 15.
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[8 + i] = static_cast<std::uint8_t>(last_update_time >> (8 * i));
  }
  bytes[16] = last_update_status;
  for (std::size_t i = 0; i < reserved_17.size(); ++i) {
    bytes[17 + i] = reserved_17[i];
  }
  return bytes;
}

std::optional<Configuration> Configuration::Unpack(std::span<const std::uint8_t> bytes) {
  // Shorter input gives nothing; longer input is accepted and bytes past the 24th are ignored.
  if (bytes.size() < kSize) {
    return std::nullopt;
  }
  Configuration config;
  config.mic_pod_count = bytes[0];
  config.mic_pod_hub_count = bytes[1];
  config.speaker_count = bytes[2];
  config.camera_count = bytes[3];
  config.table_hub_count = bytes[4];
  config.tv_hub_count = bytes[5];
  config.reserved_6 = {bytes[6], bytes[7]};
  for (std::size_t i = 0; i < 8; ++i) {
    // OR-ing works because a new Configuration starts with last_update_time at zero; bytes 0x02,
    // 0x01, then zeros rebuild 0x0102.
    config.last_update_time |= static_cast<std::uint64_t>(bytes[8 + i]) << (8 * i);
  }
  config.last_update_status = bytes[16];
  for (std::size_t i = 0; i < config.reserved_17.size(); ++i) {
    config.reserved_17[i] = bytes[17 + i];
  }
  return config;
}

// The counts are unsigned bytes, so only upper bounds are checked: a camera count of 2 or a mic
// pod count of 101 fails.
bool Configuration::IsWithinLimits() const {
  return mic_pod_count <= kMaxComponentCount && mic_pod_hub_count <= kMaxComponentCount &&
         speaker_count <= kMaxComponentCount && camera_count <= 1 && table_hub_count <= 1 && tv_hub_count <= 1;
}

}  // namespace device
