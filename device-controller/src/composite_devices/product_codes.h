#pragma once

#include "common/component_codes.h"

// Names for the codes of the error table that the products answer, beside
// those the components answer.
namespace device::code {

inline constexpr int kAudioHubNotFound = 10004;
inline constexpr int kTableHubNotFound = 10005;
inline constexpr int kDeviceNotFound = 10006;
inline constexpr int kUpdating = 10023;
inline constexpr int kNoTask = 10024;
inline constexpr int kUpToDate = 10025;
inline constexpr int kVideoNotFound = 10028;
inline constexpr int kBrisemoNotSet = 10036;
inline constexpr int kNotUpToDateAfterUpdate = 10037;
inline constexpr int kAbnormalConfiguration = 10041;
inline constexpr int kUnsupportedProduct = 20000;
inline constexpr int kInvalidInput = 30002;
inline constexpr int kUnknownError = 999999;

}  // namespace device::code
