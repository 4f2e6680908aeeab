// The audio hub's topology report: the devices behind the table hub, the
// installed package version, the TV hub's versions, the speakers and the host
// link.

#include "common/utils.h"
#include "composite_devices/caldor_system.h"
#include "composite_devices/product_codes.h"

namespace device {
namespace {

// Byte offsets into the topology report past the node records. The 15 nodes of 12 bytes start at
// offset 4 and end at byte 183, so the package version starts right after them at 184. The two
// version words take bytes 191..194 and 199..202, and the speaker and host-link bytes come after
// those.
constexpr std::size_t kPackageMajor = 184;
constexpr std::size_t kTvHubVersion = 191;
constexpr std::size_t kTvHubBleVersion = 199;
constexpr std::size_t kLeftSpeaker = 227;
constexpr std::size_t kRightSpeaker = 228;
constexpr std::size_t kHostLink = 229;
// A speaker byte counts as connected only when it equals exactly this value; any other value
// leaves that speaker out of the description.
constexpr uint8_t kSpeakerConnected = 1;

// Node id ranges are inclusive at both ends; ParseTablehubTopology skips any id outside them that
// is not the table hub's.
constexpr uint8_t kFirstMicPod = 0x21, kLastMicPod = 0x27;
constexpr uint8_t kFirstMicPodHub = 0x31, kLastMicPodHub = 0x37;

constexpr char kDisplayHubName[] = "Caldor Display Hub";
constexpr char kDisplayHubBleName[] = "Caldor Display Hub BLE";
constexpr char kMicPodName[] = "Caldor Mic Pod";
constexpr char kMicPodHubName[] = "Caldor Mic Pod Hub";
constexpr char kLeftSpeakerName[] = "Caldor Left Speaker";
constexpr char kRightSpeakerName[] = "Caldor Right Speaker";

// Little-endian: bytes 01 02 03 04 at offset give 0x04030201. Nothing is checked here, so the
// caller must know that offset+3 is in range.
int32_t ReadInt32(std::vector<uint8_t> const& report, std::size_t offset) {
  uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(report[offset + i]) << (8 * i);
  return static_cast<int32_t>(value);
}

// A buffer must reach past `offset` to hold the byte there.
bool Holds(std::vector<uint8_t> const& report, std::size_t offset) { return report.size() > offset; }

}  // namespace

// Bytes 1 and 2 of the record are not read. The build is little-endian: byte 6 = 0x34 and byte 7 =
// 0x12 give 0x1234.
SystemTopology SystemTopology::FromBytes(std::span<uint8_t const> bytes) {
  SystemTopology node;
  node.node_id = bytes[0];
  node.status = bytes[3];
  node.major = bytes[4];
  node.minor = bytes[5];
  node.build = static_cast<uint16_t>(bytes[6] | bytes[7] << 8);
  return node;
}

// The lock covers both the read and the parse, so two callers never open, read and close the audio
// hub over each other, and the update's repeated reads wait for any description in progress.
int CaldorSystem::GetTopologyInfo(SystemInfo* out) {
  std::lock_guard lock(topology_mutex_);
  std::vector<uint8_t> report;
  if (int result = ReadTopologyReport(&report); result != 0) return result;
  return ParseTopologyReport(report, out);
}

int CaldorSystem::ReadTopologyReport(std::vector<uint8_t>* report) {
  auto hub = std::dynamic_pointer_cast<HidDevice>(FindDevice(DeviceType::kAudio));
  if (!hub) return code::kAudioHubNotFound;
  // The buffer is sized to the full report and zeroed, with the report id in byte 0 to select
  // which report the read fills.
  report->assign(kTopologyReportSize, 0);
  (*report)[0] = kTopologyReportId;
  if (int result = hub->OpenDevice(); result != 0) return result;
  int const result = hub->GetHidReport(report);
  // The hub is closed whether or not the read succeeded, and the read's code is returned.
  hub->CloseDevice();
  return result;
}

int CaldorSystem::ParseTopologyReport(std::vector<uint8_t> const& report, SystemInfo* out) {
  // Everything is built in scratch and moved into *out only at the end, so any early return leaves
  // *out untouched.
  SystemInfo scratch;
  auto table_hub = FindDevice(DeviceType::kTableHub);
  platform::Presence const table_hub_presence = table_hub ? table_hub->IsPresent() : platform::Presence::kAbsent;
  // Without the table hub the devices behind it are gone; when the host cannot
  // tell, nothing is known of them, and a report without them would say gone.
  if (table_hub_presence == platform::Presence::kUnreadable) return code::kIoControlFailed;
  if (table_hub_presence == platform::Presence::kPresent) {
    if (int result = ParseTablehubTopology(table_hub, report, &scratch); result != 0) return result;
  }
  // kHostLink is the highest offset read below, so this one check also covers the 4-byte reads at
  // 191 and 199 and the speaker bytes. A short report fails even when the table hub is absent.
  if (!Holds(report, kHostLink)) return code::kInvalidResultData;
  scratch.package_version = utils::GetVersionString(report[kPackageMajor], report[kPackageMajor + 1],
                                                    report[kPackageMajor + 2]);

  auto hub = FindDevice(DeviceType::kAudio);
  // Without an audio hub both display-hub records still appear, carrying a default DeviceInfo's
  // product id and identifier.
  DeviceInfo const hub_info = hub ? hub->GetDeviceInfo() : DeviceInfo();
  std::string tv_hub_version;
  std::string tv_hub_ble_version;
  if (!utils::ConvertIntToMajorMinorBuildString(ReadInt32(report, kTvHubVersion), &tv_hub_version) ||
      !utils::ConvertIntToMajorMinorBuildString(ReadInt32(report, kTvHubBleVersion), &tv_hub_ble_version)) {
    return code::kInvalidResultData;
  }
  scratch.devices.push_back(SystemDeviceInfo::MakeDefaultInfo(DeviceType::kAudio, hub_info.product_id,
                                                              hub_info.uuid, kDisplayHubName, tv_hub_version));
  scratch.devices.push_back(SystemDeviceInfo::MakeDefaultInfo(
      DeviceType::kAudioBle, hub_info.product_id, hub_info.uuid, kDisplayHubBleName, tv_hub_ble_version));
  if (report[kLeftSpeaker] == kSpeakerConnected) {
    scratch.devices.push_back(SystemDeviceInfo::MakeDefaultInfo(
        DeviceType::kLeftSpeaker, 0, utils::NumberToHexString(kLeftSpeakerId), kLeftSpeakerName, ""));
  }
  if (report[kRightSpeaker] == kSpeakerConnected) {
    scratch.devices.push_back(SystemDeviceInfo::MakeDefaultInfo(
        DeviceType::kRightSpeaker, 0, utils::NumberToHexString(kRightSpeakerId), kRightSpeakerName, ""));
  }
  scratch.host_link = report[kHostLink];
  scratch.type = ConferenceDeviceType::kCaldor;
  scratch.uuid = GetUUID();
  // These fields are set here and not read from the report.
  scratch.serial_number.clear();
  scratch.connection_state = 0;
  scratch.update_state = kUpToDate;
  *out = std::move(scratch);
  return 0;
}

int CaldorSystem::ParseTablehubTopology(std::shared_ptr<UsbDevice> const& table_hub,
                                        std::vector<uint8_t> const& report, SystemInfo* out) {
  // All 15 slots are walked. A slot reaching past the end of the report fails the whole parse;
  // records already appended stay in the caller's scratch, which is then dropped.
  for (std::size_t k = 0; k < kTopologyNodeCount; ++k) {
    std::size_t const offset = kTopologyNodeOffset + SystemTopology::kSize * k;
    if (report.size() < offset + SystemTopology::kSize) return code::kInvalidResultData;
    SystemTopology const node =
        SystemTopology::FromBytes(std::span(report).subspan(offset, SystemTopology::kSize));
    SystemDeviceInfo record;
    if (node.node_id == kTableHubNode) {
      ParseTopology(DeviceType::kTableHub, kTableHubPid, kTableHubName, node, &record);
      // One identifier for the table hub, whether described from USB or from here.
      record.uuid = table_hub->GetDeviceInfo().uuid;
    } else if (node.node_id >= kFirstMicPod && node.node_id <= kLastMicPod) {
      ParseTopology(DeviceType::kMicPod, 0, kMicPodName, node, &record);
    } else if (node.node_id >= kFirstMicPodHub && node.node_id <= kLastMicPodHub) {
      ParseTopology(DeviceType::kMicPodHub, 0, kMicPodHubName, node, &record);
    } else {
      // An id in no known range, such as an empty slot of zeros, adds no record.
      continue;
    }
    out->devices.push_back(std::move(record));
  }
  return 0;
}

void CaldorSystem::ParseTopology(DeviceType type, int pid, std::string const& name, SystemTopology const& node,
                                 SystemDeviceInfo* record) {
  *record = SystemDeviceInfo::MakeDefaultInfo(type, pid, "", name, "");
  // The identifier is the node id in hex. CountTopologyTasks stores this as due and
  // TallyMicDevices looks it up later, so a device keeps the same identifier across reads.
  record->uuid = utils::NumberToHexString(node.node_id);
  record->version = utils::GetVersionString(node.major, node.minor, node.build);
  // The mask keeps progress within 0..127: status 0xE4 gives 100, and 0xFF gives 127, which
  // DueProgress caps to 100.
  record->progress = node.status & 0x7F;
}

}  // namespace device
