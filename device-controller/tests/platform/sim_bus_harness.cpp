/*
 * Supplies the harness that MakeBusHarness gives the transport contract tests, built on an
 * in-process simulated bus that also serves as the USB backend. Every bus call is forwarded to it.
 * The harness reports synchronous events, no video driver and no open files, so the UVC tests
 * expect stalls and the open-file check passes.
 */
#include "bus_harness.h"

namespace device::testing {
namespace {

class SimBusHarness : public BusHarness {
 public:
  std::shared_ptr<platform::UsbBackend> Backend() override { return bus_; }
  std::string AddRootHub(uint32_t bus) override { return bus_->AddRootHub(bus); }
  std::string Plug(std::string const& parent, uint32_t port, sim::SimDeviceSpec const& spec,
                   std::shared_ptr<sim::SimDeviceModel> model) override {
    return bus_->Plug(parent, port, spec, std::move(model));
  }
  void Unplug(std::string const& node) override { bus_->Unplug(node); }
  bool EventsAreAsynchronous() const override { return false; }
  bool HasVideoDriver() const override { return false; }
  std::vector<std::string> OpenFiles() override { return {}; }

 private:
  std::shared_ptr<sim::SimUsbBus> bus_ = sim::SimUsbBus::Create();
};

}  // namespace

std::unique_ptr<BusHarness> MakeBusHarness() { return std::make_unique<SimBusHarness>(); }

}  // namespace device::testing
