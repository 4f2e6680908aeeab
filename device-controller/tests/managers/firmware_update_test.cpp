#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>

#include "hold.h"
#include "manager_fixture.h"
#include "stand_in_product.h"

namespace device::testing {
namespace {

using std::chrono::seconds;

std::vector<uint8_t> VideoImage() {
  std::vector<uint8_t> image = {'A', 'I', 'T', '8', '4', '2'};
  image.resize(80, 0x33);
  return image;
}

std::string Text(std::vector<uint8_t> const& bytes) { return std::string(bytes.begin(), bytes.end()); }

// What the update callbacks told, in order: the starts, the progress reports
// and the end must come in this order and nothing after the end.
void ExpectStartProgressFinish(std::vector<Fired> const& fired) {
  auto const updates = Only(fired, {7, 8, 12});
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.front().callback, 7);
  EXPECT_EQ(updates.back().callback, 8);
  EXPECT_EQ(std::count_if(updates.begin(), updates.end(), [](Fired const& f) { return f.callback == 8; }), 1);
  bool progressed = false;
  for (auto const& one : updates) {
    if (one.callback == 12) progressed = true;
    if (one.callback == 7) {
      EXPECT_FALSE(progressed) << "a start after progress";
    }
  }
  EXPECT_TRUE(progressed);
}

class CameraUpdateTest : public DeviceManagerTest {
 protected:
  void SetUp() override {
    package_.Write("version.txt", "system_version:7.0\nvideo:2.0.0\n");
    package_.Write("VIDEO.bin", Text(VideoImage()));
    solo_camera_->SetVersionAfterBurn(sim::CameraModel::AitTarget::kVideo, {0, 2, 0, 0});
    BindPackage();
    PlugCameraProduct();
    manager_->Start();
    AwaitCallback(1);
    AwaitListed();
    product_ = Uuid(camera_hub_);
    ClearFired();
  }

