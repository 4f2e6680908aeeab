#include <gtest/gtest.h>

#include "failing_listings.h"
#include "manager_fixture.h"
#include "stand_in_product.h"

namespace device::testing {
namespace {

using std::chrono::seconds;

constexpr char kBurstWaits[] =
    "Cannot read the attached USB devices: arrivals wait for the next burst, after the settle time";

TEST_F(DeviceManagerTest, ProductsAttachedAtStartAreAssembledRootHubFirst) {
  PlugRoomSystem();
  PlugCameraProduct();
  manager_->Start();

  // The enumeration lists a hub after the devices below it; the camera, audio
  // hub and table hub therefore arrive before the system hub and are still
  // applied after it, so that none of them is reported without a product.
  auto fired = AwaitCallback(1, 2);
  LetTimePass(seconds(2));
  EXPECT_EQ(Numbers(FiredSoFar()), (std::vector{1, 1}));
  ASSERT_EQ(fired.size(), 2u);
  std::map<std::string, Fired> by_uuid = {{fired[0].uuid, fired[0]}, {fired[1].uuid, fired[1]}};
  ASSERT_TRUE(by_uuid.contains(Uuid(system_hub_)));
  ASSERT_TRUE(by_uuid.contains(Uuid(camera_hub_)));
  EXPECT_EQ(by_uuid[Uuid(system_hub_)].error, 0);
  EXPECT_EQ(by_uuid[Uuid(system_hub_)].info.type, ConferenceDeviceType::kCaldor);
  // The camera-only product takes the identifier of the hub above the camera.
  EXPECT_EQ(by_uuid[Uuid(camera_hub_)].info.type, ConferenceDeviceType::kCaldorCamera);

  std::vector<SystemInfo> products;
  std::map<std::string, int> errors;
  EXPECT_EQ(manager_->GetAllSystemInfo(&products, &errors), 0);
  EXPECT_EQ(products.size(), 2u);
  EXPECT_TRUE(errors.empty());
  auto records = manager_->GetAllProductRecords();
  EXPECT_TRUE(records.contains("room_system"));
  EXPECT_TRUE(records.contains("room_camera"));
}

TEST_F(DeviceManagerTest, AHotPlugBurstIsAppliedOnceTheSettleTimeAfterItsLastEvent) {
  using std::chrono::milliseconds;
  // Time moves only here. Waiting on the clock: the polling thread always, the
  // monitor while a report is due, the settle timer while armed.
  PauseScope paused(*this);
  manager_->Start();
  auto const start = clock_->Elapsed();
  ASSERT_TRUE(clock_->WaitForBlocked(1));
  // Two table hubs without a product, reported one second apart.
  std::string const first = bus_->Plug(root_, 1, {kVexaVendorId, kTableHubPid, "Table Hub", 0});
  ASSERT_TRUE(clock_->WaitForBlocked(2));
  clock_->Advance(seconds(1));
  std::string const second = bus_->Plug(root_, 2, {kVexaVendorId, kTableHubPid, "Table Hub", 0});
  // The monitor waits for `second` only once it has handed over `first`.
  ASSERT_TRUE(clock_->WaitForBlocked(3));
  clock_->Advance(seconds(1));
  // Another vendor's device, which the manager ignores, serves the same way
  // to know that `second` was handed over.
  bus_->Plug(root_, 3, {0x05e3, 0x0610, "Hub", 0});
  ASSERT_TRUE(clock_->WaitForBlocked(3));
  clock_->Advance(milliseconds(1499));
  ASSERT_TRUE(clock_->WaitForBlocked(2));
  EXPECT_TRUE(FiredSoFar().empty());

  clock_->Advance(milliseconds(1));
  auto const fired = AwaitCallback(3, 2);
  ASSERT_EQ(Numbers(fired), (std::vector{3, 3}));
  std::vector<std::string> const uuids = {Uuid(first), Uuid(second)};
  for (std::size_t i = 0; i < fired.size(); ++i) {
    EXPECT_EQ(fired[i].error, 20001);
    EXPECT_EQ(fired[i].at, start + milliseconds(3500));
    ASSERT_EQ(fired[i].info.devices.size(), 1u);
    EXPECT_EQ(fired[i].info.devices[0].uuid, uuids[i]);
  }
  PausePump(false);
  LetTimePass(seconds(4));
  EXPECT_EQ(FiredSoFar().size(), 2u);
}

TEST_F(DeviceManagerTest, PlugAndUnplugAnnounceAndDropProducts) {
  manager_->Start();
  PlugCameraProduct();
  auto added = AwaitCallback(1);
  ASSERT_FALSE(added.empty()) << "the camera product (callback 1) never came";
  EXPECT_EQ(added[0].error, 0);
  EXPECT_EQ(added[0].uuid, Uuid(camera_hub_));

  PlugRoomSystem(3);
  added = AwaitCallback(1, 2);
  EXPECT_EQ(added.back().uuid, Uuid(system_hub_));

  // The audio hub takes the speakers along. Without it the topology cannot be
  // read, so polling stays out of it.
  std::string const audio_uuid = Uuid(audio_node_);
  LetTimePass(seconds(2));
  ClearFired();
  Unplug(audio_node_);
  auto fired = AwaitCallback(6, 2);
  ASSERT_EQ(Numbers(fired), (std::vector{4, 6, 6}));
  ASSERT_EQ(fired[0].info.devices.size(), 1u);
  EXPECT_EQ(fired[0].info.devices[0].type, DeviceType::kAudio);
  EXPECT_EQ(fired[0].info.devices[0].uuid, audio_uuid);
  for (auto const& speakers : {fired[1], fired[2]}) {
    EXPECT_EQ(speakers.uuid, Uuid(system_hub_));
    EXPECT_EQ(speakers.hub_uuid, audio_uuid);
  }
  EXPECT_EQ(Kinds(fired[1].info.devices), (std::vector{DeviceType::kLeftSpeaker}));
  EXPECT_EQ(Kinds(fired[2].info.devices), (std::vector{DeviceType::kRightSpeaker}));

  // Unplugging a hub reports its devices deepest first; the hub that roots the
  // product is applied first and drops the product with all of it.
  std::string const system_uuid = Uuid(system_hub_);
  ClearFired();
  Unplug(system_hub_);
  AwaitCallback(2);
  LetTimePass(seconds(2));
  fired = Only(FiredSoFar(), {1, 2, 3, 4, 5, 6});
  ASSERT_EQ(Numbers(fired), (std::vector{2}));
  EXPECT_EQ(fired[0].uuid, system_uuid);

  std::string const camera_hub_uuid = Uuid(camera_hub_);
  Unplug(camera_hub_);
  fired = AwaitCallback(2, 2);
  EXPECT_EQ(fired.back().uuid, camera_hub_uuid);
  std::vector<SystemInfo> products;
  std::map<std::string, int> errors;
  manager_->GetAllSystemInfo(&products, &errors);
  EXPECT_TRUE(products.empty());
  EXPECT_FALSE(manager_->GetAllProductRecords().at("room_system").system_info.connection_state ==
               kConnected);
}

// The host's event queue overflowed as the product left: once the monitor has
// read what is attached, the product is gone all the same.
TEST_F(DeviceManagerTest, AProductWhoseRemovalWasLostIsDroppedAfterTheLoss) {
  manager_->Start();
  PlugCameraProduct();
  AwaitCallback(1);
  std::string const uuid = Uuid(camera_hub_);
  ClearFired();
  bus_->LoseHotPlugEvents();
  Unplug(camera_hub_);
  auto const dropped = Only(AwaitCallback(2), {2});
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].uuid, uuid);
  std::vector<SystemInfo> products;
  std::map<std::string, int> errors;
  manager_->GetAllSystemInfo(&products, &errors);
  EXPECT_TRUE(products.empty());
}

