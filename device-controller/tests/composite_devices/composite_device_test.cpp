/*
 * Drives CompositeDevice through a scripted product and scripted components to pin down several
 * behaviours: how it keeps, finds, removes and closes its components, how it forwards their
 * progress, how it describes one USB device, and how it reads the package version and the Brisemo
 * flag. It also checks how the product compares the stored configuration with the described one
 * and writes it back. FakeComponent counts opens and closes and returns whatever codes a test
 * sets. TestProduct answers its own slots from public fields and counts calls. The fixture
 * captures every log line with its level and installs a virtual clock, so waits inside the product
 * are recorded rather than slept.
 */
#include <gtest/gtest.h>


#include <filesystem>
#include <fstream>

#include "common/utils.h"
#include "common/virtual_clock.h"
#include "composite_devices/composite_device.h"
#include "composite_devices/scoped_open_close_device.h"
#include "logging/logger.h"
#include "product_fixture.h"

namespace device::testing {
namespace {

using std::chrono::milliseconds;

// A component whose answers the test sets. It is on no bus, so it never
// counts as present.
class FakeComponent : public UsbDevice {
 public:
  // The kind is set after construction; every fake shares the same vendor and product ids and
  // differs only in kind and identifier.
  FakeComponent(DeviceType type, std::string const& uuid) : UsbDevice(Info(uuid)) { SetDeviceType(type); }

  // Uses the identifier also as the device path; the product id here is what GetUsbSystemInfo
  // later reports as pid.
  static DeviceInfo Info(std::string const& uuid) {
    DeviceInfo info;
    info.vendor_id = kVexaVendorId;
    info.product_id = 0x0a99;
    info.uuid = uuid;
    info.device_path = uuid;
    return info;
  }

  // Counts every attempt, successful or not, and only a zero result marks the component open, so a
  // test can compare opens with closes after a failed open.
  int OpenDevice() override {
    ++opens;
    if (open_result == 0) SetOpen(true);
    return open_result;
  }
  // Counts closes unconditionally, so a close of an already closed component still shows in the
  // count.
  void CloseDevice() override {
    ++closes;
    SetOpen(false);
  }
  int GetDeviceName(std::string* name) override {
    *name = "Fake";
    return 0;
  }
  int GetDeviceVersion(std::string* version) override {
    *version = "1.2.3";
    return 0;
  }
  // The answer is written even when the returned code reports a failure; tests set the two
  // separately.
  int IsBrisemo(bool* brisemo) override {
    *brisemo = brisemo_answer;
    return brisemo_result;
  }
  // Lets a test make a component report progress through the protected path, as an update would.
  void Report(int percent) { ReportProgress(static_cast<uint32_t>(percent)); }

  int open_result = 0;
  int opens = 0;
  int closes = 0;
  bool brisemo_answer = false;
  int brisemo_result = 0;
};

// One recorded call of TestProduct::UpdateProgress, keeping only the component's identifier from
// its DeviceInfo.
struct Progress {
  DeviceType type;
  std::string uuid;
  int percent;
};

// A product whose own slots the test scripts: its description, the
// configuration record it stores, and the progress it receives.
class TestProduct : public CompositeDevice {
 public:
  explicit TestProduct(ConferenceDeviceType type = ConferenceDeviceType::kCaldor) : CompositeDevice(type) {}

  int InitDevices(std::string const& uuid, std::vector<DeviceInfo> const&) override {
    SetUUID(uuid);
    return 0;
  }
  int GetSystemInfo(SystemInfo* info) override {
    ++descriptions;
    *info = description;
    return description_result;
  }
  // Slots these tests do not script return the fixed code 30001 or do nothing.
  int GetAvailSystemFirmwareInfo(std::string const&, AvailSystemFirmwareInfo*) override { return 30001; }
  int SnapshotDiff(SystemInfo*, SystemInfo*, SystemInfo*) override { return 30001; }
  void StartHidMonitor() override {}
  void StopHidMonitor() override {}
  bool AddVideoDevices(DeviceInfo const&) override { return false; }
  bool AddAudioDevices(DeviceInfo const&) override { return false; }
  int SetLastUpdateTime(uint64_t const&, uint8_t const&) override { return 30001; }
  int GetLastUpdateTime(uint64_t&, uint8_t&) override { return 30001; }
  int PrepareForUpdate() override { return 30001; }
  int CheckUpdate(bool*) override { return 30001; }
  void UpdateProgress(DeviceType type, DeviceInfo const& info, int percent) override {
    progress.push_back({type, info.uuid, percent});
  }
  // Returns a copy of the stored record; with SetDeviceConfig this lets a test see what the
  // product wrote back.
  int GetDeviceConfig(Configuration* config) override {
    *config = stored;
    return 0;
  }
  // Every attempt is counted, but the record changes only when write_result is zero, so a failed
  // write leaves the stored record as it was.
  int SetDeviceConfig(Configuration const& config) override {
    ++writes;
    if (write_result == 0) stored = config;
    return write_result;
  }
  int GetBleAddress(DeviceType, std::string*) override { return 30001; }
  int GetSerialNumber(DeviceType, std::string*) override { return 30001; }
  int GetCurrentPackageVersion(std::string*) override { return 30001; }
  int SetBrisemoInfo(bool) override { return 30001; }
  int PerformUpdate() override { return 30001; }

