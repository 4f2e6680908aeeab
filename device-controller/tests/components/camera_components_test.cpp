/*
 * Drives the camera's three components, VideoDevice, VideoBleDevice and EepromDevice, against one
 * simulated camera model on the simulated bus. The checks cover returned codes, the SET_CUR
 * transfers the bus recorded, the virtual sleeps and the reported progress. Each test opens a
 * component through Open, which clears the sleeps of opening so that later checks see only the
 * operation under test. Firmware files are written into the fixture's package folder and reach the
 * components through provider_. TearDown fails any test in which the model recorded a protocol
 * violation.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "component_fixture.h"
#include "logging/logger.h"
#include "sim/models/camera_model.h"
#include "usb_devices/eeprom_device.h"
#include "usb_devices/video_device.h"
#include "usb_devices/videoble_device.h"

namespace device::testing {
namespace {

using std::chrono::milliseconds;
using sim::CameraModel;
using Bytes = std::vector<uint8_t>;

class CameraComponentsTest : public ComponentTest {
 protected:
  // Plugs the shared camera model on a new port, builds the component from the bus's view of that
  // node and opens it; node_ then names this newest node. The sleeps of opening are cleared so
  // later checks only see the operation under test.
  template <typename Component>
  std::unique_ptr<Component> Open(std::string const& name = "Vantrel Caldor Camera") {
    node_ = Plug(kCameraPid, name, camera_);
    auto component = std::make_unique<Component>(bus_->InfoOf(node_));
    EXPECT_EQ(component->OpenDevice(), 0);
    clock_->ClearSleeps();
    return component;
  }

  // Keeps the recorded SET_CUR UVC queries sent to one unit, in the order the bus saw them.
  std::vector<sim::SimTransfer> Sets(uint8_t unit) const {
    std::vector<sim::SimTransfer> sets;
    for (auto const& transfer : bus_->Transfers()) {
      if (transfer.operation == sim::SimOperation::kUvcQuery &&
          transfer.request == platform::UvcRequest::kSetCur && transfer.unit_id == unit) {
        sets.push_back(transfer);
      }
    }
    return sets;
  }

  // gtest evaluates the streamed message only when the expectation fails, so the first violation
  // is indexed only when there is one.
  void TearDown() override { EXPECT_TRUE(camera_->Violations().empty()) << camera_->Violations()[0]; }

  // One model serves the whole test, so plugging it again keeps its EEPROM contents, versions and
  // scripted failures.
  std::shared_ptr<CameraModel> camera_ = std::make_shared<CameraModel>();
  std::string node_;
};

TEST_F(CameraComponentsTest, OpeningChecksIdsAndReadsTheProductName) {
  auto video = Open<VideoDevice>();
  std::string name;
  EXPECT_EQ(video->GetDeviceName(&name), 0);
  EXPECT_EQ(name, "Vantrel Caldor Camera");
  // A null output gives 30000, the same code IsBrisemo returns for null further down.
  EXPECT_EQ(video->GetDeviceName(nullptr), 30000);

  DeviceInfo foreign = bus_->InfoOf(node_);
  foreign.vendor_id = 0x1234;
  // Vendor 0x1234 gives 10007 and vendor 0 gives 10000; a path the bus does not know gives 10003.
  EXPECT_EQ(VideoDevice(foreign).OpenDevice(), 10007);
  foreign.vendor_id = 0;
  EXPECT_EQ(VideoDevice(foreign).OpenDevice(), 10000);
  DeviceInfo absent = bus_->InfoOf(node_);
  absent.device_path = absent.uuid = "0x7fff";
  EXPECT_EQ(VideoDevice(absent).OpenDevice(), 10003);
}

TEST_F(CameraComponentsTest, VersionsAreDecodedFromTheirControls) {
  // Selector 1 needs four bytes, read as byte1.byte0.(byte2 | byte3 << 8), so {03,02,0A,01} gives
  // 2.3.266. Selector 12 needs three bytes and gives byte0.byte1; selector 3 needs two and gives
  // byte1.byte0. Any other length, shorter or longer, returns 10009.
  struct Case {
    uint8_t selector;
    Bytes answer;
    int code;
    std::string version;
  } cases[] = {
      {1, {0x03, 0x02, 0x0A, 0x01}, 0, "2.3.266"},
      {1, {0x03, 0x02, 0x0A}, 10009, ""},
      {1, {}, 10009, ""},  // GET_LEN answers 0: an empty answer
      {12, {0x05, 0x10, 0x00}, 0, "5.16"},
      {12, {0x05, 0x10, 0x00, 0x00}, 10009, ""},
      {3, {0x07, 0x02}, 0, "2.7"},
      {3, {0x07}, 10009, ""},
  };
  auto video = Open<VideoDevice>();
  VideoBleDevice ble(bus_->InfoOf(node_));
  EepromDevice eeprom(bus_->InfoOf(node_));
  ASSERT_EQ(ble.OpenDevice(), 0);
  ASSERT_EQ(eeprom.OpenDevice(), 0);
  for (auto const& c : cases) {
    camera_->SetRawControl(CameraModel::kVersionUnit, c.selector, c.answer);
    // Selector 1 is read through the video component, 12 through the BLE one and 3 through the
    // EEPROM one.
    UsbDevice& component = c.selector == 1 ? static_cast<UsbDevice&>(*video)
                           : c.selector == 12 ? static_cast<UsbDevice&>(ble)
                                              : static_cast<UsbDevice&>(eeprom);
    std::string version;
    EXPECT_EQ(component.GetDeviceVersion(&version), c.code) << int(c.selector);
    if (c.code == 0) {
      EXPECT_EQ(version, c.version);
    }
  }
}

TEST_F(CameraComponentsTest, ExtensionUnitErrors) {
  auto video = Open<VideoDevice>();
  Bytes data;
  EXPECT_EQ(video->GetXuControl("00000000-0000-0000-0000-000000000000", 1, &data), 10010);
  // The failing read costs three 500 ms pauses before 10010 is returned.
  EXPECT_EQ(Sleeps(), Repeat(milliseconds(500), 3));
  Bytes empty;
  EXPECT_EQ(video->SendXuControl(UvcDevice::kVersionUnitGuid, 1, empty), 10010);
  EXPECT_EQ(video->GetXuControl("69678EE4-410F-40DB-A850-7420D7D8240E", 1, &data), 0);
  EXPECT_EQ(data.size(), 4u);

  // A failing read is retried and succeeds on a later attempt.
  bus_->FailNext(node_, sim::SimOperation::kUvcQuery, 1);
  std::string version;
  EXPECT_EQ(video->GetDeviceVersion(&version), 0);

  video->CloseDevice();
  // Once the device is closed, both the raw read and the version read return 10003.
  EXPECT_EQ(video->GetXuControl(UvcDevice::kVersionUnitGuid, 1, &data), 10003);
  EXPECT_EQ(video->GetDeviceVersion(&version), 10003);
}

TEST_F(CameraComponentsTest, SerialAndBleAddressComeFromTheEepromWindow) {
  camera_->WriteEeprom(0x000B, {0x12, 0x34, 0x56, 0x78});
  camera_->WriteEeprom(0x01A0, {0x00, 0x1A, 0xFF, 0x02, 0x03, 0x04});
  auto video = Open<VideoDevice>();
  std::string serial, address;
  ASSERT_EQ(video->GetSerialNumber(DeviceType::kVideo, &serial), 0);
  // The hex text of the four bytes, 12345678, comes back reversed digit by digit.
  EXPECT_EQ(serial, "87654321");
  ASSERT_EQ(video->GetBleAddress(&address), 0);
  // The six bytes at 0x01A0 print in stored order, in lowercase.
  EXPECT_EQ(address, "00:1a:ff:02:03:04");
  EXPECT_FALSE(camera_->TdeMode());

  // TDE on, one address per byte, TDE off: the exact SET_CUR bytes.
  auto sets = Sets(CameraModel::kEepromUnit);
  // The serial takes window on, four address sets and window off, which makes 6; the address takes
  // 1 + 6 + 1 = 8.
  ASSERT_EQ(sets.size(), (1u + 4 + 1) + (1 + 6 + 1));
  EXPECT_EQ(sets[0].selector, 10);
  EXPECT_EQ(sets[0].data, Bytes{8});
  EXPECT_EQ(sets[1].selector, 3);
  // Addresses are sent little-endian: 0x000B as {0x0B, 0x00}, and 0x01A0 as {0xA0, 0x01} below.
  EXPECT_EQ(sets[1].data, (Bytes{0x0B, 0x00}));
  EXPECT_EQ(sets[5].selector, 10);
  // sets[5] is the close that follows the serial's four address writes.
  EXPECT_EQ(sets[5].data, Bytes{0});
  EXPECT_EQ(sets[6].data, Bytes{8});
  EXPECT_EQ(sets[7].data, (Bytes{0xA0, 0x01}));
}

TEST_F(CameraComponentsTest, TdeModeReadsBackWhatWasSet) {
  auto video = Open<VideoDevice>();
  ASSERT_EQ(video->SetTdeMode(8), 0);
  EXPECT_TRUE(video->IsTdeModeEnabled());
  // The camera's other components share the unit but never report the mode.
  EepromDevice eeprom(bus_->InfoOf(node_));
  VideoBleDevice ble(bus_->InfoOf(node_));
  for (VideoDevice* other : {static_cast<VideoDevice*>(&eeprom), static_cast<VideoDevice*>(&ble)}) {
    ASSERT_EQ(other->OpenDevice(), 0);
    EXPECT_FALSE(other->IsTdeModeEnabled());
    other->CloseDevice();
  }
  ASSERT_EQ(video->SetTdeMode(0), 0);
  EXPECT_FALSE(video->IsTdeModeEnabled());
}

TEST_F(CameraComponentsTest, BrandComesFromTheNameOrTheEepromByte) {
  // Starts as true so the first check shows that the name test really cleared it.
  bool brisemo = true;
  {
    auto video = Open<VideoDevice>("Vantrel Caldor Camera");
    EXPECT_EQ(video->IsBrisemo(&brisemo), 0);
    EXPECT_FALSE(brisemo);
  }
  // Unplugging and opening under a new name reuses camera_, so the EEPROM checks below see the
  // same model.
  bus_->Unplug(node_);
  auto other = Open<VideoDevice>("BRISEMO Cam");
  EXPECT_EQ(other->IsBrisemo(&brisemo), 0);
  EXPECT_TRUE(brisemo);

  EepromDevice eeprom(bus_->InfoOf(node_));
  ASSERT_EQ(eeprom.OpenDevice(), 0);
  // 0xAA at 0x0121 reads as true and 0xBB as false; 0xCC returns 10035, and the flag is then not
  // checked.
  for (auto [byte, code, expected] : {std::tuple{0xAA, 0, true}, {0xBB, 0, false}, {0xCC, 10035, false}}) {
    camera_->WriteEeprom(0x0121, {static_cast<uint8_t>(byte)});
    EXPECT_EQ(eeprom.IsBrisemo(&brisemo), code);
    if (code == 0) {
      EXPECT_EQ(brisemo, expected);
    }
  }
  ASSERT_EQ(eeprom.SetBrisemoInfo(true), 0);
  EXPECT_EQ(camera_->ReadEeprom(0x0121), 0xAA);
  EXPECT_EQ(eeprom.IsBrisemo(nullptr), 30000);
}

TEST_F(CameraComponentsTest, EepromUpdateWritesTheS19ImageWithThreeTriesPerByte) {
  // A header record, data AA 55 at address 0, data 01 at 0x0A, and an end record.
  WriteFile("EEPROM.bin", std::string("S00600004844521B\nS1050000AA55FB\nS104000A01F0\nS9030000FC\n"));
  auto eeprom = Open<EepromDevice>();
  auto progress = RecordProgress(*eeprom);
  // Two failed writes are absorbed by the three tries each byte gets; three failures below use
  // them all up and give 10032.
  camera_->FailEepromWrites(2);
  ASSERT_EQ(eeprom->PerformUpdate(provider_), 0);
  EXPECT_EQ(camera_->ReadEeprom(0), 0xAA);
  EXPECT_EQ(camera_->ReadEeprom(1), 0x55);
  EXPECT_EQ(camera_->ReadEeprom(0x0A), 0x01);
  EXPECT_EQ(*progress, (std::vector<int>{10, 20, 30, 100}));

  camera_->FailEepromWrites(3);
  EXPECT_EQ(eeprom->PerformUpdate(provider_), 10032);

  // The same record with 0x56 in place of 0x55 keeps a matching checksum (05 + AA + 56 = 0x105,
  // whose low byte complemented is FA), so verification refuses it for its content.
  WriteFile("EEPROM.bin", std::string("S1050000AA56FA\nS9030000FC\n"));
  EXPECT_EQ(eeprom->VerifyImage(provider_), 10033);
  // The valid image again, but with no newline after the end record, fails the update with 10034.
  WriteFile("EEPROM.bin", std::string("S1050000AA55FB\nS9030000FC"));
  EXPECT_EQ(eeprom->PerformUpdate(provider_), 10034);
}

// One S1 record line with its count and checksum.
std::string S1Line(uint16_t address, Bytes const& data) {
  // The count covers the data, the two address bytes and the checksum byte, so it fits in a byte
  // only for up to 252 data bytes.
  const auto count = static_cast<uint8_t>(data.size() + 3);
  unsigned sum = count + (address >> 8) + (address & 0xFF);
  // Sixteen characters hold the widest piece: S1, two and four hex digits, and the NUL.
  char text[16];
  std::snprintf(text, sizeof text, "S1%02X%04X", count, address);
  std::string line = text;
  for (uint8_t byte : data) {
    std::snprintf(text, sizeof text, "%02X", byte);
    line += text;
    sum += byte;
  }
  // The checksum is the one's complement of the low byte of the sum; S1Line(0, {0xAA, 0x55}) gives
  // S1050000AA55FB, as in the file above.
  std::snprintf(text, sizeof text, "%02X\n", ~sum & 0xFF);
  return line + text;
}

TEST_F(CameraComponentsTest, EepromUpdateReportsProgressEveryFiftyBytes) {
  // Records of 20, 30, 25, 5, 20 and 25 bytes: 20, 50, 75, 80, 100 and 125
  // of the 125 bytes are written after each. Only 50 and 100 are reported;
  // at 125 the share is the whole 70, which is not.
  Bytes first(20, 0x11);
  first[0] = 0xAA, first[1] = 0x55;
  WriteFile("EEPROM.bin", S1Line(0, first) + S1Line(20, Bytes(30, 0x22)) + S1Line(50, Bytes(25, 0x33)) +
                              S1Line(75, Bytes(5, 0x44)) + S1Line(80, Bytes(20, 0x55)) +
                              S1Line(100, Bytes(25, 0x66)) + "S9030000FC\n");
  auto eeprom = Open<EepromDevice>();
  auto progress = RecordProgress(*eeprom);
  ASSERT_EQ(eeprom->PerformUpdate(provider_), 0);
  // 70 × 50 / 125 = 28 and 70 × 100 / 125 = 56, each added to 30; the final 100 comes at the end
  // of the update.
  EXPECT_EQ(*progress, (std::vector<int>{10, 20, 30, 30 + 28, 30 + 56, 100}));
  EXPECT_EQ(camera_->ReadEeprom(124), 0x66);
}

TEST_F(CameraComponentsTest, EepromReadsRetryTheDataControlAndSwitchTheWindowOff) {
  using platform::UvcRequest;
  const auto step = milliseconds(20), retry = milliseconds(500);
  // A clean read sleeps 20 ms twice per byte. Each failed data read is followed by a 500 ms pause,
  // and the third failure returns 10009. A failing address write or window switch returns at once
  // with no sleep.
  struct Case {
    const char* name;
    UvcRequest request;
    uint8_t selector;
    int failures;
    int code;
    std::vector<Clock::Duration> sleeps;
    std::string log;
  } cases[] = {
      {"clean read", UvcRequest::kGetCur, 4, 0, 0, Repeat(step, 8), ""},
      {"data read retried", UvcRequest::kGetCur, 4, 1, 0, {step, retry, step, step, step, step, step, step, step}, ""},
      {"data read failed", UvcRequest::kGetCur, 4, 3, 10009, {step, retry, retry, retry},
       "VideoDevice::GetSerialNumber - Unable to read eeprom address data: 10009"},
      {"address write failed", UvcRequest::kSetCur, 3, 1, 10009, {},
       "VideoDevice::GetSerialNumber - Unable to set address data: 10009"},
      {"window switch failed", UvcRequest::kSetCur, 10, 1, 10009, {},
       "VideoDevice::SetTdeMode - Unable to set tde mode to 8: 10009"},
  };
  std::vector<std::string> logs;
  utils::Logger::SetCallback([&logs](std::string const& text, int) { logs.push_back(text); });
  // Restores the logger when the test leaves, including through a failed ASSERT.
  struct ResetLogger {
    ~ResetLogger() { utils::Logger::Reset(); }
  } reset_logger;
  camera_->WriteEeprom(0x000B, {0x12, 0x34, 0x56, 0x78});
  auto video = Open<VideoDevice>();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    // Each case starts from empty sleeps, transfers and logs, so earlier cases do not leak into
    // its checks.
    clock_->ClearSleeps();
    bus_->ClearTransfers();
    camera_->FailRequests(c.request, CameraModel::kEepromUnit, c.selector, c.failures);
    std::string serial = "unchanged";
    EXPECT_EQ(video->GetSerialNumber(DeviceType::kVideo, &serial), c.code);
    EXPECT_EQ(serial, c.code == 0 ? "87654321" : "unchanged");
    EXPECT_EQ(Sleeps(), c.sleeps);
    EXPECT_EQ(logs.empty() ? "" : logs.front(), c.log);
    // Every case, the failing ones included, ends with the model's window off.
    EXPECT_FALSE(camera_->TdeMode());
    auto const sets = Sets(CameraModel::kEepromUnit);
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(sets.back().selector, 10);
    // The last SET_CUR on the unit is the close with 0. The exception is when the opening set with
    // 8 is the one that failed, and nothing was sent after it.
    EXPECT_EQ(sets.back().data, Bytes{c.failures > 0 && c.selector == 10 ? uint8_t{8} : uint8_t{0}});
  }
}

std::vector<uint8_t> VideoImage(size_t size) {
  // Starts with the six header bytes the update checks; the rest is the index i as filler, cut to
  // a byte.
  std::vector<uint8_t> image = {'A', 'I', 'T', '8', '4', '2'};
  for (size_t i = image.size(); i < size; ++i) image.push_back(static_cast<uint8_t>(i));
  return image;
}

TEST_F(CameraComponentsTest, VideoAitUpdateSendsPaddedBlocksAndBurns) {
  const auto image = VideoImage(100);
  WriteFile("VIDEO.bin", image);
  camera_->SetVersionAfterBurn(CameraModel::AitTarget::kVideo, {0, 2, 0, 0});
  auto video = Open<VideoDevice>();
  auto progress = RecordProgress(*video);
  ASSERT_EQ(video->PerformUpdate(provider_), 0);

  auto expected = image;
  // 100 bytes go out as four 32-byte blocks with the last one zero-padded, hence 128 bytes and 1
  // initiate + 4 blocks + 1 finalize SET_CURs.
  expected.resize(128, 0);
  EXPECT_EQ(camera_->ReceivedImage(), expected);
  EXPECT_EQ(Sets(CameraModel::kUpdateUnit).size(), 1u + 4 + 1);
  // 90 follows the finalize and 100 the end of the update.
  EXPECT_EQ(*progress, (std::vector<int>{10, 20, 30, 90, 100}));
  // Settle, one poll that finds the burn done, and the wait after a first-poll success.
  EXPECT_EQ(Sleeps(), (std::vector<Clock::Duration>{milliseconds(1000), milliseconds(1000),
                                                    milliseconds(8000)}));
  // The new firmware runs after the restart.
  std::string version;
  EXPECT_EQ(video->GetDeviceVersion(&version), 0);
  // The burned version shows only after the restart; {0, 2, 0, 0} reads as 2.0.0 by the
  // byte1.byte0 layout.
  EXPECT_EQ(version, "1.0.0");
  ASSERT_EQ(video->RebootDevice(), 0);
  EXPECT_EQ(video->GetDeviceVersion(&version), 0);
  EXPECT_EQ(version, "2.0.0");
}

TEST_F(CameraComponentsTest, AitFailures) {
  auto video = Open<VideoDevice>();
  WriteFile("VIDEO.bin", VideoImage(64));
  camera_->ScriptBurn(2, true);
  EXPECT_EQ(video->PerformUpdate(provider_), 10027);
  // Under the first script, finalize stops after three status polls; under the second, after 121.
  // Both return 10027.
  EXPECT_EQ(camera_->StatusPolls(), 3);

  camera_->ScriptBurn(1000, false);
  EXPECT_EQ(video->PerformUpdate(provider_), 10027);
  EXPECT_EQ(camera_->StatusPolls(), 121);

  // Changing the header's last character, or cutting the image to five bytes, fails with 10033.
  WriteFile("VIDEO.bin", std::vector<uint8_t>{'A', 'I', 'T', '8', '4', '3', 0, 0});
  EXPECT_EQ(video->PerformUpdate(provider_), 10033);
  WriteFile("VIDEO.bin", std::vector<uint8_t>{'A', 'I', 'T', '8', '4'});
  EXPECT_EQ(video->VerifyImage(provider_), 10033);
}

TEST_F(CameraComponentsTest, AitProgressAfterEveryTenThousandBlocks) {
  auto video = Open<VideoDevice>();
  VideoBleDevice ble(bus_->InfoOf(node_));
  ASSERT_EQ(ble.OpenDevice(), 0);
  // 60 x (bytes up to the end of the block) / image size, above the stored 30;
  // a step that reaches 60 is left to the report after the finalize.
  struct Case {
    const char* file;
    UsbDevice* component;
    std::vector<uint8_t> image;
    std::vector<int> progress;
  } cases[] = {
      {"VIDEO.bin", video.get(), VideoImage(20000 * 32 + 1), {10, 20, 30, 30 + 29, 30 + 59, 90, 100}},
      {"VIDEOBLE.bin", &ble, std::vector<uint8_t>(16 + 20000 * 32, 0x5A), {10, 20, 30, 30 + 30, 90, 100}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.file);
    WriteFile(c.file, c.image);
    auto progress = RecordProgress(*c.component);
    ASSERT_EQ(c.component->PerformUpdate(provider_), 0);
    EXPECT_EQ(*progress, c.progress);
  }
}

TEST_F(CameraComponentsTest, AitInitiateIsRefusedWhileTheCameraIsBusy) {
  WriteFile("VIDEO.bin", VideoImage(64));
  auto video = Open<VideoDevice>();
  auto progress = RecordProgress(*video);
  camera_->SetBusy(true);
  // The initiate is refused, so nothing follows it and progress stops at 20.
  EXPECT_EQ(video->PerformUpdate(provider_), 10026);
  EXPECT_EQ(*progress, (std::vector<int>{10, 20}));
  EXPECT_EQ(Sets(CameraModel::kUpdateUnit).size(), 1u);  // the initiate, no block
}

TEST_F(CameraComponentsTest, FinalizeEndsOnAFailedOrEmptyStatusRead) {
  const auto second = milliseconds(1000), retry = milliseconds(500);
  // After two 1000 ms waits the status is read, with a 500 ms pause after each failure. Three
  // failures end the finalize, while two are retried away before the 8000 ms wait. An empty answer
  // ends it with no retry.
  struct Case {
    const char* name;
    int failed_reads;
    int empty_reads;
    int code;
    std::vector<Clock::Duration> sleeps;
  } cases[] = {
      {"failed read", 3, 0, 10027, {second, second, retry, retry, retry}},
      {"read retried", 2, 0, 0, {second, second, retry, retry, milliseconds(8000)}},
      {"empty read", 0, 1, 10027, {second, second}},
  };
  auto video = Open<VideoDevice>();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs a fresh initiate and send, then clears their sleeps so only the finalize's
    // sleeps are compared.
    ASSERT_EQ(video->AitInitiateUpdate(), 0);
    ASSERT_EQ(video->AitSendImage(VideoImage(64)), 0);
    clock_->ClearSleeps();
    camera_->FailRequests(platform::UvcRequest::kGetCur, CameraModel::kUpdateUnit, 5, c.failed_reads);
    camera_->AnswerEmptyStatus(c.empty_reads);
    EXPECT_EQ(video->AitFinalizeUpdate(), c.code);
    EXPECT_EQ(Sleeps(), c.sleeps);
  }
}

TEST_F(CameraComponentsTest, BleAitUpdateSkipsTheImageHeader) {
  std::vector<uint8_t> image(40);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i);
  WriteFile("VIDEOBLE.bin", image);
  auto ble = Open<VideoBleDevice>();
  auto progress = RecordProgress(*ble);
  ASSERT_EQ(ble->PerformUpdate(provider_), 0);
  // The first 16 bytes are dropped, and the 24 left are padded to one 32-byte block.
  std::vector<uint8_t> expected(image.begin() + 16, image.end());
  expected.resize(32, 0);
  EXPECT_EQ(camera_->ReceivedImage(), expected);
  EXPECT_EQ(*progress, (std::vector<int>{10, 20, 30, 90, 100}));
  auto sets = Sets(CameraModel::kUpdateUnit);
  ASSERT_FALSE(sets.empty()) << "nothing was set on the update unit";
  EXPECT_EQ(sets.front().data, (Bytes{0x01, 0x02, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(sets.back().data, (Bytes{0x01, 0x03, 0, 0, 0, 0, 0, 0}));

  // An image no longer than its header would write nothing.
  WriteFile("VIDEOBLE.bin", std::vector<uint8_t>(16, 0x11));
  // 16 bytes leave no payload, so both the whole update and the send alone refuse them with 10033.
  EXPECT_EQ(ble->PerformUpdate(provider_), 10033);
  EXPECT_EQ(ble->AitSendImage(std::vector<uint8_t>(16, 0x11)), 10033);
}

TEST_F(CameraComponentsTest, RebootLeavesTheBusAndComesBackAtTheSamePlace) {
  auto video = Open<VideoDevice>();
  // The model leaves the bus on reboot and comes back at the same node after 30 virtual seconds.
  camera_->PlacedOnBus(bus_, node_, {kVexaVendorId, kCameraPid, "Vantrel Caldor Camera", 0},
                       std::chrono::seconds(30));
  WriteFile("VIDEO.bin", VideoImage(40));
  camera_->SetVersionAfterBurn(CameraModel::AitTarget::kVideo, {5, 3, 0, 0});
  ASSERT_EQ(video->PerformUpdate(provider_), 0);
  const auto before = clock_->Elapsed();
  ASSERT_EQ(video->RebootDevice(), 0);
  camera_->WaitForRestart();
  EXPECT_GE(clock_->Elapsed() - before, std::chrono::seconds(30));
  ASSERT_TRUE(bus_->IsAttached(node_));

  video->CloseDevice();
  ASSERT_EQ(video->OpenDevice(), 0);
  std::string version;
  ASSERT_EQ(video->GetDeviceVersion(&version), 0);
  // {5, 3, 0, 0} reads as 3.5.0 once the device is reopened.
  EXPECT_EQ(version, "3.5.0");
}

TEST_F(CameraComponentsTest, RebootWritesTheRebootControl) {
  auto video = Open<VideoDevice>();
  EXPECT_EQ(video->RebootDevice(), 0);
  EXPECT_EQ(camera_->Reboots(), 1);
  auto sets = Sets(CameraModel::kRebootUnit);
  ASSERT_EQ(sets.size(), 1u);
  // A reboot is a single SET_CUR of 0x01 to selector 17 on the reboot unit.
  EXPECT_EQ(sets[0].selector, 17);
  EXPECT_EQ(sets[0].data, Bytes{0x01});
}

}  // namespace
}  // namespace device::testing
