#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../composite_devices/product_fixture.h"
#include "deadline.h"
#include "temp_folder.h"
#include "common/virtual_clock.h"
#include "managers/vexa_device_manager.h"
#include "platform/usb_backend.h"
#include "sim/models/audio_hub_model.h"
#include "sim/models/camera_model.h"
#include "sim/models/table_hub_model.h"
#include "sim/sim_usb_bus.h"

namespace device::testing {

// One firing of a callback of the device manager, numbered as the service
// knows them (1 product added ... 14 product state changed).
struct Fired {
  int callback = 0;
  int error = 0;
  std::string uuid;      // the product, or the removed device (2)
  std::string hub_uuid;  // 5 and 6
  std::string current, target;  // 7; target is the version of 8
  SystemInfo info;
  DeviceState state{};
  Configuration expected, actual;
  CompFirmwareUpdateState progress;
  std::chrono::nanoseconds at{};  // virtual time of the firing
};

inline std::vector<int> Numbers(std::vector<Fired> const& fired) {
  std::vector<int> numbers;
  for (auto const& one : fired) numbers.push_back(one.callback);
  return numbers;
}

// The firings of the given callbacks only, in order.
inline std::vector<Fired> Only(std::vector<Fired> const& fired, std::vector<int> const& callbacks) {
  std::vector<Fired> kept;
  for (auto const& one : fired) {
    if (std::find(callbacks.begin(), callbacks.end(), one.callback) != callbacks.end()) kept.push_back(one);
  }
  return kept;
}

// Whole milliseconds of a virtual time, for a failure message.
inline long long Ms(std::chrono::nanoseconds time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time).count();
}

// What was fired, for a failure message: each firing's callback and virtual
// time, its error, product and hub, the devices it carried (kind:uuid) and,
// for 13, the expected and actual counts (pods, pod hubs, speakers, cameras,
// table hubs, TV hubs).
inline std::string Describe(std::vector<Fired> const& fired) {
  auto const counts = [](Configuration const& c) {
    std::ostringstream text;
    for (int count : {c.mic_pod_count, c.mic_pod_hub_count, c.speaker_count, c.camera_count, c.table_hub_count,
                      c.tv_hub_count}) {
      text << count << " ";
    }
    return text.str();
  };
  if (fired.empty()) return " nothing";
  std::ostringstream text;
  for (auto const& one : fired) {
    text << "\n  callback " << one.callback << " at " << Ms(one.at) << " ms: error " << one.error
         << ", uuid '" << one.uuid << "'";
    if (!one.hub_uuid.empty()) text << ", hub '" << one.hub_uuid << "'";
    if (!one.info.devices.empty()) {
      text << ", devices";
      for (auto const& device : one.info.devices) {
        text << " " << static_cast<int>(device.type) << ":" << device.uuid;
      }
    }
    if (one.callback == 13) text << ", expected " << counts(one.expected) << "actual " << counts(one.actual);
    if (one.callback == 14) text << ", state " << static_cast<int>(one.state);
  }
  return text.str();
}

