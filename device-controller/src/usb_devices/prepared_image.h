#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/device_types.h"
#include "usb_devices/s19_image.h"

namespace device {

// A component's image from the firmware package, read once and checked as the
// component's write checks it, in the form that write consumes. An update
// prepares every due image before its first write and then writes what it
// prepared, so that no image is refused halfway through an update and no file
// is read again, whatever becomes of the package folder meanwhile.
struct PreparedImage {
  DeviceType type{};            // the kind whose image this is
  std::vector<uint8_t> bytes;   // the image as the package holds it
  std::vector<S19Block> blocks;  // the EEPROM's: the S19 records it writes
  std::string version;          // the table hub's: the version its download request announces
};

}  // namespace device
