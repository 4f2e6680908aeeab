// A camera's descriptors as sysfs keeps them (the device descriptor, then
// each configuration in full), split into their parts, searched for the
// VideoControl interface and walked for the extension units. Two kinds of
// input:
//  - descriptors written here from what the input describes (interfaces of
//    any class, extension units with their GUIDs, other class-specific,
//    endpoint and unknown descriptors, in any order, in up to three
//    configurations): the split gives back exactly the device descriptor and
//    the configurations; the VideoControl interface is the first interface of
//    class 14, subclass 1; the extension units are those that follow such an
//    interface, in order, each found by its GUID in either letter case;
//  - any bytes: the parts the split gives are the blob's own bytes, in
//    order, each configuration starting as one; every unit found has a GUID
//    in its text form.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "fuzz_input.h"
#include "platform/linux/uvc_channels.h"
#include "platform/uvc_extension_units.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace linux_backend = device::platform::linux_backend;

constexpr std::uint8_t kVideoClass = 14;
constexpr std::uint8_t kVideoControl = 1;

struct Unit {
  std::string guid;
  std::uint8_t id;
};

std::string GuidText(const std::uint8_t* b) {
  char text[40];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// One configuration: its descriptors after the configuration descriptor,
// with what a reader must find in them.
Bytes Configuration(vexa::fuzz::FuzzInput& input, std::optional<std::uint8_t>* control, std::vector<Unit>* units) {
  Bytes config = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
  bool in_video_control = false;
  for (int descriptors = input.Byte() % 12; descriptors > 0; --descriptors) {
    const std::uint8_t kind = input.Byte();
    switch (kind % 5) {
      case 0: {  // an interface
        const std::uint8_t number = input.Byte();
        const std::uint8_t klass = (kind & 0x10) ? kVideoClass : input.Byte();
        const std::uint8_t subclass = (kind & 0x20) ? kVideoControl : input.Byte();
        config.insert(config.end(), {9, 4, number, 0, 0, klass, subclass, 0, 0});
        in_video_control = klass == kVideoClass && subclass == kVideoControl;
        if (in_video_control && !*control) *control = number;
        break;
      }
      case 1: {  // an extension unit, perhaps with more bytes after its GUID
        const std::uint8_t id = input.Byte();
        Bytes unit = {static_cast<std::uint8_t>(20 + kind / 16), 0x24, 6, id};
        for (int i = 0; i < 16; ++i) unit.push_back(input.Byte());
        unit.resize(unit[0], 0);
        if (in_video_control) units->push_back({GuidText(&unit[4]), id});
        config.insert(config.end(), unit.begin(), unit.end());
        break;
      }
      case 2: {  // another class-specific descriptor, or an endpoint
        const std::uint8_t type = (kind & 0x10) ? 0x24 : 5;
        std::uint8_t subtype = input.Byte();
        if (subtype == 6) subtype = 7;  // not an extension unit
        const std::uint8_t length = static_cast<std::uint8_t>(3 + input.Byte() % 24);
        Bytes descriptor(length, 0);
        descriptor[0] = length;
        descriptor[1] = type;
        descriptor[2] = subtype;
        config.insert(config.end(), descriptor.begin(), descriptor.end());
        break;
      }
      default: {  // a descriptor of another type, any content
        std::uint8_t type = input.Byte();
        if (type == 4 || type == 0x24) type = 0x41;
        std::string content = input.Text(30);
        config.insert(config.end(), {static_cast<std::uint8_t>(content.size() + 2), type});
        config.insert(config.end(), content.begin(), content.end());
      }
    }
  }
  config[2] = static_cast<std::uint8_t>(config.size());
  config[3] = static_cast<std::uint8_t>(config.size() >> 8);
  return config;
}

void Described(vexa::fuzz::FuzzInput& input) {
  Bytes raw = {18, 1};
  for (int i = 2; i < 18; ++i) raw.push_back(input.Byte());
  const Bytes device(raw);
  std::vector<Bytes> configs;
  std::optional<std::uint8_t> control;
  std::vector<Unit> units;
  for (int count = input.Byte() % 4; count > 0; --count) {
    configs.push_back(Configuration(input, &control, &units));
    raw.insert(raw.end(), configs.back().begin(), configs.back().end());
  }
  // What follows the last configuration without being one is left out.
  std::string tail = input.Text(8);
  if (tail.size() >= 2 && tail[1] == 2) tail[1] = 3;
  raw.insert(raw.end(), tail.begin(), tail.end());

  const auto split = linux_backend::SplitRawDescriptors(raw);
  FUZZ_CHECK(split && split->device == device && split->configurations == configs);
  FUZZ_CHECK(linux_backend::FindVideoControlInterface(*split) == control);

  device::UvcExtensionUnits found;
  for (const auto& config : split->configurations) found.AddConfiguration(config);
  FUZZ_CHECK(found.units().size() == units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    FUZZ_CHECK(found.units()[i].guid == units[i].guid && found.units()[i].unit_id == units[i].id);
    const auto first = std::find_if(units.begin(), units.end(), [&](const Unit& u) { return u.guid == units[i].guid; });
    FUZZ_CHECK(found.FindUnit(Upper(units[i].guid)) == first->id);
  }
}

void AnyBytes(const Bytes& raw) {
  const auto split = linux_backend::SplitRawDescriptors(raw);
  if (split) {
    FUZZ_CHECK(raw.size() >= 18 && split->device == Bytes(raw.begin(), raw.begin() + 18));
    std::size_t offset = 18;
    for (const auto& config : split->configurations) {
      FUZZ_CHECK(config.size() >= 4 && config[1] == 2 && offset + config.size() <= raw.size() &&
                 std::equal(config.begin(), config.end(), raw.begin() + static_cast<std::ptrdiff_t>(offset)));
      offset += config.size();
    }
    linux_backend::FindVideoControlInterface(*split);
  }
  device::UvcExtensionUnits units;
  units.AddConfiguration(raw);
  for (const auto& unit : units.units()) {
    FUZZ_CHECK(unit.guid.size() == 36 && units.FindUnit(unit.guid).has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::FuzzInput input(data, size);
  if (input.Byte() & 1) {
    Described(input);
  } else {
    const std::string rest = input.Rest();
    AnyBytes(Bytes(rest.begin(), rest.end()));
  }
  return 0;
}
