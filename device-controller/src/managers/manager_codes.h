#pragma once

#include "composite_devices/product_codes.h"

// Names for the codes of the error table that the device manager answers,
// beside those of the products and components.
namespace device::code {

inline constexpr int kCameraHidDevice = 10039;
inline constexpr int kStoppingBeforeUpdate = 10042;
inline constexpr int kParentNotFound = 20001;
inline constexpr int kIncorrectDevice = 20002;
inline constexpr int kAddUsbDeviceFailed = 20003;
inline constexpr int kAlreadyListed = 20004;
inline constexpr int kMultipleSystems = 20005;
inline constexpr int kChildrenNotEnumerated = 20006;
inline constexpr int kParentsNotEnumerated = 20007;
inline constexpr int kNoVersionFileCallback = 20008;
inline constexpr int kNoPayloadCallback = 20009;

}  // namespace device::code
