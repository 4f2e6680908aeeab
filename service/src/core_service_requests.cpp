// Request handling: every request kind is answered on the listener thread,
// one at a time; a failed operation travels inside its response.
#include <map>
#include <string>
#include <vector>

#include "common/vexa_core_error.h"
#include "core_service.h"
#include "logging/service_logger.h"
#include "managers/settings_manager.h"
#include "managers/vexa_device_manager.h"
#include "mq/message_q_manager.h"
#include "proto/proto_manager.h"

namespace vexa::service {

// The kind that DecodeMessage returns picks the handler, and each handler builds and publishes its
// own response. Handler return codes are discarded here. Any other value, a failed decode
// included, leaves the bytes unanswered.
void CoreService::OnMessageReceived(const std::string& bytes) {
  Message request;
  switch (proto_manager_->DecodeMessage(bytes, request)) {
    case kGetAllProducts: ProcessGetAllProductsRequest(request); break;
    case kGetProductById: ProcessGetProductByIdRequest(request); break;
    case kGetVexaTovrenConfig: ProcessGetBrontelConfigRequest(request); break;
    case kSetVexaTovrenConfig: ProcessSetBrontelConfigRequest(request); break;
    case kGetHostInformation: ProcessGetHostInfoRequest(request); break;
    case kGetFirmwareUpdateProgress: ProcessGetFirmwareUpdateProgressRequest(request); break;
    case kGetLatestFirmwareByProductId: ProcessGetLatestFirmwareByProductId(request); break;
    case kUpdateAllFirmware: ProcessUpdateAllFirmware(request); break;
    case kUpdateFirmwareByProductId: ProcessUpdateFirmwareByProductId(request); break;
    case kGetProductConfig: ProcessGetProductConfigRequest(request); break;
    case kSetProductConfig: ProcessSetProductConfigRequest(request); break;
    case kClearProductConfig: ProcessClearProductConfigRequest(request); break;
    case kTerminate: ProcessTerminateRequest(request); break;
    default: break;  // not a request: no answer
  }
}

// When the response could not be built, the build error is returned and nothing is published.
// Otherwise the publisher's result is returned. A handler's return value therefore tells whether
// the answer went out; the operation's own result travels inside the response.
int CoreService::Answer(int build_result, const std::string& response, const char* processed, const char* failure) {
  if (build_result != 0) {
    LogFailure(failure, build_result);
    return build_result;
  }
  Log(kLogDebug, "{0}", processed);
  proto_manager_->PrintDebugMessage(response);
  return mq_manager_->PublishMessage(response);
}

// The response carries the products read together with the map of failures the device manager
// filled in.
int CoreService::ProcessGetAllProductsRequest(const Message& request) {
  std::vector<device::SystemInfo> products;
  std::map<std::string, int> failures;
  device_manager_->GetAllSystemInfo(&products, &failures);
  std::string response;
  const int built = proto_manager_->GenerateAllProductsResponse(request, products, failures, response);
  return Answer(built, response, "Processed GetAllProductsRequest", "Failed to process get all product request");
}

// The lookup code goes into the response builder, so a product that cannot be found is still
// answered, carrying that code and whatever `product` holds.
int CoreService::ProcessGetProductByIdRequest(const Message& request) {
  device::SystemInfo product;
  const int code =
      device_manager_->GetSystemInfoByUUID(request.request().product_request().get_product_by_id_request().product_uuid(), &product);
  std::string response;
  const int built = proto_manager_->GenerateProductByIdResponse(request, product, code, response);
  return Answer(built, response, "Processed GetProductByIdRequest", "Failed to process get product by id request");
}

int CoreService::ProcessGetBrontelConfigRequest(const Message& request) {
  std::map<std::string, std::string> settings;
  const int code = settings_manager_->ReadConfigs(&settings);
  std::string response;
  const int built = proto_manager_->GenerateSettingsResponse(request, settings, code, response);
  return Answer(built, response, "Processed GetConfigurationRequest", "Failed to process get tovren config request");
}

// A request whose data cannot be turned into settings is answered with that conversion code, and
// nothing is saved.
int CoreService::ProcessSetBrontelConfigRequest(const Message& request) {
  std::map<std::string, std::string> settings;
  int code = proto_manager_->RequestDataToSettings(request, settings);
  if (code == 0) code = settings_manager_->SaveConfigs(settings);
  std::string response;
  const int built = proto_manager_->GenerateSetBrontelConfigResponse(request, code, response);
  return Answer(built, response, "Processed SetConfigurationRequest", "Failed to process set tovren config request");
}

int CoreService::ProcessGetHostInfoRequest(const Message& request) {
  machine::ComputerInfo info;
  const int code = settings_manager_->ReadComputerInfo(info);
  std::string response;
  const int built = proto_manager_->GenerateHostInformationResponse(request, code, info, response);
  return Answer(built, response, "Processed GetHostInfoRequest", "Failed to process get host info request");
}

int CoreService::ProcessGetFirmwareUpdateProgressRequest(const Message& request) {
  std::map<std::string, device::CompFirmwareUpdateState> states;
  // Holds every update the device manager currently reports. The terminate handler reads the same
  // call to decide whether it may proceed.
  device_manager_->GetFirmwareUpdateStates(&states);
  std::string response;
  const int built = proto_manager_->GenerateFirmwareUpdateProgressResponse(request, states, response);
  return Answer(built, response, "Processed GetFirmwareUpdateProgress", "Failed to process get firmware update progress");
}

int CoreService::ProcessGetLatestFirmwareByProductId(const Message& request) {
  device::AvailSystemFirmwareInfo firmware;
  const std::string& uuid = request.request().firmware_request().get_latest_firmware_by_product_id_request().product_uuid();
  const int code = device_manager_->GetLatestFirmware(uuid, &firmware);
  std::string response;
  const int built = proto_manager_->GenerateLatestFirmwareResponse(request, code, firmware, response);
  return Answer(built, response, "Processed GetLatestFirmwareByProductId",
                "Failed to process get latest firmware by product id");
}

int CoreService::ProcessUpdateAllFirmware(const Message& request) {
  std::map<std::string, std::string> started;
  std::map<std::string, int> failures;
  // The device manager fills both maps in one call. Both go back in a single response, so products
  // that started and products that failed are reported together.
  device_manager_->UpdateAllFirmware(&started, &failures);
  std::string response;
  const int built = proto_manager_->GenerateUpdateAllFirmwareResponse(request, failures, started, response);
  return Answer(built, response, "Processed UpdateAllFirmware", "Failed to process update all firmware");
}

int CoreService::ProcessUpdateFirmwareByProductId(const Message& request) {
  // The device manager always updates to the newest package, whatever
  // version the request names.
  const std::string& uuid = request.request().firmware_request().update_firmware_by_id_request().product_uuid();
  std::string target;
  // The device manager writes the package it chose into `target`. The response echoes it along
  // with the product uuid and the code.
  const int code = device_manager_->UpdateFirmware(uuid, &target);
  std::string response;
  const int built = proto_manager_->GenerateUpdateFirmwareResponse(request, code, uuid, target, response);
  return Answer(built, response, "Processed UpdateFirmwareByProductId",
                "Failed to process update firmware by product id");
}

int CoreService::ProcessGetProductConfigRequest(const Message& request) {
  const std::string& uuid = request.request().product_request().get_product_configuration_request().product_uuid();
  device::Configuration expected;
  device::Configuration actual;
  bool missing = false;
  // The snapshot fills both the expected and the actual record, and the response carries both
  // together with the code.
  const int code = device_manager_->GetDeviceConfigSnapShot(uuid, true, &expected, &actual, &missing);
  std::string response;
  const int built = proto_manager_->GenerateGetProductConfigResponse(request, uuid, code, expected, actual, response);
  return Answer(built, response, "Processed GetProductConfigRequest", "Failed to process get product config request");
}

// A record whose every byte is 0: counts the request does not name stay 0.
// Without a time stamp, the device manager keeps the product's update history.
static device::Configuration ZeroConfiguration() {
  device::Configuration record;
  record.last_update_status = 0;
  return record;
}

int CoreService::ProcessSetProductConfigRequest(const Message& request) {
  std::string uuid;
  device::Configuration record = ZeroConfiguration();
  // The request is parsed into `uuid` and `record`. If parsing fails, the device manager is
  // skipped and the request is answered with the parse code and whatever `uuid` holds.
  int code = proto_manager_->RequestDataToSetProductConfig(request, uuid, record);
  if (code == 0) code = device_manager_->SetDeviceConfigByUUID(uuid, record);
  std::string response;
  const int built = proto_manager_->GenerateSetProductConfigResponse(request, uuid, code, response);
  return Answer(built, response, "Processed SetProductConfigRequest", "Failed to process set product config request");
}

int CoreService::ProcessClearProductConfigRequest(const Message& request) {
  const std::string& uuid = request.request().product_request().clear_product_configuration_request().product_uuid();
  // Clearing writes the zero record through the same setter as a set request that names no counts.
  const int code = device_manager_->SetDeviceConfigByUUID(uuid, ZeroConfiguration());
  std::string response;
  const int built = proto_manager_->GenerateClearProductConfigResponse(request, uuid, code, response);
  return Answer(built, response, "Processed ClearProductConfigRequest",
                "Failed to process clear product config request");
}

// If the device manager reports any firmware update, the refusal is logged and returned, but no
// response is published and the dispatcher discards the code. An accepted request publishes no
// response either.
int CoreService::ProcessTerminateRequest(const Message& /*request*/) {
  std::map<std::string, device::CompFirmwareUpdateState> updating;
  device_manager_->GetFirmwareUpdateStates(&updating);
  if (!updating.empty()) {
    LogFailure("Failed to terminate process", kTerminateWhileUpdating);
    return kTerminateWhileUpdating;
  }
  // With no signal set, the request is still logged as processed, but nothing ends the process.
  if (terminate_signal_) terminate_signal_();
  Log(kLogDebug, "Processed ProcessTerminateRequest");
  return 0;
}

}  // namespace vexa::service