  // Exposed for the test.
  using CompositeDevice::SetCachedSystemInfo;

  // The description GetSystemInfo hands out, its return code, and a count of calls that tells
  // device reads apart from use of the cache.
  SystemInfo description;
  int description_result = 0;
  int descriptions = 0;
  Configuration stored;
  int writes = 0;
  int write_result = 0;
  std::vector<Progress> progress;
};

class CompositeDeviceTest : public ::testing::Test {
 protected:
  CompositeDeviceTest() {
    // Every log line goes into log_ with its level; the destructor resets the logger so this
    // callback, which captures the fixture, does not outlive it.
    utils::Logger::SetCallback([this](std::string const& text, int level) { log_.push_back({text, level}); });
  }
  ~CompositeDeviceTest() override { utils::Logger::Reset(); }

  // A refused component fails the test but is still returned, so the test can go on.
  std::shared_ptr<FakeComponent> Add(DeviceType type, std::string const& uuid) {
    auto component = std::make_shared<FakeComponent>(type, uuid);
    EXPECT_TRUE(product_->AddDevice(component));
    return component;
  }

  // The camera's three functions, the audio hub with its BLE radio, the table hub.
  void AddRoomComponents() {
    // The camera's three functions share 0x0101 and the audio hub's two share 0x0102, which the
    // removal and description tests rely on.
    video_ = Add(DeviceType::kVideo, "0x0101");
    eeprom_ = Add(DeviceType::kEeprom, "0x0101");
    video_ble_ = Add(DeviceType::kVideoBle, "0x0101");
    audio_ = Add(DeviceType::kAudio, "0x0102");
    audio_ble_ = Add(DeviceType::kAudioBle, "0x0102");
    table_hub_ = Add(DeviceType::kTableHub, "0x0103");
  }

  // Matches text and level exactly; part of a message does not count.
  bool Logged(std::string const& text, int level) const {
    return std::find(log_.begin(), log_.end(), std::make_pair(text, level)) != log_.end();
  }

