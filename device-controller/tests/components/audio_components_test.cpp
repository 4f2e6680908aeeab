/*
 * Tests the audio hub's three components, AudioDevice, CodecDevice and AudioBleDevice, against a
 * simulated hub plugged on the simulated bus, with the fixture's virtual clock recording every
 * sleep. The tests check the exact request bytes of each query and how answers are decoded into
 * versions, addresses and serials. They also cover retries and the sleeps they cost, the
 * configuration round trip, refusals while closed and the HID notification path. After each test
 * the hub model must report no protocol violations.
 */
#include <gtest/gtest.h>

#include "component_fixture.h"
#include "sim/models/audio_hub_model.h"
#include "usb_devices/audio_device.h"
#include "usb_devices/audioble_device.h"
#include "usb_devices/codec_device.h"

namespace device::testing {
namespace {

using std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

// Builds a zero-filled report of `length` bytes that starts with `head`: Report(5, {1, 2}) gives
// {1, 2, 0, 0, 0}.
Bytes Report(size_t length, std::initializer_list<uint8_t> head) {
  Bytes report(length, 0);
  std::copy(head.begin(), head.end(), report.begin());
  return report;
}

class AudioComponentsTest : public ComponentTest {
 protected:
  void SetUp() override {
    node_ = Plug(kAudioHubPid, "Caldor Display Hub", hub_);
    const DeviceInfo info = bus_->InfoOf(node_);
    audio_ = std::make_unique<AudioDevice>(info);
    codec_ = std::make_unique<CodecDevice>(info);
    // All three components are built from the same node's record and opened on it, so they share
    // one simulated hub.
    ble_ = std::make_unique<AudioBleDevice>(info);
    ASSERT_EQ(audio_->OpenDevice(), 0);
    ASSERT_EQ(codec_->OpenDevice(), 0);
    ASSERT_EQ(ble_->OpenDevice(), 0);
    // The opens' sleeps are dropped, so Sleeps() holds only the calls under test.
    clock_->ClearSleeps();
  }
  // The streamed message is evaluated only when the expectation fails, so Violations()[0] is read
  // only when the list is not empty.
  void TearDown() override { EXPECT_TRUE(hub_->Violations().empty()) << hub_->Violations()[0]; }

  Bytes LastOutput() const {
    auto const reports = hub_->OutputReports();
    if (reports.empty()) {
      ADD_FAILURE() << "no output report was sent";
      return {};
    }
    return reports.back();
  }