TEST_F(DeviceManagerTest, RemovingTheTableHubTakesItsMicPodsAndPodHubsAlong) {
  PlugRoomSystem();
  TopologyReport report = DefaultTopology();
  report.nodes.push_back({0x31});
  SetTopology(report);
  manager_->Start();
  AwaitCallback(1);
  AwaitListed();
  ClearFired();

  // A polling pass that runs while the table hub is gone but its removal not
  // yet applied finds the devices behind it gone first. Unplugged right after
  // a pass, the removal has the four seconds to the next one.
  std::string const table_uuid = Uuid(table_node_);
  auto const requests = audio_->OutputReports().size();
  auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (audio_->OutputReports().size() == requests && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Unplug(table_node_);
  AwaitCallback(6, 2);
  auto const fired = Only(FiredSoFar(), {4, 5, 6});
  ASSERT_EQ(Numbers(fired), (std::vector{4, 6, 6}));
  ASSERT_EQ(fired[0].info.devices.size(), 1u);
  EXPECT_EQ(fired[0].info.devices[0].type, DeviceType::kTableHub);
  EXPECT_EQ(fired[0].info.devices[0].uuid, table_uuid);
  for (auto const& behind : {fired[1], fired[2]}) {
    EXPECT_EQ(behind.uuid, Uuid(system_hub_));
    EXPECT_EQ(behind.hub_uuid, table_uuid);
  }
  EXPECT_EQ(Kinds(fired[1].info.devices), (std::vector{DeviceType::kMicPod, DeviceType::kMicPod}));
  EXPECT_EQ(Kinds(fired[2].info.devices), (std::vector{DeviceType::kMicPodHub}));
}

TEST_F(DeviceManagerTest, AComponentPluggedLaterIsAttachedToItsProduct) {
  manager_->Start();
  SetTopology(DefaultTopology());
  system_hub_ = bus_->Plug(root_, 1, {kVexaVendorId, kSystemHubPidA, "System Hub", 0});
  audio_node_ = bus_->Plug(system_hub_, 2, {kVexaVendorId, kAudioHubPid, "Display Hub", 0}, audio_);
  AwaitCallback(1);
  AwaitListed();
  ClearFired();

  table_node_ = bus_->Plug(system_hub_, 3, {kVexaVendorId, kTableHubPid, "Table Hub", 0}, table_);
  auto fired = AwaitCallback(3);
  ASSERT_FALSE(fired.empty()) << "the table hub's addition (callback 3) never came";
  EXPECT_EQ(fired[0].error, 0);
  EXPECT_EQ(fired[0].uuid, Uuid(system_hub_));
  // The record describes the whole product afterwards.
  auto const kinds = Kinds(fired[0].info.devices);
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), DeviceType::kTableHub), kinds.end());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), DeviceType::kAudio), kinds.end());
}

