/*
 * Tests the update check, progress reporting and defaults that the UsbDevice base gives every
 * subclass. It uses a subclass whose version text and version-read result each test chooses. The
 * expectations describe the base class; the fake only feeds it values. The fake counts version
 * reads, so a test can show that the base never asked for the version.
 */
#include "usb_devices/usb_device.h"

#include <gtest/gtest.h>

#include <vector>

namespace device {
namespace {

// A component whose version the test sets.
class FakeComponent : public UsbDevice {
 public:
  explicit FakeComponent(std::string version, int version_result = 0)
      : UsbDevice(DeviceInfo{}), version_(std::move(version)), version_result_(version_result) {
    SetDeviceType(DeviceType::kTableHub);
  }
  int OpenDevice() override {
    SetOpen(true);
    return 0;
  }
  void CloseDevice() override { SetOpen(false); }
  int GetDeviceName(std::string* name) override {
    *name = name_;
    return 0;
  }
  int GetDeviceVersion(std::string* version) override {
    ++version_reads_;
    *version = version_;
    return version_result_;
  }
  void Report(uint32_t percent) { ReportProgress(percent); }

  std::string version_;
  int version_result_;
  int version_reads_ = 0;
};

TEST(UsbDeviceTest, CheckUpdateComparesTheVersionWithTheTarget) {
  struct Case {
    char const* current;
    char const* target;
    bool force;
    bool needed;
  };
  for (auto const& [current, target, force, needed] : {
           // A newer target needs an update, and an older or equal one does only when forced.
           // "1.2.10" beats "1.2.3" because the pieces compare as numbers, not as text.
           Case{"1.2.3", "1.2.10", false, true},
           Case{"1.2.10", "1.2.3", false, false},
           Case{"1.2.10", "1.2.3", true, true},
           Case{"1.2.3", "1.2.3", false, false},
           Case{"1.2.3", "1.2.3", true, true},
       }) {
    FakeComponent component(current);
    component.OpenDevice();
    component.SetForceUpdate(force);
    // Seeded with the opposite of the expected answer, so a CheckUpdate that never writes the flag
    // fails.
    bool result = !needed;
    EXPECT_EQ(component.CheckUpdate(target, &result), 0);
    EXPECT_EQ(result, needed) << current << " against " << target << (force ? " forced" : "");
  }
}

TEST(UsbDeviceTest, CheckUpdateWithoutTargetOrOnAClosedComponent) {
  FakeComponent component("1.0.0");
  bool needed = true;
  // An empty target succeeds with "not needed", even on a closed component. A real target on a
  // closed one gives 10003 ("Device is not open") and leaves the flag alone. Neither path reads
  // the version.
  EXPECT_EQ(component.CheckUpdate("", &needed), 0);
  EXPECT_FALSE(needed);
  needed = true;
  EXPECT_EQ(component.CheckUpdate("2.0.0", &needed), 10003);
  EXPECT_TRUE(needed);
  EXPECT_EQ(component.version_reads_, 0);

  FakeComponent failing("1.0.0", 10009);
  failing.OpenDevice();
  needed = true;
  // A failing version read is passed through as the result, and the flag keeps its earlier value.
  EXPECT_EQ(failing.CheckUpdate("2.0.0", &needed), 10009);
  EXPECT_TRUE(needed);
}

TEST(UsbDeviceTest, ProgressGoesToTheBoundFunctionAndAnEmptyOneKeepsIt) {
  FakeComponent component("1.0.0");
  component.Report(5);  // nothing bound: nothing reported
  std::vector<int> reported;
  component.BindFirmwareUpdateDidProgress([&](DeviceType type, DeviceInfo const&, int percent) {
    EXPECT_EQ(type, DeviceType::kTableHub);
    reported.push_back(percent);
  });
  // Binding nullptr leaves the earlier function in place, so 40 still reaches the lambda and the
  // list holds only 40.
  component.BindFirmwareUpdateDidProgress(nullptr);
  component.Report(40);
  EXPECT_EQ(reported, std::vector<int>{40});
  EXPECT_EQ(component.GetProgress(), 40u);
}

TEST(UsbDeviceTest, DefaultsOfTheBase) {
  FakeComponent component("1.0.0");
  EXPECT_FALSE(component.SupportTopology());
  EXPECT_FALSE(component.IsOpen());
  EXPECT_FALSE(component.IsTdeModeEnabled());
  // 30001 is "Called unimplementd method": the base answers these calls with it and leaves the
  // work to subclasses.
  EXPECT_EQ(component.RebootDevice(), 30001);
  std::string text;
  EXPECT_EQ(component.GetBleAddress(&text), 30001);
  Configuration config;
  EXPECT_EQ(component.GetDeviceConfig(&config), 30001);
}

}  // namespace
}  // namespace device
