#include "common/vexa_error.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(VexaErrorTest, LooksUpRowsAndFallsBackToUnknown) {
  struct Case {
    int code;
    bool found;
    int expected_code;
    int group;
    std::string message;
  };
  const Case cases[] = {
      {0, true, 0, 0, ""},
      {10006, true, 10006, 10000, "Device not found"},
      {10022, true, 10022, 20000, "Configuration Data limit reached."},
      {10041, true, 10041, 10000, "Device configuration is abnormal."},
      {20008, true, 20008, 20000, "Request version file callback not set"},
      {30001, true, 30001, 30000, "Called unimplementd method"},
      {40000, true, 40000, 30000, "Exception"},
      {999999, true, 999999, 10000, "Unknown error"},
      {12345, false, 999999, 10000, "Unknown error"},
      {-1, false, 999999, 10000, "Unknown error"},
  };
  for (const Case& c : cases) {
    vexa::error::Info info;
    info.code = -7;
    EXPECT_EQ(VexaError::GetError(c.code, &info), c.found) << c.code;
    EXPECT_EQ(info.code, c.expected_code) << c.code;
    EXPECT_EQ(info.group, c.group) << c.code;
    EXPECT_EQ(std::string(info.message), c.message) << c.code;
    EXPECT_EQ(std::string(info.log_uri), "") << c.code;
  }
}

TEST(VexaErrorTest, ToStringShowsDecimalHexAndMessage) {
  EXPECT_EQ(vexa::error::toString(10006), "10006=0x2716 Device not found");
  EXPECT_EQ(vexa::error::toString(0), "0=0x0 ");
  EXPECT_EQ(vexa::error::toString("E", 5), "E5=0x5 ? unregistered code");
  EXPECT_EQ(vexa::error::toString(-1), "-1=0xffffffff ? unregistered code");
}

}  // namespace