  std::shared_ptr<sim::AudioHubModel> hub_ = std::make_shared<sim::AudioHubModel>();
  std::string node_;
  std::unique_ptr<AudioDevice> audio_;
  std::unique_ptr<CodecDevice> codec_;
  std::unique_ptr<AudioBleDevice> ble_;
};

TEST_F(AudioComponentsTest, RequestBytes) {
  hub_->SetBleAddress(6, {1, 2, 3, 4, 5, 6});
  hub_->SetTvHubSerial({'S', 'N', '1', '2', '3', '4', '5', '6', '7', '8'});
  hub_->SetTableHubSerial({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  std::string text;
  bool flag = false;
  Configuration config;
  struct Case {
    const char* name;
    std::function<int()> call;
    Bytes request;
  } cases[] = {
      {"version", [&] { return audio_->GetDeviceVersion(&text); }, {0x1B, 0x04, 0, 0, 0}},
      {"brand", [&] { return audio_->IsBrisemo(&flag); }, {0x1B, 0x16, 0, 0, 0}},
      {"ble address", [&] { return audio_->GetBleAddress(&text); }, Report(128, {0x28, 0x85, 0x08, 0x78})},
      {"tv hub serial", [&] { return audio_->GetSerialNumber(DeviceType::kAudio, &text); },
       Report(128, {0x28, 0x85, 0x08, 0xAA, 0x10})},
      {"table hub serial", [&] { return audio_->GetSerialNumber(DeviceType::kTableHub, &text); },
       Report(49, {0x28, 0x85, 0x08, 0xBB, 0x1B, 0x00, 0x01, 0x30, 0x00, 0x00, 0x00, 0x0C})},
      {"configuration read", [&] { return audio_->GetDeviceConfig(&config); }, Report(513, {0x80, 0x01})},
      {"codec version", [&] { return codec_->GetDeviceVersion(&text); }, {0x1B, 0x01, 0x06, 0x00, 0x00}},
      {"audio ble version", [&] { return ble_->GetDeviceVersion(&text); }, Report(141, {0x60, 0x01})},
  };
  // Version and BLE replies are set before the loop so that every call succeeds and sends its
  // request.
  hub_->SetVersion(1, 2, 3);
  hub_->SetAudioBleReply({0, 1, 0, 2, 3});
  for (auto const& c : cases) {
    EXPECT_EQ(c.call(), 0) << c.name;
    EXPECT_EQ(LastOutput(), c.request) << c.name;
  }
}

TEST_F(AudioComponentsTest, VersionsAndTheirRetries) {
  std::string version;
  hub_->SetVersion(2, 1, 300);
  ASSERT_EQ(audio_->GetDeviceVersion(&version), 0);
  EXPECT_EQ(version, "2.1.300");
  EXPECT_TRUE(Sleeps().empty());

  // Three zero answers cost three 500 ms sleeps, and the result is still accepted as 0.0.0.
  hub_->AnswerZeroVersion(3);
  ASSERT_EQ(audio_->GetDeviceVersion(&version), 0);
  EXPECT_EQ(version, "0.0.0");
  EXPECT_EQ(Sleeps(), Repeat(milliseconds(500), 3));

  // Pins the codec decoding: bytes 0x01, 0x02 give 258, high byte first, and first bytes 201 and
  // 200 show as 1 and 200.
  hub_->SetCodecReply({201, 4, 0x01, 0x02});
  ASSERT_EQ(codec_->GetDeviceVersion(&version), 0);
  EXPECT_EQ(version, "1.4.258");
  hub_->SetCodecReply({200, 4, 0, 0});
  ASSERT_EQ(codec_->GetDeviceVersion(&version), 0);
  EXPECT_EQ(version, "200.4.0");

  // The BLE reply's bytes 0x01, 0x02 give 513, low byte first.
  hub_->SetAudioBleReply({0, 0x01, 0x02, 7, 3});
  ASSERT_EQ(ble_->GetDeviceVersion(&version), 0);
  EXPECT_EQ(version, "3.7.513");

  clock_->ClearSleeps();
  // Three failed HID outputs end in 10009 after one 100 ms sleep each.
  bus_->FailNext(node_, sim::SimOperation::kHidOutput, 3);
  EXPECT_EQ(codec_->GetDeviceVersion(&version), 10009);
  EXPECT_EQ(Sleeps(), Repeat(milliseconds(100), 3));
}

TEST_F(AudioComponentsTest, AddressesSerialsAndTheirErrors) {
  std::string text = "unchanged";
  hub_->SetBleAddress(6, {1, 2, 3, 4, 5, 6});
  ASSERT_EQ(audio_->GetBleAddress(&text), 0);
  // The address bytes come out in reverse order.
  EXPECT_EQ(text, "06:05:04:03:02:01");

  for (uint8_t length : {0, 125}) {
    hub_->SetBleAddress(length, {1, 2, 3});
    clock_->ClearSleeps();
    // Both a zero length and an oversized one are refused after three attempts.
    EXPECT_EQ(audio_->GetBleAddress(&text), 10019) << int(length);
    // Each attempt waits for the hub's answer, then 50 ms before the next one.
    std::vector<Clock::Duration> expected;
    for (int i = 0; i < 3; ++i) expected.insert(expected.end(), {milliseconds(100), milliseconds(50)});
    EXPECT_EQ(Sleeps(), expected);
  }

  hub_->SetTableHubSerial({0xCC, 0xDD, 0xEE, 0xFF, 0x10, 0x20, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
  ASSERT_EQ(audio_->GetSerialNumber(DeviceType::kTableHub, &text), 0);
  // Bytes 6–7 come first, then 8–11, then 0–5, all as lowercase hex.
  EXPECT_EQ(text, "1122:33445566:ccddeeff1020");
  hub_->SetTableHubSerial({});
  EXPECT_EQ(audio_->GetSerialNumber(DeviceType::kTableHub, &text), 10011);

  hub_->SetTvHubSerial({'T', 'V', '0', '0', '0', '1', '2', '3', '4', '5'});
  ASSERT_EQ(audio_->GetSerialNumber(DeviceType::kAudio, &text), 0);
  EXPECT_EQ(text, "TV00012345");
  hub_->SetTvHubSerial({'T', 'V', 0x07, '0', '1', '2', '3', '4', '5', '6'});
  ASSERT_EQ(audio_->GetSerialNumber(DeviceType::kAudio, &text), 0);
  // A control byte inside the TV hub serial is kept as it is.
  EXPECT_EQ(text, "TV\x07" "0123456");
  hub_->SetTvHubSerial({'T', 'V'});
  EXPECT_EQ(audio_->GetSerialNumber(DeviceType::kAudio, &text), 10011);

  clock_->ClearSleeps();
  // A kVideo serial is refused with 30003 after four 50 ms sleeps.
  EXPECT_EQ(audio_->GetSerialNumber(DeviceType::kVideo, &text), 30003);
  EXPECT_EQ(Sleeps(), Repeat(milliseconds(50), 4));
  EXPECT_EQ(audio_->IsBrisemo(nullptr), 30000);
  bool flag = true;
  // Unlike the audio function, the audio BLE component writes false before refusing.
  EXPECT_EQ(ble_->IsBrisemo(&flag), 30001);
  EXPECT_FALSE(flag);
}

TEST_F(AudioComponentsTest, ConfigurationRoundTripsByteForByte) {
  Bytes bytes(Configuration::kSize);
  // Byte i holds i*7+1, so each position is different and a shifted or reordered field would fail
  // the comparison.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  const Configuration written = *Configuration::Unpack(bytes);
  ASSERT_EQ(audio_->SetDeviceConfig(written), 0);
  auto stored = hub_->StoredConfiguration();
  EXPECT_EQ(Bytes(stored.begin(), stored.end()), bytes);
  // The configuration is sent as one 513-byte report.
  EXPECT_EQ(LastOutput().size(), 513u);

  Configuration read;
  ASSERT_EQ(audio_->GetDeviceConfig(&read), 0);
  EXPECT_EQ(read, written);
  EXPECT_EQ(Sleeps(), Repeat(milliseconds(500), 1));
}

TEST_F(AudioComponentsTest, ConfigurationReadIsTriedThreeTimes) {
  std::array<uint8_t, Configuration::kSize> stored{};
  stored[0] = 4;
  hub_->SetConfiguration(stored);
  // Each attempt waits 500 ms for the hub's answer; a failed one 50 ms more.
  const auto failed = std::vector<Clock::Duration>{milliseconds(500), milliseconds(50)};
  // Two failures still succeed on the third attempt; three exhaust the retries, return 10009 and
  // leave the configuration default.
  for (int failures : {2, 3}) {
    SCOPED_TRACE(failures);
    clock_->ClearSleeps();
    bus_->FailNext(node_, sim::SimOperation::kHidFeature, failures);
    Configuration config;
    EXPECT_EQ(audio_->GetDeviceConfig(&config), failures < 3 ? 0 : 10009);
    EXPECT_EQ(config.mic_pod_count, failures < 3 ? 4 : 0);
    std::vector<Clock::Duration> expected;
    for (int i = 0; i < failures; ++i) expected.insert(expected.end(), failed.begin(), failed.end());
    if (failures < 3) expected.push_back(milliseconds(500));
    EXPECT_EQ(Sleeps(), expected);
  }
}

TEST_F(AudioComponentsTest, OnlyAFlagOfOneMeansBrisemo) {
  // Only a flag of exactly 1 means Brisemo; 2 and 0xFF read as false.
  for (auto [flag, expected] : {std::pair{0, false}, {1, true}, {2, false}, {0xFF, false}}) {
    hub_->SetBrisemoFlag(static_cast<uint8_t>(flag));
    bool brisemo = !expected;
    ASSERT_EQ(audio_->IsBrisemo(&brisemo), 0) << flag;
    EXPECT_EQ(brisemo, expected) << flag;
  }
}

TEST_F(AudioComponentsTest, ClosedComponentsRefuse) {
  audio_->CloseDevice();
  std::string text;
  Configuration config;
  EXPECT_EQ(audio_->GetDeviceVersion(&text), 10003);
  EXPECT_EQ(audio_->GetDeviceConfig(&config), 10003);
  EXPECT_EQ(audio_->SetDeviceConfig(config), 10003);
  EXPECT_EQ(audio_->GetSerialNumber(DeviceType::kAudio, &text), 10003);
  // Update is not implemented for this component, and that answer comes before the closed check.
  EXPECT_EQ(audio_->PerformUpdate(provider_), 30001);
}

TEST_F(AudioComponentsTest, EnumerationNotificationReachesTheMonitorWait) {
  hub_->NotifyEnumeration(2);
  Bytes report(256, 0);
  // The hub's enumeration notification arrives as a report starting 0x71, with the count in byte
  // 2.
  ASSERT_TRUE(audio_->GetHidReportUnblocking(&report));
  EXPECT_EQ(report[0], 0x71);
  EXPECT_EQ(report[2], 2);
  audio_->CloseHidMonitorHandle();
}

}  // namespace
}  // namespace device::testing
