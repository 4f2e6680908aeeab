#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "forwarding_backend.h"
#include "platform/usb_registry.h"
#include "sim/sim_usb_bus.h"

namespace device::testing {

// The simulated bus, except that the host cannot read its USB devices while
// the test says so. As with libudev, every question then fails: the listing
// of all devices, the look-up of one, its children and its parent. Failing
// listings only, the look-ups and walks from one device still answer. Any
// thread may ask.
//
// As on the host, a walk reads the devices once: it is answered throughout,
// or refused throughout, as the host could read when the walk began. A walk
// that began before the failures and went on after them would otherwise meet
// a refusal halfway, which no host gives.
class FailingListings : public ForwardingBackend {
 public:
  enum class Failing { kNothing, kFullListing, kEverything };

  FailingListings(std::shared_ptr<sim::SimUsbBus> bus, bool failing)
      : ForwardingBackend(bus),
        failing_(failing ? Failing::kEverything : Failing::kNothing),
        registry_(std::move(bus), [this] { return failing_.load(); }, refused_) {}

  void SetFailing(bool failing) { failing_ = failing ? Failing::kEverything : Failing::kNothing; }
  void SetFailing(Failing failing) { failing_ = failing; }
  // The questions refused so far.
  int Refused() const { return refused_; }

  platform::UsbRegistry& Registry() override { return registry_; }

 private:
  // The bus's registry, refusing what fails at the mode `failing` tells.
  class Questions : public platform::UsbRegistry {
   public:
    Questions(std::shared_ptr<sim::SimUsbBus> bus, std::function<Failing()> failing, std::atomic<int>& refused)
        : bus_(std::move(bus)), failing_(std::move(failing)), refused_(refused) {}

    bool ListRootHubs(std::vector<platform::UsbEntry>* out) override {
      if (Refuse(Failing::kFullListing)) return false;
      return bus_->Registry().ListRootHubs(out);
    }
    platform::Presence FindDevice(uint16_t vendor_id, uint16_t product_id, uint32_t location_id,
                                  platform::UsbEntry* out) override {
      if (Refuse(Failing::kEverything)) return platform::Presence::kUnreadable;
      return bus_->Registry().FindDevice(vendor_id, product_id, location_id, out);
    }
    bool ListChildren(platform::UsbEntry const& entry, std::vector<platform::UsbEntry>* out) override {
      if (Refuse(Failing::kEverything)) return false;
      return bus_->Registry().ListChildren(entry, out);
    }
    bool ListParents(platform::UsbEntry const& entry, std::vector<platform::UsbEntry>* out) override {
      if (Refuse(Failing::kEverything)) return false;
      return bus_->Registry().ListParents(entry, out);
    }
    // Keeps the mode of now for every question of the walk.
    std::unique_ptr<platform::UsbRegistry> Snapshot() override {
      return std::make_unique<Questions>(bus_, [failing = failing_()] { return failing; }, refused_);
    }

   private:
    // Whether a question that fails from `from` on is refused now.
    bool Refuse(Failing from) {
      if (failing_() < from) return false;
      ++refused_;
      return true;
    }

    std::shared_ptr<sim::SimUsbBus> const bus_;
    std::function<Failing()> const failing_;
    std::atomic<int>& refused_;
  };

  std::atomic<Failing> failing_;
  std::atomic<int> refused_{0};
  Questions registry_;
};

}  // namespace device::testing
