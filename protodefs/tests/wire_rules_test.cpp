// The wire rules that the proxy and the service rely on when they parse,
// stamp and re-serialize envelopes.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "transport.pb.h"

namespace {

using vexa::proto::VexaTovrenMessage;
using namespace std::string_literals;

// Encodes base-128, low seven bits first, setting the high bit on every byte but the last; 300
// becomes 0xAC 0x02, since 300 & 0x7f is 0x2C plus the 0x80 flag and 300 >> 7 is 2.
std::string Varint(uint64_t value) {
  std::string bytes;
  while (value >= 0x80) {
    bytes.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  bytes.push_back(static_cast<char>(value));
  return bytes;
}

// A varint (wire type 0) or length-delimited (wire type 2) field.
std::string VarintField(int number, uint64_t value) { return Varint(number << 3) + Varint(value); }
// The tag is the field number shifted left by three with wire type 2 in the low bits, followed by
// the length as a varint; Field(6, "") is the two bytes 0x32 0x00 that the pong cases use.
std::string Field(int number, const std::string& content) {
  return Varint((number << 3) | 2) + Varint(content.size()) + content;
}

// Envelope -> event (5) -> product_event (3) -> product_state_changed_event (8).
std::string StateChangedEnvelope(const std::string& state_changed) {
  return Field(5, Field(3, Field(8, state_changed)));
}

// When parses is false the case ends right after the parse, so its reserialized and check are left
// empty and null.
struct WireCase {
  const char* rule;
  std::string input;
  bool parses;
  // Expected bytes of serializing the parsed envelope again; ignored when empty.
  std::string reserialized;
  std::function<void(const VexaTovrenMessage&)> check;
};

std::vector<WireCase> WireCases() {
  // Envelope -> request (3) -> product_request (3) -> get_product_by_id_request (2).
  const std::string get_by_id_with_unknown =
      Field(3, Field(3, Field(2, Field(1, "0x1a2b") + VarintField(9, 7))));
  // Some inputs are hand-built tags: 0x3a is field 7 with wire type 2 (kill), "\x00\x00" after the
  // pong is a tag with field number 0, and four bytes of Field(1, Field(3, "guid")) are 0x0a 0x06
  // 0x1a 0x04, whose lengths promise bytes that never come.
  return {
      {"an empty pong is kept as its selection",
       "\x32\x00"s, true, "\x32\x00"s,
       [](const VexaTovrenMessage& m) { EXPECT_TRUE(m.has_pong()); }},
      {"unknown fields survive, written after the known ones",
       Field(1, Field(3, "guid-1")) + get_by_id_with_unknown + Field(20, "future"), true,
       Field(1, Field(3, "guid-1")) + get_by_id_with_unknown + Field(20, "future"),
       [](const VexaTovrenMessage& m) {
         // The known field beside the unknown field 9 is still parsed into place.
         EXPECT_EQ(m.request().product_request().get_product_by_id_request().product_uuid(), "0x1a2b");
       }},
      {"a declared number with another wire type survives as unknown",
       Field(1, Field(4, "not a status")), true, Field(1, Field(4, "not a status")),
       [](const VexaTovrenMessage& m) { EXPECT_EQ(m.header().status(), 0u); }},
      {"the last of two oneof members wins",
       "\x32\x00\x3a\x00"s, true, "\x3a\x00"s,
       [](const VexaTovrenMessage& m) { EXPECT_EQ(m.message_case(), VexaTovrenMessage::kKill); }},
      {"an unknown enum value is kept",
       StateChangedEnvelope(VarintField(2, 99)), true, StateChangedEnvelope(VarintField(2, 99)),
       [](const VexaTovrenMessage& m) {
         // The unknown value 99 stays in the field itself rather than among unknown fields, which
         // is why it reserializes at the same spot.
         EXPECT_EQ(m.event().product_event().product_state_changed_event().connection_state(), 99);
       }},
      {"invalid UTF-8 in a header text fails the envelope",
       Field(1, Field(3, "\xff")) + "\x32\x00"s, false, "", nullptr},
      {"invalid UTF-8 in a map value fails the envelope",
       // event -> product_event -> product_available_event (1) -> product (1)
       // -> devices (6) -> properties (5) entry {key 2, value "\xc3"}.
       Field(5, Field(3, Field(1, Field(1, Field(6, Field(5, VarintField(1, 2) + Field(2, "\xc3"))))))),
       false, "", nullptr},
      {"an empty input is an envelope with nothing selected",
       "", true, "",
       [](const VexaTovrenMessage& m) {
         // With nothing on the wire, even the header stays unset.
         EXPECT_FALSE(m.has_header());
         EXPECT_EQ(m.message_case(), VexaTovrenMessage::MESSAGE_NOT_SET);
       }},
      {"input that ends inside a field fails", Field(1, Field(3, "guid")).substr(0, 4), false, "", nullptr},
      {"a field number 0 fails", "\x32\x00\x00\x00"s, false, "", nullptr},
  };
}

// ASSERT_EQ ends the whole test at the first case whose parse outcome differs; SCOPED_TRACE names
// that case's rule in the failure.
TEST(WireRulesTest, ParseAndReserializeFollowTheWireRules) {
  for (const auto& wire_case : WireCases()) {
    SCOPED_TRACE(wire_case.rule);
    VexaTovrenMessage message;
    ASSERT_EQ(message.ParseFromString(wire_case.input), wire_case.parses);
    if (!wire_case.parses) {
      continue;
    }
    // The empty-input case expects empty output, which this guard leaves unchecked.
    if (!wire_case.reserialized.empty()) {
      EXPECT_EQ(message.SerializeAsString(), wire_case.reserialized);
    }
    if (wire_case.check) {
      wire_case.check(message);
    }
  }
}

// Touching only the member still writes its tag with zero length, and an envelope holding only a
// header and status round trips with no selection.
TEST(WireRulesTest, EmptyMembersAndHeaderOnlyEnvelopesAreWritten) {
  VexaTovrenMessage pong;
  pong.mutable_pong();
  EXPECT_EQ(pong.SerializeAsString(), "\x32\x00"s);

  VexaTovrenMessage error;
  error.mutable_header()->set_user_context("ctx");
  error.mutable_header()->set_status(503);
  VexaTovrenMessage parsed;
  ASSERT_TRUE(parsed.ParseFromString(error.SerializeAsString()));
  EXPECT_EQ(parsed.message_case(), VexaTovrenMessage::MESSAGE_NOT_SET);
  EXPECT_EQ(parsed.header().status(), 503u);
  EXPECT_EQ(parsed.header().user_context(), "ctx");
}

}  // namespace
