/*
 * Tests VexaCoreError::GetError, which fills an error::Info row for a numeric code and reports
 * whether the code was found. Codes are looked up in the device controller's table first and then
 * in the service's own table. A code in neither table yields false and the 99999 "Unknown core
 * error" row of group 90000.
 */
#include "common/vexa_core_error.h"

#include <string>

#include <gtest/gtest.h>

namespace vexa::service {
namespace {

TEST(VexaCoreError, DeviceTableFirstThenServiceTableElseUnknown) {
  // found is the return value; row_code, group and message are what GetError wrote into info.
  const struct {
    int code;
    bool found;
    int row_code;
    int group;
    const char* message;
  } cases[] = {
      // Every row of the service's table; at 40000, where the codes overlap,
      // the device controller's row wins.
      {40000, true, 40000, 30000, "Exception"},
      {40001, true, 40001, 40000, "NULL message queue context"},
      {40002, true, 40002, 40000, "Empty subscriber's address"},
      {40003, true, 40003, 40000, "Empty publisher's address"},
      {40004, true, 40004, 40000, "NULL subscriber in message queue"},
      {40005, true, 40005, 40000, "Subscriber is not connected"},
      {40006, true, 40006, 40000, "Failed to bind publisher"},
      {40007, true, 40007, 40000, "NULL publisher in message queue"},
      {40008, true, 40008, 40000, "Publisher is not connected"},
      {40009, true, 40009, 40000, "NULL subscriber's callback"},
      {40010, true, 40010, 40000, "Empty message to publish"},
      {50000, true, 50000, 50000, "Failed to serialize protomessage"},
      {50001, true, 50001, 50000, "Invalid proto request."},
      {50002, true, 50002, 50000, "Invalid proto request data"},
      {60000, true, 60000, 60000, "Error reading or saving settings"},
      {60001, true, 60001, 60000, "Try to set empty room name"},
      {70000, true, 70000, 70000, "Invalid download URL"},
      {70001, true, 70001, 70000, "Invalid download filepath"},
      {70002, true, 70002, 70000, "Init CURL failed"},
      {70003, true, 70003, 70000, "Failed to download file"},
      {70004, true, 70004, 70000, "Invalid zip path"},
      {70005, true, 70005, 70000, "Failed to unzip file"},
      {70006, true, 70006, 70000, "Failed to validate sig file"},
      {70007, true, 70007, 70000, "File not found http error 404"},
      {90000, true, 90000, 90000, "Empty log path"},
      {90001, true, 90001, 90000, "Try to terminate while updating firmware"},
      {99999, true, 99999, 90000, "Unknown core error"},
      // The device controller's own rows.
      {10006, true, 10006, 10000, "Device not found"},
      {0, true, 0, 0, ""},
      {999999, true, 999999, 10000, "Unknown error"},
      // No row: neither table, and just past each range of the service's codes.
      {12345, false, 99999, 90000, "Unknown core error"},
      {-1, false, 99999, 90000, "Unknown core error"},
      {40011, false, 99999, 90000, "Unknown core error"},
      {50003, false, 99999, 90000, "Unknown core error"},
      {60002, false, 99999, 90000, "Unknown core error"},
      {70008, false, 99999, 90000, "Unknown core error"},
      {90002, false, 99999, 90000, "Unknown core error"},
      {99998, false, 99999, 90000, "Unknown core error"},
  };
  for (const auto& c : cases) {
    // The Info is value-initialised so that every field checked below was written by the call.
    vexa::error::Info info{};
    // A code in neither table still fills info with the 99999 row, and only the return value tells
    // it apart from a real 99999 lookup.
    EXPECT_EQ(VexaCoreError::GetError(c.code, &info), c.found) << c.code;
    EXPECT_EQ(info.code, c.row_code) << c.code;
    EXPECT_EQ(info.group, c.group) << c.code;
    EXPECT_EQ(std::string(info.message), c.message) << c.code;
    // No row in either table carries a log URI, including the fallback row.
    EXPECT_EQ(std::string(info.log_uri), "") << c.code;
  }
}

}  // namespace
}  // namespace vexa::service
