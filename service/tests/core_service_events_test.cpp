// The device manager's reports as the proxy's subscriber receives them.
#include <functional>
#include <string>
#include <vector>

#include "core_service_fixture.h"
#include "proto_test_support.h"

namespace vexa::service {
namespace {

using device::DeviceType;
using device::SystemDeviceInfo;
using device::SystemInfo;
using testing::BuiltEquals;

// No case reports this product, so removing it after each report yields an unavailable event that
// marks where that report's frames end.
constexpr char kMarker[] = "0xfeed";

// The single video component reuses the product's uuid; its pid 0x0a01 shows up as pid 2561 in the
// expected event, and its empty name leaves no name in the expected text.
SystemInfo Camera(const std::string& uuid) {
  SystemInfo info;
  info.type = device::ConferenceDeviceType::kCaldorCamera;
  info.uuid = uuid;
  info.devices = {SystemDeviceInfo::MakeDefaultInfo(DeviceType::kVideo, 0x0a01, uuid, "", "1.0")};
  return info;
}

// A room system's report of a table hub and the codec behind the TV hub.
SystemInfo Room() {
  // In the expected connected event only the table hub becomes a device. The codec is neither a
  // device of its own nor a part of one, so it adds nothing there, yet it is still named when the
  // components are removed.
  SystemInfo info;
  info.type = device::ConferenceDeviceType::kCaldor;
  info.uuid = "0x0300";
  info.devices = {SystemDeviceInfo::MakeDefaultInfo(DeviceType::kTableHub, 1, "0x0301", "Caldor Table Hub", "1"),
                  SystemDeviceInfo::MakeDefaultInfo(DeviceType::kCodec, 2, "0x0302", "codec", "2")};
  return info;
}

// Reads what the service publishes on `replies_` after Start().
class CoreServiceEventsTest : public CoreServiceTest {
 protected:
  // What the service publishes for `report`, pongs aside: the frames up to
  // the removal of the marker product, which is reported right after it.
  std::vector<std::string> PublishedFor(const std::function<void(CoreService&)>& report) {
    // The report goes first and the marker removal second, so every frame the report causes
    // arrives before the marker's frame.
    report(*service_);
    service_->OnCompositeDeviceRemoved(kMarker);
    std::vector<std::string> frames;
    // This bounds the wait: a failed receive is skipped, and after 300 attempts without the marker
    // the test fails with whatever it has collected.
    for (int i = 0; i < 300; ++i) {
      zmq::message_t frame;
      if (!replies_.recv(frame)) continue;
      VexaTovrenMessage message;
      EXPECT_TRUE(message.ParseFromString(frame.to_string()));
      if (message.has_pong()) continue;
      // A message that is not a product event reads as empty here and cannot match the marker.
      if (message.event().product_event().product_unavailable_event().product_uuid() == kMarker) return frames;
      frames.push_back(frame.to_string());
    }
    ADD_FAILURE() << "the marker never came";
    return frames;
  }
};

// One report, and the frames it must publish in order; an empty list means the report must publish
// nothing.
struct EventCase {
  const char* name;
  std::function<void(CoreService&)> report;
  std::vector<std::string> expected;
};

TEST_F(CoreServiceEventsTest, EveryReportIsPublishedAsItsEvents) {
  Start();
  // The configuration event's counts follow from these values. Expected gives mic pods 4 and
  // speakers 2; actual gives mic pods 3 and TV hub 1. Every other count is reported as 0, with all
  // six keys present in both maps.
  device::Configuration expected;
  expected.mic_pod_count = 4;
  expected.speaker_count = 2;
  device::Configuration actual;
  actual.mic_pod_count = 3;
  actual.tv_hub_count = 1;
  device::CompFirmwareUpdateState progress;
  progress.product_uuid = "0x0300";
  progress.package_version = "7.0";
  progress.device_uuid = "0x0301";
  // With seconds_left at 30, the clamp at zero leaves remaining_update_time at 30.
  progress.device_progress = 50;
  progress.overall_progress = 12.5;
  progress.seconds_left = 30;

  // The table hub is reported connected to the host, which is its answer whenever the report does
  // not put the link on the TV hub.
  const std::string connected =
      "header {} event { product_event { device_connected_to_product_event { product_uuid: '0x0300' "
      "devices { uuid: '0x0301' name: 'Caldor Table Hub' form_factor: CALDOR_TABLE_HUB is_connected_to_host: true "
      "information { type: SELF pid: 1 firmware_version: '1' } } } } }";
  const std::string disconnected =
      "header {} event { product_event { device_disconnected_from_product_event { product_uuid: '0x0300' "
      "device_uuids: '0x0301' device_uuids: '0x0302' } } }";
  // The cases run in this order against one service, so "a product removed" removes the camera
  // that the case before it added.
  const EventCase cases[] = {
      {"a refused product",
       [](CoreService& s) { s.OnCompositeDeviceAdded(20005, SystemInfo{}); },
       {"header {} event { product_event { product_error_event { "
        "errors { error_code: 20005 error_message: 'Multiple conference devices found' } } } }"}},
      {"a product added",
       [](CoreService& s) { s.OnCompositeDeviceAdded(0, Camera("0x0200")); },
       {"header {} event { product_event { product_available_event { product { uuid: '0x0200' "
        "model: CALDOR_CAMERA name: 'Caldor Camera' devices { uuid: '0x0200' form_factor: CALDOR_CAMERA "
        "information { type: VIDEO pid: 2561 firmware_version: '1.0' } } } } } }"}},
      {"a product removed",
       [](CoreService& s) { s.OnCompositeDeviceRemoved("0x0200"); },
       {"header {} event { product_event { product_unavailable_event { product_uuid: '0x0200' } } }"}},
      {"a component report with an error names each component",
       [](CoreService& s) { s.OnUsbDeviceAdded(20003, Room()); },
       {"header {} event { product_event { product_error_event { product_uuid: '0x0300' device_uuid: '0x0301' "
        "errors { error_code: 20003 error_message: 'Failed to add usb device' } } } }",
        "header {} event { product_event { product_error_event { product_uuid: '0x0300' device_uuid: '0x0302' "
        "errors { error_code: 20003 error_message: 'Failed to add usb device' } } } }"}},
      {"a component without a product",
       [](CoreService& s) { s.OnUsbDeviceAdded(20001, SystemInfo{}); },
       {}},
      {"a component added", [](CoreService& s) { s.OnUsbDeviceAdded(0, Room()); }, {connected}},
      {"a speaker found by polling", [](CoreService& s) { s.OnUsbPropertyAdded("0x0300", "0x0301", Room()); },
       {connected}},
      {"a component removed", [](CoreService& s) { s.OnUsbDeviceRemoved(Room()); }, {disconnected}},
      {"a speaker lost by polling", [](CoreService& s) { s.OnUsbPropertyRemoved("0x0300", "0x0301", Room()); },
       {disconnected}},
      {"an update started",
       [](CoreService& s) { s.OnFirmwareUpdateStarted("0x0300", "6.0", "7.0"); },
       {"header {} event { firmware_event { firmware_update_started_event { product_uuid: '0x0300' "
        "current_firmware_package_version: '6.0' new_firmware_package_version: '7.0' } } }"}},
      {"an update progressed",
       [&](CoreService& s) { s.OnFirmwareUpdateDidProgress(progress); },
       {"header {} event { firmware_event { firmware_update_progress_event { progress { product_uuid: '0x0300' "
        "device_uuid: '0x0301' firmware_package_version: '7.0' current_progress: 50 overall_progress: 12.5 "
        "remaining_update_time: 30 } } } }"}},
      {"a configuration changed",
       [&](CoreService& s) { s.OnProductConfigChanged("0x0300", expected, actual); },
       {"header {} event { product_event { product_configuration_changed_event { product_uuid: '0x0300' "
        "expected_device_count { key: 20 value: 0 } expected_device_count { key: 21 value: 0 } "
        "expected_device_count { key: 22 value: 0 } expected_device_count { key: 23 value: 4 } "
        "expected_device_count { key: 24 value: 0 } expected_device_count { key: 25 value: 2 } "
        "actual_device_count { key: 20 value: 0 } actual_device_count { key: 21 value: 1 } "
        "actual_device_count { key: 22 value: 0 } actual_device_count { key: 23 value: 3 } "
        "actual_device_count { key: 24 value: 0 } actual_device_count { key: 25 value: 0 } } } }"}},
      {"a product came online",
       [](CoreService& s) { s.OnDeviceStateChanged("0x0300", device::kConnected); },
       {"header {} event { product_event { product_state_changed_event { product_uuid: '0x0300' "
        "connection_state: TOVREN_CONNECTION_STATE_ONLINE } } }"}},
      {"a product went offline",
       [](CoreService& s) { s.OnDeviceStateChanged("0x0300", device::kDisconnected); },
       {"header {} event { product_event { product_state_changed_event { product_uuid: '0x0300' "
        "connection_state: TOVREN_CONNECTION_STATE_OFFLINE } } }"}},
  };
  // What start-up published (the connection event, answers to the probes).
  PublishedFor([](CoreService&) {});
  // Each case first drains up to its own marker, so a case never sees frames left over from the
  // one before.
  for (const EventCase& one : cases) {
    SCOPED_TRACE(one.name);
    const std::vector<std::string> published = PublishedFor(one.report);
    // The count is checked before the contents so that the indexed comparison below cannot run
    // past either list.
    ASSERT_EQ(published.size(), one.expected.size());
    for (std::size_t i = 0; i < published.size(); ++i) EXPECT_TRUE(BuiltEquals(published[i], one.expected[i]));
  }
}

// The end of an update is told after the product was dropped and assembled
// again, so that its new versions are read afresh.
TEST_F(CoreServiceEventsTest, TheEndOfAnUpdateRebuildsTheProduct) {
  // The camera is plugged behind a camera hub on the simulated bus, and the test waits until the
  // service reports the assembled product.
  Start();
  auto camera = std::make_shared<device::sim::CameraModel>();
  const std::string hub = bus_->Plug(root_, 2, {device::kVexaVendorId, device::kCameraHubPids[0], "Camera Hub", 0});
  const device::sim::SimDeviceSpec spec{device::kVexaVendorId, device::kCameraPid, "Caldor Camera", 0};
  camera->PlacedOnBus(bus_, bus_->Plug(hub, 1, spec, camera), spec, 2s);
  const auto first = NextEvent("ProductAvailableEvent");
  ASSERT_TRUE(first);
  // The uuid is taken from the event rather than written out, because the service is what assigns
  // it.
  const std::string uuid = first->event().product_event().product_available_event().product().uuid();

  // Both outcomes must produce their firmware event and also cause the product to be announced
  // again.
  const struct {
    const char* name;
    std::string version;
    int error;
    std::string expected;
  } cases[] = {
      {"failed", "", 70003,
       "header {} event { firmware_event { firmware_update_error_event { product_uuid: '" + uuid +
           "' errors { error_code: 70003 error_message: 'Failed to download file' } } } }"},
      {"completed", "7.0", 0,
       "header {} event { firmware_event { firmware_update_completed_event { product_uuid: '" + uuid +
           "' new_firmware_package_version: '7.0' } } }"},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    // The same product goes through both cases, so the second case relies on the first having
    // rebuilt the product.
    service_->OnFirmwareUpdateFinished(uuid, one.version, one.error);
    bool ended = false;
    bool rebuilt = false;
    // A pong comes every ten seconds of virtual time, so even two hundred
    // pongs alone leave the product far more time than its assembly takes.
    for (int i = 0; i < 200 && !(ended && rebuilt); ++i) {
      // Frames are read until both the firmware event and the product's new availability have
      // arrived, in whichever order they come.
      zmq::message_t frame;
      if (!replies_.recv(frame)) continue;
      VexaTovrenMessage message;
      ASSERT_TRUE(message.ParseFromString(frame.to_string()));
      // Every firmware event seen during this case must equal the expected one, so a second,
      // different firmware event also fails the test.
      if (message.event().has_firmware_event()) {
        EXPECT_TRUE(BuiltEquals(frame.to_string(), one.expected));
        ended = true;
      }
      // Only an availability event for this same uuid counts as the rebuild; events for other
      // products are ignored.
      if (message.event().product_event().product_available_event().product().uuid() == uuid) rebuilt = true;
    }
    EXPECT_TRUE(ended);
    // If this fails while `ended` passes, the update's end was told but the product was not
    // assembled again, so its new versions were never read.
    EXPECT_TRUE(rebuilt) << "the product was not enumerated again";
  }
}

}  // namespace
}  // namespace vexa::service