TEST_F(DeviceManagerTest, RefusedArrivals) {
  manager_->Start();
  // A table hub with no product above it.
  std::string const table = bus_->Plug(root_, 1, {kVexaVendorId, kTableHubPid, "Table Hub", 0}, table_);
  auto fired = AwaitCallback(3);
  ASSERT_FALSE(fired.empty()) << "the table hub's refusal (callback 3) never came";
  EXPECT_EQ(fired[0].error, 20001);
  EXPECT_EQ(fired[0].info.uuid, "");
  ASSERT_EQ(fired[0].info.devices.size(), 1u);
  EXPECT_EQ(fired[0].info.devices[0].pid, kTableHubPid);
  EXPECT_EQ(fired[0].info.devices[0].uuid, Uuid(table));

  // A camera below no hub that the maker knows.
  std::string const hub = bus_->Plug(root_, 2, {0x05e3, 0x0610, "Hub", 0});
  std::string const camera = bus_->Plug(hub, 1, {kVexaVendorId, kCameraPid, "Caldor Camera", 0}, solo_camera_);
  fired = AwaitCallback(1);
  EXPECT_EQ(fired.back().error, 20007);
  EXPECT_EQ(fired.back().uuid, Uuid(camera));

  // A second full room system on the same host.
  PlugRoomSystem(3);
  AwaitCallback(1, 2);
  std::string const second = bus_->Plug(root_, 4, {kVexaVendorId, kSystemHubPidB, "System Hub", 0});
  fired = AwaitCallback(1, 3);
  EXPECT_EQ(fired.back().error, 20005);
  EXPECT_EQ(fired.back().uuid, Uuid(second));

  // Another vendor's device: not even a log line.
  ClearFired();
  std::string const other = bus_->Plug(root_, 5, {0x046d, kCameraPid, "Webcam", 0});
  LetTimePass(seconds(4));
  EXPECT_TRUE(FiredSoFar().empty());
  EXPECT_FALSE(Logged(">Arrival " + bus_->InfoOf(other).device_path + std::to_string(kCameraPid)));
  EXPECT_TRUE(Logged(">Arrival " + bus_->InfoOf(second).device_path + std::to_string(kSystemHubPidB)));
}

