// Products, devices, device counts, settings and update progress between the
// device model and the schema's records.
#include <algorithm>

#include "common/utf8.h"
#include "common/vexa_core_error.h"
#include "composite_devices/product_codes.h"
#include "logging/service_logger.h"
#include "platform/linux/platform_utils.h"
#include "proto/proto_manager.h"

namespace vexa::service {

namespace pb = vexa::proto;

namespace {

using FormFactor = pb::Device::FormFactor;
using InfoType = pb::DeviceInfo::Type;

// One row per component kind that becomes a device of its own.
struct OwnDevice {
  DeviceType kind;
  FormFactor form_factor;
  InfoType type;
};
constexpr OwnDevice kOwnDevices[] = {
    {DeviceType::kTableHub, pb::Device::CALDOR_TABLE_HUB, pb::DeviceInfo::SELF},
    {DeviceType::kAudio, pb::Device::CALDOR_TV_HUB, pb::DeviceInfo::AUDIO},
    {DeviceType::kMicPod, pb::Device::CALDOR_MIC_POD, pb::DeviceInfo::SELF},
    {DeviceType::kMicPodHub, pb::Device::CALDOR_MIC_POD_HUB, pb::DeviceInfo::SELF},
    {DeviceType::kVideo, pb::Device::CALDOR_CAMERA, pb::DeviceInfo::VIDEO},
    {DeviceType::kLeftSpeaker, pb::Device::CALDOR_SPEAKER, pb::DeviceInfo::SELF},
    {DeviceType::kRightSpeaker, pb::Device::CALDOR_SPEAKER, pb::DeviceInfo::SELF},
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

// The settings names by option key of a set-configuration request.
struct SettingOption {
  pb::VexaTovrenConfiguration::Option option;
  const char* name;
};
constexpr SettingOption kSettingOptions[] = {
    {pb::VexaTovrenConfiguration::COLLECTING_ANALYTICS, platform::kVexaConfigAnalytics},
    {pb::VexaTovrenConfiguration::EULA_ACCEPTED, platform::kVexaConfigEula},
    {pb::VexaTovrenConfiguration::ROOM_NAME, platform::kVexaConfigName},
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
  // place, so the pointers below stay valid while more are added.
  pb::Device* tv_hub = nullptr;
  pb::Device* camera = nullptr;
  for (const auto& component : info.devices) {
    for (const auto& own : kOwnDevices) {
      if (own.kind != component.type) {
        continue;
      }
      pb::Device* device = AddProtoDevice(product, own.form_factor, component);
      AddProtoDeviceInfo(device, own.type, component);
      auto* properties = device->mutable_properties();
      auto add_ble_address = [&] {
        if (!component.ble_address.empty()) {
          (*properties)[pb::Device::BLE_MAC_ADDRESS] = ToValidUtf8(component.ble_address);
        }
      };
      switch (component.type) {
        case DeviceType::kTableHub:
          device->set_is_connected_to_host(info.host_link != 1);
          break;
        case DeviceType::kAudio:
          device->set_is_connected_to_host(info.host_link == 1);
          add_ble_address();
          tv_hub = device;
          break;
        case DeviceType::kVideo:
          add_ble_address();
          camera = device;
          break;
        case DeviceType::kLeftSpeaker:
          (*properties)[pb::Device::AUDIO_CHANNEL] = "0";
          break;
        case DeviceType::kRightSpeaker:
          (*properties)[pb::Device::AUDIO_CHANNEL] = "1";
          break;
        default:
          break;
      }
    }
  }
  for (const auto& component : info.devices) {
    for (const auto& part : kParts) {
      pb::Device* owner = part.owner == DeviceType::kAudio ? tv_hub : camera;
      if (part.kind == component.type && owner != nullptr) {
        AddProtoDeviceInfo(owner, part.type, component);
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
  auto pick = [](bool applies, FormFactor value) { return applies ? value : pb::Device::UNKNOWN; };
  switch (device_type) {
    case DeviceType::kVideo: type = pb::DeviceInfo::VIDEO; form_factor = pick(with_camera, pb::Device::CALDOR_CAMERA); break;
    case DeviceType::kEeprom: type = pb::DeviceInfo::EEPROM; form_factor = pick(with_camera, pb::Device::CALDOR_CAMERA); break;
    case DeviceType::kVideoBle: type = pb::DeviceInfo::VIDEO_BLE; form_factor = pick(with_camera, pb::Device::CALDOR_CAMERA); break;
    case DeviceType::kMcu: type = pb::DeviceInfo::MCU; form_factor = pick(full_room, pb::Device::CALDOR_CAMERA); break;
    case DeviceType::kAudio: type = pb::DeviceInfo::AUDIO; form_factor = pick(full_room, pb::Device::CALDOR_TV_HUB); break;
    case DeviceType::kCodec: type = pb::DeviceInfo::AUDIO_CODEC; form_factor = pick(full_room, pb::Device::CALDOR_TV_HUB); break;
    case DeviceType::kAudioBle: type = pb::DeviceInfo::AUDIO_BLE; form_factor = pick(full_room, pb::Device::CALDOR_TV_HUB); break;
    case DeviceType::kTableHub: type = pb::DeviceInfo::SELF; form_factor = pick(full_room, pb::Device::CALDOR_TABLE_HUB); break;
    case DeviceType::kMicPod: type = pb::DeviceInfo::SELF; form_factor = pick(full_room, pb::Device::CALDOR_MIC_POD); break;
    case DeviceType::kMicPodHub: type = pb::DeviceInfo::SELF; form_factor = pick(full_room, pb::Device::CALDOR_MIC_POD_HUB); break;
    case DeviceType::kLeftSpeaker:
    case DeviceType::kRightSpeaker: type = pb::DeviceInfo::SELF; form_factor = pick(full_room, pb::Device::CALDOR_SPEAKER); break;
    default: type = pb::DeviceInfo::UNKNOWN; form_factor = pb::Device::UNKNOWN; break;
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
