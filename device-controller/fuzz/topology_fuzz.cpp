// The audio hub's topology report of a room system: parsed as given, and read
// through the hub's HID report from the simulated bus, any length.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/device_types.h"
#include "common/virtual_clock.h"
#include "composite_devices/caldor_system.h"
#include "platform/usb_backend.h"
#include "sim/models/audio_hub_model.h"
#include "sim/models/table_hub_model.h"
#include "sim/sim_usb_bus.h"

namespace {

using device::CaldorSystem;
using device::SystemInfo;
using device::kAudioHubPid;
using device::kSystemHubPidA;
using device::kTableHubPid;
using device::kVexaVendorId;

// A room system with its audio hub and table hub on a simulated bus.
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

  CaldorSystem& product() { return *product_; }
  device::sim::AudioHubModel& audio_hub() { return *audio_; }

 private:
  std::shared_ptr<device::sim::SimUsbBus> bus_;
  std::shared_ptr<device::sim::AudioHubModel> audio_ = std::make_shared<device::sim::AudioHubModel>();
  std::shared_ptr<device::sim::TableHubModel> table_ = std::make_shared<device::sim::TableHubModel>();
  std::shared_ptr<CaldorSystem> product_ = std::make_shared<CaldorSystem>();
};

// The rooms of a run, whose sleeps take no time. The device models keep a
// record of every exchange for the tests: a fresh room now and then keeps a
// long run's memory flat. The first room is made here, so that the clock and
// backend slots it fills outlive this holder at exit.
class Rooms {
 public:
  Rooms() : room_(std::make_unique<RoomSystem>()) {}

  RoomSystem& Next() {
    constexpr unsigned kRunsPerRoom = 10000;
    if (++runs_ % kRunsPerRoom == 0) {
      room_.reset();
      room_ = std::make_unique<RoomSystem>();
    }
    return *room_;
  }

 private:
  std::shared_ptr<device::VirtualClock> clock_ = std::make_shared<device::VirtualClock>();
  device::ScopedClock scoped_clock_{clock_};
  std::unique_ptr<RoomSystem> room_;
  unsigned runs_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rooms rooms;
  RoomSystem& room = rooms.Next();
  if (size == 0) return 0;
  const bool through_hub = (data[0] & 1) != 0;
  std::vector<std::uint8_t> report(data + 1, data + size);

  SystemInfo info;
  info.uuid = "untouched";
  int result = 0;
  if (through_hub) {
    room.audio_hub().SetTopologyReport(report);
    result = room.product().GetTopologyInfo(&info);
  } else {
    result = room.product().ParseTopologyReport(report, &info);
  }
  // A refused report leaves the description as it was.
  if (result != 0 && (info.uuid != "untouched" || !info.devices.empty())) std::abort();
  return 0;
}
