// A camera's configuration descriptors, walked for its extension units.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/uvc_extension_units.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  device::UvcExtensionUnits units;
  units.AddConfiguration(std::vector<std::uint8_t>(data, data + size));
  for (const auto& unit : units.units()) {
    if (unit.guid.size() != 36 || units.FindUnit(unit.guid) == std::nullopt) std::abort();
  }
  return 0;
}
