#pragma once

#include "common/vexa_error.h"

namespace vexa::service {

// Codes of the device service's own error table.
enum ServiceErrorCode : int {
  kMqFailedToConnectSubscriber = 40000,
  kMqNullContext = 40001,
  kMqEmptySubscriberAddress = 40002,
  kMqEmptyPublisherAddress = 40003,
  kMqNullSubscriber = 40004,
  kMqSubscriberNotConnected = 40005,
  kMqFailedToBindPublisher = 40006,
  kMqNullPublisher = 40007,
  kMqPublisherNotConnected = 40008,
  kMqNullSubscriberCallback = 40009,
  kMqEmptyMessage = 40010,
  kProtoSerializeFailed = 50000,
  kProtoInvalidRequest = 50001,
  kProtoInvalidRequestData = 50002,
  kSettingsReadOrSaveFailed = 60000,
  kSettingsEmptyRoomName = 60001,
  kDownloadInvalidUrl = 70000,
  kDownloadInvalidFilePath = 70001,
  kDownloadCurlInitFailed = 70002,
  kDownloadFailed = 70003,
  kDownloadInvalidZipPath = 70004,
  kDownloadUnzipFailed = 70005,
  kDownloadSignatureInvalid = 70006,
  kDownloadFileNotFound = 70007,
  kEmptyLogPath = 90000,
  kTerminateWhileUpdating = 90001,
  kUnknownCoreError = 99999,
};

class VexaCoreError {
 public:
  // Fills `info` with the row for `code`: the device controller's table is
  // asked first, then the service's. An unknown code yields the row of
  // kUnknownCoreError and false. `info` must not be null.
  static bool GetError(int code, vexa::error::Info* info);
};

}  // namespace vexa::service
