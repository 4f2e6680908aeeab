#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace device::platform {

// Location ids keep the layout the products' identifiers were designed with:
// the bus number in the top byte and one 4-bit nibble per port from the root,
// so 3-1.4.2 is 0x03142000 and the root hub of bus 2 is 0x02000000.
inline constexpr int kMaxLocationDepth = 6;
inline constexpr uint32_t kMaxLocationPort = 15;

// Bit 23 set with a zero top byte: never produced by the regular layout
// (whose bus number is at least 1), so a fallback cannot collide with it.
inline constexpr uint32_t kFallbackLocationFlag = 0x00800000u;

// The regular id of a device on `bus` below the given port chain; nullopt
// when a port is 0 or above 15, the chain is deeper than 6 or the bus is not
// in 1..255.
std::optional<uint32_t> RegularLocationId(uint32_t bus, std::vector<uint32_t> const& ports);

// The id of a device named by its sysfs name ("3-1.4.2", "usb2"): the regular
// id where one exists, otherwise a stable hash of the name. nullopt for a
// name that is not a USB device name at all (such as "3-1.4.2:1.0").
std::optional<uint32_t> LocationIdFromSysfsName(std::string_view name);

// kFallbackLocationFlag | (FNV-1a of the name & 0x7FFFFF).
uint32_t FallbackLocationId(std::string_view name);

}  // namespace device::platform
