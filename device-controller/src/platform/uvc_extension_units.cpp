/*
 * Parses raw USB configuration descriptors to find a camera's UVC extension units and its
 * VideoControl interface number. AddConfiguration walks descriptors by their length bytes,
 * remembering the latest interface descriptor; descriptors under a video-class interface decide
 * the control interface and, for VideoControl extension units, add a GUID and unit id. Results
 * accumulate across calls until Clear, and FindUnit searches them ignoring case.
 */
#include "platform/uvc_extension_units.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace device {
namespace {

constexpr uint8_t kInterfaceDescriptor = 0x04;
constexpr uint8_t kClassSpecificInterface = 0x24;
constexpr uint8_t kVideoClass = 14;
constexpr uint8_t kVideoControlSubclass = 1;
constexpr uint8_t kExtensionUnitSubtype = 6;
constexpr size_t kExtensionUnitMinLength = 20;  // through the 16-byte GUID

// Standard descriptors that never mark the VideoControl interface.
bool IsStandardDescriptor(uint8_t type) {
  return type == 4 || type == 5 || type == 6 || type == 11 || type == 33 || type == 41;
}

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

void UvcExtensionUnits::Clear() {
  units_.clear();
  control_interface_.reset();
}

void UvcExtensionUnits::AddConfiguration(const std::vector<uint8_t>& configuration) {
  // Byte 0 is the configuration descriptor's own length, so the walk starts just past it; 0 there
  // gives no start point.
  if (configuration.empty() || configuration[0] == 0) return;
  struct {
    bool seen = false;
    uint8_t klass = 0, subclass = 0, number = 0;
  } interface;

  for (size_t offset = configuration[0]; offset < configuration.size();) {
    const size_t length = configuration[offset];
    // A length under 2 would never advance the offset or has no type byte; an overrun would read
    // past the buffer. Both end the walk.
    if (length < 2 || offset + length > configuration.size()) break;
    const uint8_t* descriptor = &configuration[offset];
    const uint8_t type = descriptor[1];
    if (type == kInterfaceDescriptor && length >= 7) {
      // bInterfaceNumber is byte 2, bInterfaceClass byte 5, bInterfaceSubClass byte 6; each
      // interface descriptor, alternate settings included, replaces the state.
      interface = {true, descriptor[5], descriptor[6], descriptor[2]};
    } else if (interface.seen && interface.klass == kVideoClass && !IsStandardDescriptor(type)) {
      // Only the first matching descriptor sets the number, whatever the subclass, and it is kept
      // across later AddConfiguration calls.
      if (!control_interface_) control_interface_ = interface.number;
      if (type == kClassSpecificInterface && interface.subclass == kVideoControlSubclass &&
          length >= kExtensionUnitMinLength && descriptor[2] == kExtensionUnitSubtype) {
        // bUnitID is byte 3 and the GUID bytes 4 to 19, which the 20-byte minimum guarantees.
        units_.push_back({FormatGuid(descriptor + 4), descriptor[3]});
      }
    }
    offset += length;
  }
}

std::optional<uint8_t> UvcExtensionUnits::FindUnit(const std::string& guid) const {
  for (const auto& unit : units_) {
    // Duplicates stay in units_; the earliest added wins.
    if (EqualIgnoringCase(unit.guid, guid)) return unit.unit_id;
  }
  return std::nullopt;
}

std::string UvcExtensionUnits::FormatGuid(const uint8_t* b) {
  // The first three fields are little-endian and the last two big-endian: bytes 78 56 34 12 give
  // "12345678", while bytes 8 and 9 of AB CD give "abcd".
  const unsigned long data1 = static_cast<unsigned long>(b[0]) | b[1] << 8 | b[2] << 16 |
                              static_cast<unsigned long>(b[3]) << 24;
  const unsigned data2 = b[4] | b[5] << 8;
  const unsigned data3 = b[6] | b[7] << 8;
  const unsigned data4 = b[8] << 8 | b[9];
  unsigned long long node = 0;
  for (int i = 10; i < 16; ++i) node = node << 8 | b[i];
  // 36 characters plus the NUL fit in 40; %x gives lower case.
  char text[40];
  std::snprintf(text, sizeof text, "%08lx-%04x-%04x-%04x-%012llx", data1, data2, data3, data4,
                node);
  return text;
}

}  // namespace device
