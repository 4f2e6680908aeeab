// Device events and the heartbeat: each report of the device manager becomes
// one event envelope, or a few, published on the link. Handlers run on the
// device manager's threads and keep no state of their own.
#include <string>
#include <vector>

#include "core_service.h"
#include "logging/service_logger.h"
#include "managers/vexa_device_manager.h"
#include "mq/message_q_manager.h"
#include "proto/proto_manager.h"

namespace vexa::service {

// Shared end of the firmware, config and state handlers. A nonzero build result is logged and
// nothing is sent. Otherwise the event is dumped before it is published, while the device added
// and removed handlers publish first and dump after.
void CoreService::DumpAndPublish(int build_result, const std::string& event, const char* failure) {
  if (build_result != 0) {
    LogFailure(failure, build_result);
    return;
  }
  proto_manager_->PrintDebugMessage(event);
  mq_manager_->PublishMessage(event);
}

// A zero error reports the composite product as available. Any other error becomes a product error
// event that names the product's uuid and passes an empty string as the component uuid.
void CoreService::OnCompositeDeviceAdded(int error, const device::SystemInfo& info) {
  std::string event;
  const int built = error == 0 ? proto_manager_->GenerateProductAvailEvent(info, event)
                               : proto_manager_->GenerateProductErrorEvent(error, info.uuid, "", event);
  if (built != 0) {
    LogFailure("Failed to generate response on composite device added", built);
    return;
  }
  mq_manager_->PublishMessage(event);
  Log(kLogDebug, "Processed OnCompositeDeviceAdded event ");
  proto_manager_->PrintDebugMessage(event);
}

// A failed build is dropped silently: nothing is logged and nothing is published.
void CoreService::OnCompositeDeviceRemoved(const std::string& uuid) {
  std::string event;
  if (proto_manager_->GenerateProductUnavailEvent(uuid, event) != 0) return;
  mq_manager_->PublishMessage(event);
  Log(kLogDebug, "Processed OnCompositeDeviceRemoved event");
  proto_manager_->PrintDebugMessage(event);
}

// Every event is built first and only then published, in order, so an event that fails to build
// drops only itself, not the events around it.
void CoreService::OnUsbDeviceAdded(int error, const device::SystemInfo& info) {
  std::vector<std::string> events;
  // `build` runs a generator on a fresh string and keeps the event only when the generator returns
  // 0. A failed build gets no log line of its own.
  const auto build = [&](auto&& generate) {
    std::string event;
    if (generate(event) == 0) events.push_back(std::move(event));
  };
  if (error == 0) {
    build([&](std::string& out) { return proto_manager_->GenerateDeviceConnectedEvent(info, out); });
  } else {
    // On error, one product error event is built per component device, each carrying the product
    // uuid and that component's uuid. With three devices and every build succeeding, three events
    // are published. With an empty `info.devices`, none is built and the failure line below is
    // logged.
    for (const device::SystemDeviceInfo& component : info.devices) {
      build([&](std::string& out) {
        return proto_manager_->GenerateProductErrorEvent(error, info.uuid, component.uuid, out);
      });
    }
  }
  // Reached when the one connected event failed to build, or when no component event could be
  // built.
  if (events.empty()) {
    Log(kLogDebug, "Failed to generate response on usb device added");
    return;
  }
  for (const std::string& event : events) {
    mq_manager_->PublishMessage(event);
    proto_manager_->PrintDebugMessage(event);
  }
  Log(kLogDebug, "Processed OnUsbDeviceAdded event");
}

// As in OnCompositeDeviceRemoved, a failed build is dropped without a log line.
void CoreService::OnUsbDeviceRemoved(const device::SystemInfo& info) {
  std::string event;
  if (proto_manager_->GenerateDeviceDisconnectedEvent(info, event) != 0) return;
  mq_manager_->PublishMessage(event);
  Log(kLogDebug, "Processed OnUsbDeviceRemoved event");
  proto_manager_->PrintDebugMessage(event);
}

// The product and hub uuids are ignored: an added property is reported exactly as a device added
// without error, built from `info` alone.
void CoreService::OnUsbPropertyAdded(const std::string& /*productUuid*/, const std::string& /*hubUuid*/,
                                     const device::SystemInfo& info) {
  OnUsbDeviceAdded(0, info);
}

// Likewise reported exactly as a removed device, from `info` alone.
void CoreService::OnUsbPropertyRemoved(const std::string& /*productUuid*/, const std::string& /*hubUuid*/,
                                       const device::SystemInfo& info) {
  OnUsbDeviceRemoved(info);
}

void CoreService::OnFirmwareUpdateStarted(const std::string& uuid, const std::string& currentPackage,
                                          const std::string& targetPackage) {
  Log(kLogDebug, "Firmware update started: {0} current package: {1} target package: {2}", uuid, currentPackage,
      targetPackage);
  std::string event;
  const int built = proto_manager_->GenerateFirmwareUpdateStartedEvent(uuid, currentPackage, targetPackage, event);
  DumpAndPublish(built, event, "Failed to generate firmware update started event");
}

void CoreService::OnFirmwareUpdateFinished(const std::string& uuid, const std::string& version, int error) {
  Log(kLogDebug, "Firmware update finished: {0} updated package version: {1} error code: {2}", uuid, version, error);
  // The device manager is asked to re-enumerate the product before the event is built, whatever
  // `error` holds. A zero error then yields a completed event with the new version, and any other
  // error yields an error event carrying the code.
  device_manager_->ReEnumerateCompositeDevice(uuid);
  std::string event;
  const int built = error == 0 ? proto_manager_->GenerateFirmwareUpdateCompletedEvent(uuid, version, event)
                               : proto_manager_->GenerateFirmwareUpdateErrorEvent(uuid, error, event);
  DumpAndPublish(built, event, "Failed to generate firmware update finished event");
}

void CoreService::OnFirmwareUpdateDidProgress(const device::CompFirmwareUpdateState& state) {
  Log(kLogDebug, "uuid: {0} package_version: {1} usb_device_uuid: {2} current_progress: {3} total_progress: {4} "
      "remaining_time: {5}", state.product_uuid, state.package_version, state.device_uuid, state.device_progress,
      state.overall_progress, state.seconds_left);
  std::string event;
  const int built = proto_manager_->GenerateFirmwareUpdateProgressEvent(state, event);
  DumpAndPublish(built, event, "Failed to generate firmware update progress event");
}

void CoreService::OnProductConfigChanged(const std::string& uuid, const device::Configuration& expected,
                                         const device::Configuration& actual) {
  // Unary plus promotes each count to at least int, so a count held in a character type is logged
  // as a number rather than as a character.
  Log(kLogDebug,
      "Product config changed: {0}.\nExpected micpods: {1}. Actual micpods: {2}\nExpected splitters: {3}. Actual "
      "splitters: {4}\nExpected speakers: {5}. Actual speakers: {6}\nExpected cameras: {7}. Actual cameras: "
      "{8}\nExpected tablehubs: {9}. Actual tablehubs: {10}\nExpected tvhubs: {11}. Actual tvhubs: {12}\n",
      uuid, +expected.mic_pod_count, +actual.mic_pod_count, +expected.mic_pod_hub_count, +actual.mic_pod_hub_count,
      +expected.speaker_count, +actual.speaker_count, +expected.camera_count, +actual.camera_count,
      +expected.table_hub_count, +actual.table_hub_count, +expected.tv_hub_count, +actual.tv_hub_count);
  std::string event;
  const int built = proto_manager_->GenerateProductConfigChangedEvent(uuid, expected, actual, event);
  DumpAndPublish(built, event, "Failed to generate product config changed event");
}

void CoreService::OnDeviceStateChanged(const std::string& uuid, const device::DeviceState& state) {
  // The state enum is logged as its integer value.
  Log(kLogDebug, "product connection state changed: {0}\nproduct state: {1}\n", uuid, static_cast<int>(state));
  std::string event;
  const int built = proto_manager_->GenerateProductStateChangedEvent(uuid, state, event);
  DumpAndPublish(built, event, "Failed to generate usb device state changed event");
}

// The heartbeat's answer is a pong, published without a dump or a log line. If it cannot be built,
// that beat sends nothing.
void CoreService::OnHeartBeated() {
  std::string pong;
  if (proto_manager_->GeneratePongMessage(pong) == 0) mq_manager_->PublishMessage(pong);
}

}  // namespace vexa::service
