// Request decoding, headers, error records and encoding of the converter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/service_logger.h"
#include "proto/proto_manager.h"
#include "proto_test_support.h"
#include "test_env.h"

namespace vexa::service {
namespace {

using testing::BuiltEquals;
using testing::Encode;
using testing::FromText;
using vexa::proto::VexaTovrenMessage;

// Each row is encoded, decoded and checked for the request kind returned. kill yields kTerminate
// with or without a header, while ack, response, event, pong, a bare header, and a request with no
// inner choice at any of the three levels all yield kNoRequest.
TEST(ProtoManagerDecode, EveryEnvelopeKind) {
  const struct {
    const char* text;
    int kind;
  } cases[] = {
      {"request { product_request { get_all_products_request {} } }", kGetAllProducts},
      {"request { product_request { get_product_by_id_request { product_uuid: '0x1234' } } }", kGetProductById},
      {"request { configuration_request { get_vexa_tovren_configuration_request {} } }", kGetVexaTovrenConfig},
      {"request { configuration_request { set_vexa_tovren_configuration_request {} } }", kSetVexaTovrenConfig},
      {"request { configuration_request { get_host_information_request {} } }", kGetHostInformation},
      {"request { firmware_request { get_firmware_update_progress_request {} } }", kGetFirmwareUpdateProgress},
      {"request { firmware_request { get_latest_firmware_by_product_id_request {} } }",
       kGetLatestFirmwareByProductId},
      {"request { firmware_request { update_all_firmware_request {} } }", kUpdateAllFirmware},
      {"request { firmware_request { update_firmware_by_id_request { product_uuid: '0x1' } } }",
       kUpdateFirmwareByProductId},
      {"request { product_request { get_product_configuration_request {} } }", kGetProductConfig},
      {"request { product_request { set_product_configuration_request {} } }", kSetProductConfig},
      {"request { product_request { clear_product_configuration_request {} } }", kClearProductConfig},
      {"header { guid: 'g' } kill {}", kTerminate},
      {"kill { reserved: true }", kTerminate},
      {"header { guid: 'g' } ack { response_guid: 'r' }", kNoRequest},
      {"response { product_response { get_all_products_response {} } }", kNoRequest},
      {"event { product_event { product_unavailable_event {} } }", kNoRequest},
      {"pong {}", kNoRequest},
      {"header { guid: 'g' }", kNoRequest},
      {"request {}", kNoRequest},
      {"request { product_request {} }", kNoRequest},
      {"request { configuration_request {} }", kNoRequest},
      {"request { firmware_request {} }", kNoRequest},
  };
  ProtoManager converter;
  for (const auto& c : cases) {
    VexaTovrenMessage message;
    // Each decode writes into a fresh message, so rows cannot affect one another.
    EXPECT_EQ(converter.DecodeMessage(Encode(c.text), message), c.kind) << c.text;
  }
}

TEST(ProtoManagerDecode, EmptyAndGarbageInputs) {
  Logger::Destroy();  // failure lines go to standard error
  ProtoManager converter;
  VexaTovrenMessage message = FromText("header { guid: 'kept' }");

  ::testing::internal::CaptureStderr();
  // Empty input is handled before any parse attempt: it produces no failure line, unlike the
  // garbage inputs below.
  EXPECT_EQ(converter.DecodeMessage("", message), kNoRequest);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(message.header().guid(), "kept") << "empty input leaves the envelope alone";

  // Dropping the last byte cuts the final string field short, so the whole request no longer
  // parses.
  std::string truncated = Encode("request { product_request { get_product_by_id_request { product_uuid: '0x1234' } } }");
  truncated.pop_back();
  // A string field of a request holding a byte that is not UTF-8.
  const std::string bad_utf8 = "\x1a\x08\x1a\x06\x12\x04\x0a\x02\xc3\x28";
  // stderr is captured again for each input, so every one of the three must log the failure line
  // on its own.
  for (const std::string& garbage : {truncated, std::string("\xff\xff\xff"), bad_utf8}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(converter.DecodeMessage(garbage, message), kNoRequest);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("Failed to parse protobuf request."));
  }
}

TEST(ProtoManagerHeaders, ResponsesEchoContextAndGuidWithAFreshTimestamp) {
  ProtoManager converter;
  // Of this header, only user_context and guid are expected back: the status 503 and the timestamp
  // 12.5 are not echoed.
  const auto with_header = FromText(
      "header { timestamp: 12.5 user_context: 'ctx' guid: 'abc' status: 503 } "
      "request { product_request { clear_product_configuration_request { product_uuid: '0x1' } } }");
  std::string out;
  ASSERT_EQ(converter.GenerateClearProductConfigResponse(with_header, "0x1", 0, out), 0);
  EXPECT_TRUE(BuiltEquals(out, "header { user_context: 'ctx' guid: 'abc' } "
                               "response { product_response { clear_product_configuration_response { "
                               "product_uuid: '0x1' } } }"));

  // A request without a header still gets an empty header in its response, so responses always
  // carry a header block here.
  const auto without_header = FromText("request { product_request { clear_product_configuration_request {} } }");
  // out is reused from the first call; the match shows the second call replaced its content and
  // did not append to it.
  ASSERT_EQ(converter.GenerateClearProductConfigResponse(without_header, "0x1", 0, out), 0);
  EXPECT_TRUE(BuiltEquals(out, "header {} response { product_response { clear_product_configuration_response { "
                               "product_uuid: '0x1' } } }"));
}

TEST(ProtoManagerHeaders, EventsAndPongCarryOnlyATimestamp) {
  ProtoManager converter;
  std::string out;
  ASSERT_EQ(converter.GeneratePongMessage(out), 0);
  EXPECT_TRUE(BuiltEquals(out, "header {} pong {}"));
  VexaTovrenMessage pong;
  // Parsing the bytes back confirms that the output is a well-formed envelope whose pong field is
  // set.
  ASSERT_TRUE(pong.ParseFromString(out));
  EXPECT_TRUE(pong.has_pong());

  VexaTovrenMessage message;
  // SetEventMessageHeader stamps a positive timestamp and leaves guid empty.
  converter.SetEventMessageHeader(message);
  EXPECT_GT(message.header().timestamp(), 0);
  EXPECT_TRUE(message.header().guid().empty());
}

// Codes found in the tables keep their value and message. Any other code, including the negative
// -7, is sent as 99999 with the unknown-error message. Presetting json_metadata shows that
// SetProtoError sets only the code and message, leaving error_log_uri empty and the metadata
// untouched.
TEST(ProtoManagerErrors, RecordsComeFromTheErrorTables) {
  const struct {
    int code;
    unsigned sent;
    const char* message;
  } cases[] = {
      {10006, 10006, "Device not found"},
      {40006, 40006, "Failed to bind publisher"},
      {40000, 40000, "Exception"},
      {12345, 99999, "Unknown core error"},
      {-7, 99999, "Unknown core error"},
  };
  ProtoManager converter;
  for (const auto& c : cases) {
    vexa::proto::Error error;
    error.set_json_metadata("kept");
    converter.SetProtoError(c.code, &error);
    EXPECT_EQ(error.error_code(), c.sent) << c.code;
    EXPECT_EQ(error.error_message(), c.message) << c.code;
    EXPECT_EQ(error.error_log_uri(), "") << c.code;
    EXPECT_EQ(error.json_metadata(), "kept") << c.code;
  }
}

TEST(ProtoManagerSerialize, EncodesIntoExactlyTheEncodedSize) {
  ProtoManager converter;
  VexaTovrenMessage message = FromText("header { timestamp: 1 guid: 'x' } pong {}");
  std::string out = "previous";
  // On success out holds exactly the standard serialization, and its previous content is gone.
  ASSERT_EQ(converter.SerializeMessage(message, out), 0);
  EXPECT_EQ(out, message.SerializeAsString());

  // An empty envelope serializes to zero bytes; the call still returns 0 but leaves out as it was
  // rather than clearing it.
  VexaTovrenMessage empty;
  out = "previous";
  EXPECT_EQ(converter.SerializeMessage(empty, out), 0);
  EXPECT_EQ(out, "previous") << "an empty envelope leaves the output alone";
}

TEST(ProtoManagerDebug, PrintsParsedEnvelopesAsText) {
  testing::TempHome home;
  // Log level 1 is written into the temporary home's config before the logger is pointed at a file
  // there.
  home.WriteTestConfig(R"({"log_level": 1})");
  const auto path = (home.root() / "service.log").string();
  Logger::Get()->Initialize(path, kVexaLoggerName);
  ProtoManager converter;
  converter.PrintDebugMessage(Encode("header { guid: 'dump-me' } pong {}"));
  // Bytes that do not parse are expected to log a failure line rather than throw, and the second
  // substring check below depends on that line.
  converter.PrintDebugMessage("\xff\xff");
  Logger::Destroy();
  // The file is read only after Logger::Destroy, once logging for this test has ended.
  const std::string text = testing::ReadFile(path);
  EXPECT_THAT(text, ::testing::HasSubstr("guid: \"dump-me\""));
  EXPECT_THAT(text, ::testing::HasSubstr("PrintProtoMessage: Failed to parse "));
}

}  // namespace
}  // namespace vexa::service