  std::string product_;
};

TEST_F(CameraUpdateTest, UpdateRunsThroughTheCallbacksInOrder) {
  std::string const camera = bus_->InfoOf(solo_camera_node_).device_path;
  std::string target;
  ASSERT_EQ(manager_->UpdateFirmware(product_, &target), 0);
  EXPECT_EQ(target, "7.0");
  auto fired = AwaitCallback(8);
  ExpectStartProgressFinish(fired);
  auto const starts = FiredOf(7);
  for (auto const& start : starts) {
    EXPECT_EQ(start.uuid, product_);
    EXPECT_EQ(start.target, "7.0");
  }
  ASSERT_FALSE(FiredOf(8).empty()) << "the update's end (callback 8) never came";
  auto const finished = FiredOf(8).front();
  EXPECT_EQ(finished.uuid, product_);
  EXPECT_EQ(finished.target, "7.0");
  EXPECT_EQ(finished.error, 0);
  ASSERT_FALSE(FiredOf(12).empty()) << "no progress (callback 12) was reported";
  EXPECT_EQ(FiredOf(12).back().progress.device_progress, 100);

  // The camera restarted during the update; its removal and return were not
  // taken for a product change.
  EXPECT_TRUE(Logged(" >Ingored this device because it runnning fwu: " + camera + std::to_string(kCameraPid)));
  EXPECT_TRUE(Only(FiredSoFar(), {1, 2, 3, 4}).empty());
  std::map<std::string, CompFirmwareUpdateState> states;
  manager_->GetFirmwareUpdateStates(&states);
  EXPECT_TRUE(states.empty());
  auto const record = manager_->GetAllProductRecords().at("room_camera");
  EXPECT_EQ(record.system_info.update_state, kUpToDate);

  SystemInfo info;
  ASSERT_EQ(manager_->GetSystemInfoByUUID(product_, &info), 0);
  EXPECT_EQ(info.package_version, "2.0.0");
  // Nothing newer any more.
  ClearFired();
  EXPECT_EQ(manager_->UpdateFirmware(product_, &target), 10025);
  LetTimePass(seconds(2));
  EXPECT_TRUE(Only(FiredSoFar(), {7, 8, 12}).empty());
}

TEST_F(CameraUpdateTest, ASecondUpdateIsRefusedWhileOneRuns) {
  Hold fetch;
  payload_gate_ = fetch.Point();
  std::string target;
  ASSERT_EQ(manager_->UpdateFirmware(product_, &target), 0);
  // The task is fetching the package: the product is not yet written to, but
  // a second task must not start beside it.
  ASSERT_TRUE(fetch.AwaitReached()) << "the package fetch never began";
  EXPECT_EQ(manager_->UpdateFirmware(product_, &target), 10023);
  std::map<std::string, std::string> started;
  std::map<std::string, int> errors;
  manager_->UpdateAllFirmware(&started, &errors);
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(errors, (std::map<std::string, int>{{product_, 10023}}));
  fetch.Open();

  auto fired = AwaitCallback(8);
  ASSERT_FALSE(FiredOf(8).empty()) << "the update's end (callback 8) never came";
  EXPECT_EQ(FiredOf(8).front().error, 0);
  ExpectStartProgressFinish(fired);
}

// A stop that comes while the package is fetched: the service no longer
// reaches its clients, so the task writes nothing; its end is reported, so
// that the update is not counted as running.
TEST_F(CameraUpdateTest, AStopDuringThePackageFetchWritesNothing) {
  Hold fetch;
  payload_gate_ = fetch.Point();
  std::string target;
  ASSERT_EQ(manager_->UpdateFirmware(product_, &target), 0);
  ASSERT_TRUE(fetch.AwaitReached()) << "the package fetch never began";
  std::thread stopping([this] { manager_->Stop(); });
  AwaitLogged("Stopped periodic fwu check");
  fetch.Open();
  stopping.join();

  EXPECT_TRUE(solo_camera_->ReceivedImage().empty());
  EXPECT_EQ(solo_camera_->Reboots(), 0);
  EXPECT_TRUE(Logged("Firmware update of " + product_ +
                     " ends before its first write, with 10042: the device manager is stopping."));
  auto const fired = Only(AwaitCallback(8), {7, 8, 12});
  ASSERT_EQ(Numbers(fired), (std::vector{7, 8}));
  EXPECT_EQ(fired[1].error, 10042);
  std::map<std::string, CompFirmwareUpdateState> states;
  manager_->GetFirmwareUpdateStates(&states);
  EXPECT_TRUE(states.empty());
}

TEST_F(CameraUpdateTest, AFailedPackageFetchEndsTheUpdateWithItsCode) {
  manager_->BindRequestFirmwarePayload([](ConferenceDeviceType, std::string*) { return 10017; });
  std::string target;
  ASSERT_EQ(manager_->UpdateFirmware(product_, &target), 0);
  auto fired = AwaitCallback(8);
  ASSERT_EQ(Numbers(Only(fired, {7, 8, 12})), (std::vector{7, 8}));
  EXPECT_EQ(FiredOf(8).front().error, 10017);
  EXPECT_EQ(FiredOf(8).front().target, "");
  // The product is free again.
  SystemInfo info;
  EXPECT_EQ(manager_->GetSystemInfoByUUID(product_, &info), 0);
}

// While the camera's update runs, another device takes the camera's port:
// another maker's device with the camera's product id, or another product of
// the maker. The rebuild that follows the update announces the camera gone,
// and with it the product it alone made up, and builds nothing of the device
// in its place.
class CameraReplacedDuringUpdateTest : public CameraUpdateTest,
                                       public ::testing::WithParamInterface<sim::SimDeviceSpec> {};

TEST_P(CameraReplacedDuringUpdateTest, TheRebuildAnnouncesTheCameraGone) {
  // As the service does: a finished update drops the product and builds it anew.
  on_finished_ = [this](std::string const& uuid) { manager_->ReEnumerateCompositeDevice(uuid); };
  Hold fetch;
  payload_gate_ = fetch.Point();
  std::string const camera = Uuid(solo_camera_node_);
  std::string target;
  ASSERT_EQ(manager_->UpdateFirmware(product_, &target), 0);
  ASSERT_TRUE(fetch.AwaitReached()) << "the package fetch never began";
  {
    PauseScope paused(*this);
    bus_->Unplug(solo_camera_node_);
    ASSERT_EQ(Uuid(bus_->Plug(camera_hub_, 1, GetParam())), camera) << "not at the camera's port";
  }
  fetch.Open();

  AwaitLogged("ReEnumerateCompositeDevice: Re-enumerating composite device.\n");
  auto const gone = Only(FiredSoFar(), {2, 4});
  ASSERT_EQ(Numbers(gone), (std::vector{4, 2})) << "fired:" << Describe(gone);
  EXPECT_EQ(gone[0].uuid, product_);
  EXPECT_EQ(Uuids(gone[0].info.devices), std::vector{camera});
  LetTimePass(seconds(3));
  auto const built = Only(FiredSoFar(), {1, 3});
  EXPECT_TRUE(built.empty()) << "fired:" << Describe(built);
  std::vector<SystemInfo> products;
  std::map<std::string, int> errors;
  manager_->GetAllSystemInfo(&products, &errors);
  EXPECT_TRUE(products.empty());
}

INSTANTIATE_TEST_SUITE_P(OtherIds, CameraReplacedDuringUpdateTest,
                         ::testing::Values(sim::SimDeviceSpec{0x1234, kCameraPid, "Other Maker's Camera", 0},
                                           sim::SimDeviceSpec{kVexaVendorId, 0x0aff, "Other Product", 0}));

// The package: table hub 2.0.5, TV hub 2.1.0 with BLE 2.1.1, camera 2.2.0
// with BLE 2.7, mic pods 2.3.0 and mic-pod hubs 2.4.0.
constexpr char kRoomVersionFile[] =
    "Mervane_System_Version:2.0.0\nMervane_TableHub:2.0.5\nMervane_TVHub:2.1.0\nMervane_Audio:2.1.1\n"
    "Mervane_VideoBuild:2.2.0\nMervane_BLE:2.0.7\nMervane_MicPod:2.3.0\nMervane_Splitter:2.4.0\n";

class RoomSystemUpdateTest : public DeviceManagerTest {
 protected:
  void SetUp() override {
    package_.Write("version.txt", kRoomVersionFile);
    package_.Write("TABLEHUB.bin", std::string(700, 'Z'));
    BindPackage();
    PlugRoomSystem();
    // Everything is current but the table hub.
    camera_->SetVideoVersion(2, 2, 0);
    camera_->SetBleVersion(2, 7);
    audio_->SetVersion(2, 1, 0);
    audio_->SetAudioBleReply({0, 1, 0, 1, 2});
    TopologyReport report = DefaultTopology();
    report.package[0] = 2;
    report.nodes = {{0x10, 2, 0, 5}, {0x21, 2, 3, 0}, {0x22, 2, 3, 0}};
    SetTopology(report);
    table_->SetVersion("1.0.0");
    manager_->Start();
    AwaitCallback(1);
    AwaitListed();
    LetTimePass(seconds(2));
    product_ = Uuid(system_hub_);
    ClearFired();
  }