  // Declared ahead of the product so the virtual clock is installed before the product is built
  // and removed only after it is destroyed, since members are destroyed in reverse order.
  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
  ScopedClock scoped_clock_{clock_};
  std::shared_ptr<TestProduct> product_ = std::make_shared<TestProduct>();
  std::shared_ptr<FakeComponent> video_, eeprom_, video_ble_, audio_, audio_ble_, table_hub_;
  std::vector<std::pair<std::string, int>> log_;
};

// Six components over three identifiers are all kept, so a shared identifier alone is no
// duplicate.
TEST_F(CompositeDeviceTest, ComponentsSharingAnIdentifierAreToldApartByKind) {
  AddRoomComponents();
  EXPECT_EQ(product_->GetDeviceCount(), 6u);

  // Same kind with the identifier in capitals is refused and logged, so the duplicate check
  // ignores case and includes the kind.
  auto again = std::make_shared<FakeComponent>(DeviceType::kVideo, "0X0101");
  EXPECT_FALSE(product_->AddDevice(again));
  EXPECT_TRUE(Logged("CompositeDevice::AddDevice - device already exists uuid:0X0101", 1));
  EXPECT_TRUE(Logged("CompositeDevice::AddDevice - added device w uuid: 0x0101", 1));
  EXPECT_EQ(product_->GetDeviceCount(), 6u);
  // Null is refused on add and never reported as being in the list.
  EXPECT_FALSE(product_->AddDevice(nullptr));
  EXPECT_FALSE(product_->IsDeviceInList(nullptr));

  // Components without identifier are never the same device.
  EXPECT_TRUE(product_->AddDevice(std::make_shared<FakeComponent>(DeviceType::kCodec, "")));
  EXPECT_TRUE(product_->AddDevice(std::make_shared<FakeComponent>(DeviceType::kCodec, "")));
}

TEST_F(CompositeDeviceTest, Lookups) {
  AddRoomComponents();
  product_->AddDevice(std::make_shared<FakeComponent>(DeviceType::kCodec, ""));
  // Lookup by kind returns the component of that kind, or null when none was added.
  EXPECT_EQ(product_->FindDevice(DeviceType::kAudioBle), audio_ble_);
  EXPECT_EQ(product_->FindDevice(DeviceType::kMicPod), nullptr);
  // Lookup by identifier ignores case and returns the first match in insertion order, here the
  // audio component ahead of its BLE radio.
  EXPECT_EQ(product_->FindDevice(std::string("0X0102")), audio_);
  EXPECT_EQ(product_->FindDevice(std::string("")), nullptr);
  // The typed lookup returns the first component of that type, which is the first one added.
  EXPECT_EQ(product_->FindDevice<FakeComponent>(), video_);
  EXPECT_EQ(product_->GetComponentUUID(DeviceType::kTableHub), "0x0103");
  EXPECT_EQ(product_->GetComponentUUID(DeviceType::kMicPod), "");

  // The list starts with the table hub and no longer holds it after the call, so the call replaces
  // the list's contents rather than appending.
  CompositeDevice::DeviceList list = {table_hub_};
  product_->GetAllVideoDevices(&list);
  EXPECT_EQ(Kinds(list), (std::vector{DeviceType::kVideo, DeviceType::kEeprom, DeviceType::kVideoBle}));
  product_->GetAllAudioDevices(&list);
  // The codec is counted among the audio devices.
  EXPECT_EQ(Kinds(list), (std::vector{DeviceType::kAudio, DeviceType::kAudioBle, DeviceType::kCodec}));
}

TEST_F(CompositeDeviceTest, RemovingAUsbDeviceRemovesAndClosesAllItsComponents) {
  AddRoomComponents();
  bool was_audio_hub = true;
  // Every component with the identifier is removed and closed; was_audio_hub reports whether the
  // audio hub was among them.
  EXPECT_TRUE(product_->RemoveDevice("0x0101", &was_audio_hub));
  EXPECT_FALSE(was_audio_hub);
  EXPECT_EQ(video_->closes + eeprom_->closes + video_ble_->closes, 3);
  EXPECT_EQ(Kinds(product_->GetDevices()),
            (std::vector{DeviceType::kAudio, DeviceType::kAudioBle, DeviceType::kTableHub}));
  EXPECT_TRUE(Logged("CompositeDevice::RemoveDevice - removed usb device 0x0101", 1));

  EXPECT_TRUE(product_->RemoveDevice("0X0102", &was_audio_hub));
  EXPECT_TRUE(was_audio_hub);
  EXPECT_EQ(Kinds(product_->GetDevices()), std::vector{DeviceType::kTableHub});

  // An unknown identifier returns false and writes false, overwriting the true left by the
  // previous call.
  EXPECT_FALSE(product_->RemoveDevice("0x7777", &was_audio_hub));
  EXPECT_FALSE(was_audio_hub);
}

TEST_F(CompositeDeviceTest, DestructionAndCloseDevicesCloseEveryComponent) {
  AddRoomComponents();
  product_->CloseDevices();
  EXPECT_EQ(table_hub_->closes, 1);
  // Keeps one component alive past the product so its close count can still be read.
  auto video = video_;
  video_.reset(), eeprom_.reset(), video_ble_.reset(), audio_.reset(), audio_ble_.reset(), table_hub_.reset();
  product_.reset();
  // One close from CloseDevices and one from the product's destruction, although the component
  // itself was still held here.
  EXPECT_EQ(video->closes, 2);
}

TEST_F(CompositeDeviceTest, ComponentProgressReachesTheProductOnlyWhileItLives) {
  AddRoomComponents();
  table_hub_->Report(40);
  ASSERT_EQ(product_->progress.size(), 1u);
  EXPECT_EQ(product_->progress[0].type, DeviceType::kTableHub);
  EXPECT_EQ(product_->progress[0].uuid, "0x0103");
  EXPECT_EQ(product_->progress[0].percent, 40);

  auto kept = table_hub_;
  table_hub_.reset();
  product_.reset();
  kept->Report(50);  // no product to report to: nothing happens
}

TEST_F(CompositeDeviceTest, RemoveNonUsbDevicesMovesOneKindOutOfTheCache) {
  SystemInfo out;
  out.uuid = "untouched";
  // With nothing cached the call returns false and leaves the output untouched.
  EXPECT_FALSE(product_->RemoveNonUsbDevices(DeviceType::kMicPod, &out));
  EXPECT_EQ(out.uuid, "untouched");

  auto cached = std::make_shared<SystemInfo>();
  cached->type = ConferenceDeviceType::kCaldor;
  cached->uuid = "0x0100";
  cached->package_version = "1.2.3";
  cached->serial_number = "SN";
  cached->host_link = 1;
  cached->connection_state = kConnected;
  cached->devices = {SystemDeviceInfo::MakeDefaultInfo(DeviceType::kMicPod, 0, "0x0021", "Pod", "1.0.0"),
                     SystemDeviceInfo::MakeDefaultInfo(DeviceType::kLeftSpeaker, 0, "0xaabb", "Left", ""),
                     SystemDeviceInfo::MakeDefaultInfo(DeviceType::kMicPod, 0, "0x0022", "Pod", "1.0.0")};
  product_->SetCachedSystemInfo(cached);

  // Header fields are copied from the cache and only the records of the asked kind move into the
  // output, in their cached order.
  EXPECT_TRUE(product_->RemoveNonUsbDevices(DeviceType::kMicPod, &out));
  EXPECT_EQ(out.uuid, "0x0100");
  EXPECT_EQ(out.package_version, "1.2.3");
  EXPECT_EQ(out.serial_number, "SN");
  EXPECT_EQ(out.host_link, 1);
  EXPECT_EQ(Uuids(out.devices), (std::vector<std::string>{"0x0021", "0x0022"}));
  // What a reader held before keeps its records.
  EXPECT_EQ(cached->devices.size(), 3u);

  // The pods are gone from the cache now, so a second call returns false but still clears the
  // output's device list.
  EXPECT_FALSE(product_->RemoveNonUsbDevices(DeviceType::kMicPod, &out));
  EXPECT_TRUE(out.devices.empty());
  EXPECT_TRUE(product_->RemoveNonUsbDevices(DeviceType::kLeftSpeaker, &out));
  EXPECT_EQ(Uuids(out.devices), std::vector<std::string>{"0xaabb"});
}

TEST_F(CompositeDeviceTest, UsbSystemInfoListsTheFunctionOfOneDevice) {
  product_->InitDevices("0x0100", {});
  // An EEPROM listed before its video function hides the camera.
  auto early_eeprom = Add(DeviceType::kEeprom, "0x0201");
  AddRoomComponents();
  Add(DeviceType::kVideo, "0x0201");
  // The audio BLE radio fails to open, so its record keeps an empty name.
  audio_ble_->open_result = 10003;

  SystemInfo out;
  // Type and identifier come from the product, not the component, while each record carries the
  // component's name, version and product id; each successful open is matched by a close.
  ASSERT_EQ(product_->GetUsbSystemInfo("0x0102", true, &out), 0);
  EXPECT_EQ(out.type, ConferenceDeviceType::kCaldor);
  EXPECT_EQ(out.uuid, "0x0100");
  ASSERT_EQ(Kinds(out.devices), (std::vector{DeviceType::kAudio, DeviceType::kAudioBle}));
  EXPECT_EQ(out.devices[0].name, "Fake");
  EXPECT_EQ(out.devices[0].version, "1.2.3");
  EXPECT_EQ(out.devices[0].pid, 0x0a99);
  EXPECT_EQ(out.devices[1].name, "");  // did not open
  EXPECT_EQ(audio_->opens, audio_->closes);

  // Asking for 0x0101 also lists the EEPROM and video added under 0x0201, in insertion order.
  ASSERT_EQ(product_->GetUsbSystemInfo("0x0101", true, &out), 0);
  EXPECT_EQ(Kinds(out.devices),
            (std::vector{DeviceType::kEeprom, DeviceType::kVideo, DeviceType::kEeprom, DeviceType::kVideoBle,
                         DeviceType::kVideo}));
  ASSERT_EQ(product_->GetUsbSystemInfo("0x0103", true, &out), 0);
  EXPECT_EQ(Kinds(out.devices), std::vector{DeviceType::kTableHub});
  // With the flag false only the camera's video function is listed.
  ASSERT_EQ(product_->GetUsbSystemInfo("0x0101", false, &out), 0);
  EXPECT_EQ(Kinds(out.devices), std::vector{DeviceType::kVideo});

  // Asking for 0x0201 itself returns 10006, as does an identifier no component has.
  EXPECT_EQ(product_->GetUsbSystemInfo("0x0201", true, &out), 10006);
  EXPECT_EQ(product_->GetUsbSystemInfo("0x7777", false, &out), 10006);
}

TEST_F(CompositeDeviceTest, BindKeepsTheStoredCallbackForAnEmptyOne) {
  std::vector<int> results;
  product_->BindCompFirmwareUpdateDidFinish([&](std::string const&, int code) { results.push_back(code); });
  // Binding an empty callback leaves the earlier one in place, so CleanUpUpdate still delivers its
  // code to it and the product is left not updating.
  product_->BindCompFirmwareUpdateDidFinish(nullptr);
  product_->CleanUpUpdate(10025);
  EXPECT_EQ(results, std::vector{10025});
  EXPECT_FALSE(product_->IsUpdating());
}

TEST_F(CompositeDeviceTest, PackageVersionComesFromTheVersionFile) {
  std::string version = "kept";
  // An empty version path returns 10018 and leaves the output as it was.
  product_->SetImageProviderVersionPath("");
  EXPECT_EQ(product_->GetTargetPackageVersion(&version), 10018);
  EXPECT_EQ(version, "kept");

  vexa::test::TempFolder folder;
  // The second path names the version file; the text after the colon, without the line break,
  // becomes the package version.
  product_->SetImageProviderPaths("/nowhere", folder.Write("version.txt", "Mervane_System_Version:2.5.1\n"));
  EXPECT_EQ(product_->GetTargetPackageVersion(&version), 0);
  EXPECT_EQ(version, "2.5.1");
}

TEST_F(CompositeDeviceTest, BrisemoFlagIsTakenFromAnyComponentThatAnswers) {
  AddRoomComponents();
  bool flag = false;
  // The video fails to open and the EEPROM fails to answer, yet the audio answering true is enough
  // for a zero result and a true flag.
  video_->open_result = 10003;
  audio_->brisemo_answer = true;
  eeprom_->brisemo_result = 10009;
  EXPECT_EQ(product_->DetectIsBrisemo(&flag), 0);
  EXPECT_TRUE(flag);
  EXPECT_EQ(video_->opens, video_->closes);  // closed although the open failed

  // With the audio answer failing as well, the call returns 10035 and logs at level 4.
  audio_->brisemo_result = 30001;
  flag = true;
  EXPECT_EQ(product_->DetectIsBrisemo(&flag), 10035);
  EXPECT_TRUE(Logged("Failed to check Brisemo on all devices.", 4));

  TestProduct empty;
  // A product without components returns 10006.
  EXPECT_EQ(empty.DetectIsBrisemoBy(DeviceType::kVideo, &flag), 10006);
}

TEST_F(CompositeDeviceTest, ScopedOpenCloseClosesAlsoAFailedOpen) {
  auto component = std::make_shared<FakeComponent>(DeviceType::kVideo, "0x0101");
  component->open_result = 10003;
  {
    // The guard opens on construction and closes on leaving the scope whatever the open returned;
    // OpenResult hands back that code.
    ScopedOpenCloseDevice guard(component);
    EXPECT_EQ(guard.OpenResult(), 10003);
  }
  EXPECT_EQ(component->closes, 1);
}

TEST_F(CompositeDeviceTest, SnapshotOfAnotherProductKindIsRefusedAtOnce) {
  TestProduct camera(ConferenceDeviceType::kCaldorCamera);
  Configuration expected, actual;
  bool missing = false;
  // A camera product gets 20000 before any description is read or any wait is taken.
  EXPECT_EQ(camera.SnapshotConfiguration(true, &expected, &actual, &missing), 20000);
  EXPECT_EQ(camera.descriptions, 0);
  EXPECT_TRUE(clock_->Sleeps().empty());
}

TEST_F(CompositeDeviceTest, AbnormalStoredConfigurationIsTriedThreeTimes) {
  product_->stored.mic_pod_count = 101;
  Configuration expected, actual;
  bool missing = false;
  // A stored pod count of 101 ends in 10041 after three recorded waits of 500 ms, with nothing
  // written back.
  EXPECT_EQ(product_->SnapshotConfiguration(false, &expected, &actual, &missing), 10041);
  EXPECT_EQ(clock_->Sleeps(), (std::vector<Clock::Duration>(3, milliseconds(500))));
  EXPECT_EQ(product_->writes, 0);
}

// Builds a description with the given number of mic pods, identified by consecutive numbers from
// 0x21, so the snapshot tests can vary only the pod count.
SystemInfo WithPods(int pods) {
  SystemInfo description;
  for (int i = 0; i < pods; ++i) {
    description.devices.push_back(
        SystemDeviceInfo::MakeDefaultInfo(DeviceType::kMicPod, 0, utils::NumberToHexString(0x21 + i), "", ""));
  }
  return description;
}

TEST_F(CompositeDeviceTest, ExpectedConfigurationOnlyGrows) {
  product_->stored.mic_pod_count = 3;
  product_->stored.last_update_time = 1234;
  product_->stored.last_update_status = kVexaUpdateSuccess;
  product_->stored.reserved_17[0] = 0x5A;
  product_->description = WithPods(2);
  Configuration expected, actual;
  bool missing = false;
  // Two pods described against three stored sets missing and writes nothing. Expected equals the
  // stored record, and actual takes the described count plus the stored update time and status but
  // not the reserved bytes. One 100 ms wait is recorded.
  ASSERT_EQ(product_->SnapshotConfiguration(true, &expected, &actual, &missing), 0);
  EXPECT_TRUE(missing);
  EXPECT_EQ(product_->writes, 0);
  EXPECT_EQ(expected, product_->stored);
  EXPECT_EQ(actual.mic_pod_count, 2);
  EXPECT_EQ(actual.last_update_time, 1234u);
  EXPECT_EQ(actual.last_update_status, kVexaUpdateSuccess);
  EXPECT_EQ(actual.reserved_17[0], 0);
  EXPECT_EQ(clock_->Sleeps(), std::vector<Clock::Duration>{milliseconds(100)});

  product_->description = WithPods(4);
  // Four described against three stored raises the count: one write, missing cleared, and expected
  // follows the new count.
  ASSERT_EQ(product_->SnapshotConfiguration(true, &expected, &actual, &missing), 0);
  EXPECT_FALSE(missing);
  EXPECT_EQ(product_->writes, 1);
  EXPECT_EQ(product_->stored.mic_pod_count, 4);
  // Raising a count keeps the rest of the stored record.
  EXPECT_EQ(product_->stored.last_update_time, 1234u);
  EXPECT_EQ(product_->stored.last_update_status, kVexaUpdateSuccess);
  EXPECT_EQ(product_->stored.reserved_17[0], 0x5A);
  EXPECT_EQ(expected.mic_pod_count, 4);

  // A failed write-back is retried, and the outputs are written all the same.
  product_->description = WithPods(5);
  product_->write_result = 10009;
  expected = Configuration();
  EXPECT_EQ(product_->SnapshotConfiguration(true, &expected, &actual, &missing), 10009);
  // Writes go from one to four, so the failing write is tried three times before 10009 is
  // returned.
  EXPECT_EQ(product_->writes, 4);
  EXPECT_EQ(expected.mic_pod_count, 5);
}

TEST_F(CompositeDeviceTest, SnapshotUsesTheCachedDescriptionUnlessAskedForTheDevice) {
  product_->description = WithPods(1);
  Configuration expected, actual;
  bool missing = false;
  // With no cached description the device is read once.
  ASSERT_EQ(product_->SnapshotConfiguration(false, &expected, &actual, &missing), 0);
  EXPECT_EQ(product_->descriptions, 1);  // nothing cached yet

  product_->SetCachedSystemInfo(std::make_shared<SystemInfo>(WithPods(3)));
  // With a cache and no request for the device, the cached three pods are used without a read;
  // asking for the device reads it again and its single pod wins.
  ASSERT_EQ(product_->SnapshotConfiguration(false, &expected, &actual, &missing), 0);
  EXPECT_EQ(product_->descriptions, 1);
  EXPECT_EQ(actual.mic_pod_count, 3);
  ASSERT_EQ(product_->SnapshotConfiguration(true, &expected, &actual, &missing), 0);
  EXPECT_EQ(product_->descriptions, 2);
  EXPECT_EQ(actual.mic_pod_count, 1);
}

}  // namespace
}  // namespace device::testing
