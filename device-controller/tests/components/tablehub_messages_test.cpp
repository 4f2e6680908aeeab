/*
 * Checks the table hub message helpers on their own: the version request, decoding of version
 * replies, building the download-mode request and judging its reply, and decoding progress
 * replies. Each decode case also checks that a refused reply leaves the output as it was.
 */
#include "usb_devices/tablehub_messages.h"

#include <gtest/gtest.h>

#include <string>

namespace device::tablehub_messages {
namespace {

// Pads the text with zeros to the full reply buffer, so only the received count handed to the
// decoder limits what it reads.
Message Reply(const std::string& text, size_t length) {
  Message reply(text.begin(), text.end());
  reply.resize(length, 0);
  return reply;
}

TEST(TableHubMessagesTest, VersionRequestBytes) {
  EXPECT_EQ(VersionRequest(), (Message{0x07, 0xCC, 0xFF, 0xFF, 0, 0, 0, 0}));
}

TEST(TableHubMessagesTest, DecodesVersionReplies) {
  struct Case {
    std::string bytes;
    size_t received;
    int code;
    std::string version;
  } cases[] = {
      {"1.2.345", 40, 0, "1.2.345"},
      {std::string("1.2.\0\0", 6), 40, 0, "1.2.0"},
      {"3.4", 3, 0, "3.4.0"},
      {"1.2.345", 5, 0, "1.2.3"},  // only what arrived counts
      {"1.2.34x", 40, 10011, ""},
      {"a.2.345", 40, 10011, ""},
      {"1.", 2, 10011, ""},
      {"", 0, 10011, ""},
      {"1.2.99999999999", 40, 10011, ""},
  };
  for (const auto& c : cases) {
    std::string version = "unchanged";
    // Decoding reads only the first received bytes. Missing fields become 0, as in 3.4 giving
    // 3.4.0, and an eleven-digit field is refused.
    EXPECT_EQ(DecodeVersion(Reply(c.bytes, kVersionReplyLength), c.received, &version), c.code)
        << c.bytes;
    EXPECT_EQ(version, c.code == 0 ? c.version : "unchanged") << c.bytes;
  }
}

TEST(TableHubMessagesTest, DownloadModeRequestCarriesSizeAndVersion) {
  Message request;
  ASSERT_EQ(DownloadModeRequest("1.2.015", 0x01020304, &request), 0);
  Message expected = {0x03, 0xCC, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01,
                      '1', '.', '2', '.', '0', '1', '5'};
  expected.resize(24, 0);
  EXPECT_EQ(request, expected);

  EXPECT_EQ(DownloadModeRequest(std::string(15, '9'), 1, &request), 0);
  // The 8 header bytes plus 15 version characters fill bytes 0 to 22, which leaves byte 23 as the
  // zero that ends the text.
  EXPECT_EQ(request[23], 0);
  EXPECT_EQ(DownloadModeRequest(std::string(16, '9'), 1, &request), 10018);
}

TEST(TableHubMessagesTest, DownloadModeReplyAcceptance) {
  Message request;
  ASSERT_EQ(DownloadModeRequest("1.0.000", 100, &request), 0);
  Message prefilled = DownloadModeReply(request);
  EXPECT_EQ(prefilled, Message(request.begin(), request.begin() + 8));
  // An empty reply leaves the request's own bytes, which must not pass.
  EXPECT_FALSE(IsDownloadModeAccepted(prefilled, 0));
  EXPECT_FALSE(IsDownloadModeAccepted(prefilled, 1));

  Message ack = prefilled;
  ack[0] = 0x03, ack[1] = 0xCC, ack[2] = 0x55, ack[3] = 0x66;
  EXPECT_TRUE(IsDownloadModeAccepted(ack, 8));
  EXPECT_TRUE(IsDownloadModeAccepted(Message{0x01, 0x00, 0x00, 0x00, 0, 0, 0, 0}, 4));
  EXPECT_FALSE(IsDownloadModeAccepted(Message{0x01, 0x00, 0x01, 0x00, 0, 0, 0, 0}, 4));
}

TEST(TableHubMessagesTest, ProgressAboveOneHundredAndShortRepliesFail) {
  struct Case {
    Message reply;
    size_t received;
    bool decoded;
    uint32_t percent;
  } cases[] = {
      {{50, 0, 0, 0}, 4, true, 50},
      {{100, 0, 0, 0}, 4, true, 100},
      {{101, 0, 0, 0}, 4, false, 7},
      {{0x2C, 0x01, 0, 0}, 4, false, 7},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 4, false, 7},
      {{50, 0, 0, 0}, 3, false, 7},
  };
  for (const auto& c : cases) {
    uint32_t percent = 7;
    // Progress is the four reply bytes read little-endian, so 2C 01 is 300. Values above 100 and
    // replies shorter than four bytes are refused and leave percent at 7.
    EXPECT_EQ(DecodeProgress(c.reply, c.received, &percent), c.decoded) << int(c.reply[0]);
    EXPECT_EQ(percent, c.percent) << int(c.reply[0]);
  }
}

}  // namespace
}  // namespace device::tablehub_messages
