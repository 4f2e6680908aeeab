#pragma once

namespace device::platform {

// Outcome of one request on a transport channel. The component classes turn
// these into the controller's error codes.
enum class TransferStatus {
  kOk,
  kStall,        // the device refused the request
  kTimeout,      // no answer within the time allowed
  kNoDevice,     // the device has gone
  kClosed,       // the channel was closed, possibly while the request waited
  kInvalid,      // the request itself was malformed (empty report, bad length)
  kError,        // any other failure of the host
};

}  // namespace device::platform
