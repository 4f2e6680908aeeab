/*
 * Base fixture for the component tests. Each test runs against a fresh simulated bus set as the
 * USB backend, plugs devices on successive ports of one root hub, and writes firmware files into a
 * temporary package folder that provider_ points at. Members are built in declaration order, so
 * the clock is installed before the bus is created and package_ is read from a folder that already
 * exists.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/device_types.h"
#include "common/virtual_clock.h"
#include "common/image_provider.h"
#include "platform/usb_backend.h"
#include "sim/sim_usb_bus.h"
#include "temp_folder.h"

namespace device::testing {

// A simulated bus as the process's USB backend, a virtual clock that runs
// every sleep and time-out at once, and a scratch firmware package.
class ComponentTest : public ::testing::Test {
 protected:
  // The backend is set before any device is plugged and cleared again in the destructor, so the
  // next test starts without it.
  ComponentTest() : bus_(sim::SimUsbBus::Create()) {
    platform::SetUsbBackend(bus_);
    root_ = bus_->AddRootHub(1);
    provider_->SetImagePath(package_.string());
    provider_->SetVersionFilePath((package_ / "version.txt").string());
  }

  ~ComponentTest() override {
    platform::SetUsbBackend(nullptr);
  }

  std::string Plug(uint16_t product_id, std::string const& name,
                   std::shared_ptr<sim::SimDeviceModel> model) {
    // Pre-increment puts the first device on port 1 and each later device on a new port.
    return bus_->Plug(root_, ++port_, sim::SimDeviceSpec{kVexaVendorId, product_id, name, 0},
                      std::move(model));
  }

  void WriteFile(std::string const& name, std::vector<uint8_t> const& bytes) {
    // Binary mode keeps the bytes exactly as given.
    std::ofstream out(package_ / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  void WriteFile(std::string const& name, std::string const& text) {
    WriteFile(name, std::vector<uint8_t>(text.begin(), text.end()));
  }

  // Collects the progress a component reports.
  template <typename Component>
  std::shared_ptr<std::vector<int>> RecordProgress(Component& component) {
    // Shared, so the vector stays alive both in the callback and in the test.
    auto reports = std::make_shared<std::vector<int>>();
    component.BindFirmwareUpdateDidProgress(
        [reports](DeviceType, DeviceInfo const&, int percent) { reports->push_back(percent); });
    return reports;
  }

  std::vector<Clock::Duration> Sleeps() const { return clock_->Sleeps(); }

  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
  ScopedClock scoped_clock_{clock_};
  std::shared_ptr<sim::SimUsbBus> bus_;
  std::string root_;
  uint32_t port_ = 0;
  vexa::test::TempFolder package_folder_;
  std::filesystem::path const package_ = package_folder_.path();
  std::shared_ptr<ImageProvider> provider_ = std::make_shared<ImageProvider>();
};

inline std::vector<Clock::Duration> Repeat(std::chrono::milliseconds duration, size_t times) {
  return std::vector<Clock::Duration>(times, duration);
}

}  // namespace device::testing
