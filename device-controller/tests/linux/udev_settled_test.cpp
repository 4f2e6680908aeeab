// Whether udev has finished with a device, as the Linux backend reads it:
// libudev counts a device as initialized once udev's database under
// /run/udev/data holds an entry for it. The testbed does not emulate that
// folder, so each test runs in a new program of its own, in a user and mount
// namespace with an empty /run, and plays udev: it writes the entries.

#include <gtest/gtest.h>
#include <umockdev.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/virtual_clock.h"
#include "forwarding_backend.h"
#include "monitor_reports.h"
#include "platform/platform_utils.h"
#include "platform/usb_backend.h"
#include "platform/usb_device_monitor.h"
#include "private_namespaces.h"
#include "umockdev_bus.h"

namespace device::testing {
namespace {

using namespace std::chrono_literals;
using Change = platform::HotPlugSource::Change;
using vexa::test::PrivateNamespaces;

constexpr uint16_t kVendor = 0x1111;
constexpr char kDatabase[] = "/run/udev/data";

// True in the namespaces, with udev's database folder made and empty; false
// in the test's own process (see RunTestInside).
bool InPrivateNamespaces() {
  PrivateNamespaces const namespaces(0, {"/run"});
  if (!namespaces.RunTestInside()) return false;
  std::filesystem::create_directories(kDatabase);
  return true;
}

// The testbed's syspath of a device plugged into the root hub, by the bus's
// name of each.
std::string Syspath(std::string const& root, std::string const& node) { return "/sys/devices/" + root + "/" + node; }

// Writes udev's database entry for a usb_device of the testbed, as udev does
// once it has run its rules for it. The testbed's devices have no device
// number (no "dev" attribute), and for such a device udev names the entry
// "+<subsystem>:<sysname>". The entry says when the device was initialized
// (in microseconds of the monotonic clock) and the database's version;
// libudev counts the device as initialized whatever the entry holds.
void Settle(std::string const& node) {
  std::ofstream entry(std::string(kDatabase) + "/+usb:" + node);
  entry << "I:1000000\nV:1\n";
  if (!entry.flush()) throw std::runtime_error("cannot write udev's entry of " + node);
}

DeviceInfo Listed(std::vector<DeviceInfo> const& devices, uint16_t product_id) {
  for (auto const& info : devices) {
    if (info.vendor_id == kVendor && info.product_id == product_id) return info;
  }
  ADD_FAILURE() << "no device " << product_id << " listed";
  return {};
}

// Of two devices plugged, udev has finished with one: the enumeration counts
// the other, and it alone, as unsettled.
TEST(UdevSettledTest, ADeviceWithoutUdevsEntryIsListedAsUnsettled) {
  if (!InPrivateNamespaces()) return;
  UmockdevBus bus;
  platform::SetUsbBackend(bus.Backend());
  std::string const root = bus.AddRootHub(3);
  std::string const done = bus.Plug(root, 1, {kVendor, 0x0001, "Done", 0}, nullptr);
  bus.Plug(root, 2, {kVendor, 0x0002, "Pending", 0}, nullptr);
  Settle(root);
  Settle(done);

  std::vector<DeviceInfo> devices;
  std::set<std::string> unsettled;
  ASSERT_TRUE(platform::utils::EnumerateUsbDevices(&devices, &unsettled));
  platform::SetUsbBackend(nullptr);
  EXPECT_EQ(devices.size(), 3u);
  EXPECT_EQ(unsettled, std::set<std::string>{Listed(devices, 0x0002).uuid});
}

// Passes on what the testbed's udev source reports, and a loss of events
// that the test reports through the same handler.
class Relay {
 public:
  void Set(platform::HotPlugSource::Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  void Pass(Change change, platform::UsbEntry const& entry) {
    std::lock_guard lock(mutex_);
    if (handler_) handler_(change, entry);
    ++passed_;
    changed_.notify_all();
  }

  void Lose() { Pass(Change::kLost, {}); }

  // Waits in real time until `count` reports have passed.
  bool AwaitPassed(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return passed_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  platform::HotPlugSource::Handler handler_;
  std::size_t passed_ = 0;
};

class RelayedSource : public platform::HotPlugSource {
 public:
  RelayedSource(std::unique_ptr<platform::HotPlugSource> inner, std::shared_ptr<Relay> relay)
      : inner_(std::move(inner)), relay_(std::move(relay)) {}
  ~RelayedSource() override { Stop(); }

  bool Start(Handler handler) override {
    relay_->Set(std::move(handler));
    return inner_->Start([relay = relay_](Change change, platform::UsbEntry const& entry) {
      relay->Pass(change, entry);
    });
  }
  void Stop() override {
    inner_->Stop();
    relay_->Set(nullptr);
  }

 private:
  std::unique_ptr<platform::HotPlugSource> inner_;
  std::shared_ptr<Relay> relay_;
};

class RelayedBackend : public ForwardingBackend {
 public:
  RelayedBackend(std::shared_ptr<platform::UsbBackend> inner, std::shared_ptr<Relay> relay)
      : ForwardingBackend(std::move(inner)), relay_(std::move(relay)) {}

  std::unique_ptr<platform::HotPlugSource> CreateHotPlugSource() override {
    return std::make_unique<RelayedSource>(ForwardingBackend::CreateHotPlugSource(), relay_);
  }

 private:
  std::shared_ptr<Relay> relay_;
};

// Events are lost; then two devices come, and udev has finished with one of
// them when the monitor reads the bus again. The catch-up reports that one
// and leaves the other to the arrival event udev sends once it has finished.
// (The testbed's events of the plugs come after the notice of the loss, and
// the catch-up drops them with every event queued behind the notice.)
TEST(UdevSettledTest, ACatchUpLeavesADeviceUdevHasNotFinishedToItsArrival) {
  if (!InPrivateNamespaces()) return;
  UmockdevBus bus;
  std::string const root = bus.AddRootHub(3);
  auto clock = std::make_shared<VirtualClock>(VirtualClock::Mode::kManual);
  ScopedClock installed(clock);
  Clock::TimePoint const start = clock->Now();
  auto relay = std::make_shared<Relay>();
  platform::SetUsbBackend(std::make_shared<RelayedBackend>(bus.Backend(), relay));
  MonitorReports observed;
  USBDeviceMonitor monitor;
  observed.Attach(monitor);
  monitor.startMonitorThread();

  relay->Lose();
  std::string const done = bus.Plug(root, 1, {kVendor, 0x0001, "Done", 0}, nullptr);
  Settle(done);
  std::string const pending = bus.Plug(root, 2, {kVendor, 0x0002, "Pending", 0}, nullptr);
  ASSERT_TRUE(relay->AwaitPassed(3)) << "the testbed's events of the plugs did not come";
  ASSERT_TRUE(clock->WaitForBlocked(1));
  clock->Advance(USBDeviceMonitor::kReportDelay);
  ASSERT_TRUE(observed.Await(1));

  Settle(pending);
  umockdev_testbed_uevent(bus.testbed(), Syspath(root, pending).c_str(), "add");
  ASSERT_TRUE(relay->AwaitPassed(4)) << "the testbed's event of the finished device did not come";
  ASSERT_TRUE(clock->WaitForBlocked(1));
  clock->Advance(USBDeviceMonitor::kReportDelay);
  ASSERT_TRUE(observed.Await(2));
  std::vector<DeviceInfo> devices;
  ASSERT_TRUE(platform::utils::EnumerateUsbDevices(&devices));
  clock->SetMode(VirtualClock::Mode::kInstant);
  monitor.stopMonitorThread();
  platform::SetUsbBackend(nullptr);

  auto const one = USBDeviceMonitor::kReportDelay;
  EXPECT_TRUE(ReportsAre(observed.All(), start,
                         {Arrived(Listed(devices, 0x0001), one), Arrived(Listed(devices, 0x0002), 2 * one)}));
}

}  // namespace
}  // namespace device::testing