  std::string product_;
};

TEST_F(RoomSystemUpdateTest, UpdateStopsPollingAndTheServiceRebuildsTheProductAfterwards) {
  // As the service does: a finished update drops the product and builds it anew.
  on_finished_ = [this](std::string const& uuid) { manager_->ReEnumerateCompositeDevice(uuid); };
  std::map<std::string, std::string> started;
  std::map<std::string, int> errors;
  manager_->UpdateAllFirmware(&started, &errors);
  EXPECT_EQ(started, (std::map<std::string, std::string>{{product_, "2.0.0"}}));
  EXPECT_TRUE(errors.empty());

  // The table hub applies its image for minutes; with polling and the HID
  // monitor stopped for the update, nothing else runs meanwhile, so time may
  // jump through it.
  clock_->SetMode(VirtualClock::Mode::kInstant);
  auto fired = AwaitCallback(8);
  clock_->SetMode(VirtualClock::Mode::kManual);
  ExpectStartProgressFinish(fired);
  ASSERT_FALSE(FiredOf(8).empty()) << "the update's end (callback 8) never came";
  auto const finished = FiredOf(8).front();
  EXPECT_EQ(finished.error, 0);
  EXPECT_EQ(finished.target, "2.0.0");
  ASSERT_FALSE(FiredOf(7).empty()) << "the update's start (callback 7) never came";
  EXPECT_EQ(FiredOf(7).front().current, "2.0.0");
  EXPECT_EQ(table_->ReceivedImage().size(), 700u);
  // The outcome is kept on the product.
  Configuration stored = *Configuration::Unpack(audio_->StoredConfiguration());
  EXPECT_EQ(stored.last_update_status, kVexaUpdateSuccess);
  EXPECT_NE(stored.last_update_time, 0u);

  // Rebuilt without a removal, and polled again afterwards.
  fired = AwaitCallback(1);
  EXPECT_EQ(fired.back().uuid, product_);
  AwaitListed();
  EXPECT_TRUE(FiredOf(2).empty());
  TopologyReport report = DefaultTopology();
  report.package[0] = 2;
  report.nodes = {{0x10, 2, 0, 5}, {0x21, 2, 3, 0}, {0x22, 2, 3, 0}, {0x23, 2, 3, 0}};
  SetTopology(report);
  // The table hub's own re-enumeration after its update may also be reported
  // (as a component without its product, while the product is rebuilt), so
  // the poll's report is picked out by what it carries.
  auto const pod_added = [](Fired const& one) {
    return one.callback == 3 && Kinds(one.info.devices) == std::vector{DeviceType::kMicPod};
  };
  fired = Await([&](std::vector<Fired> const& all) { return std::any_of(all.begin(), all.end(), pod_added); });
  auto const poll = std::find_if(fired.begin(), fired.end(), pod_added);
  ASSERT_NE(poll, fired.end());
  EXPECT_EQ(poll->error, 0);
  EXPECT_EQ(Uuids(poll->info.devices), (std::vector<std::string>{"0x0023"}));
}

TEST_F(RoomSystemUpdateTest, WhileItUpdatesTheProductAndItsComponentsAreBusy) {
  PlugCameraProduct();
  AwaitCallback(1);
  AwaitListed();
  ClearFired();
  std::string target;
  ASSERT_EQ(manager_->UpdateFirmware(product_, &target), 0);
  AwaitLogged("Updating device " + product_);
  // The table hub then takes minutes of virtual time to restart: the update
  // runs through everything below.

  // Asked by the product's identifier or by that of any of its components.
  Configuration config, expected, actual;
  bool missing = false;
  SystemInfo info;
  for (std::string const& uuid : {product_, Uuid(camera_node_), Uuid(audio_node_), Uuid(table_node_)}) {
    EXPECT_EQ(manager_->GetSystemInfoByUUID(uuid, &info), 10023) << uuid;
    EXPECT_EQ(manager_->GetDeviceConfigByUUID(uuid, &config), 10023) << uuid;
    EXPECT_EQ(manager_->GetDeviceConfigSnapShot(uuid, true, &expected, &actual, &missing), 10023) << uuid;
    EXPECT_EQ(manager_->SetDeviceConfigByUUID(uuid, config), 10023) << uuid;
  }
  std::vector<SystemInfo> products;
  std::map<std::string, int> errors;
  EXPECT_EQ(manager_->GetAllSystemInfo(&products, &errors), 0);
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(products[0].uuid, Uuid(camera_hub_));
  EXPECT_TRUE(errors.empty());

  // Maker devices of the kinds such an update takes off the bus and back are
  // dropped whatever product they belong to; other kinds are not. The monitor
  // reports them in this order, so once the last is dropped all were seen.
  struct Case {
    uint16_t pid;
    bool dropped;
  };
  Case const cases[] = {{kCameraHubPids[1], false}, {kCameraPid, true},     {kAudioHubPid, true},
                        {kTableHubPid, true},       {kCaldorPartPid, true}, {kSystemHubPidA, true},
                        {kSystemHubPidB, true},     {kUsb3HubPid, true}};
  std::string const dropped_line = " >Ingored this device because it runnning fwu: ";
  std::vector<std::string> texts;
  uint32_t port = 5;
  for (Case const& c : cases) {
    std::string const node = bus_->Plug(root_, port++, {kVexaVendorId, c.pid, "Device", 0});
    texts.push_back(bus_->InfoOf(node).device_path + std::to_string(c.pid));
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (cases[i].dropped) AwaitLogged(dropped_line + texts[i]);
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_TRUE(Logged(">Arrival " + texts[i])) << cases[i].pid;
    EXPECT_EQ(Logged(dropped_line + texts[i]), cases[i].dropped) << cases[i].pid;
  }
  LetTimePass(seconds(3));
  EXPECT_TRUE(Only(FiredSoFar(), {1, 2, 3, 4, 8}).empty());

  clock_->SetMode(VirtualClock::Mode::kInstant);
  AwaitCallback(8);
  clock_->SetMode(VirtualClock::Mode::kManual);
  ASSERT_FALSE(FiredOf(8).empty()) << "the update's end (callback 8) never came";
  EXPECT_EQ(FiredOf(8).back().error, 0);
  EXPECT_EQ(manager_->GetSystemInfoByUUID(product_, &info), 0);
}

TEST_F(RoomSystemUpdateTest, NothingNewerIsRefusedWithoutCallbacks) {
  table_->SetVersion("2.0.5");
  std::string target;
  EXPECT_EQ(manager_->UpdateFirmware(product_, &target), 10025);
  manager_->BindRequestFirmwarePayload({});
  LetTimePass(seconds(2));
  EXPECT_TRUE(Only(FiredSoFar(), {7, 8, 12}).empty());
  std::map<std::string, CompFirmwareUpdateState> states;
  manager_->GetFirmwareUpdateStates(&states);
  EXPECT_TRUE(states.empty());
}

// A stand-in that keeps a configuration record, as a full room system does in
// its audio hub, and stores its update's outcome in it by a read and a write,
// between which the test may hold it.
class RecordKeepingStandIn : public StandInProduct {
 public:
  using StandInProduct::StandInProduct;

