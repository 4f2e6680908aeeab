/*
 * Turns a USB device's sysfs name into a 32-bit location id. A name that parses into a bus and a
 * chain of ports, all within range, packs into a regular id: the bus sits in the top byte and each
 * port in a 4-bit field below it. Any other name that parses gets a hashed id marked with
 * kFallbackLocationFlag. Names that do not parse give nothing.
 */
#include "platform/location_id.h"

#include "common/utils.h"

namespace device::platform {
namespace {

using utils::ParseNumber;

// Splits "3-1.4.2" into the bus 3 and the ports 1, 4, 2; "usb2" into bus 2
// and no ports.
bool ParseSysfsName(std::string_view name, uint32_t* bus, std::vector<uint32_t>* ports) {
  if (name.starts_with("usb")) {
    auto number = ParseNumber<uint32_t>(name.substr(3));
    if (!number) return false;
    *bus = *number;
    return true;
  }
  auto dash = name.find('-');
  if (dash == std::string_view::npos) return false;
  auto number = ParseNumber<uint32_t>(name.substr(0, dash));
  if (!number) return false;
  *bus = *number;
  std::string_view rest = name.substr(dash + 1);
  // Each '.'-separated piece must be a number that ParseNumber accepts; one rejected piece fails
  // the whole name.
  while (true) {
    auto dot = rest.find('.');
    auto port = ParseNumber<uint32_t>(rest.substr(0, dot));
    if (!port) return false;
    ports->push_back(*port);
    if (dot == std::string_view::npos) return true;
    rest = rest.substr(dot + 1);
  }
}

}  // namespace

std::optional<uint32_t> RegularLocationId(uint32_t bus, std::vector<uint32_t> const& ports) {
  // The bus must fit the top byte, and the ports must fit the 4-bit fields below it.
  if (bus < 1 || bus > 255 || ports.size() > kMaxLocationDepth) {
    return std::nullopt;
  }
  // For bus 3 with ports 1, 4 and 2: 0x03000000 | 1<<20 | 4<<16 | 2<<12 = 0x03142000.
  uint32_t id = bus << 24;
  int shift = 20;
  for (uint32_t port : ports) {
    // Port 0 is refused, because a zero field would read the same as no port at that depth.
    if (port < 1 || port > kMaxLocationPort) return std::nullopt;
    id |= port << shift;
    shift -= 4;
  }
  return id;
}

uint32_t FallbackLocationId(std::string_view name) {
  // Mixes each byte of the name into the hash by XOR and then a multiply; the low 23 bits are kept
  // beside the flag, so equal names always give equal ids.
  uint32_t hash = 2166136261u;
  for (char c : name) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 16777619u;
  }
  return kFallbackLocationFlag | (hash & 0x7FFFFFu);
}

std::optional<uint32_t> LocationIdFromSysfsName(std::string_view name) {
  uint32_t bus = 0;
  std::vector<uint32_t> ports;
  if (!ParseSysfsName(name, &bus, &ports)) {
    return std::nullopt;
  }
  // A name with too many ports, a port out of range or a bus of 0 or above 255 still gets an id,
  // from the fallback hash.
  if (auto regular = RegularLocationId(bus, ports)) {
    return regular;
  }
  return FallbackLocationId(name);
}

}  // namespace device::platform
