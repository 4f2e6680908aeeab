/*
 * Gives names to integer result codes: zero is success, the 10000 series covers failures to open,
 * talk to or recognise a device and to read, send, parse or verify firmware images, and the 30000
 * series covers bad pointers and unimplemented or unsupported operations.
 */
#pragma once

// Names for the codes of the error table that the USB components and their
// platform transports answer.
namespace device::code {

inline constexpr int kOk = 0;
// The values are not consecutive, so a new name must take the table's own number rather than the
// next free integer.
inline constexpr int kInvalidVid = 10000;
inline constexpr int kInvalidPid = 10001;
inline constexpr int kOpenFailed = 10002;
inline constexpr int kNotOpen = 10003;
inline constexpr int kNotVexaDevice = 10007;
inline constexpr int kZeroHidDataSize = 10008;
inline constexpr int kIoControlFailed = 10009;
inline constexpr int kUnsupportedExtensionUnit = 10010;
inline constexpr int kInvalidResultData = 10011;
inline constexpr int kInvalidInputData = 10012;
inline constexpr int kImageReadFailed = 10017;
inline constexpr int kImageVersionFailed = 10018;
inline constexpr int kBleAddressFailed = 10019;
inline constexpr int kAitInitiateFailed = 10026;
inline constexpr int kAitFinalizeFailed = 10027;
inline constexpr int kS19ParseFailed = 10031;
inline constexpr int kS19SendFailed = 10032;
inline constexpr int kImageVerifyFailed = 10033;
inline constexpr int kS19ByteMissing = 10034;
inline constexpr int kBrisemoUnknown = 10035;
inline constexpr int kInvalidPointer = 30000;
inline constexpr int kNotImplemented = 30001;
inline constexpr int kNotSupported = 30003;

}  // namespace device::code
