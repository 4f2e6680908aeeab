#pragma once

// The device model: plain records and kinds that the device controller passes
// between its parts and hands to the device service.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Kind of a product component.
enum class DeviceType : std::uint8_t {
  kVideo = 1,         // camera video function (UVC)
  kEeprom = 2,        // camera EEPROM
  kVideoBle = 3,      // camera BLE radio
  kMcu = 4,           // camera microcontroller; no component class
  kAudio = 5,         // audio hub at the display (TV hub)
  kCodec = 6,         // audio codec of the audio hub
  kAudioBle = 7,      // BLE radio of the audio hub
  kTableHub = 8,      // table hub
  kMicPod = 9,        // microphone pod, known from the topology report
  kMicPodHub = 10,    // microphone-pod hub ("splitter")
  kLeftSpeaker = 11,  // left speaker
  kRightSpeaker = 12, // right speaker
};

// Kind of a product. Values 4 to 10 are further camera models that only the
// product record book knows.
enum class ConferenceDeviceType : std::uint8_t {
  kNone = 0,
  kCaldor = 1,        // full room system
  kCaldorCamera = 2,  // camera-only product
  kBrevin = 3,
};

namespace device {

using ::ConferenceDeviceType;
using ::DeviceType;

// Values of the 32-bit connection_state fields.
enum DeviceState : std::int32_t {
  kDisconnected = 1,
  kConnected = 2,
  kEnumerating = 5,  // a full room system is re-enumerating the devices behind its hubs
};

// Values of the 32-bit update_state fields.
enum UpdateState : std::int32_t {
  kUpToDate = 1,
  kUpdateAvailable = 2,
  kUpdateStarted = 3,  // products only
  kUpdating = 6,
  kUpdateFailed = 8,
};

// The maker's USB ids; every recognition of a device starts from these.
inline constexpr std::uint16_t kVexaVendorId = 0x2e7a;
inline constexpr std::uint16_t kCameraPid = 0x0a01;
inline constexpr std::uint16_t kAudioHubPid = 0x0a02;
inline constexpr std::uint16_t kTableHubPid = 0x0a03;
inline constexpr std::uint16_t kSystemHubPidA = 0x0a10;
inline constexpr std::uint16_t kSystemHubPidB = 0x0a11;
inline constexpr std::uint16_t kUsb3HubPid = 0x0a12;
inline constexpr std::array<std::uint16_t, 4> kCameraHubPids = {0x0a20, 0x0a21, 0x0a22, 0x0a23};
inline constexpr std::uint16_t kCaldorPartPid = 0x0a30;

// Hubs that root a product, tried first when a device arrives.
inline constexpr std::array<std::uint16_t, 6> kRootHubPids = {
    kCameraHubPids[0], kCameraHubPids[1], kCameraHubPids[2], kCameraHubPids[3], kSystemHubPidA, kSystemHubPidB};
// Parents that make a camera part of a full room system.
inline constexpr std::array<std::uint16_t, 3> kCaldorCameraParentPids = {kSystemHubPidA, kUsb3HubPid, kSystemHubPidB};

// Values of Configuration::last_update_status.
inline constexpr std::uint8_t kVexaUpdateFail = 0;
inline constexpr std::uint8_t kVexaUpdateSuccess = 1;

// One USB device as the host reports it.
struct DeviceInfo {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::array<std::uint8_t, 16> reserved_bytes{};
  std::string device_path;  // "0x" and the location id, see utils::NumberToHexString
  std::string uuid;         // the device's identifier; compare ignoring case
  std::int32_t reserved_number = 0;
  std::string reserved_text_1;
  std::string reserved_text_2;
  std::string reserved_text_3;
  std::string registry_id;  // decimal registry entry number, "0" when the host gives none

  void CopyDeviceInfo(const DeviceInfo& other);
};

// One component of a product as reported to the service.
struct SystemDeviceInfo {
  DeviceType type{};
  std::int32_t pid = 0;
  std::string uuid;
  std::string name;
  std::string version;
  std::uint8_t reserved_flag = 0;
  std::uint8_t progress = 0;
  std::string ble_address;
  std::string reserved_text;
  std::int32_t connection_state = 0;
  std::int32_t update_state = kUpToDate;

  static SystemDeviceInfo MakeDefaultInfo(DeviceType type, int pid, const std::string& uuid, const std::string& name,
                                          const std::string& version);
  // Takes every field but update_state.
  void CopyInfoWithoutUpdateState(const SystemDeviceInfo& other);

  bool operator==(const SystemDeviceInfo&) const = default;
};

// One product as reported to the service.
struct SystemInfo {
  ConferenceDeviceType type = ConferenceDeviceType::kNone;
  std::string package_version;
  std::string uuid;
  std::string serial_number;
  std::vector<SystemDeviceInfo> devices;
  std::uint8_t host_link = 0;  // 1: the audio hub is linked to the host; otherwise the table hub
  std::int32_t connection_state = 0;
  std::int32_t update_state = kUpToDate;

  // Takes every field but devices and update_state.
  void CopyWithoutAllDeviceInfoAndUpdateState(const SystemInfo& other);

  bool operator==(const SystemInfo&) const = default;
};

// The firmware a downloaded package offers for one product.
struct AvailSystemFirmwareInfo {
  ConferenceDeviceType type = ConferenceDeviceType::kNone;
  std::string uuid;
  std::string package_version;
  std::string release_date;
  std::string release_note_url;
  std::map<DeviceType, std::string> versions;
};

// One progress report of a product's firmware update.
struct CompFirmwareUpdateState {
  std::string product_uuid;
  std::string package_version;
  std::string device_uuid;  // empty while mic pods or mic-pod hubs are written
  std::map<std::string, std::string> device_versions;
  double device_progress = 0.0;
  double overall_progress = 0.0;
  std::int32_t seconds_left = 0;
};

// A product's expected or actual device counts. The audio hub stores the 24
// bytes of Pack() as they are, so the byte layout is fixed:
//   0..5 the six counts, 6..7 reserved, 8..15 last_update_time (little-endian),
//   16 last_update_status, 17..23 reserved and carried through unchanged.
struct Configuration {
  static constexpr std::size_t kSize = 24;
  static constexpr std::uint8_t kMaxComponentCount = 100;

  std::uint8_t mic_pod_count = 0;
  std::uint8_t mic_pod_hub_count = 0;
  std::uint8_t speaker_count = 0;
  std::uint8_t camera_count = 0;
  std::uint8_t table_hub_count = 0;
  std::uint8_t tv_hub_count = 0;
  std::array<std::uint8_t, 2> reserved_6{};
  std::uint64_t last_update_time = 0;  // seconds since 1970
  std::uint8_t last_update_status = kVexaUpdateFail;
  std::array<std::uint8_t, 7> reserved_17{};

  std::array<std::uint8_t, kSize> Pack() const;
  // Reads the first kSize bytes; none when there are fewer.
  static std::optional<Configuration> Unpack(std::span<const std::uint8_t> bytes);
  // Whether a stored expected record holds plausible counts: at most 100 of the
  // pods, hubs and speakers, at most one of the others.
  bool IsWithinLimits() const;

  bool operator==(const Configuration&) const = default;
};

// One queued hot-plug event.
struct PnpEventInfo {
  bool arrived = false;
  DeviceInfo info;
};

}  // namespace device