// The device manager over a simulated bus, in virtual time.
//
// Time moves by a pump thread that advances the virtual clock in small steps
// while the test waits for what the manager does, so that the manager's 1.5 s
// settle timer, 4 s polls and update waits pass in milliseconds. Tests check
// what happened and in which order, never when.
class DeviceManagerTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kPumpStep{20};

  DeviceManagerTest() : bus_(sim::SimUsbBus::Create()), root_(bus_->AddRootHub(1)) {
    CreateManager(bus_);
    pump_ = std::thread([this] { Pump(); });
  }

  // A fresh manager over `backend`, logging and recording as the first one.
  void CreateManager(std::shared_ptr<platform::UsbBackend> backend) {
    manager_.reset();
    manager_ = std::make_unique<VexaDeviceManager>(std::move(backend));
    manager_->SetLoggerCallback([this](std::string const& text, int level) {
      std::lock_guard lock(mutex_);
      log_.push_back({text, level});
      changed_.notify_all();
    });
    BindRecorders();
  }

  ~DeviceManagerTest() override {
    // Every sleep and wait ends at once from here on, so nothing waits for the pump.
    clock_->SetMode(VirtualClock::Mode::kInstant);
    manager_.reset();
    pumping_ = false;
    pump_.join();
    utils::Logger::Reset();
    platform::SetUsbBackend(nullptr);
  }

  void BindRecorders() {
    manager_->BindCompositeDeviceAdded([this](int error, SystemInfo const& info) {
      Record(1, [&](Fired& f) { f.error = error, f.uuid = info.uuid, f.info = info; });
    });
    manager_->BindCompositeDeviceRemoved(
        [this](std::string const& uuid) { Record(2, [&](Fired& f) { f.uuid = uuid; }); });
    manager_->BindUsbDeviceAdded([this](int error, SystemInfo const& info) {
      Record(3, [&](Fired& f) { f.error = error, f.uuid = info.uuid, f.info = info; });
    });
    manager_->BindUsbDeviceRemoved(
        [this](SystemInfo const& info) { Record(4, [&](Fired& f) { f.uuid = info.uuid, f.info = info; }); });
    manager_->BindUsbPropertyAdded([this](std::string const& product, std::string const& hub, SystemInfo const& info) {
      Record(5, [&](Fired& f) { f.uuid = product, f.hub_uuid = hub, f.info = info; });
    });
    manager_->BindUsbPropertyRemoved(
        [this](std::string const& product, std::string const& hub, SystemInfo const& info) {
          Record(6, [&](Fired& f) { f.uuid = product, f.hub_uuid = hub, f.info = info; });
        });
    manager_->BindFirmwareUpdateStarted(
        [this](std::string const& uuid, std::string const& current, std::string const& target) {
          Record(7, [&](Fired& f) { f.uuid = uuid, f.current = current, f.target = target; });
        });
    manager_->BindFirmwareUpdateFinished([this](std::string const& uuid, std::string const& version, int error) {
      Record(8, [&](Fired& f) { f.error = error, f.uuid = uuid, f.target = version; });
      if (on_finished_) on_finished_(uuid);
    });
    manager_->BindFirmwareUpdateProgress([this](CompFirmwareUpdateState const& state) {
      Record(12, [&](Fired& f) { f.uuid = state.product_uuid, f.progress = state; });
      if (on_progress_) on_progress_(state);
    });
    manager_->BindConfigurationChanged(
        [this](std::string const& uuid, Configuration const& expected, Configuration const& actual) {
          Record(13, [&](Fired& f) { f.uuid = uuid, f.expected = expected, f.actual = actual; });
        });
    manager_->BindDeviceStateChanged([this](std::string const& uuid, DeviceState state) {
      Record(14, [&](Fired& f) { f.uuid = uuid, f.state = state; });
    });
  }

  // The package the host "downloads": a version file and the images beside it.
  void BindPackage() {
    manager_->BindRequestVersionFile([this](ConferenceDeviceType, std::string* path) {
      *path = (package_.path() / "version.txt").string();
      return 0;
    });
    manager_->BindRequestFirmwarePayload([this](ConferenceDeviceType, std::string* folder) {
      if (payload_gate_) payload_gate_();
      *folder = package_.path().string();
      return 0;
    });
  }

  void Record(int callback, std::function<void(Fired&)> const& fill) {
    Fired fired;
    fired.callback = callback;
    fired.at = clock_->Elapsed();
    fill(fired);
    std::lock_guard lock(mutex_);
    fired_.push_back(std::move(fired));
    changed_.notify_all();
  }

  std::vector<Fired> FiredSoFar() {
    std::lock_guard lock(mutex_);
    return fired_;
  }

  std::vector<Fired> FiredOf(int callback) {
    std::vector<Fired> of;
    for (auto const& one : FiredSoFar()) {
      if (one.callback == callback) of.push_back(one);
    }
    return of;
  }

  void ClearFired() {
    std::lock_guard lock(mutex_);
    fired_.clear();
  }

  // Waits, in real time, until `done` holds for what was fired; fails the
  // test when it never does.
  std::vector<Fired> Await(std::function<bool(std::vector<Fired> const&)> const& done,
                           std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    bool const reached = changed_.wait_for(lock, limit, [&] { return done(fired_); });
    if (!reached) {
      std::string numbers;
      for (int number : Numbers(fired_)) numbers += std::to_string(number) + " ";
      ADD_FAILURE() << "the awaited callbacks never came; fired so far: " << numbers;
    }
    return fired_;
  }

  // Until callback `number` has fired `count` times.
  std::vector<Fired> AwaitCallback(int number, std::size_t count = 1) {
    return Await([&](std::vector<Fired> const& fired) {
      return static_cast<std::size_t>(std::count_if(fired.begin(), fired.end(), [&](Fired const& one) {
               return one.callback == number;
             })) >= count;
    });
  }

  // Returns once the manager has finished with the product it just announced:
  // the announcement comes before the product is listed, under the list's lock.
  void AwaitListed() {
    std::vector<SystemInfo> products;
    std::map<std::string, int> errors;
    manager_->GetAllSystemInfo(&products, &errors);
  }

  // Lets `duration` of virtual time pass, in real time as the pump runs it.
  void LetTimePass(std::chrono::milliseconds duration) {
    auto const until = clock_->Elapsed() + duration;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return clock_->Elapsed() >= until; });
  }

  // Lets virtual time pass until `done` holds; whether it held within a
  // minute of real time. For what must come at all: a set amount of virtual
  // time would also ask that it come by then, which on a busy machine, with
  // the pump running ahead of the manager's threads, it may not.
  bool LetTimePassUntil(std::function<bool()> const& done) {
    return vexa::test::WaitUntil(done, std::chrono::seconds(60));
  }

  // Once paused, time stands still until the test advances it.
  void PausePump(bool paused) {
    pump_paused_ = paused;
    if (!paused) return;
    // A round that began before the pause may still advance: wait it out.
    auto const round = pump_rounds_.load();
    while (pump_rounds_.load() < round + 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  struct PauseScope {
    explicit PauseScope(DeviceManagerTest& test) : test(test) { test.PausePump(true); }
    ~PauseScope() { test.PausePump(false); }
    DeviceManagerTest& test;
  };

  bool Logged(std::string const& text) {
    std::lock_guard lock(mutex_);
    return std::any_of(log_.begin(), log_.end(), [&](auto const& line) { return line.first == text; });
  }

  std::size_t LinesLogged(std::string const& text) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(log_.begin(), log_.end(), [&](auto const& line) { return line.first == text; }));
  }

  void AwaitLogged(std::string const& text) {
    std::unique_lock lock(mutex_);
    bool const reached = changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::any_of(log_.begin(), log_.end(), [&](auto const& line) { return line.first == text; });
    });
    if (!reached) ADD_FAILURE() << "never logged: " << text;
  }

  // --- The devices ---

  // A full room system: the system hub with the camera, the audio hub and
  // the table hub below it; the audio hub reports a table hub node, two mic
  // pods and both speakers.
  // Plugged in one go: the arrivals form one burst.
  std::string PlugRoomSystem(uint32_t port = 1) {
    PauseScope paused(*this);
    SetTopology(DefaultTopology());
    system_hub_ = bus_->Plug(root_, port, {kVexaVendorId, kSystemHubPidA, "System Hub", 0});
    sim::SimDeviceSpec const camera{kVexaVendorId, kCameraPid, "Caldor Camera", 0};
    camera_node_ = bus_->Plug(system_hub_, 1, camera, camera_);
    camera_->PlacedOnBus(bus_, camera_node_, camera, std::chrono::seconds(2));
    audio_node_ = bus_->Plug(system_hub_, 2, {kVexaVendorId, kAudioHubPid, "Display Hub", 0}, audio_);
    table_node_ = bus_->Plug(system_hub_, 3, {kVexaVendorId, kTableHubPid, "Table Hub", 0}, table_);
    return system_hub_;
  }

  // A manager on `host` with a room system plugged and listed; the room
  // system's uuid, with what fired so far cleared.
  std::string StartWithRoomSystem(std::shared_ptr<platform::UsbBackend> host) {
    CreateManager(std::move(host));
    PlugRoomSystem();
    manager_->Start();
    AwaitCallback(1);
    AwaitListed();
    ClearFired();
    return Uuid(system_hub_);
  }

  static TopologyReport DefaultTopology() {
    TopologyReport report;
    report.nodes = {{0x10}, {0x21}, {0x22}};
    report.left_speaker = 1;
    report.right_speaker = 1;
    return report;
  }

  void SetTopology(TopologyReport const& report) { audio_->SetTopologyReport(report.Bytes()); }

  // A camera-only product: the camera behind one of its own hubs.
  std::string PlugCameraProduct(uint32_t port = 2) {
    PauseScope paused(*this);
    camera_hub_ = bus_->Plug(root_, port, {kVexaVendorId, kCameraHubPids[0], "Camera Hub", 0});
    sim::SimDeviceSpec const camera{kVexaVendorId, kCameraPid, "Caldor Camera", 0};
    solo_camera_node_ = bus_->Plug(camera_hub_, 1, camera, solo_camera_);
    solo_camera_->PlacedOnBus(bus_, solo_camera_node_, camera, std::chrono::seconds(2));
    return camera_hub_;
  }

  // Unplugged in one go, as a hub leaves with everything behind it: the
  // departures form one burst however slowly this thread runs.
  void Unplug(std::string const& node) {
    PauseScope paused(*this);
    bus_->Unplug(node);
  }

  std::string Uuid(std::string const& node) const { return bus_->InfoOf(node).uuid; }

  void Pump() {
    while (pumping_) {
      if (!pump_paused_) {
        clock_->Advance(kPumpStep);
        changed_.notify_all();
      }
      ++pump_rounds_;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>(VirtualClock::Mode::kManual);
  ScopedClock scoped_clock_{clock_};
  std::shared_ptr<sim::SimUsbBus> bus_;
  std::string root_;
  std::string system_hub_, camera_node_, audio_node_, table_node_, camera_hub_, solo_camera_node_;
  std::shared_ptr<sim::CameraModel> camera_ = std::make_shared<sim::CameraModel>();
  std::shared_ptr<sim::CameraModel> solo_camera_ = std::make_shared<sim::CameraModel>();
  std::shared_ptr<sim::AudioHubModel> audio_ = std::make_shared<sim::AudioHubModel>();
  std::shared_ptr<sim::TableHubModel> table_ = std::make_shared<sim::TableHubModel>();
  vexa::test::TempFolder package_;
  std::function<void()> payload_gate_;
  std::function<void(std::string const&)> on_finished_;
  std::function<void(CompFirmwareUpdateState const&)> on_progress_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Fired> fired_;
  std::vector<std::pair<std::string, int>> log_;

  std::unique_ptr<VexaDeviceManager> manager_;
  std::atomic<bool> pumping_{true};
  std::atomic<bool> pump_paused_{false};
  std::atomic<uint64_t> pump_rounds_{0};
  std::thread pump_;
};

}  // namespace device::testing