// A product whose devices cannot be read when it arrives is neither refused
// nor built without them: its arrivals wait for the next burst until the
// devices can be read, and it is then built whole. Here the camera sits
// behind the system's USB3 hub, which is found by listing every device.
TEST_F(DeviceManagerTest, AnArrivalThatCannotBeReadWaitsAndIsBuiltWhole) {
  struct Case {
    char const* what;
    FailingListings::Failing failing;
  };
  Case const cases[] = {{"every question fails", FailingListings::Failing::kEverything},
                        {"the listing of every device fails", FailingListings::Failing::kFullListing}};
  auto host = std::make_shared<FailingListings>(bus_, false);
  CreateManager(host);
  manager_->Start();
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    host->SetFailing(c.failing);
    std::string usb3_hub;
    {
      PauseScope paused(*this);
      SetTopology(DefaultTopology());
      system_hub_ = bus_->Plug(root_, 1, {kVexaVendorId, kSystemHubPidA, "System Hub", 0});
      audio_node_ = bus_->Plug(system_hub_, 2, {kVexaVendorId, kAudioHubPid, "Display Hub", 0}, audio_);
      table_node_ = bus_->Plug(system_hub_, 3, {kVexaVendorId, kTableHubPid, "Table Hub", 0}, table_);
      usb3_hub = bus_->Plug(root_, 2, {kVexaVendorId, kUsb3HubPid, "USB3 Hub", 0});
      camera_node_ = bus_->Plug(usb3_hub, 1, {kVexaVendorId, kCameraPid, "Caldor Camera", 0}, camera_);
    }
    LetTimePass(seconds(6));
    EXPECT_TRUE(FiredSoFar().empty());

    host->SetFailing(FailingListings::Failing::kNothing);
    AwaitCallback(1);
    AwaitListed();
    LetTimePass(seconds(2));
    auto const added = FiredOf(1);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].error, 0);
    EXPECT_EQ(added[0].uuid, Uuid(system_hub_));
    auto const kinds = Kinds(added[0].info.devices);
    for (DeviceType kind : {DeviceType::kTableHub, DeviceType::kAudio, DeviceType::kVideo}) {
      EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << static_cast<int>(kind);
    }

    Unplug(system_hub_);
    Unplug(usb3_hub);
    AwaitCallback(2);
    LetTimePass(seconds(2));
    ClearFired();
  }
  EXPECT_EQ(LinesLogged(kBurstWaits), 2u) << "one line for each run of bursts that waited";
}

TEST_F(DeviceManagerTest, TwoSystemHubsOfOneProductBuildOneProduct) {
  manager_->Start();
  std::string const upper = bus_->Plug(root_, 1, {kVexaVendorId, kSystemHubPidA, "System Hub", 0});
  SetTopology(DefaultTopology());
  std::string const lower = bus_->Plug(upper, 4, {kVexaVendorId, kSystemHubPidB, "System Hub", 0});
  bus_->Plug(lower, 1, {kVexaVendorId, kAudioHubPid, "Display Hub", 0}, audio_);
  AwaitCallback(1);
  LetTimePass(seconds(3));
  auto fired = FiredSoFar();
  ASSERT_EQ(Numbers(fired), (std::vector{1}));
  EXPECT_EQ(fired[0].uuid, Uuid(upper));
}

TEST_F(DeviceManagerTest, ReEnumerationRebuildsTheProductWithoutRemovingIt) {
  PlugCameraProduct();
  manager_->Start();
  AwaitCallback(1);
  AwaitListed();
  ClearFired();
  manager_->ReEnumerateCompositeDevice(Uuid(camera_hub_));
  std::vector<SystemInfo> products;
  std::map<std::string, int> errors;
  manager_->GetAllSystemInfo(&products, &errors);
  EXPECT_TRUE(products.empty());
  auto fired = AwaitCallback(1);
  ASSERT_EQ(Numbers(fired), (std::vector{1}));
  EXPECT_EQ(fired[0].uuid, Uuid(camera_hub_));
}

// A rebuild whose read fails leaves the product listed, and rebuilds it once
// a read succeeds: it is announced again, and never announced gone.
TEST_F(DeviceManagerTest, ARebuildWhoseReadFailsWaitsForARead) {
  auto host = std::make_shared<FailingListings>(bus_, false);
  CreateManager(host);
  PlugCameraProduct();
  manager_->Start();
  AwaitCallback(1);
  AwaitListed();
  std::string const uuid = Uuid(camera_hub_);
  ClearFired();

  host->SetFailing(true);
  manager_->ReEnumerateCompositeDevice(uuid);
  LetTimePass(seconds(4));
  EXPECT_TRUE(FiredSoFar().empty());
  SystemInfo info;
  EXPECT_EQ(manager_->GetSystemInfoByUUID(uuid, &info), 0) << "the product is not listed while the read fails";

  host->SetFailing(false);
  auto const added = AwaitCallback(1);
  ASSERT_FALSE(added.empty()) << "the rebuilt product (callback 1) never came";
  EXPECT_EQ(added[0].error, 0);
  EXPECT_EQ(added[0].uuid, uuid);
  AwaitListed();
  EXPECT_TRUE(FiredOf(2).empty());
  EXPECT_EQ(manager_->GetSystemInfoByUUID(uuid, &info), 0);
}

