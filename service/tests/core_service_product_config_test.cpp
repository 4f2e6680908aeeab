// A product's expected counts set and cleared through the service, on a
// simulated room system whose audio hub stores them.
#include <string>
#include <vector>

#include "composite_devices/product_fixture.h"
#include "core_service_fixture.h"
#include "sim/models/audio_hub_model.h"
#include "sim/models/table_hub_model.h"

namespace vexa::service {
namespace {

using device::Configuration;

constexpr std::uint64_t kLastUpdateTime = 1700000000;

class CoreServiceProductConfigTest : public CoreServiceTest {
 protected:
  // Plugs a room system (no mic pods or speakers behind it) whose last update
  // succeeded at kLastUpdateTime; returns its uuid once it is announced.
  std::string PlugRoomSystem() {
    Configuration stored;
    stored.mic_pod_count = 1;
    stored.camera_count = stored.table_hub_count = stored.tv_hub_count = 1;
    stored.last_update_time = kLastUpdateTime;
    stored.last_update_status = device::kVexaUpdateSuccess;
    audio_->SetConfiguration(stored.Pack());
    audio_->SetTopologyReport(device::testing::TopologyReport{}.Bytes());
    // Plugged with time held, so that the arrivals form one burst.
    HoldTime();
    const std::string hub = bus_->Plug(root_, 1, {device::kVexaVendorId, device::kSystemHubPidA, "System Hub", 0});
    const device::sim::SimDeviceSpec camera{device::kVexaVendorId, device::kCameraPid, "Caldor Camera", 0};
    camera_->PlacedOnBus(bus_, bus_->Plug(hub, 1, camera, camera_), camera, 2s);
    bus_->Plug(hub, 2, {device::kVexaVendorId, device::kAudioHubPid, "Display Hub", 0}, audio_);
    bus_->Plug(hub, 3, {device::kVexaVendorId, device::kTableHubPid, "Table Hub", 0}, table_);
    ReleaseTime();
    const auto available = NextMatching([](const VexaTovrenMessage& m) {
      return m.event().product_event().product_available_event().product().model() == vexa::proto::Product::CALDOR;
    }, 1000);
    EXPECT_TRUE(available);
    return available ? available->event().product_event().product_available_event().product().uuid() : "";
  }

  Configuration Stored() const { return *Configuration::Unpack(audio_->StoredConfiguration()); }

  std::shared_ptr<device::sim::CameraModel> camera_ = std::make_shared<device::sim::CameraModel>();
  std::shared_ptr<device::sim::AudioHubModel> audio_ = std::make_shared<device::sim::AudioHubModel>();
  std::shared_ptr<device::sim::TableHubModel> table_ = std::make_shared<device::sim::TableHubModel>();
};

TEST_F(CoreServiceProductConfigTest, SetClearAndARaisingGetChangeTheCountsAndKeepTheUpdateHistory) {
  Start();
  const std::string uuid = PlugRoomSystem();
  ASSERT_FALSE(uuid.empty());

  VexaTovrenMessage set = Envelope("set");
  auto* request = set.mutable_request()->mutable_product_request()->mutable_set_product_configuration_request();
  request->set_product_uuid(uuid);
  for (const auto& [key, count] : std::map<uint32_t, uint32_t>{{23, 3}, {24, 2}, {25, 2}, {22, 1}, {20, 1}, {21, 1}}) {
    (*request->mutable_expected_device_count())[key] = count;
  }
  Send(set);
  const auto was_set = Answer("set");
  ASSERT_TRUE(was_set);
  EXPECT_EQ(ErrorCodes(*was_set), std::vector<int>{});
  EXPECT_EQ(was_set->response().product_response().set_product_configuration_response().product_uuid(), uuid);
  Configuration expected;
  expected.mic_pod_count = 3;
  expected.mic_pod_hub_count = 2;
  expected.speaker_count = 2;
  expected.camera_count = expected.table_hub_count = expected.tv_hub_count = 1;
  expected.last_update_time = kLastUpdateTime;
  expected.last_update_status = device::kVexaUpdateSuccess;
  EXPECT_EQ(Stored(), expected);

  VexaTovrenMessage clear = Envelope("clear");
  clear.mutable_request()->mutable_product_request()->mutable_clear_product_configuration_request()->set_product_uuid(
      uuid);
  Send(clear);
  const auto cleared = Answer("clear");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(ErrorCodes(*cleared), std::vector<int>{});
  EXPECT_EQ(cleared->response().product_response().clear_product_configuration_response().product_uuid(), uuid);
  // The product raises the counts of what it finds attached again at its
  // next look; nothing of the kinds below is attached.
  const Configuration after = Stored();
  EXPECT_EQ(after.mic_pod_count, 0);
  EXPECT_EQ(after.mic_pod_hub_count, 0);
  EXPECT_EQ(after.speaker_count, 0);
  EXPECT_EQ(after.last_update_time, kLastUpdateTime);
  EXPECT_EQ(after.last_update_status, device::kVexaUpdateSuccess);

  // A get request raises the cleared counts of what is attached (the camera,
  // the table hub and the TV hub) and writes them back, also keeping the
  // history.
  VexaTovrenMessage get = Envelope("get");
  get.mutable_request()->mutable_product_request()->mutable_get_product_configuration_request()->set_product_uuid(
      uuid);
  Send(get);
  const auto got = Answer("get");
  ASSERT_TRUE(got);
  EXPECT_EQ(ErrorCodes(*got), std::vector<int>{});
  const Configuration raised = Stored();
  EXPECT_EQ(raised.camera_count, 1);
  EXPECT_EQ(raised.table_hub_count, 1);
  EXPECT_EQ(raised.tv_hub_count, 1);
  EXPECT_EQ(raised.last_update_time, kLastUpdateTime);
  EXPECT_EQ(raised.last_update_status, device::kVexaUpdateSuccess);
}

}  // namespace
}  // namespace vexa::service
