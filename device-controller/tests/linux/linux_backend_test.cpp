#include <fcntl.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <linux/hidraw.h>
#include <linux/usb/video.h>
#include <linux/uvcvideo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <future>
#include <optional>
#include <thread>

#include "common/utils.h"
#include "common/virtual_clock.h"
#include "error_lines.h"
#include "platform/platform_utils.h"
#include "platform/location_id.h"
#include "sim/models/camera_model.h"
#include "sim/sim_hid_model.h"
#include "test_models.h"
#include "umockdev_bus.h"
#include "usb_devices/eeprom_device.h"
#include "usb_devices/video_device.h"

namespace device::testing {
namespace {

using namespace std::chrono_literals;
using platform::TransferStatus;

class LinuxBackendTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetUsbBackend(bus_.Backend()); }
  void TearDown() override {
    // Whatever the backend opened, it closed with the channels it made.
    EXPECT_EQ(bus_.OpenFiles(), std::vector<std::string>{});
    platform::SetUsbBackend(nullptr);
  }

  // The audio hub on port 1 of bus 3, answered by `model`; returns its node.
  std::string PlugAudioHub(std::shared_ptr<sim::SimDeviceModel> model) {
    return bus_.Plug(bus_.AddRootHub(3), 1, {kVexaVendorId, kAudioHubPid, "Audio hub", 0}, std::move(model));
  }

  platform::HidDeviceEntry AudioHubEntry() {
    auto entries = bus_.Backend()->ListHidDevices(kVexaVendorId, kAudioHubPid);
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? platform::HidDeviceEntry{} : entries[0];
  }

  // Waits in real time until the device's hidraw nodes have seen `count`
  // reads.
  bool AwaitReads(std::string const& node, int count) {
    for (int i = 0; i < 10000; ++i) {
      if (bus_.HidrawReads(node) >= count) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Runs `call` on another thread. A call not back within ten seconds is
  // stuck in a read; unplugging `node` releases it, so that the test fails
  // rather than hangs.
  template <typename Call>
  auto Unstuck(std::string const& node, Call call) -> std::optional<decltype(call())> {
    auto done = std::async(std::launch::async, std::move(call));
    if (done.wait_for(10s) == std::future_status::ready) return done.get();
    bus_.Unplug(node);
    done.wait();
    return std::nullopt;
  }

  UmockdevBus bus_;
};

// A file descriptor closed with its owner.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(File const&) = delete;
  File& operator=(File const&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Another program on the machine, with a libusb of its own, that opens the
// device as the kernel lets it.
class OtherProgram {
 public:
  OtherProgram(uint16_t vendor_id, uint16_t product_id) {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != LIBUSB_SUCCESS) return;
    context_.reset(context);
    handle_.reset(libusb_open_device_with_vid_pid(context, vendor_id, product_id));
  }
  // nullptr when the device could not be opened.
  libusb_device_handle* get() const { return handle_.get(); }

 private:
  // Declared first: the handle is closed before its context ends.
  std::unique_ptr<libusb_context, void (*)(libusb_context*)> context_{nullptr, libusb_exit};
  std::unique_ptr<libusb_device_handle, void (*)(libusb_device_handle*)> handle_{nullptr, libusb_close};
};

// The result of a system call and the errno it left.
struct Call {
  long result;
  int error;
  static Call Of(long result) { return {result, result < 0 ? errno : 0}; }
  bool operator==(Call const&) const = default;
};

TEST_F(LinuxBackendTest, AHostWithoutUsbDevicesAnswersEmptyLists) {
  std::vector<DeviceInfo> all;
  EXPECT_TRUE(platform::utils::EnumerateUsbDevices(&all));
  EXPECT_TRUE(all.empty());
  auto backend = bus_.Backend();
  EXPECT_TRUE(backend->ListHidDevices(kVexaVendorId, kAudioHubPid).empty());
  EXPECT_EQ(backend->OpenUvc(kVexaVendorId, kCameraPid, 0x03100000), nullptr);
  EXPECT_EQ(backend->OpenBulk(kVexaVendorId, kTableHubPid, 0x03100000), nullptr);
}

TEST_F(LinuxBackendTest, PortsBeyondTheLayoutGetTheFallbackId) {
  std::string root = bus_.AddRootHub(3);
  bus_.PlugNamed(root, "3-16", {kVexaVendorId, kCameraPid, "Camera", 0}, nullptr);
  std::vector<DeviceInfo> all;
  ASSERT_TRUE(platform::utils::EnumerateUsbDevices(&all));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].device_path, utils::NumberToHexString(platform::FallbackLocationId("3-16")));
  EXPECT_EQ(all[0].device_path.size(), 8u);  // "0x" and six digits
  EXPECT_EQ(platform::utils::IsPresent(DeviceType::kVideo, all[0]), platform::Presence::kPresent);
}

