// Products, devices, device counts, settings and update progress between the
// device model and the schema's records.
#include <algorithm>
#include <map>

#include "common/utf8.h"
#include "common/vexa_core_error.h"
#include "composite_devices/product_codes.h"
#include "logging/service_logger.h"
#include "proto/proto_manager.h"
#include "proto/setting_options.h"

namespace vexa::service {

namespace pb = vexa::proto;

namespace {

using FormFactor = pb::Device::FormFactor;
using InfoType = pb::DeviceInfo::Type;

// Whether a device of its own reports a link to the host: the table hub
// unless the product says the TV hub holds it, the TV hub only then.
enum class HostLink { kNotReported, kUnlessTvHubLinked, kIfTvHubLinked };

// One row per component kind that becomes a device of its own, with all
// the device says beyond its identity.
struct OwnDevice {
  DeviceType kind;
  FormFactor form_factor;
  InfoType type;
  HostLink host_link;
  bool ble_address;
  const char* audio_channel;  // nullptr: none reported
};
constexpr OwnDevice kOwnDevices[] = {
    {DeviceType::kTableHub, pb::Device::CALDOR_TABLE_HUB, pb::DeviceInfo::SELF, HostLink::kUnlessTvHubLinked, false,
     nullptr},
    {DeviceType::kAudio, pb::Device::CALDOR_TV_HUB, pb::DeviceInfo::AUDIO, HostLink::kIfTvHubLinked, true, nullptr},
    {DeviceType::kMicPod, pb::Device::CALDOR_MIC_POD, pb::DeviceInfo::SELF, HostLink::kNotReported, false, nullptr},
    {DeviceType::kMicPodHub, pb::Device::CALDOR_MIC_POD_HUB, pb::DeviceInfo::SELF, HostLink::kNotReported, false,
     nullptr},
    {DeviceType::kVideo, pb::Device::CALDOR_CAMERA, pb::DeviceInfo::VIDEO, HostLink::kNotReported, true, nullptr},
    {DeviceType::kLeftSpeaker, pb::Device::CALDOR_SPEAKER, pb::DeviceInfo::SELF, HostLink::kNotReported, false, "0"},
    {DeviceType::kRightSpeaker, pb::Device::CALDOR_SPEAKER, pb::DeviceInfo::SELF, HostLink::kNotReported, false, "1"},
};

// Component kinds that are a further part of the TV hub or of the camera.
struct PartOf {
  DeviceType kind;
  DeviceType owner;
  InfoType type;
};
constexpr PartOf kParts[] = {
    {DeviceType::kAudioBle, DeviceType::kAudio, pb::DeviceInfo::AUDIO_BLE},
    {DeviceType::kEeprom, DeviceType::kVideo, pb::DeviceInfo::EEPROM},
    {DeviceType::kVideoBle, DeviceType::kVideo, pb::DeviceInfo::VIDEO_BLE},
    {DeviceType::kMcu, DeviceType::kVideo, pb::DeviceInfo::MCU},
};

// What a device of its own says beyond its identity and first information.
void DescribeOwnDevice(const OwnDevice& own, std::uint8_t host_link, const device::SystemDeviceInfo& component,
                       pb::Device* device) {
  if (own.host_link != HostLink::kNotReported) {
    const bool tv_hub_linked = host_link == 1;
    device->set_is_connected_to_host(own.host_link == HostLink::kIfTvHubLinked ? tv_hub_linked : !tv_hub_linked);
  }
  auto& properties = *device->mutable_properties();
  if (own.ble_address && !component.ble_address.empty()) {
    properties[pb::Device::BLE_MAC_ADDRESS] = ToValidUtf8(component.ble_address);
  }
  if (own.audio_channel != nullptr) {
    properties[pb::Device::AUDIO_CHANNEL] = own.audio_channel;
  }
}

// Which products a component kind has a form factor in.
enum class FoundIn { kFullRoom, kProductsWithCamera };

// Form factor and information type of each component kind, whatever device
// it ends up in.
struct KindInfo {
  DeviceType kind;
  InfoType type;
  FormFactor form_factor;
  FoundIn found_in;
};
constexpr KindInfo kKindInfos[] = {
    {DeviceType::kVideo, pb::DeviceInfo::VIDEO, pb::Device::CALDOR_CAMERA, FoundIn::kProductsWithCamera},
    {DeviceType::kEeprom, pb::DeviceInfo::EEPROM, pb::Device::CALDOR_CAMERA, FoundIn::kProductsWithCamera},
    {DeviceType::kVideoBle, pb::DeviceInfo::VIDEO_BLE, pb::Device::CALDOR_CAMERA, FoundIn::kProductsWithCamera},
    {DeviceType::kMcu, pb::DeviceInfo::MCU, pb::Device::CALDOR_CAMERA, FoundIn::kFullRoom},
    {DeviceType::kAudio, pb::DeviceInfo::AUDIO, pb::Device::CALDOR_TV_HUB, FoundIn::kFullRoom},
    {DeviceType::kCodec, pb::DeviceInfo::AUDIO_CODEC, pb::Device::CALDOR_TV_HUB, FoundIn::kFullRoom},
    {DeviceType::kAudioBle, pb::DeviceInfo::AUDIO_BLE, pb::Device::CALDOR_TV_HUB, FoundIn::kFullRoom},
    {DeviceType::kTableHub, pb::DeviceInfo::SELF, pb::Device::CALDOR_TABLE_HUB, FoundIn::kFullRoom},
    {DeviceType::kMicPod, pb::DeviceInfo::SELF, pb::Device::CALDOR_MIC_POD, FoundIn::kFullRoom},
    {DeviceType::kMicPodHub, pb::DeviceInfo::SELF, pb::Device::CALDOR_MIC_POD_HUB, FoundIn::kFullRoom},
    {DeviceType::kLeftSpeaker, pb::DeviceInfo::SELF, pb::Device::CALDOR_SPEAKER, FoundIn::kFullRoom},
    {DeviceType::kRightSpeaker, pb::DeviceInfo::SELF, pb::Device::CALDOR_SPEAKER, FoundIn::kFullRoom},
};

// The six counts of a configuration record, by device-count key, in the
// order in which the count maps are filled.
struct CountField {
  FormFactor key;
  std::uint8_t device::Configuration::*field;
  unsigned max;  // the most the product can hold
};
constexpr CountField kCountFields[] = {
    {pb::Device::CALDOR_MIC_POD, &device::Configuration::mic_pod_count, device::Configuration::kMaxComponentCount},
    {pb::Device::CALDOR_MIC_POD_HUB, &device::Configuration::mic_pod_hub_count,
     device::Configuration::kMaxComponentCount},
    {pb::Device::CALDOR_SPEAKER, &device::Configuration::speaker_count, device::Configuration::kMaxComponentCount},
    {pb::Device::CALDOR_CAMERA, &device::Configuration::camera_count, 1},
    {pb::Device::CALDOR_TABLE_HUB, &device::Configuration::table_hub_count, 1},
    {pb::Device::CALDOR_TV_HUB, &device::Configuration::tv_hub_count, 1},
};

}  // namespace

void ProtoManager::SetProtoProduct(const device::SystemInfo& info, pb::Product* product) const {
  if (product == nullptr) {
    return;
  }
  product->set_uuid(ToValidUtf8(info.uuid));
  if (!info.serial_number.empty()) {
    product->set_serial_number(ToValidUtf8(info.serial_number));
  }
  switch (info.type) {
    case ConferenceDeviceType::kCaldor:
      product->set_model(pb::Product::CALDOR);
      product->set_name(kProductNameMervane);
      break;
    case ConferenceDeviceType::kCaldorCamera:
      product->set_model(pb::Product::CALDOR_CAMERA);
      product->set_name(kProductNameCaldorCamera);
      break;
    default:
      break;
  }

  // Devices are appended to a repeated field, which keeps its elements in
  // place, so the owners kept below stay valid while more are added.
  std::map<DeviceType, pb::Device*> owners;
  for (const auto& component : info.devices) {
    for (const auto& own : kOwnDevices) {
      if (own.kind == component.type) {
        pb::Device* device = AddProtoDevice(product, own.form_factor, component);
        AddProtoDeviceInfo(device, own.type, component);
        DescribeOwnDevice(own, info.host_link, component, device);
        owners[own.kind] = device;
      }
    }
  }
  for (const auto& component : info.devices) {
    for (const auto& part : kParts) {
      if (auto owner = owners.find(part.owner); part.kind == component.type && owner != owners.end()) {
        AddProtoDeviceInfo(owner->second, part.type, component);
      }
    }
  }
}

pb::Device* ProtoManager::AddProtoDevice(pb::Product* product, FormFactor form_factor,
                                         const device::SystemDeviceInfo& component) const {
  pb::Device* device = product->add_devices();
  device->set_uuid(ToValidUtf8(component.uuid));
  device->set_name(ToValidUtf8(component.name));
  device->set_form_factor(form_factor);
  return device;
}

void ProtoManager::AddProtoDeviceInfo(pb::Device* device, InfoType type,
                                      const device::SystemDeviceInfo& component) const {
  pb::DeviceInfo* info = device->add_information();
  info->set_type(type);
  info->set_pid(static_cast<uint32_t>(component.pid));
  info->set_firmware_version(ToValidUtf8(component.version));
}

void ProtoManager::SetProtoDeviceCount(const device::Configuration& config,
                                       google::protobuf::Map<uint32_t, uint32_t>* counts) const {
  for (const auto& count : kCountFields) {
    counts->insert({static_cast<uint32_t>(count.key), config.*count.field});
  }
}

void ProtoManager::GetDeviceFormFactorAndType(ConferenceDeviceType product_type, DeviceType device_type,
                                              FormFactor& form_factor, InfoType& type) const {
  const bool full_room = product_type == ConferenceDeviceType::kCaldor;
  const bool with_camera = full_room || product_type == ConferenceDeviceType::kCaldorCamera;
  type = pb::DeviceInfo::UNKNOWN;
  form_factor = pb::Device::UNKNOWN;
  for (const auto& row : kKindInfos) {
    if (row.kind == device_type) {
      const bool applies = row.found_in == FoundIn::kFullRoom ? full_room : with_camera;
      type = row.type;
      form_factor = applies ? row.form_factor : pb::Device::UNKNOWN;
    }
  }
}

int ProtoManager::RequestDataToSetProductConfig(const Message& request, std::string& uuid,
                                                device::Configuration& config) const {
  if (!request.has_request() || !request.request().has_product_request() ||
      !request.request().product_request().has_set_product_configuration_request()) {
    return kProtoInvalidRequestData;
  }
  const auto& set = request.request().product_request().set_product_configuration_request();
  const auto& counts = set.expected_device_count();
  // Known before any refusal, so that every answer names the product asked about.
  uuid = set.product_uuid();
  // Refuse the whole request rather than store a count cut to a byte (257
  // would read back as 1) or one the product cannot hold.
  for (const auto& field : kCountFields) {
    auto found = counts.find(static_cast<uint32_t>(field.key));
    if (found != counts.end() && found->second > field.max) {
      Log(kLogError, "Refused device count {0} for form factor {1}", found->second, static_cast<int>(field.key));
      return device::code::kInvalidInput;
    }
  }
  for (const auto& field : kCountFields) {
    if (auto found = counts.find(static_cast<uint32_t>(field.key)); found != counts.end()) {
      config.*field.field = static_cast<std::uint8_t>(found->second);
    }
  }
  Log(kLogDebug, "Setting config tablehub: {0} tvhub: {1} camera: {2} micpods: {3} splitters: {4} speakers: {5}",
      config.table_hub_count, config.tv_hub_count, config.camera_count, config.mic_pod_count,
      config.mic_pod_hub_count, config.speaker_count);
  return 0;
}

int ProtoManager::RequestDataToSettings(const Message& request, std::map<std::string, std::string>& settings) const {
  if (!request.has_request() || !request.request().has_configuration_request() ||
      !request.request().configuration_request().has_set_vexa_tovren_configuration_request()) {
    return kProtoInvalidRequestData;
  }
  const auto& options =
      request.request().configuration_request().set_vexa_tovren_configuration_request().configuration().configuration();
  // Only the options the request names: the others keep their stored values.
  std::map<std::string, std::string> values;
  for (const auto& setting : kSettingOptions) {
    if (auto found = options.find(static_cast<uint32_t>(setting.option)); found != options.end()) {
      values[setting.name] = found->second;
    }
  }
  settings = std::move(values);
  return 0;
}

void ProtoManager::SetProtoFirmwareUpdateProgress(const device::CompFirmwareUpdateState& state,
                                                  pb::FirmwareUpdateProgress* progress) const {
  progress->set_product_uuid(ToValidUtf8(state.product_uuid));
  progress->set_device_uuid(ToValidUtf8(state.device_uuid));
  progress->set_firmware_package_version(ToValidUtf8(state.package_version));
  progress->set_current_progress(static_cast<float>(state.device_progress));
  progress->set_overall_progress(static_cast<float>(state.overall_progress));
  // An estimate below zero means "any moment now", not four billion seconds.
  progress->set_remaining_update_time(static_cast<uint32_t>(std::max(state.seconds_left, 0)));
}

pb::TovrenConnectionState ProtoManager::ToConnectionState(device::DeviceState state) {
  switch (state) {
    case device::kDisconnected: return pb::TOVREN_CONNECTION_STATE_OFFLINE;
    case device::kConnected: return pb::TOVREN_CONNECTION_STATE_ONLINE;
    case device::kEnumerating: return pb::TOVREN_CONNECTION_STATE_ENUMERATING;
    default: return pb::TOVREN_CONNECTION_STATE_UNKNOWN;
  }
}

}  // namespace vexa::service
