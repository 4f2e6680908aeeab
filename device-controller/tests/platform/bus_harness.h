#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/usb_backend.h"
#include "sim/sim_usb_bus.h"

namespace device::testing {

// A USB bus that tests plug models into, with the backend that sees it: the
// simulated bus itself, or the Linux backend on a umockdev testbed answered
// by the same models. The transport tests run on both, so a fault of one
// backend shows as a difference between the two suites.
class BusHarness {
 public:
  virtual ~BusHarness() = default;

  virtual std::shared_ptr<platform::UsbBackend> Backend() = 0;
  // The root hub of `bus`; returns its node name ("usb1").
  virtual std::string AddRootHub(uint32_t bus) = 0;
  // Node names follow sysfs ("1-2", "1-2.3").
  virtual std::string Plug(std::string const& parent, uint32_t port, sim::SimDeviceSpec const& spec,
                           std::shared_ptr<sim::SimDeviceModel> model) = 0;
  virtual void Unplug(std::string const& node) = 0;
  // Whether hot-plug events arrive on another thread some time after the
  // change (udev) rather than during Plug and Unplug.
  virtual bool EventsAreAsynchronous() const = 0;
  // Whether a camera with a video node is reached through the host's video
  // driver, which refuses a unit or control that the camera's descriptors do
  // not declare (kInvalid) without asking the camera; elsewhere the camera
  // itself answers, with a stall.
  virtual bool HasVideoDriver() const = 0;
  // The device files that the process holds open; none on a bus without
  // files.
  virtual std::vector<std::string> OpenFiles() = 0;
};

// Defined once per test program: the harness its transport tests run on.
std::unique_ptr<BusHarness> MakeBusHarness();

}  // namespace device::testing
