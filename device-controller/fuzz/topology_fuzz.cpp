// The audio hub's topology report of a room system, any length: parsed as
// given, and read through the hub's HID report from the simulated bus. Each
// input gets a room of its own, so a saved input replays alone as it ran.
//
// Checked: the report read through the hub is the one parsed from the hub's
// buffer (the report's first 513 bytes, zeros after); bytes past the host
// link change nothing; a refused report leaves the description as it was,
// and only a report too short to reach the host link, or with a negative TV
// hub number, is refused; an accepted one lists, in slot order, a record for
// every node slot that names a table hub, mic pod or mic-pod hub, then the
// TV hub, its radio and the speakers the report marks connected, and takes
// the package version and host link from their bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "common/device_types.h"
#include "common/utils.h"
#include "common/virtual_clock.h"
#include "composite_devices/caldor_system.h"
#include "platform/usb_backend.h"
#include "sim/models/audio_hub_model.h"
#include "sim/models/table_hub_model.h"
#include "sim/sim_usb_bus.h"

namespace {

using device::CaldorSystem;
using device::DeviceType;
using device::SystemInfo;
using device::kAudioHubPid;
using device::kSystemHubPidA;
using device::kTableHubPid;
using device::kVexaVendorId;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kHostLink = 229;

// A room system with its audio hub and table hub on a simulated bus, whose
// sleeps take no time.
class RoomSystem {
 public:
  RoomSystem() : bus_(device::sim::SimUsbBus::Create()) {
    device::platform::SetUsbBackend(bus_);
    const std::string root = bus_->AddRootHub(1);
    const std::string hub = bus_->Plug(root, 1, {kVexaVendorId, kSystemHubPidA, "System Hub", 0});
    const std::string audio = bus_->Plug(hub, 2, {kVexaVendorId, kAudioHubPid, "Display Hub", 0}, audio_);
    const std::string table = bus_->Plug(hub, 3, {kVexaVendorId, kTableHubPid, "Table Hub", 0}, table_);
    product_->StopHidMonitor();
    product_->InitDevices(bus_->InfoOf(hub).uuid, {bus_->InfoOf(audio), bus_->InfoOf(table)});
  }
  ~RoomSystem() {
    product_.reset();
    device::platform::SetUsbBackend(nullptr);
  }

  CaldorSystem& product() { return *product_; }
  device::sim::AudioHubModel& audio_hub() { return *audio_; }

 private:
  std::shared_ptr<device::VirtualClock> clock_ = std::make_shared<device::VirtualClock>();
  device::ScopedClock scoped_clock_{clock_};
  std::shared_ptr<device::sim::SimUsbBus> bus_;
  std::shared_ptr<device::sim::AudioHubModel> audio_ = std::make_shared<device::sim::AudioHubModel>();
  std::shared_ptr<device::sim::TableHubModel> table_ = std::make_shared<device::sim::TableHubModel>();
  std::shared_ptr<CaldorSystem> product_ = std::make_shared<CaldorSystem>();
};

std::int32_t Int32At(const Bytes& report, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{report[offset + i]} << (8 * i);
  return static_cast<std::int32_t>(value);
}

// The kind of device a node slot names, if any.
std::optional<DeviceType> NodeKind(std::uint8_t id) {
  if (id == CaldorSystem::kTableHubNode) return DeviceType::kTableHub;
  if (id >= 0x21 && id <= 0x27) return DeviceType::kMicPod;
  if (id >= 0x31 && id <= 0x37) return DeviceType::kMicPodHub;
  return std::nullopt;
}

// What an accepted report must have given.
void CheckDescription(const Bytes& report, const SystemInfo& info) {
  FUZZ_CHECK(report.size() > kHostLink && Int32At(report, 191) >= 0 && Int32At(report, 199) >= 0);
  std::size_t next = 0;
  for (std::size_t slot = 0; slot < CaldorSystem::kTopologyNodeCount; ++slot) {
    const std::uint8_t* node = &report[CaldorSystem::kTopologyNodeOffset + 12 * slot];
    const auto kind = NodeKind(node[0]);
    if (!kind) continue;
    FUZZ_CHECK(next < info.devices.size());
    const auto& record = info.devices[next++];
    FUZZ_CHECK(record.type == *kind && record.progress == (node[3] & 0x7F) &&
          record.version == device::utils::GetVersionString(node[4], node[5], node[6] | node[7] << 8));
    if (*kind != DeviceType::kTableHub) FUZZ_CHECK(record.uuid == device::utils::NumberToHexString(node[0]));
  }
  std::vector<DeviceType> rest = {DeviceType::kAudio, DeviceType::kAudioBle};
  if (report[227] == 1) rest.push_back(DeviceType::kLeftSpeaker);
  if (report[228] == 1) rest.push_back(DeviceType::kRightSpeaker);
  FUZZ_CHECK(info.devices.size() == next + rest.size());
  for (const DeviceType kind : rest) FUZZ_CHECK(info.devices[next++].type == kind);
  FUZZ_CHECK(info.host_link == report[kHostLink] &&
        info.package_version == device::utils::GetVersionString(report[184], report[185], report[186]));
}

struct Outcome {
  int result;
  SystemInfo info;
  bool operator==(const Outcome&) const = default;
};

Outcome Parse(CaldorSystem& product, const Bytes& report) {
  Outcome outcome{0, {}};
  outcome.info.uuid = "untouched";
  outcome.result = product.ParseTopologyReport(report, &outcome.info);
  if (outcome.result != 0) {
    SystemInfo untouched;
    untouched.uuid = "untouched";
    FUZZ_CHECK(outcome.info == untouched);
  } else {
    CheckDescription(report, outcome.info);
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RoomSystem room;
  const Bytes report(data, data + size);
  const Outcome direct = Parse(room.product(), report);

  // The hub's buffer: the report as far as it reaches, zeros after.
  Bytes buffer(CaldorSystem::kTopologyReportSize, 0);
  std::copy_n(report.begin(), std::min(report.size(), buffer.size()), buffer.begin());
  const Outcome from_buffer = Parse(room.product(), buffer);
  if (report.size() > kHostLink) FUZZ_CHECK(direct == from_buffer);
  if (report.size() <= kHostLink) FUZZ_CHECK(direct.result != 0);

  if (report.empty()) return 0;  // a hub without a report stalls the read
  room.audio_hub().SetTopologyReport(report);
  Outcome through_hub{0, {}};
  through_hub.info.uuid = "untouched";
  through_hub.result = room.product().GetTopologyInfo(&through_hub.info);
  FUZZ_CHECK(through_hub == from_buffer);
  return 0;
}
