// What udev and sysfs say of the USB devices: device names ("3-1.4",
// "usb3"), the number attributes and properties, and the device tree made of
// sysfs paths, as the Linux backend reads them.
//
// Checked:
//  - a device's name gives the location id with the bus in the top byte and
//    one nibble per port, which reads back as that bus and those ports; a
//    name the layout cannot hold gets an id of the fallback range, and two
//    different names of the layout never share an id; an interface's name
//    ("3-1.4:1.0") is no device;
//  - a device's ids and bus address read the same from its sysfs attributes
//    as from the properties of its udev event, each written as the kernel
//    writes it, and a number is read only from digits of its base;
//  - the registry, given a device tree in any order, lists exactly the root
//    hubs, by location, exactly the children of a device, by port, and the
//    parent of each.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "fuzz_input.h"
#include "platform/linux/sysfs_values.h"
#include "platform/linux/udev_usb_registry.h"
#include "platform/location_id.h"

namespace {

namespace platform = device::platform;
namespace linux_backend = device::platform::linux_backend;
using platform::UsbEntry;

struct Place {
  std::uint32_t bus = 1;
  std::vector<std::uint32_t> ports;

  std::string Name() const {
    if (ports.empty()) return "usb" + std::to_string(bus);
    std::string name = std::to_string(bus) + "-";
    for (std::size_t i = 0; i < ports.size(); ++i) name += (i ? "." : "") + std::to_string(ports[i]);
    return name;
  }
  bool FitsLayout() const {
    return bus >= 1 && bus <= 255 && ports.size() <= 6 &&
           std::all_of(ports.begin(), ports.end(), [](std::uint32_t port) { return port >= 1 && port <= 15; });
  }
};

Place ReadPlace(vexa::fuzz::FuzzInput& input, bool in_layout) {
  Place place;
  const std::uint8_t depth = input.Byte();
  place.bus = in_layout ? 1 + input.Byte() % 255 : input.U32() % 300;
  for (int i = 0; i < (in_layout ? depth % 7 : depth % 9); ++i) {
    place.ports.push_back(in_layout ? 1 + input.Byte() % 15 : input.Byte() % 20);
  }
  return place;
}

bool IsFallback(std::uint32_t id) { return (id & 0xFF800000u) == platform::kFallbackLocationFlag; }

void LocationIds(vexa::fuzz::FuzzInput& input) {
  const Place first = ReadPlace(input, input.Bool());
  const Place second = ReadPlace(input, true);
  for (const Place& place : {first, second}) {
    const auto id = platform::LocationIdFromSysfsName(place.Name());
    FUZZ_CHECK(id.has_value());
    if (!place.FitsLayout()) {
      FUZZ_CHECK(IsFallback(*id));
      continue;
    }
    FUZZ_CHECK(*id >> 24 == place.bus);
    for (std::size_t i = 0; i < 6; ++i) {
      const std::uint32_t nibble = *id >> (20 - 4 * i) & 0xF;
      FUZZ_CHECK(nibble == (i < place.ports.size() ? place.ports[i] : 0));
    }
    FUZZ_CHECK(!platform::LocationIdFromSysfsName(place.Name() + ":1." + std::to_string(input.Byte())));
  }
  if (first.FitsLayout() && first.Name() != second.Name()) {
    FUZZ_CHECK(platform::LocationIdFromSysfsName(first.Name()) != platform::LocationIdFromSysfsName(second.Name()));
  }
  // Any name: no id, one of the layout, or one of the fallback range.
  const std::string name = input.Text(40);
  if (const auto id = platform::LocationIdFromSysfsName(name)) FUZZ_CHECK(*id >> 24 != 0 || IsFallback(*id));
}

std::string Hex(std::uint32_t value, int width) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*x", width, value);
  return text;
}

std::string Decimal(std::uint32_t value, int width) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*u", width, value);
  return text;
}