TEST_F(LinuxBackendTest, AnUnplugEndsABulkTransferInFlight) {
  std::string root = bus_.AddRootHub(3);
  auto echo = std::make_shared<EchoBulkModel>(kVexaVendorId, kTableHubPid);
  std::string node = bus_.Plug(root, 1, {kVexaVendorId, kTableHubPid, "Table hub", 0}, echo);
  auto channel = bus_.Backend()->OpenBulk(kVexaVendorId, kTableHubPid, 0x03100000);
  ASSERT_NE(channel, nullptr);
  auto read = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buffer(64);
    std::size_t received = 0;
    return channel->Read(buffer, 30s, &received);
  });
  ASSERT_EQ(read.wait_for(200ms), std::future_status::timeout);
  bus_.Unplug(node);
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(read.get(), TransferStatus::kNoDevice);
}

TEST_F(LinuxBackendTest, RelativesAlreadyInTheCallersListAreNotAddedAgain) {
  std::string root = bus_.AddRootHub(3);
  std::string hub = bus_.Plug(root, 1, {0x05e3, 0x0610, "Hub", 0}, nullptr);
  bus_.Plug(hub, 2, {kVexaVendorId, kCameraPid, "Camera", 0}, nullptr);
  std::vector<DeviceInfo> all;
  ASSERT_TRUE(platform::utils::EnumerateUsbDevices(&all));
  ASSERT_EQ(all.size(), 3u);  // camera, hub, root hub
  std::vector<DeviceInfo> children = {all[0]};
  ASSERT_TRUE(platform::utils::EnumerateChildrenDevices(all[1], &children));
  EXPECT_EQ(children.size(), 1u);
}

// What another program meets on the camera while a control channel is open:
// the kernel gives the VideoControl interface to one open device at a time.
TEST_F(LinuxBackendTest, AClaimedInterfaceIsRefusedToOthersUntilTheChannelCloses) {
  std::string root = bus_.AddRootHub(3);
  auto camera = std::make_shared<TestCameraModel>(kVexaVendorId, kCameraPid, /*has_video_node=*/false);
  std::string node = bus_.Plug(root, 1, {kVexaVendorId, kCameraPid, "Camera", 0}, camera);
  auto channel = bus_.Backend()->OpenUvc(kVexaVendorId, kCameraPid, 0x03100000);
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(bus_.ClaimedInterfaces(node), std::vector<uint8_t>{TestCameraModel::kControlInterface});

  OtherProgram const other(kVexaVendorId, kCameraPid);
  ASSERT_NE(other.get(), nullptr);
  EXPECT_EQ(libusb_claim_interface(other.get(), TestCameraModel::kControlInterface), LIBUSB_ERROR_BUSY);

  channel->Close();
  EXPECT_TRUE(bus_.ClaimedInterfaces(node).empty());
  EXPECT_EQ(libusb_claim_interface(other.get(), TestCameraModel::kControlInterface), LIBUSB_SUCCESS);
  EXPECT_EQ(libusb_release_interface(other.get(), TestCameraModel::kControlInterface), LIBUSB_SUCCESS);
  EXPECT_TRUE(bus_.DetachedInterfaces(node).empty());
}

// A HID device that takes report requests and never answers them.
class SilentHidModel : public sim::SimDeviceModel {
 public:
  bool HasHid() const override { return true; }
  std::optional<std::size_t> MaxInputReportSize() const override { return 64; }
  TransferStatus OnGetFeatureReport(std::vector<uint8_t>*) override { return TransferStatus::kTimeout; }
  TransferStatus OnGetInputReport(std::vector<uint8_t>*) override { return TransferStatus::kTimeout; }
};

