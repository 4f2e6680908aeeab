#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/device_types.h"
#include "platform/usb_backend.h"
#include "sim/sim_device_model.h"

namespace device::sim {

// The operations into which failures can be injected, and that the transfer
// log records.
enum class SimOperation {
  kEnumerate,     // listing the device's children or parents
  kOpen,          // opening any channel on the device
  kHidOutput,
  kHidFeature,
  kHidInput,      // an input report read on request
  kHidWait,       // an unsolicited input report taken by a wait
  kUvcDescriptors,
  kUvcQuery,
  kBulkWrite,
  kBulkRead,
};

// One request that reached a device, for assertions.
struct SimTransfer {
  std::string node{};
  SimOperation operation = SimOperation::kOpen;
  platform::TransferStatus status = platform::TransferStatus::kOk;
  // For UVC queries; 0 otherwise.
  platform::UvcRequest request{};
  uint8_t unit_id = 0;
  uint8_t selector = 0;
  // What was sent, or what came back.
  std::vector<uint8_t> data{};
};

struct SimDeviceSpec {
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  std::string product_name;
  // Interface entries under the device, carrying the device's own ids and
  // location (some hosts list them next to devices); never reported as devices.
  int interface_entries = 0;
  // False: the host is still setting the device up. Plug then raises no
  // arrival event; Settle does.
  bool settled = true;
};

// An in-process USB bus: a tree of hubs and devices with models that answer
// the transports. It is a complete UsbBackend, so everything above the
// platform layer runs on it unchanged. Nodes are named like Linux sysfs
// devices ("usb3" for the root hub of bus 3, "3-1.4" for port 4 of the device
// on port 1), and location ids follow the same rule as the Linux backend.
// Time-outs and waits go through the controller's clock.
class SimUsbBus : public platform::UsbBackend, public std::enable_shared_from_this<SimUsbBus> {
  // Only the factory can name the key, so every instance is shared.
  struct Key {
    explicit Key() = default;
  };

 public:
  explicit SimUsbBus(Key);
  static std::shared_ptr<SimUsbBus> Create();
  ~SimUsbBus() override;

  // Adds the root hub of `bus` (1..255); returns its node name. Root hubs are
  // present from the start and raise no event.
  std::string AddRootHub(uint32_t bus, uint16_t vendor_id = 0x1d6b, uint16_t product_id = 0x0002);

  // Attaches a device (a hub is any device that gets children) to `port`
  // (1..15) of `parent`, at most six ports deep. Returns its node name.
  // Raises an arrival event. A model may be shared by no other node.
  std::string Plug(std::string const& parent, uint32_t port, SimDeviceSpec const& spec,
                   std::shared_ptr<SimDeviceModel> model = nullptr);

  // Detaches the node and everything below it, deepest first, one removal
  // event per device. Open channels of those devices answer kNoDevice.
  void Unplug(std::string const& node);

  // The host has finished setting up a device plugged unsettled: raises its
  // arrival event.
  void Settle(std::string const& node);

  // The host's event queue overflows during the next Plug or Unplug: its
  // events are lost, and once it is done the hot-plug sources learn that
  // events were lost.
  void LoseHotPlugEvents();

  // The host gives no hot-plug notifications: sources started from now on
  // fail to start.
  void RefuseHotPlug();

  // The next `count` operations of this kind on the node fail with `status`.
  void FailNext(std::string const& node, SimOperation operation, int count,
                platform::TransferStatus status = platform::TransferStatus::kError);

  std::vector<SimTransfer> Transfers() const;
  void ClearTransfers();

  // The location id and the controller's record of a node.
  uint32_t LocationOf(std::string const& node) const;
  DeviceInfo InfoOf(std::string const& node) const;
  bool IsAttached(std::string const& node) const;

  // platform::UsbBackend
  platform::UsbRegistry& Registry() override;
  std::unique_ptr<platform::HotPlugSource> CreateHotPlugSource() override;
  std::vector<platform::HidDeviceEntry> ListHidDevices(uint16_t vendor_id, uint16_t product_id) override;
  std::shared_ptr<platform::HidChannel> OpenHid(platform::HidDeviceEntry const& entry) override;
  std::shared_ptr<platform::UvcChannel> OpenUvc(uint16_t vendor_id, uint16_t product_id,
                                                uint32_t location_id) override;
  std::shared_ptr<platform::BulkChannel> OpenBulk(uint16_t vendor_id, uint16_t product_id,
                                                  uint32_t location_id) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace device::sim
