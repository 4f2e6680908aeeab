#include "common/vexa_core_error.h"

#include <string>

#include <gtest/gtest.h>

namespace vexa::service {
namespace {

TEST(VexaCoreError, DeviceTableFirstThenServiceTableElseUnknown) {
  const struct {
    int code;
    bool found;
    int row_code;
    int group;
    const char* message;
  } cases[] = {
      {40006, true, 40006, 40000, "Failed to bind publisher"},
      {40010, true, 40010, 40000, "Empty message to publish"},
      {50002, true, 50002, 50000, "Invalid proto request data"},
      {60000, true, 60000, 60000, "Error reading or saving settings"},
      {70007, true, 70007, 70000, "File not found http error 404"},
      {90001, true, 90001, 90000, "Try to terminate while updating firmware"},
      {99999, true, 99999, 90000, "Unknown core error"},
      // The device controller's rows win, also where the codes overlap.
      {10006, true, 10006, 10000, "Device not found"},
      {40000, true, 40000, 30000, "Exception"},
      {0, true, 0, 0, ""},
      {999999, true, 999999, 10000, "Unknown error"},
      {12345, false, 99999, 90000, "Unknown core error"},
      {-1, false, 99999, 90000, "Unknown core error"},
      {40011, false, 99999, 90000, "Unknown core error"},
  };
  for (const auto& c : cases) {
    vexa::error::Info info{};
    EXPECT_EQ(VexaCoreError::GetError(c.code, &info), c.found) << c.code;
    EXPECT_EQ(info.code, c.row_code) << c.code;
    EXPECT_EQ(info.group, c.group) << c.code;
    EXPECT_EQ(std::string(info.message), c.message) << c.code;
    EXPECT_EQ(std::string(info.log_uri), "") << c.code;
  }
}

}  // namespace
}  // namespace vexa::service
