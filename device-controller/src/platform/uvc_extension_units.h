#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace device {

// The extension units a camera declares in its configuration descriptors, by
// GUID text, and the number of its VideoControl interface.
class UvcExtensionUnits {
 public:
  struct Unit {
    std::string guid;  // lower case, 8-4-4-4-12 hexadecimal digits
    uint8_t unit_id = 0;
  };

  void Clear();

  // Walks one whole configuration descriptor (wTotalLength bytes) and adds the
  // extension units found in it. Truncated or malformed descriptors end the walk
  // or are skipped; nothing is read past the bytes given.
  void AddConfiguration(const std::vector<uint8_t>& configuration);

  // The unit id of the first unit whose GUID equals `guid` ignoring case.
  std::optional<uint8_t> FindUnit(const std::string& guid) const;

  const std::vector<Unit>& units() const { return units_; }
  std::optional<uint8_t> control_interface() const { return control_interface_; }

  // "%8.8x-%4.4x-%4.4x-%4.4x-%12.12x" of a 16-byte UVC GUID field.
  static std::string FormatGuid(const uint8_t* bytes);

 private:
  std::vector<Unit> units_;
  std::optional<uint8_t> control_interface_;
};

}  // namespace device