// A product that left while it was busy lost its removal events; the rebuild
// that follows its update finds it gone and announces it so, as an unplug
// outside an update is announced.
TEST_F(DeviceManagerTest, AProductThatLeftDuringItsUpdateIsAnnouncedGoneByTheRebuild) {
  package_.Write("version.txt", "system_version:7.0\n");
  BindPackage();
  // As the service does: a finished update drops the product and builds it anew.
  on_finished_ = [this](std::string const& uuid) { manager_->ReEnumerateCompositeDevice(uuid); };
  manager_->Start();
  // A product on a device of the bus, whose update the test holds.
  std::string const hub = bus_->Plug(root_, 1, {kVexaVendorId, kCameraHubPids[0], "Camera Hub", 0});
  std::string const uuid = Uuid(hub);
  auto product = std::make_shared<StandInProduct>(uuid, clock_);
  VexaDeviceManagerTestPeer::List(*manager_, product);
  ClearFired();
  std::string target;
  ASSERT_EQ(manager_->UpdateFirmware(uuid, &target), 0);
  product->AwaitUpdateRunning();

  std::string const dropped = " >Ingored this device because it runnning fwu: " + bus_->InfoOf(hub).device_path +
                              std::to_string(kCameraHubPids[0]);
  Unplug(hub);
  AwaitLogged(dropped);
  product->EndUpdateWith(10009, true);
  product->Release();
  auto const fired = Only(AwaitCallback(2), {1, 2, 8});
  ASSERT_EQ(Numbers(fired), (std::vector{8, 2}));
  EXPECT_EQ(fired[0].error, 10009);
  EXPECT_EQ(fired[1].uuid, uuid);
  LetTimePass(seconds(3));
  EXPECT_TRUE(Only(FiredSoFar(), {1, 3}).empty());
  std::vector<SystemInfo> products;
  std::map<std::string, int> errors;
  manager_->GetAllSystemInfo(&products, &errors);
  EXPECT_TRUE(products.empty());
}

TEST_F(DeviceManagerTest, WithoutProductsTheOperationsLeaveTheirOutputsAlone) {
  manager_->Start();
  std::map<std::string, std::string> started = {{"kept", "1.0"}};
  std::map<std::string, int> errors = {{"kept", 1}};
  manager_->UpdateAllFirmware(&started, &errors);
  EXPECT_EQ(started, (std::map<std::string, std::string>{{"kept", "1.0"}}));
  EXPECT_EQ(errors, (std::map<std::string, int>{{"kept", 1}}));
  std::vector<SystemInfo> products(1);
  EXPECT_EQ(manager_->GetAllSystemInfo(&products, &errors), 0);
  EXPECT_TRUE(products.empty());
  std::map<std::string, CompFirmwareUpdateState> states;
  manager_->GetFirmwareUpdateStates(&states);
  EXPECT_TRUE(states.empty());
}

TEST_F(DeviceManagerTest, StopIsPromptAndEndsTheLogHook) {
  PlugCameraProduct();
  manager_->Start();
  AwaitCallback(1);
  // With time standing still, Stop must not wait for the polling tick.
  PausePump(true);
  manager_->Stop();
  std::vector<SystemInfo> products;
  std::map<std::string, int> errors;
  manager_->GetAllSystemInfo(&products, &errors);
  EXPECT_TRUE(products.empty());
  EXPECT_TRUE(Logged("Stopped periodic fwu check"));
  utils::Logger::Debug("after stop");
  EXPECT_FALSE(Logged("after stop"));
  PausePump(false);

  // No hot-plug event is acted upon any more.
  ClearFired();
  Unplug(camera_hub_);
  LetTimePass(seconds(4));
  EXPECT_TRUE(FiredSoFar().empty());
}

}  // namespace
}  // namespace device::testing
