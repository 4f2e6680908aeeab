/*
 * Gives each test a fresh simulated bus with root hub 1, installed as the process's USB backend.
 * TearDown uninstalls it so no later test reaches it. Helpers plug hubs with fixed ids and read
 * device paths from records or node names.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/platform_utils.h"
#include "platform/usb_backend.h"
#include "sim/sim_usb_bus.h"

namespace device::testing {

inline constexpr uint16_t kHubVendor = 0x05e3;
inline constexpr uint16_t kHubProduct = 0x0610;

// A simulated bus installed as the process's USB backend for one test.
class SimBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = sim::SimUsbBus::Create();
    platform::SetUsbBackend(bus_);
    root_ = bus_->AddRootHub(1);
  }

  void TearDown() override { platform::SetUsbBackend(nullptr); }

  std::string PlugHub(std::string const& parent, uint32_t port, int interface_entries = 0) {
    return bus_->Plug(parent, port, {kHubVendor, kHubProduct, "Hub", interface_entries});
  }

  // Keeps the list's order, so tests can compare walk orders directly.
  static std::vector<std::string> Paths(std::vector<DeviceInfo> const& list) {
    std::vector<std::string> paths;
    for (auto const& info : list) paths.push_back(info.device_path);
    return paths;
  }

  std::string PathOf(std::string const& node) const { return bus_->InfoOf(node).device_path; }

  std::shared_ptr<sim::SimUsbBus> bus_;
  std::string root_;
};

}  // namespace device::testing
