/*
 * Looks up error codes, asking the device controller's table first and then a fixed table of the
 * service's own errors. The service's table is built once from an array of rows into a map keyed
 * by each row's code. GetError copies the matching row into the caller's Info, or falls back to
 * the row of kUnknownCoreError and reports false.
 */
#include "common/vexa_core_error.h"

#include <map>

namespace vexa::service {
namespace {

// Built once before main and only read afterwards, so lookups need no lock.
const std::map<int, vexa::error::Info> ServiceErrorMap = [] {
  // Within each group of codes, every row has the same second value, and it equals that group's
  // first code: for example, 70000 for every download row and 90000 for kUnknownCoreError (99999).
  const vexa::error::Info rows[] = {
      {kMqFailedToConnectSubscriber, 40000, "Failed to connect subscriber", ""},
      {kMqNullContext, 40000, "NULL message queue context", ""},
      {kMqEmptySubscriberAddress, 40000, "Empty subscriber's address", ""},
      {kMqEmptyPublisherAddress, 40000, "Empty publisher's address", ""},
      {kMqNullSubscriber, 40000, "NULL subscriber in message queue", ""},
      {kMqSubscriberNotConnected, 40000, "Subscriber is not connected", ""},
      {kMqFailedToBindPublisher, 40000, "Failed to bind publisher", ""},
      {kMqNullPublisher, 40000, "NULL publisher in message queue", ""},
      {kMqPublisherNotConnected, 40000, "Publisher is not connected", ""},
      {kMqNullSubscriberCallback, 40000, "NULL subscriber's callback", ""},
      {kMqEmptyMessage, 40000, "Empty message to publish", ""},
      {kProtoSerializeFailed, 50000, "Failed to serialize protomessage", ""},
      {kProtoInvalidRequest, 50000, "Invalid proto request.", ""},
      {kProtoInvalidRequestData, 50000, "Invalid proto request data", ""},
      {kSettingsReadOrSaveFailed, 60000, "Error reading or saving settings", ""},
      {kSettingsEmptyRoomName, 60000, "Try to set empty room name", ""},
      {kDownloadInvalidUrl, 70000, "Invalid download URL", ""},
      {kDownloadInvalidFilePath, 70000, "Invalid download filepath", ""},
      {kDownloadCurlInitFailed, 70000, "Init CURL failed", ""},
      {kDownloadFailed, 70000, "Failed to download file", ""},
      {kDownloadInvalidZipPath, 70000, "Invalid zip path", ""},
      {kDownloadUnzipFailed, 70000, "Failed to unzip file", ""},
      {kDownloadSignatureInvalid, 70000, "Failed to validate sig file", ""},
      {kDownloadFileNotFound, 70000, "File not found http error 404", ""},
      {kEmptyLogPath, 90000, "Empty log path", ""},
      {kTerminateWhileUpdating, 90000, "Try to terminate while updating firmware", ""},
      {kUnknownCoreError, 90000, "Unknown core error", ""},
  };
  std::map<int, vexa::error::Info> map;
  for (const auto& row : rows) {
    // emplace keeps the first row it meets for a code, so a code repeated in the array keeps its
    // earlier row.
    map.emplace(row.code, row);
  }
  return map;
}();

}  // namespace

bool VexaCoreError::GetError(int code, vexa::error::Info* info) {
  // The controller's table takes precedence, so a code found in both tables gets the controller's
  // row.
  if (VexaError::GetError(code, info)) {
    return true;
  }
  if (auto found = ServiceErrorMap.find(code); found != ServiceErrorMap.end()) {
    *info = found->second;
    return true;
  }
  *info = ServiceErrorMap.at(kUnknownCoreError);
  return false;
}

}  // namespace vexa::service