  int GetDeviceConfig(Configuration* config) override {
    std::lock_guard lock(record_mutex_);
    *config = record_;
    return 0;
  }
  int SetDeviceConfig(Configuration const& config) override {
    if (auto held = std::exchange(next_write_held_, nullptr)) held();
    std::lock_guard lock(record_mutex_);
    record_ = config;
    return 0;
  }
  int SetLastUpdateTime(uint64_t const& time, uint8_t const& status) override {
    Configuration stored;
    GetDeviceConfig(&stored);
    if (between_read_and_write_) between_read_and_write_();
    stored.last_update_time = time;
    stored.last_update_status = status;
    return SetDeviceConfig(stored);
  }
  Configuration Record() {
    Configuration record;
    GetDeviceConfig(&record);
    return record;
  }

  std::function<void()> between_read_and_write_;
  // Runs once, in the next write of the record, before it is written.
  std::function<void()> next_write_held_;

 private:
  std::mutex record_mutex_;
  Configuration record_;
};

// Updates of products that the test holds halfway and ends as it likes.
class StandInUpdateTest : public DeviceManagerTest {
 protected:
  void SetUp() override {
    package_.Write("version.txt", "system_version:7.0\n");
    BindPackage();
    manager_->Start();
  }

  std::shared_ptr<StandInProduct> List(std::string const& uuid) {
    auto product = std::make_shared<StandInProduct>(uuid, clock_);
    VexaDeviceManagerTestPeer::List(*manager_, product);
    return product;
  }
};

TEST_F(StandInUpdateTest, AnUpdateThatEndsWithoutItsReportIsReportedWithItsOwnResult) {
  struct Case {
    int result;
    std::string version;  // of callback 8
  };
  for (Case const& c : {Case{0, "7.0"}, Case{10037, ""}}) {
    ClearFired();
    auto product = List("0x" + std::to_string(1000 + c.result));
    product->EndUpdateWith(c.result, false);
    product->Release();
    std::string target;
    ASSERT_EQ(manager_->UpdateFirmware(product->GetUUID(), &target), 0);
    auto const fired = Only(AwaitCallback(8), {7, 8});
    ASSERT_EQ(Numbers(fired), (std::vector{7, 8})) << c.result;
    EXPECT_EQ(fired[1].error, c.result);
    EXPECT_EQ(fired[1].target, c.version);
    EXPECT_EQ(product->LastUpdateStatus(), c.result == 0 ? kVexaUpdateSuccess : kVexaUpdateFail);
  }
}

// An outcome that cannot be stored on the product is logged with the product
// and the code; a product that keeps no such record says so, which is not
// logged.
TEST_F(StandInUpdateTest, AnOutcomeThatCannotBeStoredIsLogged) {
  struct Case {
    std::string uuid;
    int answer;
    bool logged;
  };
  for (Case const& c : {Case{"0x1001", 10009, true}, Case{"0x1002", 30003, false}}) {
    auto product = List(c.uuid);
    product->AnswerRecordWith(c.answer);
    product->Release();
    std::string target;
    ASSERT_EQ(manager_->UpdateFirmware(c.uuid, &target), 0);
    // Callback 8 comes once the task has ended, after it stored the outcome.
    AwaitCallback(8);
    ClearFired();
    std::string const line =
        "The last update time of " + c.uuid + " could not be stored: error " + std::to_string(c.answer) + ".";
    EXPECT_EQ(Logged(line), c.logged) << c.uuid;
  }
}

// The update stores its outcome after its end was reported, when the product
// is no longer busy: a client's write of new counts that comes meanwhile must
// neither lose the counts nor erase the update's time.
TEST_F(StandInUpdateTest, AClientsConfigurationWriteAndTheUpdatesRecordKeepBoth) {
  auto product = std::make_shared<RecordKeepingStandIn>("0x1234", clock_);
  VexaDeviceManagerTestPeer::List(*manager_, product);
  Configuration before;
  before.mic_pod_count = 1;
  before.last_update_time = 1000;
  before.last_update_status = kVexaUpdateFail;
  product->SetDeviceConfig(before);
  Hold between;
  product->between_read_and_write_ = between.Point();
  product->Release();
  std::string target;
  ASSERT_EQ(manager_->UpdateFirmware("0x1234", &target), 0);
  ASSERT_TRUE(between.AwaitReached()) << "the update never stored its outcome";

  Configuration counts;  // without a time: the update history is kept
  counts.mic_pod_count = 4;
  counts.speaker_count = 2;
  std::atomic<int> written{-1};
  std::jthread client([&] { written = manager_->SetDeviceConfigByUUID("0x1234", counts); });
  // Room for a write that does not wait for the update's record.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  between.Open();
  client.join();
  AwaitCallback(8);

  EXPECT_EQ(written, 0);
  Configuration const stored = product->Record();
  EXPECT_EQ(stored.mic_pod_count, 4);
  EXPECT_EQ(stored.speaker_count, 2);
  EXPECT_EQ(stored.last_update_status, kVexaUpdateSuccess);
  EXPECT_GT(stored.last_update_time, 1000u);
}

// A client's configuration write that reaches the product when its update's
// package is in: the update begins its writes only after the client's write
// has ended.
TEST_F(StandInUpdateTest, AnUpdateBeginsNoWriteWhileAClientsConfigurationWriteRuns) {
  auto product = std::make_shared<RecordKeepingStandIn>("0x1234", clock_);
  VexaDeviceManagerTestPeer::List(*manager_, product);
  product->Release();
  Hold fetch;
  payload_gate_ = fetch.Point();
  std::string target;
  ASSERT_EQ(manager_->UpdateFirmware("0x1234", &target), 0);
  ASSERT_TRUE(fetch.AwaitReached()) << "the package fetch never began";

  Hold write;
  product->next_write_held_ = write.Point();
  Configuration counts;
  counts.mic_pod_count = 4;
  std::atomic<int> written{-1};
  std::jthread client([&] { written = manager_->SetDeviceConfigByUUID("0x1234", counts); });
  ASSERT_TRUE(write.AwaitReached()) << "the client's write never began";
  fetch.Open();
  // Room for an update that does not wait for the client's write.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(product->Updates(), 0) << "the update began while the client's write ran";
  write.Open();
  client.join();
  AwaitCallback(8);

  EXPECT_EQ(written, 0);
  EXPECT_EQ(product->Updates(), 1);
  Configuration const stored = product->Record();
  EXPECT_EQ(stored.mic_pod_count, 4);
  EXPECT_EQ(stored.last_update_status, kVexaUpdateSuccess);
}

TEST_F(StandInUpdateTest, AProductDroppedDuringItsUpdateEndsItWithDeviceNotFound) {
  auto product = List("0x1234");
  std::string target;
  ASSERT_EQ(manager_->UpdateFirmware("0x1234", &target), 0);
  product->AwaitUpdateRunning();
  manager_->ReEnumerateCompositeDevice("0x1234");
  product->Release();
  AwaitCallback(8);
  ASSERT_FALSE(FiredOf(8).empty()) << "the update's end (callback 8) never came";
  auto const finished = FiredOf(8).back();
  EXPECT_EQ(finished.uuid, "0x1234");
  EXPECT_EQ(finished.target, "");
  EXPECT_EQ(finished.error, 10006);
}

TEST_F(StandInUpdateTest, StopWaitsForTheRunningUpdateAndStartsNoOther) {
  auto running = List("0x1111");
  auto other = List("0x2222");
  other->Release();
  std::string target;
  ASSERT_EQ(manager_->UpdateFirmware("0x1111", &target), 0);
  running->AwaitUpdateRunning();

  std::atomic<int> status_when_stopped{-2};
  std::thread stopping([&] {
    manager_->Stop();
    status_when_stopped = running->LastUpdateStatus();
  });
  AwaitLogged("Stopped periodic fwu check");
  EXPECT_EQ(manager_->UpdateFirmware("0x2222", &target), 10023);
  std::map<std::string, std::string> started;
  std::map<std::string, int> errors;
  manager_->UpdateAllFirmware(&started, &errors);
  EXPECT_TRUE(started.empty());
  // Room for a Stop that did not wait to return before the update ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  running->Release();
  stopping.join();

  // Stop returned after the update had ended and its outcome was stored.
  EXPECT_EQ(status_when_stopped, kVexaUpdateSuccess);
  EXPECT_EQ(other->Updates(), 0);
  for (auto const& one : Only(FiredSoFar(), {7, 8})) EXPECT_EQ(one.uuid, "0x1111");
}

}  // namespace
}  // namespace device::testing
