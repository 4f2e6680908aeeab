/*
 * Builds simulated hardware for composite-device tests. The fixture installs a simulated USB bus
 * as the process's backend, plugs hubs and device models into it, and records every logger line
 * under a mutex. Tests plug devices first, then build a product from the bus's device info. The
 * models keep the state that tests script and inspect, such as the audio hub's topology report and
 * stored configuration. Firmware packages are written as files into a per-test temporary folder,
 * and free helpers reduce component lists and device records to their kinds or identifiers for
 * comparison.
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
#include "composite_devices/caldor_system.h"
#include "logging/logger.h"
#include "platform/usb_backend.h"
#include "sim/models/audio_hub_model.h"
#include "sim/models/camera_model.h"
#include "sim/models/table_hub_model.h"
#include "sim/sim_usb_bus.h"
#include "temp_folder.h"

namespace device::testing {

// The audio hub's topology report, built field by field.
struct TopologyReport {
  // Each slot defaults to version 1.0, build 0 and status 0; the build is stored low byte first.
  struct Node {
    uint8_t id = 0;
    uint8_t major = 1, minor = 0;
    uint16_t build = 0;
    uint8_t status = 0;
  };
  std::vector<Node> nodes;  // slot order; id 0 leaves a slot empty
  uint8_t package[3] = {1, 0, 0};
  int32_t tv_hub = 1000;
  int32_t tv_hub_ble = 1000;
  uint8_t left_speaker = 0;
  uint8_t right_speaker = 0;
  uint8_t host_link = 0;

  // Lays the fields out in a zeroed report of kTopologyReportSize bytes, where slot k takes 12
  // bytes from 4 + 12k. For example, the second slot puts its id at 16, its status at 19, its
  // version at 20 and 21 and its build at 22 and 23. Fifteen slots reach byte 183; a sixteenth
  // would start at 184, where the package version is copied over it afterwards.
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> report(CaldorSystem::kTopologyReportSize, 0);
    report[0] = CaldorSystem::kTopologyReportId;
    for (size_t k = 0; k < nodes.size(); ++k) {
      size_t const at = 4 + 12 * k;
      report[at] = nodes[k].id;
      report[at + 3] = nodes[k].status;
      report[at + 4] = nodes[k].major;
      report[at + 5] = nodes[k].minor;
      report[at + 6] = static_cast<uint8_t>(nodes[k].build);
      report[at + 7] = static_cast<uint8_t>(nodes[k].build >> 8);
    }
    std::copy(std::begin(package), std::end(package), report.begin() + 184);
    for (int i = 0; i < 4; ++i) {
      // Both values go out as four little-endian bytes, and negative values keep their
      // two's-complement bits through the unsigned cast.
      report[191 + i] = static_cast<uint8_t>(static_cast<uint32_t>(tv_hub) >> (8 * i));
      report[199 + i] = static_cast<uint8_t>(static_cast<uint32_t>(tv_hub_ble) >> (8 * i));
    }
    report[227] = left_speaker;
    report[228] = right_speaker;
    report[229] = host_link;
    return report;
  }
};

// A simulated bus as the process's USB backend with the three USB devices of
// a full room system behind a system hub, a virtual clock that runs every
// sleep at once, a scratch firmware package, and the log lines written.
class ProductTest : public ::testing::Test {
 protected:
  // Members initialize in declaration order, so the scoped virtual clock is already in place when
  // the bus is created here. The bus becomes the backend before the root hub is added.
  ProductTest() : bus_(sim::SimUsbBus::Create()) {
    platform::SetUsbBackend(bus_);
    root_ = bus_->AddRootHub(1);
    // The callback captures this, and Logged reads the same vector, so both take log_mutex_.
    utils::Logger::SetCallback([this](std::string const& text, int level) {
      std::lock_guard lock(log_mutex_);
      log_.push_back({text, level});
    });
  }

  // Undoes the constructor, so that no later test logs into this fixture's vector or reaches its
  // bus through the backend.
  ~ProductTest() override {
    utils::Logger::Reset();
    platform::SetUsbBackend(nullptr);
  }

  // The system hub with the camera, the audio hub and the table hub below it.
  void PlugRoomSystem() {
    system_hub_ = bus_->Plug(root_, 1, {kVexaVendorId, kSystemHubPidA, "System Hub", 0});
    camera_node_ = PlugCamera(system_hub_, 1);
    audio_node_ = bus_->Plug(system_hub_, 2, {kVexaVendorId, kAudioHubPid, "Display Hub", 0}, audio_);
    table_node_ = bus_->Plug(system_hub_, 3, {kVexaVendorId, kTableHubPid, "Table Hub", 0}, table_);
  }

  // The camera restarts in place: a reboot starts its new firmware at once.
  std::string PlugCamera(std::string const& parent, uint32_t port) {
    return bus_->Plug(parent, port, {kVexaVendorId, kCameraPid, "Caldor Camera", 0}, camera_);
  }

  // Skips nodes that were never plugged, so a fixture that plugs only the camera passes just the
  // camera's info.
  std::vector<DeviceInfo> Children() const {
    std::vector<DeviceInfo> children;
    for (auto const& node : {camera_node_, audio_node_, table_node_}) {
      if (!node.empty()) children.push_back(bus_->InfoOf(node));
    }
    return children;
  }

  // A full room system of the plugged devices, its HID monitor stopped so that
  // it does not hold the audio hub.
  std::shared_ptr<CaldorSystem> MakeRoomSystem() {
    auto product = std::make_shared<CaldorSystem>();
    product->StopHidMonitor();
    product->InitDevices(bus_->InfoOf(system_hub_).uuid, Children());
    // Drops the sleeps recorded while the product was set up, so tests count only the ones their
    // own calls make.
    clock_->ClearSleeps();
    return product;
  }

  void SetTopology(TopologyReport const& report) { audio_->SetTopologyReport(report.Bytes()); }

  void SetStoredConfiguration(Configuration const& config) { audio_->SetConfiguration(config.Pack()); }
  // The audio model must hold a record that Unpack accepts (24 bytes or more), since the result is
  // dereferenced directly.
  Configuration StoredConfiguration() const {
    auto bytes = audio_->StoredConfiguration();
    return *Configuration::Unpack(bytes);
  }

  // Both overloads truncate and write in binary mode, so a test can replace a package file even
  // while an update runs.
  void WriteFile(std::string const& name, std::string const& text) {
    std::ofstream out(package_ / name, std::ios::binary);
    out << text;
  }
  void WriteFile(std::string const& name, std::vector<uint8_t> const& bytes) {
    std::ofstream out(package_ / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::string VersionFile() const { return (package_ / "version.txt").string(); }

  // Matches a whole line and its level exactly, not a substring.
  bool Logged(std::string const& text, int level) const {
    std::lock_guard lock(log_mutex_);
    for (auto const& [line, line_level] : log_) {
      if (line == text && line_level == level) return true;
    }
    return false;
  }

  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
  // Declared before bus_ so that the virtual clock is current for the whole fixture, including bus
  // creation.
  ScopedClock scoped_clock_{clock_};
  std::shared_ptr<sim::SimUsbBus> bus_;
  std::string root_;
  std::string system_hub_, camera_node_, audio_node_, table_node_;
  std::shared_ptr<sim::CameraModel> camera_ = std::make_shared<sim::CameraModel>();
  std::shared_ptr<sim::AudioHubModel> audio_ = std::make_shared<sim::AudioHubModel>();
  std::shared_ptr<sim::TableHubModel> table_ = std::make_shared<sim::TableHubModel>();
  vexa::test::TempFolder package_folder_;
  // Initialized from package_folder_, which must stay declared above it.
  std::filesystem::path const package_ = package_folder_.path();
  mutable std::mutex log_mutex_;
  std::vector<std::pair<std::string, int>> log_;
};

// Keeps component order, so tests compare the exact sequence of kinds.
inline std::vector<DeviceType> Kinds(CompositeDevice::DeviceList const& components) {
  std::vector<DeviceType> kinds;
  for (auto const& component : components) kinds.push_back(component->GetDeviceType());
  return kinds;
}

inline std::vector<DeviceType> Kinds(std::vector<SystemDeviceInfo> const& records) {
  std::vector<DeviceType> kinds;
  for (auto const& record : records) kinds.push_back(record.type);
  return kinds;
}

inline std::vector<std::string> Uuids(std::vector<SystemDeviceInfo> const& records) {
  std::vector<std::string> uuids;
  for (auto const& record : records) uuids.push_back(record.uuid);
  return uuids;
}

}  // namespace device::testing
