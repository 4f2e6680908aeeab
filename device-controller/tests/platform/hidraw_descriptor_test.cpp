#include <gtest/gtest.h>

#include <vector>

#include "platform/linux/hidraw_channel.h"

namespace device::platform::linux_backend {
namespace {

TEST(HidReportDescriptorTest, LargestInputReportCountsTheIdByteOfNumberedReports) {
  std::vector<uint8_t> const descriptor = {
      0x06, 0x00, 0xFF,        // usage page (vendor)
      0x09, 0x01,              // usage
      0xA1, 0x01,              // collection (application)
      0x85, 0x19,              // report id 0x19
      0x75, 0x08, 0x95, 0x04,  // 8 bits x 4
      0x09, 0x01, 0x81, 0x02,  // input
      0x85, 0x71,              // report id 0x71
      0x96, 0xFF, 0x00,        // 8 bits x 255 (two-byte count)
      0x09, 0x01, 0x81, 0x02,  // input
      0x85, 0x1B,              // report id 0x1B
      0x95, 0x40, 0x91, 0x02,  // output of 64 bytes: not an input
      0xC0,
  };
  EXPECT_EQ(LargestInputReport(descriptor), 256u);
}

TEST(HidReportDescriptorTest, UnnumberedReportsHaveNoIdByteAndNoInputsGiveNothing) {
  std::vector<uint8_t> const unnumbered = {0x75, 0x08, 0x95, 0x40, 0x81, 0x02};
  EXPECT_EQ(LargestInputReport(unnumbered), 64u);
  std::vector<uint8_t> const outputs_only = {0x75, 0x08, 0x95, 0x40, 0x91, 0x02};
  EXPECT_EQ(LargestInputReport(outputs_only), std::nullopt);
  std::vector<uint8_t> const truncated = {0x75, 0x08, 0x96, 0x40};
  EXPECT_EQ(LargestInputReport(truncated), std::nullopt);
}

TEST(HidReportDescriptorTest, ReportsBeyondTheKernelsLimitsAreNotReadable) {
  // 8 bits x 12288, then x 4095: 16383 bytes, the longest report the kernel takes.
  std::vector<uint8_t> longest = {0x75, 0x08, 0x96, 0x00, 0x30, 0x81, 0x02, 0x96, 0xFF, 0x0F, 0x81, 0x02};
  EXPECT_EQ(LargestInputReport(longest), 16383u);
  std::vector<uint8_t> one_byte_more = longest;
  one_byte_more.insert(one_byte_more.end(), {0x95, 0x01, 0x81, 0x02});
  EXPECT_EQ(LargestInputReport(one_byte_more), std::nullopt);
  std::vector<uint8_t> const too_many_fields = {0x75, 0x01, 0x96, 0x01, 0x30, 0x81, 0x02};
  EXPECT_EQ(LargestInputReport(too_many_fields), std::nullopt);
  std::vector<uint8_t> const too_wide = {0x76, 0x01, 0x01, 0x95, 0x01, 0x81, 0x02};
  EXPECT_EQ(LargestInputReport(too_wide), std::nullopt);
  // What no kernel would bind must not ask for a buffer of exabytes.
  std::vector<uint8_t> const absurd = {0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x02};
  EXPECT_EQ(LargestInputReport(absurd), std::nullopt);
}

}  // namespace
}  // namespace device::platform::linux_backend