void Numbers(vexa::fuzz::FuzzInput& input) {
  const std::uint16_t vendor = static_cast<std::uint16_t>(input.U32());
  const std::uint16_t product = static_cast<std::uint16_t>(input.U32());
  const std::uint16_t release = static_cast<std::uint16_t>(input.U32());
  const std::uint32_t bus = 1 + input.Byte();
  const std::uint32_t address = 1 + input.Byte() % 127;
  // Attributes: "%04x\n" for the ids, "%d\n" for bus and address.
  FUZZ_CHECK(linux_backend::SysfsNumber<std::uint16_t>((Hex(vendor, 4) + "\n").c_str(), 16) == vendor);
  FUZZ_CHECK(linux_backend::SysfsNumber<std::uint16_t>((Hex(product, 4) + "\n").c_str(), 16) == product);
  FUZZ_CHECK(linux_backend::SysfsNumber<std::uint32_t>((Decimal(bus, 1) + "\n").c_str(), 10) == bus);
  FUZZ_CHECK(linux_backend::SysfsNumber<std::uint32_t>((Decimal(address, 1) + "\n").c_str(), 10) == address);
  // Properties: PRODUCT "%x/%x/%x", BUSNUM and DEVNUM "%03d".
  const std::string property = Hex(vendor, 1) + "/" + Hex(product, 1) + "/" + Hex(release, 1);
  const auto ids = linux_backend::ParseProductProperty(property.c_str());
  FUZZ_CHECK(ids.vendor_id == vendor && ids.product_id == product);
  FUZZ_CHECK(linux_backend::SysfsNumber<std::uint32_t>(Decimal(bus, 3).c_str(), 10) == bus);
  FUZZ_CHECK(linux_backend::SysfsNumber<std::uint32_t>(Decimal(address, 3).c_str(), 10) == address);

  // Any text: a number only from digits of its base, then line feeds or spaces.
  std::string text = input.Text(24);
  text.resize(std::min(text.size(), text.find('\0')));  // the texts come as C strings
  const auto digits_only = [&](const char* digits) {
    const std::size_t end = text.find_last_not_of("\n ");
    return end != std::string::npos && text.substr(0, end + 1).find_first_not_of(digits) == std::string::npos;
  };
  if (linux_backend::SysfsNumber<std::uint32_t>(text.c_str(), 10)) FUZZ_CHECK(digits_only("0123456789"));
  if (linux_backend::SysfsNumber<std::uint16_t>(text.c_str(), 16)) {
    FUZZ_CHECK(digits_only("0123456789abcdefABCDEF"));
  }
  const auto any = linux_backend::ParseProductProperty(text.c_str());
  if (any.vendor_id || any.product_id) FUZZ_CHECK(text.find('/') != std::string::npos);
}

// A device tree of up to twelve devices below up to three root hubs, each
// device on a port of its own, listed to the registry in the input's order.
void Registry(vexa::fuzz::FuzzInput& input) {
  struct Node {
    Place place;
    std::string key;
    int parent = -1;
  };
  std::vector<Node> nodes;
  const std::string prefix = "/sys/devices/pci0000:00/0000:00:14.0/";
  for (int roots = 1 + input.Byte() % 3; roots > 0; --roots) {
    Place place{1 + static_cast<std::uint32_t>(nodes.size()), {}};
    nodes.push_back({place, prefix + place.Name(), -1});
  }
  for (int devices = input.Byte() % 13; devices > 0; --devices) {
    const int parent = input.Byte() % static_cast<int>(nodes.size());
    if (nodes[parent].place.ports.size() == 6) continue;
    Place place = nodes[parent].place;
    place.ports.push_back(1 + input.Byte() % 15);
    const std::string name = place.Name();
    if (std::any_of(nodes.begin(), nodes.end(), [&](const Node& node) { return node.place.Name() == name; })) {
      continue;
    }
    nodes.push_back({place, nodes[parent].key + "/" + name, parent});
  }
  std::vector<UsbEntry> entries;
  for (const Node& node : nodes) {
    UsbEntry entry;
    entry.key = node.key;
    entry.vendor_id = static_cast<std::uint16_t>(0x1000 + entries.size());
    entry.product_id = 0x0001;
    entry.location_id = platform::LocationIdFromSysfsName(node.place.Name());
    entries.push_back(entry);
  }
  std::vector<UsbEntry> listed = entries;
  for (std::size_t i = listed.size(); i > 1; --i) std::swap(listed[i - 1], listed[input.Byte() % i]);
  linux_backend::UdevUsbRegistry registry(listed);

  const auto keys = [](const std::vector<UsbEntry>& found) {
    std::vector<std::string> result;
    for (const auto& entry : found) result.push_back(entry.key);
    return result;
  };
  std::vector<UsbEntry> roots;
  FUZZ_CHECK(registry.ListRootHubs(&roots));
  std::vector<std::string> expected_roots;
  for (const Node& node : nodes) {
    if (node.parent < 0) expected_roots.push_back(node.key);  // made in bus order
  }
  FUZZ_CHECK(keys(roots) == expected_roots);

  for (std::size_t i = 0; i < nodes.size(); ++i) {
    std::vector<std::pair<std::uint32_t, std::string>> children;
    for (const Node& node : nodes) {
      if (node.parent == static_cast<int>(i)) children.emplace_back(node.place.ports.back(), node.key);
    }
    std::sort(children.begin(), children.end());
    std::vector<std::string> expected_children;
    for (const auto& child : children) expected_children.push_back(child.second);
    std::vector<UsbEntry> found;
    FUZZ_CHECK(registry.ListChildren(entries[i], &found) && keys(found) == expected_children);

    std::vector<UsbEntry> parents;
    FUZZ_CHECK(registry.ListParents(entries[i], &parents));
    const std::vector<std::string> expected_parent =
        nodes[i].parent < 0 ? std::vector<std::string>{} : std::vector<std::string>{nodes[nodes[i].parent].key};
    FUZZ_CHECK(keys(parents) == expected_parent);

    UsbEntry by_ids;
    FUZZ_CHECK(registry.FindDevice(*entries[i].vendor_id, *entries[i].product_id, *entries[i].location_id, &by_ids) ==
                   platform::Presence::kPresent &&
               by_ids.key == entries[i].key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::FuzzInput input(data, size);
  switch (input.Byte() % 3) {
    case 0: LocationIds(input); break;
    case 1: Numbers(input); break;
    default: Registry(input); break;
  }
  return 0;
}