// A camera whose extension units never answer.
class SilentCameraModel : public TestCameraModel {
 public:
  SilentCameraModel() : TestCameraModel(kVexaVendorId, kCameraPid, /*has_video_node=*/true) {}
  TransferStatus OnUvcRequest(platform::UvcRequest, uint8_t, uint8_t, std::vector<uint8_t>*) override {
    return TransferStatus::kTimeout;
  }
};

TEST_F(LinuxBackendTest, AnUnplugEndsAReportRequestAndAUvcQueryInFlight) {
  std::string root = bus_.AddRootHub(3);
  std::string hub = bus_.Plug(root, 1, {kVexaVendorId, kAudioHubPid, "Audio hub", 0}, std::make_shared<SilentHidModel>());
  std::string camera =
      bus_.Plug(root, 2, {kVexaVendorId, kCameraPid, "Camera", 0}, std::make_shared<SilentCameraModel>());
  auto backend = bus_.Backend();
  auto entries = backend->ListHidDevices(kVexaVendorId, kAudioHubPid);
  ASSERT_EQ(entries.size(), 1u);
  auto hid = backend->OpenHid(entries[0]);
  auto uvc = backend->OpenUvc(kVexaVendorId, kCameraPid, 0x03200000);
  ASSERT_NE(hid, nullptr);
  ASSERT_NE(uvc, nullptr);

  auto report = std::async(std::launch::async, [&] {
    std::vector<uint8_t> feature = {0x19, 0, 0, 0};
    return hid->GetFeatureReport(&feature);
  });
  auto query = std::async(std::launch::async, [&] {
    std::vector<uint8_t> length(2);
    return uvc->Query(platform::UvcRequest::kGetLen, TestCameraModel::kUnitId, TestCameraModel::kSelector, &length);
  });
  ASSERT_EQ(report.wait_for(200ms), std::future_status::timeout);
  ASSERT_EQ(query.wait_for(0ms), std::future_status::timeout);
  bus_.Unplug(hub);
  bus_.Unplug(camera);
  ASSERT_EQ(report.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(query.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(report.get(), TransferStatus::kNoDevice);
  EXPECT_EQ(query.get(), TransferStatus::kNoDevice);
  // A wait that starts after the device left meets the read's EIO first.
  std::vector<uint8_t> input;
  EXPECT_EQ(hid->WaitInputReport(30s, &input), TransferStatus::kNoDevice);
}

// The testbed's hidraw node against what the kernel's hidraw driver does, as
// the transport relies on it.
TEST_F(LinuxBackendTest, TheTestbedsHidrawNodeAnswersAsTheKernelDoes) {
  auto model = std::make_shared<sim::SimHidModel>(64);
  std::string const node = PlugAudioHub(model);
  std::string const devnode = AudioHubEntry().key;
  File polled(::open(devnode.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  File blocking(::open(devnode.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(polled.get(), 0);
  ASSERT_GE(blocking.get(), 0);
  std::array<uint8_t, 64> buffer{};
  pollfd ready{polled.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 0), 0);
  EXPECT_EQ(Call::Of(::read(polled.get(), buffer.data(), buffer.size())), (Call{-1, EAGAIN}));

  // poll tells that a report is there; a read takes one, cut to the length
  // asked for.
  model->QueueInputReport({0x71, 1, 2, 3});
  model->QueueInputReport({0x71, 4});
  ASSERT_EQ(::poll(&ready, 1, 10000), 1);
  ASSERT_EQ(::read(polled.get(), buffer.data(), 2), 2);
  EXPECT_EQ(buffer[1], 1);
  ASSERT_EQ(::poll(&ready, 1, 10000), 1);
  ASSERT_EQ(::read(polled.get(), buffer.data(), buffer.size()), 2);
  EXPECT_EQ(buffer[1], 4);

  // A request needs a report id and a byte at least; a report may be
  // shorter than the buffer asked with.
  uint8_t const id = 0x1B;
  EXPECT_EQ(Call::Of(::write(polled.get(), &id, 1)), (Call{-1, EINVAL}));
  buffer[0] = 0x19;
  EXPECT_EQ(Call::Of(::ioctl(polled.get(), HIDIOCGFEATURE(1), buffer.data())), (Call{-1, EINVAL}));
  model->SetFeatureReport(0x19, {0x19, 0xAA, 0xBB});
  EXPECT_EQ(::ioctl(polled.get(), HIDIOCGFEATURE(8), buffer.data()), 3);

  // Without O_NONBLOCK a read waits for a report.
  int const seen = bus_.HidrawReads(node);
  std::array<uint8_t, 64> waited{};
  auto read = std::async(std::launch::async, [&] { return Call::Of(::read(blocking.get(), waited.data(), 64)); });
  ASSERT_TRUE(AwaitReads(node, seen + 1));
  model->QueueInputReport({0x71, 7});
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(read.get(), (Call{2, 0}));
  EXPECT_EQ(waited[1], 7);

  // The device leaves: poll tells, and reads, the waiting one too, fail with
  // EIO; writes and requests with ENODEV.
  read = std::async(std::launch::async, [&] { return Call::Of(::read(blocking.get(), waited.data(), 64)); });
  ASSERT_TRUE(AwaitReads(node, seen + 2));
  bus_.Unplug(node);
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(read.get(), (Call{-1, EIO}));
  ASSERT_EQ(::poll(&ready, 1, 10000), 1);
  EXPECT_TRUE(ready.revents & POLLHUP);
  EXPECT_EQ(Call::Of(::read(polled.get(), buffer.data(), buffer.size())), (Call{-1, EIO}));
  uint8_t const output[] = {0x1B, 0x04};
  EXPECT_EQ(Call::Of(::write(polled.get(), output, sizeof output)), (Call{-1, ENODEV}));
  buffer[0] = 0x19;
  EXPECT_EQ(Call::Of(::ioctl(polled.get(), HIDIOCGFEATURE(8), buffer.data())), (Call{-1, ENODEV}));
}

// hidraw hands at most HID_MAX_DESCRIPTOR_SIZE - 1 bytes of a report
// descriptor, and refuses a read of more even when the descriptor is longer.
TEST_F(LinuxBackendTest, AReportDescriptorOfTheLongestLengthIsRead) {
  std::string const root = bus_.AddRootHub(3);
  uint32_t port = 1;
  for (int const length : {HID_MAX_DESCRIPTOR_SIZE - 1, HID_MAX_DESCRIPTOR_SIZE}) {
    SCOPED_TRACE(length);
    NodeLayout layout;
    layout.hid_descriptor_length = static_cast<std::size_t>(length);
    std::string const node = bus_.Plug(root, port++, {kVexaVendorId, kAudioHubPid, "Audio hub", 0},
                                       std::make_shared<sim::SimHidModel>(64), layout);
    {
      File file(::open(AudioHubEntry().key.c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_GE(file.get(), 0);
      int size = 0;
      ASSERT_EQ(::ioctl(file.get(), HIDIOCGRDESCSIZE, &size), 0);
      EXPECT_EQ(size, length);
      auto descriptor = std::make_unique<hidraw_report_descriptor>();
      descriptor->size = HID_MAX_DESCRIPTOR_SIZE;
      EXPECT_EQ(Call::Of(::ioctl(file.get(), HIDIOCGRDESC, descriptor.get())), (Call{-1, EINVAL}));
      descriptor->size = HID_MAX_DESCRIPTOR_SIZE - 1;
      EXPECT_EQ(::ioctl(file.get(), HIDIOCGRDESC, descriptor.get()), 0);
      EXPECT_EQ(descriptor->value[0], 0x06);  // the usage page
    }
    auto channel = bus_.Backend()->OpenHid(AudioHubEntry());
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->MaxInputReportSize(), 64u);
    channel.reset();
    bus_.Unplug(node);
  }
}

TEST_F(LinuxBackendTest, AHidWaitSleepsUntilAReportComesItIsClosedOrItsTimeIsUp) {
  auto model = std::make_shared<sim::SimHidModel>(64);
  std::string const node = PlugAudioHub(model);
  auto channel = bus_.Backend()->OpenHid(AudioHubEntry());
  ASSERT_NE(channel, nullptr);

  // Nothing comes: one read, then the wait sleeps in poll for all its time.
  auto quiet = Unstuck(node, [&] {
    std::vector<uint8_t> report;
    return channel->WaitInputReport(300ms, &report);
  });
  ASSERT_EQ(quiet, TransferStatus::kTimeout);
  EXPECT_EQ(bus_.HidrawReads(node), 1);

  std::vector<uint8_t> report;
  auto waited = std::async(std::launch::async, [&] { return channel->WaitInputReport(30s, &report); });
  ASSERT_TRUE(AwaitReads(node, 2));
  model->QueueInputReport({0x71, 0x00, 0x07});
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waited.get(), TransferStatus::kOk);
  EXPECT_EQ(report, (std::vector<uint8_t>{0x71, 0x00, 0x07}));

  int const reads = bus_.HidrawReads(node);
  waited = std::async(std::launch::async, [&] { return channel->WaitInputReport(30s, &report); });
  ASSERT_TRUE(AwaitReads(node, reads + 1));
  channel->Close();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waited.get(), TransferStatus::kClosed);
}

// A user without the udev rules, or one logged in from afar, is refused the
// nodes; the log says which node and what to do.
TEST_F(LinuxBackendTest, AnOpenRefusedForWantOfAccessIsLoggedWithTheNodeAndTheWayOut) {
  std::string const root = bus_.AddRootHub(3);
  std::string const hub = bus_.Plug(root, 1, {kVexaVendorId, kAudioHubPid, "Audio hub", 0},
                                    std::make_shared<sim::SimHidModel>(64));
  std::string const table = bus_.Plug(root, 2, {kVexaVendorId, kTableHubPid, "Table hub", 0},
                                      std::make_shared<EchoBulkModel>(kVexaVendorId, kTableHubPid));
  auto backend = bus_.Backend();
  platform::HidDeviceEntry const hid = AudioHubEntry();
  platform::UsbEntry usb;
  ASSERT_EQ(backend->Registry().FindDevice(kVexaVendorId, kTableHubPid, 0x03200000, &usb),
            platform::Presence::kPresent);
  char usbfs[32];
  std::snprintf(usbfs, sizeof usbfs, "/dev/bus/usb/%03u/%03u", static_cast<unsigned>(usb.registry_id >> 16),
                static_cast<unsigned>(usb.registry_id & 0xFFFF));
  bus_.RefuseOpen(hub);
  bus_.RefuseOpen(table);

  ErrorLines errors;
  auto const open_as_user = [&] {
    AccessAsUser user;
    EXPECT_EQ(backend->OpenHid(hid), nullptr);
    EXPECT_EQ(backend->OpenBulk(kVexaVendorId, kTableHubPid, 0x03200000), nullptr);
  };
  open_as_user();
  auto const lines = errors.Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (auto const& [line, node] : {std::pair{lines[0], hid.key}, std::pair{lines[1], std::string(usbfs)}}) {
    EXPECT_NE(line.find(node), std::string::npos) << line;
    EXPECT_NE(line.find("udev rules"), std::string::npos) << line;
  }

  // Products are opened again and again: the same refusal is told once,
  // until the node has opened in between.
  open_as_user();
  EXPECT_EQ(errors.Lines().size(), 2u);
  EXPECT_NE(backend->OpenHid(hid), nullptr);
  open_as_user();
  auto const later = errors.Lines();
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(later[2], lines[0]);
}

// The video driver learns a control's length on its first query and refuses
// any other, before the camera sees it.
TEST_F(LinuxBackendTest, TheVideoDriverRefusesALengthOtherThanTheControls) {
  std::string const root = bus_.AddRootHub(3);
  auto camera = std::make_shared<TestCameraModel>(kVexaVendorId, kCameraPid, /*has_video_node=*/true);
  NodeLayout layout;
  layout.video_number = 4;
  bus_.Plug(root, 1, {kVexaVendorId, kCameraPid, "Camera", 0}, camera, layout);
  auto channel = bus_.Backend()->OpenUvc(kVexaVendorId, kCameraPid, 0x03100000);
  ASSERT_NE(channel, nullptr);
  uint8_t const unit = TestCameraModel::kUnitId;
  uint8_t const selector = TestCameraModel::kSelector;
  using platform::UvcRequest;
  struct Case {
    UvcRequest request;
    std::size_t size;
  };
  for (auto const [request, size] : {Case{UvcRequest::kGetCur, 3}, Case{UvcRequest::kGetCur, 5},
                                     Case{UvcRequest::kSetCur, 3}, Case{UvcRequest::kSetCur, 5},
                                     Case{UvcRequest::kGetLen, 1}, Case{UvcRequest::kGetInfo, 2}}) {
    SCOPED_TRACE(::testing::Message() << std::hex << static_cast<int>(request) << std::dec << " of " << size);
    std::vector<uint8_t> data(size, 0xEE);
    EXPECT_EQ(channel->Query(request, unit, selector, &data), TransferStatus::kInvalid);
    EXPECT_EQ(data, std::vector<uint8_t>(size, 0xEE));
  }
  EXPECT_EQ(camera->Control(), (std::vector<uint8_t>{1, 2, 3, 4}));
  std::vector<uint8_t> value(4);
  EXPECT_EQ(channel->Query(UvcRequest::kGetCur, unit, selector, &value), TransferStatus::kOk);
  EXPECT_EQ(value, (std::vector<uint8_t>{1, 2, 3, 4}));

  // The driver's own answer.
  File node(::open("/dev/video4", O_RDWR | O_CLOEXEC));
  ASSERT_GE(node.get(), 0);
  std::array<uint8_t, 3> bytes{};
  uvc_xu_control_query query{unit, selector, UVC_GET_CUR, bytes.size(), bytes.data()};
  EXPECT_EQ(Call::Of(::ioctl(node.get(), UVCIOC_CTRL_QUERY, &query)), (Call{-1, ENOBUFS}));
}

// Over the video driver, every request of the camera's components has the
// length of its control; a control of no bytes is not read.
TEST_F(LinuxBackendTest, TheCameraComponentsRequestsPassTheVideoDriver) {
  ScopedClock clock(std::make_shared<VirtualClock>());
  std::string const root = bus_.AddRootHub(3);
  auto camera = std::make_shared<sim::CameraModel>();
  camera->WriteEeprom(0x000B, {0x12, 0x34, 0x56, 0x78});
  camera->SetRawControl(sim::CameraModel::kVersionUnit, 1, {});
  bus_.Plug(root, 1, {kVexaVendorId, kCameraPid, "Camera", 0}, camera);
  platform::UsbEntry entry;
  ASSERT_EQ(bus_.Backend()->Registry().FindDevice(kVexaVendorId, kCameraPid, 0x03100000, &entry),
            platform::Presence::kPresent);
  DeviceInfo info;
  ASSERT_TRUE(platform::utils::EntryToDeviceInfo(entry, &info));
  VideoDevice video(info);
  EepromDevice eeprom(info);
  ASSERT_EQ(video.OpenDevice(), 0);
  ASSERT_EQ(eeprom.OpenDevice(), 0);

  std::string serial;
  EXPECT_EQ(video.GetSerialNumber(DeviceType::kVideo, &serial), 0);
  EXPECT_EQ(serial, "87654321");
  EXPECT_EQ(eeprom.SetBrisemoInfo(true), 0);
  EXPECT_EQ(video.RebootDevice(), 0);
  EXPECT_EQ(camera->Reboots(), 1);
  std::vector<uint8_t> version = {0xEE};
  EXPECT_EQ(video.GetXuControl(UvcDevice::kVersionUnitGuid, 1, &version), 0);
  EXPECT_TRUE(version.empty());
  EXPECT_EQ(camera->Violations(), std::vector<std::string>{});
}

// The kernel gives the node names of a device that left to the next one, and
// the sysfs path of a port to the next device on that port. A device refused
// on such a name or path gets a line of its own, and once.
TEST_F(LinuxBackendTest, ARefusedDeviceOnTheNodeNamesOfOneThatLeftIsLoggedAgain) {
  std::string const root = bus_.AddRootHub(3);
  auto backend = bus_.Backend();
  NodeLayout layout;
  layout.hidraw_numbers = {3};
  layout.usb_address = 5;
  ErrorLines errors;
  std::size_t expected = 0;
  for (uint32_t const port : {1u, 2u}) {
    SCOPED_TRACE(port);
    std::string const node = bus_.Plug(root, port, {kVexaVendorId, kAudioHubPid, "Audio hub", 0},
                                       std::make_shared<sim::SimHidModel>(64), layout);
    bus_.RefuseOpen(node);
    platform::HidDeviceEntry const hid = AudioHubEntry();
    ASSERT_EQ(hid.key, "/dev/hidraw3");
    uint32_t const location = 0x03000000 | port << 20;
    auto const open_as_user = [&] {
      AccessAsUser user;
      EXPECT_EQ(backend->OpenHid(hid), nullptr);
      EXPECT_EQ(backend->OpenBulk(kVexaVendorId, kAudioHubPid, location), nullptr);
    };
    // Twice: the same device's refusal is told once.
    open_as_user();
    open_as_user();
    expected += 2;
    auto const lines = errors.Lines();
    ASSERT_EQ(lines.size(), expected);
    EXPECT_NE(lines[expected - 2].find("/dev/hidraw3"), std::string::npos) << lines[expected - 2];
    EXPECT_NE(lines[expected - 1].find("/dev/bus/usb/003/005"), std::string::npos) << lines[expected - 1];
    bus_.Unplug(node);
  }

  // A camera's refusal is known by its sysfs path. The next camera on the
  // same port has the same path and the same video node names, but a new
  // address and new node files.
  NodeLayout camera_layout;
  camera_layout.video_number = 4;
  for (uint32_t const address : {7u, 8u}) {
    SCOPED_TRACE(address);
    camera_layout.usb_address = address;
    std::string const node =
        bus_.Plug(root, 3, {kVexaVendorId, kCameraPid, "Camera", 0},
                  std::make_shared<TestCameraModel>(kVexaVendorId, kCameraPid, /*has_video_node=*/true), camera_layout);
    bus_.RefuseOpen(node);
    for (int twice = 0; twice < 2; ++twice) {
      AccessAsUser user;
      EXPECT_EQ(backend->OpenUvc(kVexaVendorId, kCameraPid, 0x03300000), nullptr);
    }
    ++expected;
    auto const lines = errors.Lines();
    ASSERT_EQ(lines.size(), expected);
    EXPECT_NE(lines.back().find("camera node /dev/video"), std::string::npos) << lines.back();
    bus_.Unplug(node);
  }
}

// A kernel driver bound to the table hub's bulk interface is detached while
// the channel holds the interface and is given back after; meanwhile other
// programs meet the kernel's refusals.
TEST_F(LinuxBackendTest, TheBulkRouteGivesBackTheDriverItDetached) {
  std::string const root = bus_.AddRootHub(3);
  NodeLayout layout;
  layout.drivers = {{0, "usbserial_generic"}};
  std::string const node = bus_.Plug(root, 1, {kVexaVendorId, kTableHubPid, "Table hub", 0},
                                     std::make_shared<EchoBulkModel>(kVexaVendorId, kTableHubPid), layout);
  auto channel = bus_.Backend()->OpenBulk(kVexaVendorId, kTableHubPid, 0x03100000);
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(bus_.DetachedInterfaces(node), std::vector<uint8_t>{0});
  EXPECT_EQ(bus_.ClaimedInterfaces(node), std::vector<uint8_t>{0});
  std::vector<uint8_t> const sent = {0x10, 0x20};
  std::size_t written = 0;
  EXPECT_EQ(channel->Write(sent, 1s, &written), TransferStatus::kOk);
  std::vector<uint8_t> buffer(64);
  std::size_t received = 0;
  EXPECT_EQ(channel->Read(buffer, 1s, &received), TransferStatus::kOk);
  EXPECT_EQ(received, 2u);

  OtherProgram const other(kVexaVendorId, kTableHubPid);
  ASSERT_NE(other.get(), nullptr);
  uint8_t byte = 0;
  int transferred = 0;
  EXPECT_EQ(libusb_bulk_transfer(other.get(), 0x01, &byte, 1, &transferred, 100), LIBUSB_ERROR_IO);
  EXPECT_EQ(libusb_set_configuration(other.get(), 1), LIBUSB_ERROR_BUSY);

  channel->Close();
  channel.reset();
  EXPECT_EQ(bus_.ReattachedInterfaces(node), std::vector<uint8_t>{0});
  EXPECT_TRUE(bus_.ClaimedInterfaces(node).empty());
  EXPECT_EQ(libusb_kernel_driver_active(other.get(), 0), 1);
  EXPECT_EQ(libusb_set_configuration(other.get(), 1), LIBUSB_ERROR_BUSY);
}

}  // namespace
}  // namespace device::testing
