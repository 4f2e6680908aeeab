// The responses, events and heartbeat that the service publishes.
#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "common/utils.h"
#include "proto/proto_manager.h"
#include "proto/setting_options.h"

namespace vexa::service {

namespace pb = vexa::proto;

namespace {

// Each helper picks a branch through the mutable accessors, which create the enclosing response or
// event on first use and set that case of each oneof, so a builder names only its innermost body.
pb::ProductResponse* ProductResponse(pb::VexaTovrenMessage& message) {
  return message.mutable_response()->mutable_product_response();
}
pb::FirmwareResponse* FirmwareResponse(pb::VexaTovrenMessage& message) {
  return message.mutable_response()->mutable_firmware_response();
}
pb::VexaTovrenConfigurationResponse* ConfigurationResponse(pb::VexaTovrenMessage& message) {
  return message.mutable_response()->mutable_configuration_response();
}
pb::ProductEvent* ProductEvent(pb::VexaTovrenMessage& message) {
  return message.mutable_event()->mutable_product_event();
}
pb::FirmwareEvent* FirmwareEvent(pb::VexaTovrenMessage& message) {
  return message.mutable_event()->mutable_firmware_event();
}

}  // namespace

// --- Responses --------------------------------------------------------------

int ProtoManager::GenerateAllProductsResponse(const Message& request, const std::vector<device::SystemInfo>& products,
                                              const CodeByProduct& failures, std::string& out) const {
  // Failures come first, one error record each in the map's key order; the uuid key itself is not
  // written into the record, unlike in the update-all response.
  Message message = MakeResponse(request);
  auto* body = ProductResponse(message)->mutable_get_all_products_response();
  for (const auto& [uuid, code] : failures) {
    SetProtoError(code, body->add_errors());
  }
  // Every product passed is listed, whatever failures were reported alongside.
  for (const auto& product : products) {
    SetProtoProduct(product, body->add_products());
  }
  return SerializeMessage(message, out);
}

int ProtoManager::GenerateProductByIdResponse(const Message& request, const device::SystemInfo& product, int code,
                                              std::string& out) const {
  Message message = MakeResponse(request);
  auto* body = ProductResponse(message)->mutable_get_product_by_id_response();
  // The product is filled in even when the code reports a failure, so the client gets both the
  // error and whatever the product holds.
  AddErrorIfFailed(code, body->mutable_errors());
  SetProtoProduct(product, body->mutable_product());
  return SerializeMessage(message, out);
}

int ProtoManager::GenerateSettingsResponse(const Message& request, const std::map<std::string, std::string>& settings,
                                           int code, std::string& out) const {
  Message message = MakeResponse(request);
  auto* body = ConfigurationResponse(message)->mutable_get_vexa_tovren_configuration_response();
  AddErrorIfFailed(code, body->mutable_errors());
  auto* options = body->mutable_configuration()->mutable_configuration();
  // Walks the table of known options rather than `settings`, so only names listed in
  // kSettingOptions are sent, each under its wire option key; a setting the table does not list is
  // dropped, and a listed name missing from `settings` gives no entry.
  for (const auto& setting : kSettingOptions) {
    if (auto found = settings.find(setting.name); found != settings.end()) {
      (*options)[setting.option] = ToValidUtf8(found->second);
    }
  }
  return SerializeMessage(message, out);
}

// The response echoes the configuration carried by the request rather than reading back what was
// stored, even when the code reports a failure; the const accessors return empty defaults if the
// request is of another kind.
int ProtoManager::GenerateSetBrontelConfigResponse(const Message& request, int code, std::string& out) const {
  Message message = MakeResponse(request);
  auto* body = ConfigurationResponse(message)->mutable_set_vexa_tovren_configuration_response();
  AddErrorIfFailed(code, body->mutable_errors());
  *body->mutable_configuration() =
      request.request().configuration_request().set_vexa_tovren_configuration_request().configuration();
  return SerializeMessage(message, out);
}

int ProtoManager::GenerateHostInformationResponse(const Message& request, int code, const machine::ComputerInfo& info,
                                                  std::string& out) const {
  Message message = MakeResponse(request);
  auto* body = ConfigurationResponse(message)->mutable_get_host_information_response();
  AddErrorIfFailed(code, body->mutable_errors());
  auto* host = body->mutable_information();
  // The model joins maker and type with one space, for example "A" and "B" give "A B"; with both
  // empty it is a lone space.
  host->set_hardware_model(ToValidUtf8(info.manufacturer + " " + info.machine_type));
  host->set_operating_system_name(ToValidUtf8(info.os_name));
  host->set_operating_system_version(ToValidUtf8(info.os_version));
  host->set_processor(ToValidUtf8(info.processor));
  host->set_memory(ToValidUtf8(info.installed_ram));
  host->set_host_name(ToValidUtf8(info.device_name));
  // One display entry per display in `info`, in the order of that list.
  for (const auto& display : info.displays) {
    auto* entry = host->add_displays();
    entry->set_resolution(ToValidUtf8(display.resolution));
    entry->set_refresh_rate(ToValidUtf8(display.refresh_rate));
  }
  return SerializeMessage(message, out);
}

int ProtoManager::GenerateGetProductConfigResponse(const Message& request, const std::string& uuid, int code,
                                                   const device::Configuration& expected,
                                                   const device::Configuration& actual, std::string& out) const {
  Message message = MakeResponse(request);
  auto* body = ProductResponse(message)->mutable_get_product_configuration_response();
  body->set_product_uuid(ToValidUtf8(uuid));
  AddErrorIfFailed(code, body->mutable_errors());
  // Both counts are sent, so the client can compare what was configured with what is attached.
  SetProtoDeviceCount(expected, body->mutable_expected_device_count());
  SetProtoDeviceCount(actual, body->mutable_actual_device_count());
  return SerializeMessage(message, out);
}

int ProtoManager::GenerateSetProductConfigResponse(const Message& request, const std::string& uuid, int code,
                                                   std::string& out) const {
  Message message = MakeResponse(request);
  auto* body = ProductResponse(message)->mutable_set_product_configuration_response();
  body->set_product_uuid(ToValidUtf8(uuid));
  // The expected counts that follow are copied from the request, not read back, so they appear
  // even when the code reports a failure.
  AddErrorIfFailed(code, body->mutable_errors());
  *body->mutable_expected_device_count() =
      request.request().product_request().set_product_configuration_request().expected_device_count();
  return SerializeMessage(message, out);
}

int ProtoManager::GenerateClearProductConfigResponse(const Message& request, const std::string& uuid, int code,
                                                     std::string& out) const {
  Message message = MakeResponse(request);
  auto* body = ProductResponse(message)->mutable_clear_product_configuration_response();
  body->set_product_uuid(ToValidUtf8(uuid));
  AddErrorIfFailed(code, body->mutable_errors());
  return SerializeMessage(message, out);
}

int ProtoManager::GenerateFirmwareUpdateProgressResponse(
    const Message& request, const std::map<std::string, device::CompFirmwareUpdateState>& states,
    std::string& out) const {
  Message message = MakeResponse(request);
  auto* body = FirmwareResponse(message)->mutable_get_firmware_update_progress_response();
  // One progress entry per map entry, in uuid order; the map key is not written here, only what
  // SetProtoFirmwareUpdateProgress takes from the state.
  for (const auto& [uuid, state] : states) {
    SetProtoFirmwareUpdateProgress(state, body->add_updates());
  }
  return SerializeMessage(message, out);
}

int ProtoManager::GenerateLatestFirmwareResponse(const Message& request, int code,
                                                 const device::AvailSystemFirmwareInfo& info,
                                                 std::string& out) const {
  Message message = MakeResponse(request);
  auto* body = FirmwareResponse(message)->mutable_get_latest_firmware_by_product_id_response();
  AddErrorIfFailed(code, body->mutable_errors());
  body->set_product_uuid(ToValidUtf8(info.uuid));
  body->set_latest_firmware_package_version(ToValidUtf8(info.package_version));
  // The field is unsigned: a negative date would wrap to a far-off year.
  if (int date = 0; device::utils::StringToInt(info.release_date, &date) && date >= 0) {
    // Reached only when StringToInt succeeds and the value is zero or more; otherwise the date
    // field is left unset.
    body->set_latest_firmware_published_date(static_cast<uint32_t>(date));
  }
  // With no release notes URL the field is left unset rather than given an empty text.
  if (!info.release_note_url.empty()) {
    body->set_latest_firmware_release_notes_uri(ToValidUtf8(info.release_note_url));
  }
  for (const auto& [kind, version] : info.versions) {
    // Both start as UNKNOWN for the case where the lookup leaves them as they were; an entry is
    // added for every version either way.
    pb::Device::FormFactor form_factor = pb::Device::UNKNOWN;
    pb::DeviceInfo::Type type = pb::DeviceInfo::UNKNOWN;
    GetDeviceFormFactorAndType(info.type, kind, form_factor, type);
    auto* latest = body->add_latest_device_firmware_versions();
    latest->set_device_form_factor(form_factor);
    latest->set_type(type);
    latest->set_latest_firmware_version(ToValidUtf8(version));
  }
  return SerializeMessage(message, out);
}

int ProtoManager::GenerateUpdateFirmwareResponse(const Message& request, int code, const std::string& uuid,
                                                 const std::string& version, std::string& out) const {
  Message message = MakeResponse(request);
  auto* body = FirmwareResponse(message)->mutable_update_firmware_by_id_response();
  AddErrorIfFailed(code, body->mutable_errors());
  auto* update = body->mutable_update();
  update->set_product_uuid(ToValidUtf8(uuid));
  update->set_firmware_package_version(ToValidUtf8(version));
  return SerializeMessage(message, out);
}

int ProtoManager::GenerateUpdateAllFirmwareResponse(const Message& request, const CodeByProduct& failures,
                                                    const std::map<std::string, std::string>& started,
                                                    std::string& out) const {
  Message message = MakeResponse(request);
  auto* body = FirmwareResponse(message)->mutable_update_all_firmware_response();
  for (const auto& [uuid, code] : failures) {
    // Each failed product gets an error record plus metadata naming the product, so the client can
    // tell which of several products each error belongs to.
    pb::Error* error = body->add_errors();
    SetProtoError(code, error);
    // Built by the JSON library so that any identifier is escaped; reads
    // {"product_uuid" : "0x1234"} as before for ordinary identifiers.
    error->set_json_metadata("{\"product_uuid\" : " + nlohmann::json(ToValidUtf8(uuid)).dump() + "}");
  }
  // Each product whose update started gets one update entry with the package version it is moving
  // to, in uuid order.
  for (const auto& [uuid, version] : started) {
    auto* update = body->add_updates();
    update->set_product_uuid(ToValidUtf8(uuid));
    update->set_firmware_package_version(ToValidUtf8(version));
  }
  return SerializeMessage(message, out);
}

// --- Events and heartbeat ---------------------------------------------------

int ProtoManager::GenerateProductAvailEvent(const device::SystemInfo& product, std::string& out) const {
  Message message = MakeEvent();
  // The whole product, with its devices, is sent in the event.
  SetProtoProduct(product, ProductEvent(message)->mutable_product_available_event()->mutable_product());
  return SerializeMessage(message, out);
}

int ProtoManager::GenerateProductUnavailEvent(const std::string& uuid, std::string& out) const {
  Message message = MakeEvent();
  ProductEvent(message)->mutable_product_unavailable_event()->set_product_uuid(ToValidUtf8(uuid));
  return SerializeMessage(message, out);
}

int ProtoManager::GenerateDeviceConnectedEvent(const device::SystemInfo& product, std::string& out) const {
  Message message = MakeEvent();
  auto* body = ProductEvent(message)->mutable_device_connected_to_product_event();
  body->set_product_uuid(ToValidUtf8(product.uuid));
  // Only Caldor products carry their device list; other types send the uuid alone.
  if (product.type == ConferenceDeviceType::kCaldor) {
    pb::Product converted;
    // The devices are built on a scratch Product by the shared converter, then Swap moves the
    // repeated field into the event without copying each device.
    SetProtoProduct(product, &converted);
    body->mutable_devices()->Swap(converted.mutable_devices());
  }
  return SerializeMessage(message, out);
}

int ProtoManager::GenerateDeviceDisconnectedEvent(const device::SystemInfo& product, std::string& out) const {
  Message message = MakeEvent();
  auto* body = ProductEvent(message)->mutable_device_disconnected_from_product_event();
  body->set_product_uuid(ToValidUtf8(product.uuid));
  if (product.type == ConferenceDeviceType::kCaldor) {
    // Sends the uuid of every device the product lists; the product is passed as it stands, so
    // those are the devices being reported gone.
    for (const auto& component : product.devices) {
      body->add_device_uuids(ToValidUtf8(component.uuid));
    }
  }
  return SerializeMessage(message, out);
}

int ProtoManager::GenerateProductErrorEvent(int code, const std::string& product_uuid, const std::string& device_uuid,
                                            std::string& out) const {
  Message message = MakeEvent();
  auto* body = ProductEvent(message)->mutable_product_error_event();
  // An empty uuid leaves its field unset, so the event can name a product, a device, both or
  // neither.
  if (!product_uuid.empty()) {
    body->set_product_uuid(ToValidUtf8(product_uuid));
  }
  if (!device_uuid.empty()) {
    body->set_device_uuid(ToValidUtf8(device_uuid));
  }
  // Unlike AddErrorIfFailed, this adds a record for any code, 0 included, so the event always
  // carries exactly one error.
  SetProtoError(code, body->add_errors());
  return SerializeMessage(message, out);
}

int ProtoManager::GenerateProductConfigChangedEvent(const std::string& uuid, const device::Configuration& expected,
                                                    const device::Configuration& actual, std::string& out) const {
  Message message = MakeEvent();
  auto* body = ProductEvent(message)->mutable_product_configuration_changed_event();
  body->set_product_uuid(ToValidUtf8(uuid));
  SetProtoDeviceCount(expected, body->mutable_expected_device_count());
  SetProtoDeviceCount(actual, body->mutable_actual_device_count());
  return SerializeMessage(message, out);
}

int ProtoManager::GenerateProductStateChangedEvent(const std::string& uuid, device::DeviceState state,
                                                   std::string& out) const {
  Message message = MakeEvent();
  auto* body = ProductEvent(message)->mutable_product_state_changed_event();
  body->set_product_uuid(ToValidUtf8(uuid));
  // The device state is mapped to the wire's connection state by the static ToConnectionState.
  body->set_connection_state(ToConnectionState(state));
  return SerializeMessage(message, out);
}

int ProtoManager::GenerateFirmwareUpdateStartedEvent(const std::string& uuid, const std::string& current_version,
                                                     const std::string& new_version, std::string& out) const {
  Message message = MakeEvent();
  auto* body = FirmwareEvent(message)->mutable_firmware_update_started_event();
  body->set_product_uuid(ToValidUtf8(uuid));
  body->set_current_firmware_package_version(ToValidUtf8(current_version));
  body->set_new_firmware_package_version(ToValidUtf8(new_version));
  return SerializeMessage(message, out);
}

int ProtoManager::GenerateFirmwareUpdateProgressEvent(const device::CompFirmwareUpdateState& state,
                                                      std::string& out) const {
  Message message = MakeEvent();
  // The same progress filler as the progress response, so the event and the response describe a
  // component's progress alike.
  SetProtoFirmwareUpdateProgress(state, FirmwareEvent(message)->mutable_firmware_update_progress_event()->mutable_progress());
  return SerializeMessage(message, out);
}

int ProtoManager::GenerateFirmwareUpdateCompletedEvent(const std::string& uuid, const std::string& new_version,
                                                       std::string& out) const {
  Message message = MakeEvent();
  auto* body = FirmwareEvent(message)->mutable_firmware_update_completed_event();
  body->set_product_uuid(ToValidUtf8(uuid));
  body->set_new_firmware_package_version(ToValidUtf8(new_version));
  return SerializeMessage(message, out);
}

int ProtoManager::GenerateFirmwareUpdateErrorEvent(const std::string& uuid, int code, std::string& out) const {
  Message message = MakeEvent();
  auto* body = FirmwareEvent(message)->mutable_firmware_update_error_event();
  body->set_product_uuid(ToValidUtf8(uuid));
  // One error record is always added, whatever the code.
  SetProtoError(code, body->add_errors());
  return SerializeMessage(message, out);
}

int ProtoManager::GenerateClientConnectionEvent(const std::vector<device::SystemInfo>& products,
                                                std::string& out) const {
  Message message = MakeEvent();
  auto* body = message.mutable_event()->mutable_connection_event()->mutable_client_connection_event();
  // Every product passed is listed in the connection event, in the order given.
  for (const auto& product : products) {
    SetProtoProduct(product, body->add_products());
  }
  return SerializeMessage(message, out);
}

int ProtoManager::GeneratePongMessage(std::string& out) const {
  Message message = MakeEvent();
  // Selecting the pong branch with an empty body is the whole heartbeat; the event header's
  // timestamp is its only other content.
  message.mutable_pong();
  return SerializeMessage(message, out);
}

}  // namespace vexa::service
