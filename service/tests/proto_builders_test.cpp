// Every response and event builder, parsed back and compared with the
// envelope it must be.
#include <functional>

#include <gtest/gtest.h>

#include "proto/proto_manager.h"
#include "proto_test_support.h"

namespace vexa::service {
namespace {

using device::SystemDeviceInfo;
using device::SystemInfo;
using testing::BuiltEquals;
using testing::FromText;

// kContext is the header every request below carries; kEcho is the header the responses are
// expected to carry back from it: the same user_context and guid, without the request's timestamp
// of 5.
constexpr char kContext[] = "header { timestamp: 5 user_context: 'ctx' guid: 'g-1' } ";
constexpr char kEcho[] = "header { user_context: 'ctx' guid: 'g-1' } ";

// A one-device camera system whose video device reuses the system uuid as its own uuid. The pid
// 0x0a01 appears in the expected text as decimal 2561, and the empty name leaves the device's name
// field out of the output.
SystemInfo Camera(const std::string& uuid) {
  SystemInfo info;
  info.type = ConferenceDeviceType::kCaldorCamera;
  info.uuid = uuid;
  info.devices = {SystemDeviceInfo::MakeDefaultInfo(DeviceType::kVideo, 0x0a01, uuid, "", "1.0")};
  return info;
}

// A room system with three devices whose uuids are passed explicitly. The connected event expected
// below lists only the table hub, while the disconnected event lists all three uuids, so these
// devices tell the two builders apart.
SystemInfo Room(const std::string& uuid) {
  SystemInfo info;
  info.type = ConferenceDeviceType::kCaldor;
  info.uuid = uuid;
  info.devices = {SystemDeviceInfo::MakeDefaultInfo(DeviceType::kTableHub, 1, "0x0301", "Caldor Table Hub", "1"),
                  SystemDeviceInfo::MakeDefaultInfo(DeviceType::kCodec, 2, "0x0302", "codec", "2"),
                  SystemDeviceInfo::MakeDefaultInfo(DeviceType::kAudioBle, 3, "0x0303", "ble", "3")};
  return info;
}

// Only the pod and speaker counts vary between callers; the hub count stays 1 in every
// configuration these tests build.
device::Configuration Counts(std::uint8_t pods, std::uint8_t speakers) {
  device::Configuration config;
  config.mic_pod_count = pods;
  config.speaker_count = speakers;
  config.tv_hub_count = 1;
  return config;
}

// Sets every field so the progress expectations check each mapping: package_version becomes
// firmware_package_version, device_progress becomes current_progress, and seconds_left becomes
// remaining_update_time. The values 42.5 and 10.25 are exact in binary floating point, so the text
// comparison does not depend on rounding.
device::CompFirmwareUpdateState Progress() {
  device::CompFirmwareUpdateState state;
  state.product_uuid = "0x0100";
  state.package_version = "2.1.0";
  state.device_uuid = "0x0105";
  state.device_progress = 42.5;
  state.overall_progress = 10.25;
  state.seconds_left = 90;
  return state;
}

// One table row: name labels assertion failures, build makes a single builder call that writes
// into the string and returns its status, and expected is the text form of the envelope the parsed
// output must equal.
struct BuilderCase {
  const char* name;
  std::function<int(const ProtoManager&, std::string&)> build;
  std::string expected;
};

// Expands one map field into six entries with keys 20 to 25 in ascending order, all 0 except key
// 21 fixed at 1, key 23 set to pods and key 25 set to speakers. For example,
// ("expected_device_count", 4, 2) yields key 23 with value 4 and key 25 with value 2.
const std::string kSixCounts(const char* field, int pods, int speakers) {
  std::string f = field;
  return f + " { key: 20 value: 0 } " + f + " { key: 21 value: 1 } " + f + " { key: 22 value: 0 } " + f +
         " { key: 23 value: " + std::to_string(pods) + " } " + f + " { key: 24 value: 0 } " + f +
         " { key: 25 value: " + std::to_string(speakers) + " } ";
}

// Each row builds one response from a parsed request and compares the parsed result with the
// expected envelope. A nonzero status adds one errors record ahead of the body, and status 0 adds
// none.
TEST(ProtoManagerBuilders, Responses) {
  // get_all serves as the request for most builders; in those rows only its header shows up in the
  // output, as the kEcho prefix.
  const auto get_all = FromText(std::string(kContext) + "request { product_request { get_all_products_request {} } }");
  // The value 300 under key 23 and the unknown key 99 both come back unchanged in the expected
  // response, so the set-configuration builder is expected to copy the request's map without
  // checking keys or values.
  const auto set_product = FromText(std::string(kContext) +
                                    "request { product_request { set_product_configuration_request { "
                                    "product_uuid: '0x0100' expected_device_count { key: 23 value: 300 } "
                                    "expected_device_count { key: 99 value: 1 } } } }");
  // The set-settings builder echoes this configuration. Given get_settings instead, it is expected
  // to return an empty configuration, as the row using that request shows.
  const auto set_settings = FromText(std::string(kContext) +
                                     "request { configuration_request { set_vexa_tovren_configuration_request { "
                                     "configuration { configuration { key: 2 value: 'Lab' } } } } }");
  const auto get_settings = FromText(std::string(kContext) +
                                     "request { configuration_request { get_vexa_tovren_configuration_request {} } }");
  // The expected hardware_model is manufacturer and machine_type joined by one space. model, the
  // display names and the empty refresh rate of the second display must not appear in the output,
  // and device_name becomes host_name.
  machine::ComputerInfo host;
  host.device_name = "host-1";
  host.manufacturer = "Framework";
  host.model = "model-not-sent";
  host.machine_type = "Laptop 13";
  host.os_name = "Debian GNU/Linux";
  host.os_version = "12 (bookworm)";
  host.os_build = "6.1.0";
  host.processor = "cpu";
  host.installed_ram = "16 GB";
  host.displays = {{"HDMI-A-1", "1920x1080", "60 Hz"}, {"eDP-1", "2256x1504", ""}};
  // The release date, a decimal string, is expected as the numeric published date 1700000000. The
  // three versions map to form factor and type pairs: video becomes CALDOR_CAMERA/VIDEO, audio
  // becomes CALDOR_TV_HUB/AUDIO, and mic pod becomes CALDOR_MIC_POD/SELF.
  device::AvailSystemFirmwareInfo latest;
  latest.type = ConferenceDeviceType::kCaldor;
  latest.uuid = "0x0100";
  latest.package_version = "3.0.0";
  latest.release_date = "1700000000";
  latest.release_note_url = "https://example.invalid/notes";
  latest.versions = {{DeviceType::kVideo, "4.0"}, {DeviceType::kAudio, "2.0"}, {DeviceType::kMicPod, "5.0"}};
  // With a non-numeric date, no notes URI and no versions, the expected response keeps only the
  // product uuid and the package version. The negative copy shows that a date of -5 is dropped the
  // same way.
  device::AvailSystemFirmwareInfo undated = latest;
  undated.release_date = "June 2024";
  undated.release_note_url.clear();
  undated.versions.clear();
  device::AvailSystemFirmwareInfo negative = undated;
  negative.release_date = "-5";

  const std::string e = kEcho;
  const BuilderCase cases[] = {
      {"all products with one failure",
       [&](auto& c, auto& out) {
         // The failed pair (uuid 0x0900, code 10006) becomes one errors record with its table
         // message. The failing uuid itself appears nowhere in the output, and only the camera
         // becomes a product.
         return c.GenerateAllProductsResponse(get_all, {Camera("0x0200")}, {{"0x0900", 10006}}, out);
       },
       e + "response { product_response { get_all_products_response { "
           "errors { error_code: 10006 error_message: 'Device not found' } "
           "products { uuid: '0x0200' model: CALDOR_CAMERA name: 'Caldor Camera' devices { uuid: '0x0200' "
           "form_factor: CALDOR_CAMERA information { type: VIDEO pid: 2561 firmware_version: '1.0' } } } } } }"},
      {"product by id, unknown product",
       [&](auto& c, auto& out) { return c.GenerateProductByIdResponse(get_all, SystemInfo{}, 10006, out); },
       e + "response { product_response { get_product_by_id_response { "
           "errors { error_code: 10006 error_message: 'Device not found' } product {} } } }"},
      {"settings",
       [&](auto& c, auto& out) {
         // Settings are keyed by name, but the output uses numeric keys in ascending order:
         // Analytics goes to key 1, Name ('Lab') to key 2, and Eula ('') to key 3. The map's
         // alphabetical order (Analytics, Eula, Name) is therefore not the emitted order. The
         // empty-map row shows that an error still leaves an empty configuration block in place.
         return c.GenerateSettingsResponse(get_settings, {{"Analytics", "true"}, {"Eula", ""}, {"Name", "Lab"}}, 0,
                                           out);
       },
       e + "response { configuration_response { get_vexa_tovren_configuration_response { configuration { "
           "configuration { key: 1 value: 'true' } configuration { key: 2 value: 'Lab' } "
           "configuration { key: 3 value: '' } } } } }"},
      {"settings, empty map",
       [&](auto& c, auto& out) { return c.GenerateSettingsResponse(get_settings, {}, 60000, out); },
       e + "response { configuration_response { get_vexa_tovren_configuration_response { "
           "errors { error_code: 60000 error_message: 'Error reading or saving settings' } configuration {} } } }"},
      {"set settings echoes the request",
       [&](auto& c, auto& out) { return c.GenerateSetBrontelConfigResponse(set_settings, 60000, out); },
       e + "response { configuration_response { set_vexa_tovren_configuration_response { "
           "errors { error_code: 60000 error_message: 'Error reading or saving settings' } "
           "configuration { configuration { key: 2 value: 'Lab' } } } } }"},
      {"set settings from another request",
       [&](auto& c, auto& out) { return c.GenerateSetBrontelConfigResponse(get_settings, 0, out); },
       e + "response { configuration_response { set_vexa_tovren_configuration_response { configuration {} } } }"},
      {"host information",
       [&](auto& c, auto& out) { return c.GenerateHostInformationResponse(get_all, 0, host, out); },
       e + "response { configuration_response { get_host_information_response { information { "
           "hardware_model: 'Framework Laptop 13' operating_system_name: 'Debian GNU/Linux' "
           "operating_system_version: '12 (bookworm)' processor: 'cpu' memory: '16 GB' "
           "displays { resolution: '1920x1080' refresh_rate: '60 Hz' } displays { resolution: '2256x1504' } "
           "host_name: 'host-1' } } } }"},
      {"get product configuration",
       [&](auto& c, auto& out) {
         // The expected counts Counts(4, 2) come first and the actual counts Counts(3, 0) second,
         // matching the two kSixCounts strings appended in that order.
         return c.GenerateGetProductConfigResponse(get_all, "0x0100", 0, Counts(4, 2), Counts(3, 0), out);
       },
       e + "response { product_response { get_product_configuration_response { product_uuid: '0x0100' " +
           kSixCounts("expected_device_count", 4, 2) + kSixCounts("actual_device_count", 3, 0) + "} } }"},
      {"set product configuration echoes the request's map",
       [&](auto& c, auto& out) { return c.GenerateSetProductConfigResponse(set_product, "0x0100", 30002, out); },
       e + "response { product_response { set_product_configuration_response { "
           "errors { error_code: 30002 error_message: 'Invalid input data' } product_uuid: '0x0100' "
           "expected_device_count { key: 23 value: 300 } expected_device_count { key: 99 value: 1 } } } }"},
      {"clear product configuration",
       [&](auto& c, auto& out) { return c.GenerateClearProductConfigResponse(get_all, "0x0100", 10004, out); },
       e + "response { product_response { clear_product_configuration_response { "
           "errors { error_code: 10004 error_message: 'Audio device not found' } product_uuid: '0x0100' } } }"},
      {"update progress in uuid order",
       [&](auto& c, auto& out) {
         // The second entry gets uuid 0x0001, which sorts before 0x0100, so the expected output
         // lists it first even though it is passed second.
         auto second = Progress();
         second.product_uuid = "0x0001";
         // With device_uuid cleared, that field is left out of the entry.
         second.device_uuid.clear();
         // A negative seconds_left of -5 leaves remaining_update_time out entirely, unlike the 90
         // of the first entry.
         second.seconds_left = -5;
         return c.GenerateFirmwareUpdateProgressResponse(get_all, {{"0x0100", Progress()}, {"0x0001", second}}, out);
       },
       e + "response { firmware_response { get_firmware_update_progress_response { "
           "updates { product_uuid: '0x0001' firmware_package_version: '2.1.0' current_progress: 42.5 "
           "overall_progress: 10.25 } "
           "updates { product_uuid: '0x0100' device_uuid: '0x0105' firmware_package_version: '2.1.0' "
           "current_progress: 42.5 overall_progress: 10.25 remaining_update_time: 90 } } } }"},
      {"latest firmware",
       [&](auto& c, auto& out) { return c.GenerateLatestFirmwareResponse(get_all, 0, latest, out); },
       e + "response { firmware_response { get_latest_firmware_by_product_id_response { "
           "product_uuid: '0x0100' latest_firmware_package_version: '3.0.0' "
           "latest_firmware_published_date: 1700000000 "
           "latest_firmware_release_notes_uri: 'https://example.invalid/notes' "
           "latest_device_firmware_versions { device_form_factor: CALDOR_CAMERA type: VIDEO "
           "latest_firmware_version: '4.0' } "
           "latest_device_firmware_versions { device_form_factor: CALDOR_TV_HUB type: AUDIO "
           "latest_firmware_version: '2.0' } "
           "latest_device_firmware_versions { device_form_factor: CALDOR_MIC_POD type: SELF "
           "latest_firmware_version: '5.0' } } } }"},
      {"latest firmware without a date",
       [&](auto& c, auto& out) { return c.GenerateLatestFirmwareResponse(get_all, 10025, undated, out); },
       e + "response { firmware_response { get_latest_firmware_by_product_id_response { "
           "errors { error_code: 10025 error_message: 'System is up to date.' } "
           "product_uuid: '0x0100' latest_firmware_package_version: '3.0.0' } } }"},
      {"latest firmware with a negative date",
       [&](auto& c, auto& out) { return c.GenerateLatestFirmwareResponse(get_all, 0, negative, out); },
       e + "response { firmware_response { get_latest_firmware_by_product_id_response { "
           "product_uuid: '0x0100' latest_firmware_package_version: '3.0.0' } } }"},
      {"update one product",
       [&](auto& c, auto& out) { return c.GenerateUpdateFirmwareResponse(get_all, 0, "0x0100", "3.0.0", out); },
       e + "response { firmware_response { update_firmware_by_id_response { "
           "update { product_uuid: '0x0100' firmware_package_version: '3.0.0' } } } }"},
      {"update one product refused",
       [&](auto& c, auto& out) { return c.GenerateUpdateFirmwareResponse(get_all, 10023, "0x0100", "", out); },
       e + "response { firmware_response { update_firmware_by_id_response { "
           "errors { error_code: 10023 error_message: 'Device is updating.' } "
           "update { product_uuid: '0x0100' } } } }"},
      {"update all",
       [&](auto& c, auto& out) {
         // Failures are passed as 0x0300 then 0x0200 but are expected with 0x0200 first, in uuid
         // order. Each failure carries its uuid in json_metadata as a one-key JSON object. The
         // next row sends a uuid containing a quote and a backslash: in the JSON, a"b\c is
         // expected as a\"b\\c, and the further backslashes in the literal only undo the C++ and
         // text-format quoting. Code 1 has no table entry, so it is sent as 99999.
         return c.GenerateUpdateAllFirmwareResponse(get_all, {{"0x0300", 10025}, {"0x0200", 10023}},
                                                    {{"0x0100", "3.0.0"}}, out);
       },
       e + "response { firmware_response { update_all_firmware_response { "
           "errors { error_code: 10023 error_message: 'Device is updating.' "
           "json_metadata: '{\"product_uuid\" : \"0x0200\"}' } "
           "errors { error_code: 10025 error_message: 'System is up to date.' "
           "json_metadata: '{\"product_uuid\" : \"0x0300\"}' } "
           "updates { product_uuid: '0x0100' firmware_package_version: '3.0.0' } } } }"},
      {"update all escapes identifiers in the metadata",
       [&](auto& c, auto& out) { return c.GenerateUpdateAllFirmwareResponse(get_all, {{"a\"b\\c", 1}}, {}, out); },
       e + "response { firmware_response { update_all_firmware_response { "
           "errors { error_code: 99999 error_message: 'Unknown core error' "
           "json_metadata: '{\"product_uuid\" : \"a\\\\\"b\\\\\\\\c\"}' } } } }"},
  };
  // A single converter serves every row, so any state one builder left behind would show up in a
  // later row's output.
  ProtoManager converter;
  for (const auto& c : cases) {
    std::string out;
    // ASSERT ends the test at the first nonzero status, since the output would then have nothing
    // meaningful to compare.
    ASSERT_EQ(c.build(converter, out), 0) << c.name;
    EXPECT_TRUE(BuiltEquals(out, c.expected)) << c.name;
  }
}

// Events answer no request, so every expected header is empty, with nothing echoed.
TEST(ProtoManagerBuilders, Events) {
  // Edge rows worth noting: the connected event for a camera lists no devices, the product error
  // event with code 0 still holds an empty errors record, and a client connection event with no
  // products is an empty message.
  const BuilderCase cases[] = {
      {"product available",
       [](auto& c, auto& out) { return c.GenerateProductAvailEvent(Camera("0x0200"), out); },
       "header {} event { product_event { product_available_event { product { uuid: '0x0200' "
       "model: CALDOR_CAMERA name: 'Caldor Camera' devices { uuid: '0x0200' form_factor: CALDOR_CAMERA "
       "information { type: VIDEO pid: 2561 firmware_version: '1.0' } } } } } }"},
      {"product unavailable",
       [](auto& c, auto& out) { return c.GenerateProductUnavailEvent("0x0200", out); },
       "header {} event { product_event { product_unavailable_event { product_uuid: '0x0200' } } }"},
      {"devices connected to a room system",
       [](auto& c, auto& out) { return c.GenerateDeviceConnectedEvent(Room("0x0300"), out); },
       "header {} event { product_event { device_connected_to_product_event { product_uuid: '0x0300' "
       "devices { uuid: '0x0301' name: 'Caldor Table Hub' form_factor: CALDOR_TABLE_HUB is_connected_to_host: true "
       "information { type: SELF pid: 1 firmware_version: '1' } } } } }"},
      {"devices connected to a camera carry none",
       [](auto& c, auto& out) { return c.GenerateDeviceConnectedEvent(Camera("0x0200"), out); },
       "header {} event { product_event { device_connected_to_product_event { product_uuid: '0x0200' } } }"},
      {"devices disconnected from a room system name every part",
       [](auto& c, auto& out) { return c.GenerateDeviceDisconnectedEvent(Room("0x0300"), out); },
       "header {} event { product_event { device_disconnected_from_product_event { product_uuid: '0x0300' "
       "device_uuids: '0x0301' device_uuids: '0x0302' device_uuids: '0x0303' } } }"},
      {"devices disconnected from a camera",
       [](auto& c, auto& out) { return c.GenerateDeviceDisconnectedEvent(Camera("0x0200"), out); },
       "header {} event { product_event { device_disconnected_from_product_event { product_uuid: '0x0200' } } }"},
      {"product error with product only",
       [](auto& c, auto& out) { return c.GenerateProductErrorEvent(10006, "0x0200", "", out); },
       "header {} event { product_event { product_error_event { product_uuid: '0x0200' "
       "errors { error_code: 10006 error_message: 'Device not found' } } } }"},
      {"product error with both",
       [](auto& c, auto& out) { return c.GenerateProductErrorEvent(10006, "0x0200", "0x0201", out); },
       "header {} event { product_event { product_error_event { product_uuid: '0x0200' device_uuid: '0x0201' "
       "errors { error_code: 10006 error_message: 'Device not found' } } } }"},
      {"product error with neither, even for success",
       [](auto& c, auto& out) { return c.GenerateProductErrorEvent(0, "", "", out); },
       "header {} event { product_event { product_error_event { errors {} } } }"},
      {"configuration changed",
       [](auto& c, auto& out) { return c.GenerateProductConfigChangedEvent("0x0100", Counts(4, 2), Counts(1, 1), out); },
       "header {} event { product_event { product_configuration_changed_event { product_uuid: '0x0100' " +
           kSixCounts("expected_device_count", 4, 2) + kSixCounts("actual_device_count", 1, 1) + "} } }"},
      {"state changed to enumerating",
       [](auto& c, auto& out) { return c.GenerateProductStateChangedEvent("0x0100", device::kEnumerating, out); },
       "header {} event { product_event { product_state_changed_event { product_uuid: '0x0100' "
       "connection_state: TOVREN_CONNECTION_STATE_ENUMERATING } } }"},
      {"state changed to a reserved state",
       [](auto& c, auto& out) {
         // The value 3 is cast into DeviceState directly. The expected event keeps the product
         // uuid and leaves connection_state out.
         return c.GenerateProductStateChangedEvent("0x0100", static_cast<device::DeviceState>(3), out);
       },
       "header {} event { product_event { product_state_changed_event { product_uuid: '0x0100' } } }"},
      {"update started",
       [](auto& c, auto& out) { return c.GenerateFirmwareUpdateStartedEvent("0x0100", "2.0", "3.0", out); },
       "header {} event { firmware_event { firmware_update_started_event { product_uuid: '0x0100' "
       "current_firmware_package_version: '2.0' new_firmware_package_version: '3.0' } } }"},
      {"update progress",
       [](auto& c, auto& out) { return c.GenerateFirmwareUpdateProgressEvent(Progress(), out); },
       "header {} event { firmware_event { firmware_update_progress_event { progress { product_uuid: '0x0100' "
       "device_uuid: '0x0105' firmware_package_version: '2.1.0' current_progress: 42.5 overall_progress: 10.25 "
       "remaining_update_time: 90 } } } }"},
      {"update completed",
       [](auto& c, auto& out) { return c.GenerateFirmwareUpdateCompletedEvent("0x0100", "3.0", out); },
       "header {} event { firmware_event { firmware_update_completed_event { product_uuid: '0x0100' "
       "new_firmware_package_version: '3.0' } } }"},
      {"update failed",
       [](auto& c, auto& out) { return c.GenerateFirmwareUpdateErrorEvent("0x0100", 70003, out); },
       "header {} event { firmware_event { firmware_update_error_event { product_uuid: '0x0100' "
       "errors { error_code: 70003 error_message: 'Failed to download file' } } } }"},
      {"client connection without products",
       [](auto& c, auto& out) { return c.GenerateClientConnectionEvent({}, out); },
       "header {} event { connection_event { client_connection_event {} } }"},
      {"client connection with a product",
       [](auto& c, auto& out) { return c.GenerateClientConnectionEvent({Camera("0x0200")}, out); },
       "header {} event { connection_event { client_connection_event { products { uuid: '0x0200' "
       "model: CALDOR_CAMERA name: 'Caldor Camera' devices { uuid: '0x0200' form_factor: CALDOR_CAMERA "
       "information { type: VIDEO pid: 2561 firmware_version: '1.0' } } } } } }"},
      {"pong", [](auto& c, auto& out) { return c.GeneratePongMessage(out); }, "header {} pong {}"},
  };
  // A fresh converter is used here, shared by all event rows in the same way as in the Responses
  // test.
  ProtoManager converter;
  for (const auto& c : cases) {
    std::string out;
    ASSERT_EQ(c.build(converter, out), 0) << c.name;
    EXPECT_TRUE(BuiltEquals(out, c.expected)) << c.name;
  }
}

}  // namespace
}  // namespace vexa::service
