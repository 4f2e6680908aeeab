#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/device_types.h"
#include "platform/computer_info.h"
#include "transport.pb.h"

namespace vexa::service {

// What an incoming envelope asks for. 0: nothing to do; 13: the kill order.
enum RequestKind : int {
  kNoRequest = 0,
  kGetAllProducts = 1,
  kGetProductById = 2,
  kGetVexaTovrenConfig = 3,
  kSetVexaTovrenConfig = 4,
  kGetHostInformation = 5,
  kGetFirmwareUpdateProgress = 6,
  kGetLatestFirmwareByProductId = 7,
  kUpdateAllFirmware = 8,
  kUpdateFirmwareByProductId = 9,
  kGetProductConfig = 10,
  kSetProductConfig = 11,
  kClearProductConfig = 12,
  kTerminate = 13,
};

inline constexpr char kProductNameMervane[] = "Caldor";
inline constexpr char kProductNameCaldorCamera[] = "Caldor Camera";

// Converts between the envelopes of the wire and the service's own values:
// decodes requests, builds every response, event and heartbeat, and encodes
// them. Holds no state, so every operation may run on any thread at once.
//
// Texts that come from devices or the host are made valid UTF-8 on their way
// into a message.
class ProtoManager {
 public:
  using Message = vexa::proto::VexaTovrenMessage;
  using CodeByProduct = std::map<std::string, int>;

  // Checks that the protocol-buffer library matches the generated code.
  ProtoManager();
  virtual ~ProtoManager() = default;

  // --- Decoding, headers, errors, encoding --------------------------------

  // Parses `data` into `message` and returns the RequestKind it carries.
  int DecodeMessage(const std::string& data, Message& message) const;
  // Response header: a fresh timestamp and the request's user context and guid.
  void SetMessageHeader(const vexa::proto::Header& request_header, Message& message) const;
  // Event header: the timestamp alone.
  void SetEventMessageHeader(Message& message) const;
  // Fills `error` from the error tables; an unknown code is sent as 99999.
  void SetProtoError(int code, vexa::proto::Error* error) const;
  // Encodes `message` into `out`. 0, or 50000.
  int SerializeMessage(const Message& message, std::string& out) const;
  // Writes an encoded envelope to the log as text, at debug level.
  void PrintDebugMessage(const std::string& data) const;

  // --- Products, devices, configuration ----------------------------------

  void SetProtoProduct(const device::SystemInfo& info, vexa::proto::Product* product) const;
  vexa::proto::Device* AddProtoDevice(vexa::proto::Product* product, vexa::proto::Device::FormFactor form_factor,
                                      const device::SystemDeviceInfo& component) const;
  void AddProtoDeviceInfo(vexa::proto::Device* device, vexa::proto::DeviceInfo::Type type,
                          const device::SystemDeviceInfo& component) const;
  void SetProtoDeviceCount(const device::Configuration& config,
                           google::protobuf::Map<uint32_t, uint32_t>* counts) const;
  void GetDeviceFormFactorAndType(ConferenceDeviceType product_type, DeviceType device_type,
                                  vexa::proto::Device::FormFactor& form_factor,
                                  vexa::proto::DeviceInfo::Type& type) const;
  // Takes a set-product-configuration request into `uuid` and `config`. 0;
  // 50002 for another request (nothing is written); 30002 for a count the
  // product cannot hold (only `uuid` is written).
  int RequestDataToSetProductConfig(const Message& request, std::string& uuid, device::Configuration& config) const;
  // Takes the options that a set-configuration request names into `settings`
  // (replaced). 0, or 50002 for another request.
  int RequestDataToSettings(const Message& request, std::map<std::string, std::string>& settings) const;
  void SetProtoFirmwareUpdateProgress(const device::CompFirmwareUpdateState& state,
                                      vexa::proto::FirmwareUpdateProgress* progress) const;
  static vexa::proto::TovrenConnectionState ToConnectionState(device::DeviceState state);

  // --- Responses ----------------------------------------------------------

  int GenerateAllProductsResponse(const Message& request, const std::vector<device::SystemInfo>& products,
                                  const CodeByProduct& failures, std::string& out) const;
  int GenerateProductByIdResponse(const Message& request, const device::SystemInfo& product, int code,
                                  std::string& out) const;
  int GenerateSettingsResponse(const Message& request, const std::map<std::string, std::string>& settings, int code,
                               std::string& out) const;
  int GenerateSetBrontelConfigResponse(const Message& request, int code, std::string& out) const;
  int GenerateHostInformationResponse(const Message& request, int code, const machine::ComputerInfo& info,
                                      std::string& out) const;
  int GenerateGetProductConfigResponse(const Message& request, const std::string& uuid, int code,
                                       const device::Configuration& expected, const device::Configuration& actual,
                                       std::string& out) const;
  int GenerateSetProductConfigResponse(const Message& request, const std::string& uuid, int code,
                                       std::string& out) const;
  int GenerateClearProductConfigResponse(const Message& request, const std::string& uuid, int code,
                                         std::string& out) const;
  int GenerateFirmwareUpdateProgressResponse(const Message& request,
                                             const std::map<std::string, device::CompFirmwareUpdateState>& states,
                                             std::string& out) const;
  int GenerateLatestFirmwareResponse(const Message& request, int code, const device::AvailSystemFirmwareInfo& info,
                                     std::string& out) const;
  int GenerateUpdateFirmwareResponse(const Message& request, int code, const std::string& uuid,
                                     const std::string& version, std::string& out) const;
  int GenerateUpdateAllFirmwareResponse(const Message& request, const CodeByProduct& failures,
                                        const std::map<std::string, std::string>& started, std::string& out) const;

  // --- Events and heartbeat -----------------------------------------------

  int GenerateProductAvailEvent(const device::SystemInfo& product, std::string& out) const;
  int GenerateProductUnavailEvent(const std::string& uuid, std::string& out) const;
  int GenerateDeviceConnectedEvent(const device::SystemInfo& product, std::string& out) const;
  int GenerateDeviceDisconnectedEvent(const device::SystemInfo& product, std::string& out) const;
  int GenerateProductErrorEvent(int code, const std::string& product_uuid, const std::string& device_uuid,
                                std::string& out) const;
  int GenerateProductConfigChangedEvent(const std::string& uuid, const device::Configuration& expected,
                                        const device::Configuration& actual, std::string& out) const;
  int GenerateProductStateChangedEvent(const std::string& uuid, device::DeviceState state, std::string& out) const;
  int GenerateFirmwareUpdateStartedEvent(const std::string& uuid, const std::string& current_version,
                                         const std::string& new_version, std::string& out) const;
  int GenerateFirmwareUpdateProgressEvent(const device::CompFirmwareUpdateState& state, std::string& out) const;
  int GenerateFirmwareUpdateCompletedEvent(const std::string& uuid, const std::string& new_version,
                                           std::string& out) const;
  int GenerateFirmwareUpdateErrorEvent(const std::string& uuid, int code, std::string& out) const;
  int GenerateClientConnectionEvent(const std::vector<device::SystemInfo>& products, std::string& out) const;
  int GeneratePongMessage(std::string& out) const;

 private:
  // A fresh envelope whose header answers `request`.
  Message MakeResponse(const Message& request) const;
  // A fresh envelope with an event header.
  Message MakeEvent() const;
  // Adds one error record for a non-zero code.
  void AddErrorIfFailed(int code, google::protobuf::RepeatedPtrField<vexa::proto::Error>* errors) const;
};

}  // namespace vexa::service
