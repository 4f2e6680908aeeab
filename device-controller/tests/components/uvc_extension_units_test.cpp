/*
 * Checks the table of UVC extension units built from raw USB configuration descriptors. The
 * helpers assemble a configuration from interface and class-specific descriptors and patch in its
 * total length. AddConfiguration walks that configuration and keeps the extension units that
 * follow a VideoControl interface. FindUnit and control_interface read the table, and Clear
 * empties it.
 */
#include "platform/uvc_extension_units.h"

#include <gtest/gtest.h>

namespace device {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kVersionGuid = {0xe4, 0x8e, 0x67, 0x69, 0x0f, 0x41, 0xdb, 0x40,
                            0xa8, 0x50, 0x74, 0x20, 0xd7, 0xd8, 0x24, 0x0e};

Bytes ExtensionUnit(uint8_t unit_id, const Bytes& guid) {
  // The length 26 is 4 header bytes, the 16-byte GUID and 6 trailing bytes. 0x24 marks a
  // class-specific interface descriptor, and subtype 6 marks an extension unit.
  Bytes d = {26, 0x24, 6, unit_id};
  d.insert(d.end(), guid.begin(), guid.end());
  d.insert(d.end(), {0x01, 0x01, 0x01, 0x01, 0x00, 0x00});
  return d;
}

Bytes Interface(uint8_t number, uint8_t klass, uint8_t subclass) {
  return {9, 4, number, 0, 0, klass, subclass, 0, 0};
}

Bytes Configuration(std::initializer_list<Bytes> parts) {
  Bytes config = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
  for (const auto& part : parts) config.insert(config.end(), part.begin(), part.end());
  // The total length goes into bytes 2 and 3 in little-endian order and counts the 9-byte header
  // and every part.
  config[2] = static_cast<uint8_t>(config.size());
  config[3] = static_cast<uint8_t>(config.size() >> 8);
  return config;
}

TEST(UvcExtensionUnitsTest, FormatsGuidsInTheirUsualTextForm) {
  // The first three GUID groups are written with their bytes in reverse order, and the last two in
  // stored order.
  EXPECT_EQ(UvcExtensionUnits::FormatGuid(kVersionGuid.data()),
            "69678ee4-410f-40db-a850-7420d7d8240e");
}

TEST(UvcExtensionUnitsTest, CollectsUnitsOfTheVideoControlInterface) {
  Bytes other_guid(16, 0xAB);
  UvcExtensionUnits units;
  units.AddConfiguration(Configuration({
      {8, 11, 0, 2, 14, 3, 0, 0},  // interface association: not a marker
      Interface(2, 14, 1),
      {13, 0x24, 1, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 1, 1},  // VideoControl header
      ExtensionUnit(4, kVersionGuid),
      {10, 0x24, 6, 9, 1, 2, 3, 4, 5, 6},  // too short for its GUID: skipped
      Interface(3, 14, 2),
      ExtensionUnit(7, other_guid),  // streaming interface: not a unit
  }));
  ASSERT_EQ(units.units().size(), 1u);
  EXPECT_EQ(units.control_interface(), 2);
  // The lookup ignores letter case: an upper-case GUID finds the unit stored from the lower-case
  // form.
  EXPECT_EQ(units.FindUnit("69678EE4-410F-40DB-A850-7420D7D8240E"), 4);
  EXPECT_FALSE(units.FindUnit("abababab-abab-abab-abab-abababababab"));
}

TEST(UvcExtensionUnitsTest, AllConfigurationsEnterTheTableFirstMatchWins) {
  UvcExtensionUnits units;
  units.AddConfiguration(Configuration({Interface(0, 14, 1), ExtensionUnit(4, kVersionGuid)}));
  units.AddConfiguration(Configuration({Interface(1, 14, 1), ExtensionUnit(9, kVersionGuid)}));
  EXPECT_EQ(units.units().size(), 2u);
  EXPECT_EQ(units.FindUnit("69678ee4-410f-40db-a850-7420d7d8240e"), 4);
  EXPECT_EQ(units.control_interface(), 0);
  units.Clear();
  EXPECT_TRUE(units.units().empty());
  EXPECT_FALSE(units.control_interface());
}

TEST(UvcExtensionUnitsTest, TruncatedAndZeroLengthDescriptorsEndTheWalk) {
  UvcExtensionUnits units;
  Bytes config = Configuration({Interface(0, 14, 1), ExtensionUnit(4, kVersionGuid)});
  config.resize(config.size() - 3);  // the unit runs past the bytes received
  units.AddConfiguration(config);
  EXPECT_TRUE(units.units().empty());

  units.AddConfiguration(Configuration({Interface(0, 14, 1), {0, 0x24}, ExtensionUnit(4, kVersionGuid)}));
  EXPECT_TRUE(units.units().empty());
  units.AddConfiguration({});
  // Empty and one-byte inputs are only required not to crash; nothing is asserted about them.
  units.AddConfiguration({0});
}

}  // namespace
}  // namespace device
