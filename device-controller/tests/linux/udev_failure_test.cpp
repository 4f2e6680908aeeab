// libudev calls that fail, on the testbed. The program is linked with
// --wrap for the calls below, so that each can be made to fail on the thread
// that asks; otherwise they go straight to libudev.

#include <gtest/gtest.h>
#include <libudev.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "error_lines.h"
#include "platform/platform_utils.h"
#include "umockdev_bus.h"

namespace device::testing {
namespace {

enum class UdevCall { kNone, kNew, kEnumerateNew, kScanDevices };

// The call that fails on this thread, and the errno it fails with.
thread_local UdevCall failing_call = UdevCall::kNone;
thread_local int failing_error = 0;

}  // namespace
}  // namespace device::testing

extern "C" {
udev* __real_udev_new();
udev_enumerate* __real_udev_enumerate_new(udev* context);
int __real_udev_enumerate_scan_devices(udev_enumerate* enumerate);

udev* __wrap_udev_new() {
  using namespace device::testing;
  if (failing_call != UdevCall::kNew) return __real_udev_new();
  errno = failing_error;
  return nullptr;
}

udev_enumerate* __wrap_udev_enumerate_new(udev* context) {
  using namespace device::testing;
  if (failing_call != UdevCall::kEnumerateNew) return __real_udev_enumerate_new(context);
  errno = failing_error;
  return nullptr;
}

// Answers as libudev does, with a negative errno.
int __wrap_udev_enumerate_scan_devices(udev_enumerate* enumerate) {
  using namespace device::testing;
  if (failing_call != UdevCall::kScanDevices) return __real_udev_enumerate_scan_devices(enumerate);
  return -failing_error;
}
}

namespace device::testing {
namespace {

// Makes one libudev call fail on this thread while it lives.
class FailingUdevCall {
 public:
  FailingUdevCall(UdevCall call, int error) {
    failing_call = call;
    failing_error = error;
  }
  ~FailingUdevCall() { failing_call = UdevCall::kNone; }
  FailingUdevCall(FailingUdevCall const&) = delete;
  FailingUdevCall& operator=(FailingUdevCall const&) = delete;
};

class UdevFailureTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetUsbBackend(bus_.Backend()); }
  void TearDown() override { platform::SetUsbBackend(nullptr); }

  UmockdevBus bus_;
};

// A listing that libudev could not make is a failure, not an empty bus. The
// devices are read again and again, so a run of failed reads is logged once,
// by its first failure with the call that failed and why, and its end once,
// by the first read that succeeds.
TEST_F(UdevFailureTest, ARunOfFailedReadsIsAFailureLoggedOnceWithItsCause) {
  struct Failure {
    UdevCall call;
    char const* name;
    int error;
  };
  Failure const failures[] = {
      {UdevCall::kNew, "udev_new", ENOMEM},
      {UdevCall::kEnumerateNew, "udev_enumerate_new", ENOMEM},
      {UdevCall::kScanDevices, "udev_enumerate_scan_devices", EMFILE},
  };
  bus_.Plug(bus_.AddRootHub(3), 1, {kVexaVendorId, kTableHubPid, "Table hub", 0}, nullptr);
  for (Failure const& failure : failures) {
    SCOPED_TRACE(failure.name);
    ErrorLines lines;
    {
      FailingUdevCall failing(failure.call, failure.error);
      // As a lasting failure is met: by every kind of read, many times over.
      for (int read = 0; read < 5; ++read) {
        std::vector<DeviceInfo> listed;
        EXPECT_FALSE(platform::utils::EnumerateUsbDevices(&listed));
        EXPECT_TRUE(listed.empty());
        std::vector<platform::UsbEntry> roots;
        EXPECT_FALSE(bus_.Backend()->Registry().ListRootHubs(&roots));
        EXPECT_TRUE(roots.empty());
        // The nodes' listing shares the read; finding no node fails the open.
        EXPECT_TRUE(bus_.Backend()->ListHidDevices(kVexaVendorId, kTableHubPid).empty());
      }
    }
    auto const errors = lines.Lines();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(" usb "), std::string::npos) << errors[0];
    std::string const cause = std::string(failure.name) + " failed: " + std::strerror(failure.error);
    EXPECT_NE(errors[0].find(cause), std::string::npos) << errors[0];
    EXPECT_TRUE(lines.Lines(utils::Logger::kInfo).empty());

    // Only the failing call made the listing fail; the first read that
    // succeeds ends the run, once.
    for (int read = 0; read < 3; ++read) {
      std::vector<DeviceInfo> attached;
      EXPECT_TRUE(platform::utils::EnumerateUsbDevices(&attached));
      EXPECT_EQ(attached.size(), 2u);
      bus_.Backend()->ListHidDevices(kVexaVendorId, kTableHubPid);
    }
    EXPECT_EQ(lines.Lines(), errors);
    EXPECT_EQ(lines.Lines(utils::Logger::kInfo), std::vector<std::string>{"The attached devices can be read again"});
  }
}

}  // namespace
}  // namespace device::testing
