/*
 * Checks how CaldorSystem turns the audio hub's topology report into device records.
 * GetTopologyInfo reads the report through the audio hub and parses it, while ParseTopologyReport
 * and ParseTablehubTopology are fed bytes directly. SetUp builds a fresh product for each test.
 * The cases cover the node-to-record mapping, speaker flags, the table hub being detached, and
 * failures that must leave the caller's SystemInfo unchanged.
 */
#include <gtest/gtest.h>

#include "product_fixture.h"

namespace device::testing {
namespace {

class CaldorTopologyTest : public ProductTest {
 protected:
  void SetUp() override {
    PlugRoomSystem();
    product_ = MakeRoomSystem();
  }

  std::shared_ptr<CaldorSystem> product_;
};

TEST_F(CaldorTopologyTest, NodesHubVersionsAndSpeakersBecomeRecords) {
  TopologyReport report;
  // The table hub's status 0xC8 is expected as progress 72, its low seven bits (200 - 128). Nodes
  // 0x00 and 0x40 yield no record.
  report.nodes = {{0x10, 1, 5, 300, 0xC8}, {0x21, 2, 1, 7}, {0x00, 9, 9, 9}, {0x22}, {0x31}, {0x40}};
  report.tv_hub = 1234;
  report.tv_hub_ble = 1005;
  report.left_speaker = 1;
  report.right_speaker = 1;
  report.host_link = 7;
  SetTopology(report);

  SystemInfo info;
  ASSERT_EQ(product_->GetTopologyInfo(&info), 0);
  ASSERT_EQ(Kinds(info.devices),
            (std::vector{DeviceType::kTableHub, DeviceType::kMicPod, DeviceType::kMicPod, DeviceType::kMicPodHub,
                         DeviceType::kAudio, DeviceType::kAudioBle, DeviceType::kLeftSpeaker,
                         DeviceType::kRightSpeaker}));
  std::string const hub_uuid = bus_->InfoOf(audio_node_).uuid;
  // Mic pod and hub records take their UUID from the node ID as four hex digits, while the audio
  // and audio BLE records share the audio hub's UUID.
  EXPECT_EQ(Uuids(info.devices), (std::vector<std::string>{bus_->InfoOf(table_node_).uuid, "0x0021", "0x0022",
                                                            "0x0031", hub_uuid, hub_uuid, "0xaabb", "0xaacc"}));
  auto const& table_hub = info.devices[0];
  EXPECT_EQ(table_hub.pid, kTableHubPid);
  EXPECT_EQ(table_hub.name, "Caldor Table Hub");
  EXPECT_EQ(table_hub.version, "1.5.300");
  EXPECT_EQ(table_hub.progress, 72);
  EXPECT_EQ(table_hub.connection_state, kConnected);
  EXPECT_EQ(info.devices[1].name, "Caldor Mic Pod");
  EXPECT_EQ(info.devices[1].version, "2.1.7");
  EXPECT_EQ(info.devices[1].pid, 0);
  EXPECT_EQ(info.devices[3].name, "Caldor Mic Pod Hub");
  EXPECT_EQ(info.devices[4].name, "Caldor Display Hub");
  EXPECT_EQ(info.devices[4].pid, kAudioHubPid);
  EXPECT_EQ(info.devices[4].version, "1.2.34");
  EXPECT_EQ(info.devices[5].name, "Caldor Display Hub BLE");
  EXPECT_EQ(info.devices[5].version, "1.0.5");
  EXPECT_EQ(info.devices[6].name, "Caldor Left Speaker");
  EXPECT_EQ(info.devices[7].name, "Caldor Right Speaker");
  EXPECT_EQ(info.package_version, "1.0.0");
  EXPECT_EQ(info.host_link, 7);
  EXPECT_EQ(info.type, ConferenceDeviceType::kCaldor);
  EXPECT_EQ(info.uuid, product_->GetUUID());
  // GetTopologyInfo leaves the overall connection state at 0, unlike GetSystemInfo.
  EXPECT_EQ(info.connection_state, 0);
}

TEST_F(CaldorTopologyTest, OnlyTheValueOneMarksASpeakerAndDuplicatesStay) {
  TopologyReport report;
  report.nodes = {{0x23}, {0x23}};
  // A left speaker value of 2 adds no speaker record; only 1 does.
  report.left_speaker = 2;
  report.right_speaker = 0;
  SetTopology(report);
  SystemInfo info;
  ASSERT_EQ(product_->GetTopologyInfo(&info), 0);
  EXPECT_EQ(Uuids(info.devices), (std::vector<std::string>{"0x0023", "0x0023", bus_->InfoOf(audio_node_).uuid,
                                                            bus_->InfoOf(audio_node_).uuid}));
}

TEST_F(CaldorTopologyTest, DetachedTableHubHidesTheNodes) {
  TopologyReport report;
  report.nodes = {{0x10}, {0x21}, {0x31}};
  SetTopology(report);
  // With the table hub unplugged no node records are made, and only the audio hub's two remain.
  bus_->Unplug(table_node_);
  SystemInfo info;
  ASSERT_EQ(product_->GetTopologyInfo(&info), 0);
  EXPECT_EQ(Kinds(info.devices), (std::vector{DeviceType::kAudio, DeviceType::kAudioBle}));
}

// Every failure leaves the caller's description exactly as it was.
TEST_F(CaldorTopologyTest, FailuresLeaveTheDescriptionAsItWas) {
  TopologyReport valid;
  valid.nodes = {{0x10}, {0x21}, {0x31}};
  valid.left_speaker = 1;
  SetTopology(valid);
  SystemInfo info;
  ASSERT_EQ(product_->GetTopologyInfo(&info), 0);
  SystemInfo const before = info;
  // Six records: table hub, mic pod, mic pod hub, audio, audio BLE and left speaker.
  ASSERT_EQ(before.devices.size(), 6u);

  TopologyReport negative;
  // A negative TV hub or TV hub BLE version makes the whole report rejected with 10011.
  negative.tv_hub = -5;
  TopologyReport negative_ble;
  negative_ble.tv_hub_ble = -1;
  for (auto const& report : {negative, negative_ble}) {
    SetTopology(report);
    EXPECT_EQ(product_->GetTopologyInfo(&info), 10011);
    EXPECT_EQ(info, before);
  }

  // A node cut off (16, 100), or the hub versions, speakers and host link
  // beyond the end (200 to 229 bytes).
  for (size_t size : {0, 3, 16, 100, 200, 226, 227, 228, 229}) {
    auto bytes = valid.Bytes();
    bytes.resize(size);
    EXPECT_EQ(product_->ParseTopologyReport(bytes, &info), 10011) << size;
    EXPECT_EQ(info, before) << size;
  }
  auto bytes = valid.Bytes();
  bytes.resize(230);
  // At its full 230 bytes the same report parses, so the description equals the earlier one.
  EXPECT_EQ(product_->ParseTopologyReport(bytes, &info), 0);
  EXPECT_EQ(info, before);

  SetTopology(valid);
  // One failed feature read and one failed input read give 10009.
  bus_->FailNext(audio_node_, sim::SimOperation::kHidFeature, 1);
  bus_->FailNext(audio_node_, sim::SimOperation::kHidInput, 1);
  EXPECT_EQ(product_->GetTopologyInfo(&info), 10009);
  EXPECT_EQ(info, before);
  bool removed_audio = false;
  product_->RemoveDevice(bus_->InfoOf(audio_node_).uuid, &removed_audio);
  EXPECT_EQ(product_->GetTopologyInfo(&info), 10004);
  EXPECT_EQ(info, before);
}

// The node walk keeps what it appended before the node that does not fit.
TEST_F(CaldorTopologyTest, NodeWalkStopsAtTheFirstNodeBeyondTheEnd) {
  SystemInfo info;
  info.uuid = "untouched";
  // Twenty-seven bytes hold one whole node and part of the next: the first node's record stays
  // appended, the call returns 10011 and the UUID is untouched.
  EXPECT_EQ(product_->ParseTablehubTopology(product_->FindDevice(DeviceType::kTableHub),
                                            std::vector<uint8_t>(27, 0x21), &info),
            10011);
  EXPECT_EQ(info.uuid, "untouched");
  EXPECT_EQ(Uuids(info.devices), (std::vector<std::string>{"0x0021"}));
}

}  // namespace
}  // namespace device::testing
