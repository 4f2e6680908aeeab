/*
 * Checks how sysfs device names become 32-bit location ids. The bus number fills the top byte and
 * each port fills one nibble below it. Interface and other names give no id, and names that do not
 * fit the layout get a flagged hash that repeats on every call.
 */
#include "platform/location_id.h"

#include <gtest/gtest.h>

namespace device::platform {
namespace {

TEST(LocationIdTest, SysfsNamesGiveTheRegularLayout) {
  struct Case {
    char const* name;
    uint32_t id;
  };
  // For example, "3-1.4.2" puts bus 3 in the top byte, ports 1, 4 and 2 in the next three nibbles,
  // and zero in the rest.
  for (auto const& [name, id] : {Case{"3-1.4.2", 0x03142000u}, Case{"usb2", 0x02000000u}, Case{"1-15", 0x01F00000u},
                                 Case{"255-1.2.3.4.5.6", 0xFF123456u}}) {
    EXPECT_EQ(LocationIdFromSysfsName(name), id) << name;
  }
}

TEST(LocationIdTest, InterfacesAndOtherNamesAreNotDevices) {
  for (char const* name : {"3-1:1.0", "3-1.4:1.2", "hidraw0", "3-", "3-1..2", "usb", ""}) {
    EXPECT_EQ(LocationIdFromSysfsName(name), std::nullopt) << name;
  }
}

TEST(LocationIdTest, PortsAboveFifteenAndDeepChainsFallBackToAStableHash) {
  // Each name breaks the layout: port 16 needs more than a nibble, seven ports need more than six
  // nibbles, bus 256 needs more than a byte, and port 0 would read as no port.
  for (char const* name : {"1-16", "2-1.1.1.1.1.1.1", "256-1", "3-0"}) {
    auto id = LocationIdFromSysfsName(name);
    ASSERT_TRUE(id.has_value()) << name;
    // Never a regular id (whose top byte is the bus number, at least 1), and
    // the same on every call.
    EXPECT_EQ(*id & 0xFF800000u, kFallbackLocationFlag) << name;
    EXPECT_EQ(id, LocationIdFromSysfsName(name));
  }
  // Neighbouring names hash to different ids.
  EXPECT_NE(FallbackLocationId("1-16"), FallbackLocationId("1-17"));
}

}  // namespace
}  // namespace device::platform
