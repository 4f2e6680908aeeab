// Products, devices, counts and settings of the converter.
#include <gtest/gtest.h>

#include "common/utf8.h"
#include "proto/proto_manager.h"
#include "proto_test_support.h"

namespace vexa::service {
namespace {

using device::SystemDeviceInfo;
using device::SystemInfo;
using testing::FromText;
using vexa::proto::Product;

// Builds one component record through SystemDeviceInfo::MakeDefaultInfo and then sets its BLE
// address. Name, version, pid and BLE address default to empty or zero, so a case only spells out
// what it checks.
SystemDeviceInfo Component(DeviceType type, const std::string& uuid, const std::string& name = "",
                           const std::string& version = "", int pid = 0, const std::string& ble = "") {
  // MakeDefaultInfo takes the pid second, before the uuid, so the arguments are reordered here
  // rather than passed through in the helper's own order.
  SystemDeviceInfo info = SystemDeviceInfo::MakeDefaultInfo(type, pid, uuid, name, version);
  // An empty address yields no properties entry: the TV hub edge case below has no BLE address and
  // expects no properties block.
  info.ble_address = ble;
  return info;
}

// A Caldor room with eleven components, one of each kind the converter folds into devices;
// host_link is the only input the tests vary.
SystemInfo FullRoom(std::uint8_t host_link) {
  SystemInfo info;
  info.type = ConferenceDeviceType::kCaldor;
  info.uuid = "0x0100";
  info.serial_number = "1122:33445566:7788";
  info.host_link = host_link;
  // Order matters here: the codec and audio BLE parts follow the audio component, and the EEPROM
  // and video BLE parts follow the video component. The expectation below turns these eleven
  // records into seven devices, with the BLE and EEPROM parts appearing as extra information
  // entries of the hub and camera. Pids are written in hex here and show as decimals in the
  // expectation, for example 0x0a03 becomes 2563.
  info.devices = {
      Component(DeviceType::kTableHub, "0x0101", "Caldor Table Hub", "1.0.1", 0x0a03),
      Component(DeviceType::kAudio, "0x0102", "Caldor Display Hub", "2.0.0", 0x0a02, "00:1a:ff:02:03:04"),
      Component(DeviceType::kCodec, "0x0103", "codec", "9.9"),
      Component(DeviceType::kAudioBle, "0x0104", "ble", "3.1", 0),
      Component(DeviceType::kVideo, "0x0105", "Caldor Camera", "4.0", 0x0a01),
      Component(DeviceType::kEeprom, "0x0106", "eeprom", "4.1"),
      Component(DeviceType::kVideoBle, "0x0107", "vble", "4.2"),
      Component(DeviceType::kMicPod, "0x0108", "Caldor Mic Pod", "5.0"),
      Component(DeviceType::kMicPodHub, "0x0109", "Caldor Mic Pod Hub", "5.1"),
      Component(DeviceType::kLeftSpeaker, "0x010a", "Caldor Left Speaker", "6.0"),
      Component(DeviceType::kRightSpeaker, "0x010b", "Caldor Right Speaker", "6.0"),
  };
  return info;
}

::testing::AssertionResult ProductIs(const Product& product, const std::string& text) {
  // A malformed expectation is reported as its own failure instead of being compared as a partly
  // filled message.
  Product expected;
  if (!google::protobuf::TextFormat::ParseFromString(text, &expected)) {
    return ::testing::AssertionFailure() << "bad expectation";
  }
  std::string difference;
  google::protobuf::util::MessageDifferencer differencer;
  // The report target must be set before Compare so the differences are written during the
  // comparison. Repeated fields compare as lists here, so device and information order is part of
  // what is checked.
  differencer.ReportDifferencesToString(&difference);
  if (differencer.Compare(expected, product)) {
    return ::testing::AssertionSuccess();
  }
  // The failure shows both the field differences and the whole built product, so a wrong device
  // order can be seen at once.
  return ::testing::AssertionFailure() << difference << "built:\n" << product.DebugString();
}

// Uses a new converter for each call and an empty Product, so no conversion can see the output of
// an earlier one.
Product Convert(const SystemInfo& info) {
  Product product;
  ProtoManager().SetProtoProduct(info, &product);
  return product;
}

TEST(ProtoManagerProducts, FullRoomSystem) {
  // The product name "Caldor" comes from the model, not from any component. The table hub is
  // marked as connected because host_link is 0. Property key 2 carries the BLE address. The
  // speakers share one form factor and are told apart by property key 1, with "0" for left and "1"
  // for right. Zero pids are simply absent from the text.
  EXPECT_TRUE(ProductIs(Convert(FullRoom(0)), R"(
    uuid: "0x0100" model: CALDOR name: "Caldor" serial_number: "1122:33445566:7788"
    devices { uuid: "0x0101" name: "Caldor Table Hub" form_factor: CALDOR_TABLE_HUB is_connected_to_host: true
              information { type: SELF pid: 2563 firmware_version: "1.0.1" } }
    devices { uuid: "0x0102" name: "Caldor Display Hub" form_factor: CALDOR_TV_HUB
              properties { key: 2 value: "00:1a:ff:02:03:04" }
              information { type: AUDIO pid: 2562 firmware_version: "2.0.0" }
              information { type: AUDIO_BLE firmware_version: "3.1" } }
    devices { uuid: "0x0105" name: "Caldor Camera" form_factor: CALDOR_CAMERA
              information { type: VIDEO pid: 2561 firmware_version: "4.0" }
              information { type: EEPROM firmware_version: "4.1" }
              information { type: VIDEO_BLE firmware_version: "4.2" } }
    devices { uuid: "0x0108" name: "Caldor Mic Pod" form_factor: CALDOR_MIC_POD
              information { type: SELF firmware_version: "5.0" } }
    devices { uuid: "0x0109" name: "Caldor Mic Pod Hub" form_factor: CALDOR_MIC_POD_HUB
              information { type: SELF firmware_version: "5.1" } }
    devices { uuid: "0x010a" name: "Caldor Left Speaker" form_factor: CALDOR_SPEAKER
              properties { key: 1 value: "0" } information { type: SELF firmware_version: "6.0" } }
    devices { uuid: "0x010b" name: "Caldor Right Speaker" form_factor: CALDOR_SPEAKER
              properties { key: 1 value: "1" } information { type: SELF firmware_version: "6.0" } }
  )"));
}

TEST(ProtoManagerProducts, HostLinkPicksTheConnectedHub) {
  // Values 0 and 2 both pick the table hub; only 1 picks the TV hub.
  for (std::uint8_t link : {0, 1, 2}) {
    Product product = Convert(FullRoom(link));
    EXPECT_EQ(product.devices(0).is_connected_to_host(), link != 1) << int(link);  // table hub
    EXPECT_EQ(product.devices(1).is_connected_to_host(), link == 1) << int(link);  // TV hub
    // Devices after the two hubs are never marked as connected, whatever the link value.
    for (int i = 2; i < product.devices_size(); ++i) {
      EXPECT_FALSE(product.devices(i).is_connected_to_host());
    }
  }
}

// In a camera-only product, parts can come before the video component in the list and still end up
// in the camera device.
TEST(ProtoManagerProducts, CameraOnlyProductWithPartsBeforeTheVideo) {
  SystemInfo info;
  info.type = ConferenceDeviceType::kCaldorCamera;
  info.uuid = "0x0200";
  // The EEPROM is listed before the video, yet the expectation lists VIDEO information first, then
  // EEPROM, MCU and VIDEO_BLE in input order. The pids 0x11, 0x13 and 0x12 show as 17, 19 and 18.
  // The device itself has no name; the product name comes from the CALDOR_CAMERA model.
  info.devices = {
      Component(DeviceType::kEeprom, "0x0201", "", "1.1", 0x11),
      Component(DeviceType::kVideo, "0x0202", "", "1.0", 0x0a01, "00:1a:ff:05:06:07"),
      Component(DeviceType::kMcu, "0x0203", "", "1.3", 0x13),
      Component(DeviceType::kVideoBle, "0x0204", "", "1.2", 0x12),
  };
  // The MCU is folded into the camera device here rather than becoming a device of its own.
  EXPECT_TRUE(ProductIs(Convert(info), R"(
    uuid: "0x0200" model: CALDOR_CAMERA name: "Caldor Camera"
    devices { uuid: "0x0202" form_factor: CALDOR_CAMERA properties { key: 2 value: "00:1a:ff:05:06:07" }
              information { type: VIDEO pid: 2561 firmware_version: "1.0" }
              information { type: EEPROM pid: 17 firmware_version: "1.1" }
              information { type: MCU pid: 19 firmware_version: "1.3" }
              information { type: VIDEO_BLE pid: 18 firmware_version: "1.2" } }
  )"));
}

TEST(ProtoManagerProducts, EdgeCases) {
  // Each case pairs an input with the full text of the product expected from it; an empty text
  // means an empty Product.
  const struct {
    const char* name;
    SystemInfo info;
    const char* expected;
  } cases[] = {
      {"empty record", SystemInfo{}, ""},
      {"no components", [] { SystemInfo i; i.type = ConferenceDeviceType::kCaldor; i.uuid = "0x1"; i.serial_number = "s"; return i; }(),
       R"(uuid: "0x1" model: CALDOR name: "Caldor" serial_number: "s")"},
      {"unknown product kind keeps its devices",
       [] {
         // With an unknown product kind, the product gets no model or name, but its components are
         // still converted.
         SystemInfo i;
         i.type = ConferenceDeviceType::kBrevin;
         i.uuid = "0x3";
         i.devices = {Component(DeviceType::kMicPod, "0x31")};
         return i;
       }(),
       R"(uuid: "0x3" devices { uuid: "0x31" form_factor: CALDOR_MIC_POD information { type: SELF } })"},
      {"orphan parts are dropped",
       [] {
         // None of these four parts has a video or audio component to attach to, so all four
         // disappear and only the product fields remain.
         SystemInfo i;
         i.type = ConferenceDeviceType::kCaldor;
         i.uuid = "0x4";
         i.devices = {Component(DeviceType::kEeprom, "0x41"), Component(DeviceType::kAudioBle, "0x42"),
                      Component(DeviceType::kCodec, "0x43"), Component(DeviceType::kVideoBle, "0x44")};
         return i;
       }(),
       R"(uuid: "0x4" model: CALDOR name: "Caldor")"},
      {"parts go to the last camera",
       [] {
         // The EEPROM sits between two cameras, yet it joins 0x53, the last camera in the list,
         // and not 0x51, the camera just before it.
         SystemInfo i;
         i.type = ConferenceDeviceType::kCaldor;
         i.uuid = "0x5";
         i.devices = {Component(DeviceType::kVideo, "0x51"), Component(DeviceType::kEeprom, "0x52"),
                      Component(DeviceType::kVideo, "0x53")};
         return i;
       }(),
       R"(uuid: "0x5" model: CALDOR name: "Caldor"
          devices { uuid: "0x51" form_factor: CALDOR_CAMERA information { type: VIDEO } }
          devices { uuid: "0x53" form_factor: CALDOR_CAMERA information { type: VIDEO } information { type: EEPROM } })"},
      {"TV hub without a BLE address has no properties",
       [] {
         // Link 1 marks the TV hub as connected even when no table hub is present.
         SystemInfo i;
         i.type = ConferenceDeviceType::kCaldor;
         i.uuid = "0x6";
         i.host_link = 1;
         i.devices = {Component(DeviceType::kAudio, "0x61")};
         return i;
       }(),
       R"(uuid: "0x6" model: CALDOR name: "Caldor"
          devices { uuid: "0x61" form_factor: CALDOR_TV_HUB is_connected_to_host: true information { type: AUDIO } })"},
  };
  // Each case's name is attached to its failure message, since all cases share a single assertion.
  for (const auto& c : cases) {
    EXPECT_TRUE(ProductIs(Convert(c.info), c.expected)) << c.name;
  }
  // A null output pointer is accepted without a crash; the call returns nothing to check.
  ProtoManager().SetProtoProduct(FullRoom(0), nullptr);  // nothing happens
}

TEST(ProtoManagerProducts, DeviceTextsAreMadeValidUtf8) {
  SystemInfo info = FullRoom(0);
  // Each stray byte becomes its own U+FFFD (EF BF BD), so the two bad bytes give two replacement
  // characters.
  info.devices[0].name = "Hub \xff\xfe";
  // An explicit length keeps the cut-short lead byte 0xC3 as the last byte of the string; it
  // becomes a single replacement character.
  info.devices[0].version = std::string("1.\xc3", 3);
  // The product-level serial number is cleaned as well, not only the device texts.
  info.serial_number = "\x80serial";
  Product product = Convert(info);
  EXPECT_EQ(product.devices(0).name(), "Hub \xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(product.devices(0).information(0).firmware_version(), "1.\xEF\xBF\xBD");
  EXPECT_EQ(product.serial_number(), "\xEF\xBF\xBDserial");
  std::string bytes;
  // The serialize-and-parse round trip shows the cleaned strings are accepted by protobuf's
  // parser.
  ASSERT_TRUE(product.SerializeToString(&bytes));
  Product parsed;
  EXPECT_TRUE(parsed.ParseFromString(bytes));
}

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
  // r is U+FFFD encoded as UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  // A sequence cut short after a valid prefix collapses into one replacement character, and a
  // following ASCII byte survives. Bytes that can never start or continue a valid sequence
  // (overlong, surrogate, above U+10FFFF, lone continuation bytes) become one replacement each, so
  // F4 90 80 80 gives four.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xFF", r},
      {"\xC3", r},                            // cut short at the end
      {"\xC3(", r + "("},                     // cut short by an ASCII byte
      {"\xE2\x82(", r + "("},                 // a three-byte sequence cut after two
      {"\xC0\xAF", r + r},                    // overlong
      {"\xED\xA0\x80", r + r + r},            // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},    // above U+10FFFF
      {"\x80\x80", r + r},                    // lone continuation bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToValidUtf8(c.in), c.out);
  }
}

TEST(ProtoManagerCounts, AlwaysSixKeys) {
  ProtoManager converter;
  google::protobuf::Map<uint32_t, uint32_t> counts;
  // Even an all-default configuration fills all six keys, each with zero, so a reader never finds
  // a count missing.
  converter.SetProtoDeviceCount(device::Configuration{}, &counts);
  EXPECT_EQ(counts.size(), 6u);
  for (uint32_t key : {20u, 21u, 22u, 23u, 24u, 25u}) {
    ASSERT_EQ(counts.count(key), 1u) << key;
    EXPECT_EQ(counts.at(key), 0u);
  }
  // Traced against the expected map: 21 carries the TV hub count (0), 23 the mic pods (4), 24 the
  // mic pod hubs (1) and 25 the speakers (2). Keys 20 and 22 carry the camera and table hub
  // counts, each 1 here.
  device::Configuration config;
  config.mic_pod_count = 4;
  config.mic_pod_hub_count = 1;
  config.speaker_count = 2;
  config.camera_count = 1;
  config.table_hub_count = 1;
  config.tv_hub_count = 0;
  google::protobuf::Map<uint32_t, uint32_t> filled;
  converter.SetProtoDeviceCount(config, &filled);
  // Copying into std::map makes the check independent of protobuf Map's iteration order.
  EXPECT_EQ((std::map<uint32_t, uint32_t>(filled.begin(), filled.end())),
            (std::map<uint32_t, uint32_t>{{20, 1}, {21, 0}, {22, 1}, {23, 4}, {24, 1}, {25, 2}}));
}

TEST(ProtoManagerCounts, SetProductConfigRequest) {
  ProtoManager converter;
  // Wraps a list of count entries in a complete set-configuration request for product 0x0100.
  const auto set = [](const std::string& counts) {
    return FromText("request { product_request { set_product_configuration_request { product_uuid: '0x0100' " +
                    counts + " } } }");
  };
  device::Configuration config;
  config.speaker_count = 9;
  config.last_update_time = 77;
  std::string uuid;
  // Key 26 is outside 20 to 25 and is skipped without failing the request.
  ASSERT_EQ(converter.RequestDataToSetProductConfig(
                set("expected_device_count { key: 23 value: 4 } expected_device_count { key: 26 value: 3 }"), uuid,
                config),
            0);
  EXPECT_EQ(uuid, "0x0100");
  EXPECT_EQ(config.mic_pod_count, 4);
  EXPECT_EQ(config.speaker_count, 9) << "keys the request does not name stay";
  // The update time is left alone by the conversion; only the named counts change.
  EXPECT_EQ(config.last_update_time, 77u);

  // This call reuses the configuration changed by the first call, so values set earlier carry over
  // unless a key is named again.
  ASSERT_EQ(converter.RequestDataToSetProductConfig(
                set("expected_device_count { key: 20 value: 1 } expected_device_count { key: 21 value: 1 } "
                    "expected_device_count { key: 22 value: 1 } expected_device_count { key: 24 value: 100 } "
                    "expected_device_count { key: 25 value: 0 }"),
                uuid, config),
            0);
  EXPECT_EQ(config.Pack()[0], 4);
  // A count of 100 is accepted for key 24; the refusal test shows 101 is refused for key 25 and
  // 257 for key 23.
  EXPECT_EQ(config.mic_pod_hub_count, 100);
  // An explicit zero counts as a named key and clears the earlier speaker count of 9.
  EXPECT_EQ(config.speaker_count, 0);
  EXPECT_EQ(config.camera_count, 1);
  EXPECT_EQ(config.table_hub_count, 1);
  EXPECT_EQ(config.tv_hub_count, 1);
}

TEST(ProtoManagerCounts, CountsOutOfRangeAreRefusedWhole) {
  ProtoManager converter;
  // The last entry pairs an acceptable count with the largest uint32 value. The whole request is
  // refused, so even the valid key 23 entry is not applied.
  for (const char* counts : {"expected_device_count { key: 23 value: 257 }",
                             "expected_device_count { key: 25 value: 101 }",
                             "expected_device_count { key: 22 value: 2 }",
                             "expected_device_count { key: 23 value: 4 } expected_device_count { key: 20 value: 4294967295 }"}) {
    device::Configuration config;
    std::string uuid = "unchanged";
    // A count out of range gives 30002.
    EXPECT_EQ(converter.RequestDataToSetProductConfig(
                  FromText(std::string("request { product_request { set_product_configuration_request { "
                                       "product_uuid: '0x1' ") + counts + " } } }"),
                  uuid, config),
              30002)
        << counts;
    EXPECT_EQ(config, device::Configuration{}) << counts;
    // The product uuid is still copied out on refusal, so the error answer can name the product.
    EXPECT_EQ(uuid, "0x1") << "the answer still names the product";
  }
  device::Configuration config;
  std::string uuid;
  // A request of the wrong kind gives 50002, which the error table lists as invalid request data.
  EXPECT_EQ(converter.RequestDataToSetProductConfig(
                FromText("request { product_request { get_product_configuration_request {} } }"), uuid, config),
            50002);
}

// Option keys 1, 2 and 3 map to Analytics, Name and Eula. Keys 0 and 4 are ignored.
TEST(ProtoManagerSettings, SetRequestCarriesOnlyTheOptionsItNames) {
  ProtoManager converter;
  const struct {
    const char* options;
    std::map<std::string, std::string> settings;
  } cases[] = {
      {"configuration { key: 2 value: 'Board room' }", {{"Name", "Board room"}}},
      {"configuration { key: 1 value: 'true' } configuration { key: 3 value: '1' } configuration { key: 2 value: '' }",
       {{"Analytics", "true"}, {"Eula", "1"}, {"Name", ""}}},
      {"configuration { key: 0 value: 'x' } configuration { key: 4 value: 'y' }", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // The map starts with a stale entry that no expected result contains, so a successful call
    // replaces the whole map. An empty value is still stored.
    std::map<std::string, std::string> settings{{"stale", "value"}};
    ASSERT_EQ(converter.RequestDataToSettings(
                  FromText(std::string("request { configuration_request { set_vexa_tovren_configuration_request { "
                                       "configuration { ") + c.options + " } } } }"),
                  settings),
              0)
        << c.options;
    EXPECT_EQ(settings, c.settings) << c.options;
  }
  std::map<std::string, std::string> settings{{"stale", "value"}};
  EXPECT_EQ(converter.RequestDataToSettings(
                FromText("request { configuration_request { get_host_information_request {} } }"), settings),
            50002);
  // On the 50002 refusal the map is left as it was.
  EXPECT_EQ(settings.size(), 1u);
}

TEST(ProtoManagerTypes, FormFactorAndTypeOfComponentKinds) {
  using FF = vexa::proto::Device;
  using T = vexa::proto::DeviceInfo;
  const struct {
    ConferenceDeviceType product;
    DeviceType kind;
    int form_factor;
    int type;
  } cases[] = {
      {ConferenceDeviceType::kCaldor, DeviceType::kVideo, FF::CALDOR_CAMERA, T::VIDEO},
      {ConferenceDeviceType::kCaldorCamera, DeviceType::kEeprom, FF::CALDOR_CAMERA, T::EEPROM},
      {ConferenceDeviceType::kCaldorCamera, DeviceType::kVideoBle, FF::CALDOR_CAMERA, T::VIDEO_BLE},
      {ConferenceDeviceType::kCaldorCamera, DeviceType::kMcu, FF::UNKNOWN, T::MCU},
      {ConferenceDeviceType::kCaldor, DeviceType::kMcu, FF::CALDOR_CAMERA, T::MCU},
      {ConferenceDeviceType::kCaldor, DeviceType::kAudio, FF::CALDOR_TV_HUB, T::AUDIO},
      {ConferenceDeviceType::kCaldor, DeviceType::kCodec, FF::CALDOR_TV_HUB, T::AUDIO_CODEC},
      {ConferenceDeviceType::kCaldor, DeviceType::kAudioBle, FF::CALDOR_TV_HUB, T::AUDIO_BLE},
      {ConferenceDeviceType::kCaldorCamera, DeviceType::kAudio, FF::UNKNOWN, T::AUDIO},
      {ConferenceDeviceType::kCaldor, DeviceType::kTableHub, FF::CALDOR_TABLE_HUB, T::SELF},
      {ConferenceDeviceType::kCaldor, DeviceType::kMicPod, FF::CALDOR_MIC_POD, T::SELF},
      {ConferenceDeviceType::kCaldor, DeviceType::kMicPodHub, FF::CALDOR_MIC_POD_HUB, T::SELF},
      {ConferenceDeviceType::kCaldor, DeviceType::kLeftSpeaker, FF::CALDOR_SPEAKER, T::SELF},
      {ConferenceDeviceType::kCaldor, DeviceType::kRightSpeaker, FF::CALDOR_SPEAKER, T::SELF},
      {ConferenceDeviceType::kBrevin, DeviceType::kVideo, FF::UNKNOWN, T::VIDEO},
      {ConferenceDeviceType::kCaldor, static_cast<DeviceType>(13), FF::UNKNOWN, T::UNKNOWN},
  };
  ProtoManager converter;
  for (const auto& c : cases) {
    // Both outputs start as values no case expects, so each case proves the call writes both form
    // factor and type, UNKNOWN included.
    FF::FormFactor form_factor = FF::BREVIN;
    T::Type type = T::OTHER;
    // The same component kind can give different form factors by product. The MCU maps to the
    // camera in a Caldor room but to UNKNOWN in a camera-only product. Audio in a camera-only
    // product keeps its AUDIO type but gets no form factor. An out-of-range kind such as 13 gives
    // UNKNOWN for both outputs.
    converter.GetDeviceFormFactorAndType(c.product, c.kind, form_factor, type);
    EXPECT_EQ(form_factor, c.form_factor) << int(c.product) << "/" << int(c.kind);
    EXPECT_EQ(type, c.type) << int(c.product) << "/" << int(c.kind);
  }
}

TEST(ProtoManagerTypes, ConnectionStates) {
  using vexa::proto::TovrenConnectionState;
  EXPECT_EQ(ProtoManager::ToConnectionState(device::kDisconnected), vexa::proto::TOVREN_CONNECTION_STATE_OFFLINE);
  EXPECT_EQ(ProtoManager::ToConnectionState(device::kConnected), vexa::proto::TOVREN_CONNECTION_STATE_ONLINE);
  EXPECT_EQ(ProtoManager::ToConnectionState(device::kEnumerating), vexa::proto::TOVREN_CONNECTION_STATE_ENUMERATING);
  // Every state outside the three mapped ones, including a negative value, falls back to UNKNOWN.
  for (int other : {0, 3, 4, 6, -1}) {
    EXPECT_EQ(ProtoManager::ToConnectionState(static_cast<device::DeviceState>(other)),
              vexa::proto::TOVREN_CONNECTION_STATE_UNKNOWN);
  }
}

}  // namespace
}  // namespace vexa::service
