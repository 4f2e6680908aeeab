/*
 * Checks the S-record image parser and the byte lookup over its result. ParseS19 turns LF- or
 * CRLF-ended text into blocks, and each block is closed by an S9 line; CountImageBytes and
 * ReadImageByte then work on those blocks. The cases fix which malformed lines are refused and
 * confirm that a refused parse leaves the output vector as it was. They also show that a later S9
 * produces a second block that holds the earlier records as well.
 */
#include "usb_devices/s19_image.h"

#include <gtest/gtest.h>

#include <string>

namespace device {
namespace {

// Copies the characters one to one into bytes, so an escape such as \xC3 reaches the parser as a
// single byte.
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(S19ImageTest, ParsesTheReferenceImage) {
  std::vector<S19Block> blocks;
  // In S1050000AA55FB the count 05 covers address, data and checksum, and FB is the ones'
  // complement of the low byte of 05+00+00+AA+55 = 0x104.
  ASSERT_EQ(ParseS19(Bytes("S00600004844521B\nS1050000AA55FB\nS9030000FC\n"), &blocks), 0);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].header_address, 0);
  EXPECT_EQ(blocks[0].header_data, (std::vector<uint8_t>{'H', 'D', 'R'}));
  ASSERT_EQ(blocks[0].records.size(), 1u);
  EXPECT_EQ(blocks[0].records[0].first, 0);
  EXPECT_EQ(blocks[0].records[0].second, (std::vector<uint8_t>{0xAA, 0x55}));
  EXPECT_EQ(CountImageBytes(blocks), 2u);
}

TEST(S19ImageTest, CrLfLineEndsParseLikeLf) {
  std::vector<S19Block> lf, crlf;
  ASSERT_EQ(ParseS19(Bytes("S1050000AA55FB\nS9030000FC\n"), &lf), 0);
  ASSERT_EQ(ParseS19(Bytes("S1050000AA55FB\r\nS9030000FC\r\n"), &crlf), 0);
  ASSERT_EQ(crlf.size(), 1u);
  EXPECT_EQ(crlf[0].records, lf[0].records);
}

TEST(S19ImageTest, MalformedImagesAreRefusedWithoutBlocks) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"wrong checksum", "S1050000AA55FA\nS9030000FC\n"},
      {"count and length disagree", "S1060000AA55FB\nS9030000FC\n"},
      {"24-bit record type", "S2060000000000F9\nS9030000FC\n"},
      {"blank inside a line", "S1050000 AA55FB\nS9030000FC\n"},
      {"byte above 0x7f", "S1050000AA55FB\n\xC3\n"},
      {"not hexadecimal", "S1050000AG55FB\nS9030000FC\n"},
      {"line too short", "S1050\nS9030000FC\n"},
      {"no record mark", "X1050000AA55FB\nS9030000FC\n"},
      {"count below three", "S1020000FD\nS9030000FC\n"},
      {"count zero", "S1000000\nS9030000FC\n"},
  };
  for (const auto& c : cases) {
    // Starts with one block so the test can see that a failed parse neither clears nor appends to
    // the output.
    std::vector<S19Block> blocks{S19Block{}};
    EXPECT_EQ(ParseS19(Bytes(c.text), &blocks), 10031) << c.name;
    EXPECT_EQ(blocks.size(), 1u) << c.name << ": output must stay untouched";
  }
}

TEST(S19ImageTest, EmptyImageAndImageWithoutLines) {
  std::vector<S19Block> blocks;
  EXPECT_EQ(ParseS19({}, &blocks), 10017);
  EXPECT_EQ(ParseS19(Bytes("\r\n\n"), &blocks), 10031);
}

TEST(S19ImageTest, UnterminatedLastLineIsDropped) {
  std::vector<S19Block> blocks;
  // The S9 without a line end is not read, so no block is closed and the image holds no byte at
  // address 0.
  ASSERT_EQ(ParseS19(Bytes("S1050000AA55FB\nS9030000FC"), &blocks), 0);
  EXPECT_TRUE(blocks.empty());
  uint8_t byte = 0;
  EXPECT_EQ(ReadImageByte(blocks, 0, &byte), 10034);
}

TEST(S19ImageTest, SecondS9RepeatsTheBlockWithLaterRecords) {
  std::vector<S19Block> blocks;
  ASSERT_EQ(ParseS19(Bytes("S00600004844521B\nS1050000AA55FB\nS9030000FC\n"
                           "S104001001EA\nS9030000FC\n"),
                     &blocks),
            0);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].records.size(), 1u);
  ASSERT_EQ(blocks[1].records.size(), 2u);
  EXPECT_EQ(blocks[1].records[1].first, 0x10);
}

TEST(S19ImageTest, ReadImageByteFindsTheFirstCoveringRecord) {
  std::vector<S19Block> blocks;
  ASSERT_EQ(ParseS19(Bytes("S1050000AA55FB\nS104000101F9\nS9030000FC\n"), &blocks), 0);
  uint8_t byte = 0;
  ASSERT_EQ(ReadImageByte(blocks, 1, &byte), 0);
  EXPECT_EQ(byte, 0x55);
  EXPECT_EQ(ReadImageByte(blocks, 2, &byte), 10034);
}

}  // namespace
}  // namespace device
