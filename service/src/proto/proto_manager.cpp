// Request decoding, headers, error records, encoding and the debug dump.
#include "proto/proto_manager.h"

#include <climits>

#include <google/protobuf/stubs/common.h>
#include <google/protobuf/text_format.h>

#include "common/service_utils.h"
#include "common/vexa_core_error.h"
#include "logging/service_logger.h"

namespace vexa::service {

namespace pb = vexa::proto;

namespace {

// Maps the product branch to its RequestKind; an unset or unlisted case gives kNoRequest, the same
// result as an empty envelope.
int ProductRequestKind(const pb::ProductRequest& request) {
  switch (request.request_case()) {
    case pb::ProductRequest::kGetAllProductsRequest: return kGetAllProducts;
    case pb::ProductRequest::kGetProductByIdRequest: return kGetProductById;
    case pb::ProductRequest::kGetProductConfigurationRequest: return kGetProductConfig;
    case pb::ProductRequest::kSetProductConfigurationRequest: return kSetProductConfig;
    case pb::ProductRequest::kClearProductConfigurationRequest: return kClearProductConfig;
    default: return kNoRequest;
  }
}

int ConfigurationRequestKind(const pb::VexaTovrenConfigurationRequest& request) {
  switch (request.request_case()) {
    case pb::VexaTovrenConfigurationRequest::kGetVexaTovrenConfigurationRequest: return kGetVexaTovrenConfig;
    case pb::VexaTovrenConfigurationRequest::kGetHostInformationRequest: return kGetHostInformation;
    case pb::VexaTovrenConfigurationRequest::kSetVexaTovrenConfigurationRequest: return kSetVexaTovrenConfig;
    default: return kNoRequest;
  }
}

int FirmwareRequestKind(const pb::FirmwareRequest& request) {
  switch (request.request_case()) {
    case pb::FirmwareRequest::kGetFirmwareUpdateProgressRequest: return kGetFirmwareUpdateProgress;
    case pb::FirmwareRequest::kGetLatestFirmwareByProductIdRequest: return kGetLatestFirmwareByProductId;
    case pb::FirmwareRequest::kUpdateFirmwareByIdRequest: return kUpdateFirmwareByProductId;
    case pb::FirmwareRequest::kUpdateAllFirmwareRequest: return kUpdateAllFirmware;
    default: return kNoRequest;
  }
}

// Reads two levels of oneof: a firmware payload holding an update-all request gives
// kUpdateAllFirmware, while a firmware payload with no inner request set gives kNoRequest.
int KindOfRequest(const pb::Request& request) {
  switch (request.payload_case()) {
    case pb::Request::kProductRequest: return ProductRequestKind(request.product_request());
    case pb::Request::kConfigurationRequest: return ConfigurationRequestKind(request.configuration_request());
    case pb::Request::kFirmwareRequest: return FirmwareRequestKind(request.firmware_request());
    default: return kNoRequest;
  }
}

}  // namespace

ProtoManager::ProtoManager() {
  // Ends the process inside the library when the headers the schema code was
  // generated against do not match the linked library.
  GOOGLE_PROTOBUF_VERIFY_VERSION;
}

// Empty data returns kNoRequest before parsing, so `message` is left as the caller passed it.
int ProtoManager::DecodeMessage(const std::string& data, Message& message) const {
  if (data.empty()) {
    return kNoRequest;
  }
  if (!message.ParseFromString(data)) {
    Log(kLogError, "Failed to parse protobuf request.");
    return kNoRequest;
  }
  // The kill order yields kTerminate; any other case of the envelope's oneof, an unset one
  // included, is treated as nothing to do.
  switch (message.message_case()) {
    case Message::kRequest: return KindOfRequest(message.request());
    case Message::kKill: return kTerminate;
    default: return kNoRequest;
  }
}

// Guid and user context are copied from the request so the client can pair the answer with what it
// sent; the timestamp is the time of answering.
void ProtoManager::SetMessageHeader(const pb::Header& request_header, Message& message) const {
  pb::Header* header = message.mutable_header();
  header->set_timestamp(GetEpochMs());
  header->set_user_context(request_header.user_context());
  header->set_guid(request_header.guid());
}

void ProtoManager::SetEventMessageHeader(Message& message) const {
  message.mutable_header()->set_timestamp(GetEpochMs());
}

// The table may leave the message or log URI null; a string cannot be built from a null pointer,
// so each becomes an empty text instead.
void ProtoManager::SetProtoError(int code, pb::Error* error) const {
  vexa::error::Info info;
  VexaCoreError::GetError(code, &info);
  error->set_error_code(static_cast<uint32_t>(info.code));
  error->set_error_message(info.message != nullptr ? info.message : "");
  error->set_error_log_uri(info.log_uri != nullptr ? info.log_uri : "");
}

int ProtoManager::SerializeMessage(const Message& message, std::string& out) const {
  const size_t size = message.ByteSizeLong();
  if (size == 0) {
    Log(kLogError, "Failed to serialize proto message: message size 0.");
    return 0;
  }
  // SerializeToArray takes an int length, so a size above INT_MAX is refused before the cast
  // instead of wrapping negative.
  if (size > static_cast<size_t>(INT_MAX)) {
    Log(kLogError, "Failed to serialize proto message");
    return kProtoSerializeFailed;
  }
  // Encodes into a local buffer and moves it into `out` only on success, so a failed encoding
  // leaves the caller's string as it was.
  std::string buffer(size, '\0');
  if (!message.SerializeToArray(buffer.data(), static_cast<int>(size))) {
    Log(kLogError, "Failed to serialize proto message");
    return kProtoSerializeFailed;
  }
  out = std::move(buffer);
  return 0;
}

// The level is checked first so parsing and text rendering cost nothing when debug logging is off;
// undecodable bytes are logged raw after the failure note.
void ProtoManager::PrintDebugMessage(const std::string& data) const {
  auto logger = Logger::Get();
  if (!logger->Enabled(kLogDebug)) {
    return;
  }
  Message message;
  if (!message.ParseFromString(data)) {
    logger->LogMessage(kLogDebug, "PrintProtoMessage: Failed to parse " + data);
    return;
  }
  std::string text;
  google::protobuf::TextFormat::PrintToString(message, &text);
  logger->LogMessage(kLogDebug, text);
}

ProtoManager::Message ProtoManager::MakeResponse(const Message& request) const {
  Message message;
  SetMessageHeader(request.header(), message);
  return message;
}

ProtoManager::Message ProtoManager::MakeEvent() const {
  Message message;
  SetEventMessageHeader(message);
  return message;
}

// Code 0 means success and adds no record, so a successful response carries an empty error list.
void ProtoManager::AddErrorIfFailed(int code, google::protobuf::RepeatedPtrField<pb::Error>* errors) const {
  if (code != 0) {
    SetProtoError(code, errors->Add());
  }
}

}  // namespace vexa::service
