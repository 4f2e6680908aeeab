#pragma once

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "forwarding_backend.h"
#include "platform/usb_registry.h"
#include "sim/sim_usb_bus.h"

namespace device::testing {

// The simulated bus, except that the host's listings of all its USB devices
// fail while the test says so. Any thread may list.
class FailingListings : public ForwardingBackend, public platform::UsbRegistry {
 public:
  FailingListings(std::shared_ptr<sim::SimUsbBus> bus, bool failing)
      : ForwardingBackend(bus), bus_(std::move(bus)), failing_(failing) {}

  void SetFailing(bool failing) { failing_ = failing; }
  // The listings refused so far.
  int Refused() const { return refused_; }

  platform::UsbRegistry& Registry() override { return *this; }

  bool ListRootHubs(std::vector<platform::UsbEntry>* out) override {
    if (failing_) {
      ++refused_;
      return false;
    }
    return bus_->Registry().ListRootHubs(out);
  }
  bool FindDevice(uint16_t vendor_id, uint16_t product_id, uint32_t location_id,
                  platform::UsbEntry* out) override {
    return bus_->Registry().FindDevice(vendor_id, product_id, location_id, out);
  }
  bool ListChildren(platform::UsbEntry const& entry, std::vector<platform::UsbEntry>* out) override {
    return bus_->Registry().ListChildren(entry, out);
  }
  bool ListParents(platform::UsbEntry const& entry, std::vector<platform::UsbEntry>* out) override {
    return bus_->Registry().ListParents(entry, out);
  }

 private:
  std::shared_ptr<sim::SimUsbBus> bus_;
  std::atomic<bool> failing_;
  std::atomic<int> refused_{0};
};

}  // namespace device::testing
