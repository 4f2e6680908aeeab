#pragma once

#include <cmath>
#include <string>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "common/service_utils.h"
#include "transport.pb.h"

namespace vexa::service::testing {

using vexa::proto::VexaTovrenMessage;

inline VexaTovrenMessage FromText(const std::string& text) {
  VexaTovrenMessage message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

inline std::string Encode(const std::string& text) { return FromText(text).SerializeAsString(); }

// Parses what a builder wrote, checks the header's timestamp (a whole number
// of milliseconds from the last minute) and returns the envelope with the
// timestamp cleared, ready to compare.
inline VexaTovrenMessage ParseBuilt(const std::string& bytes) {
  VexaTovrenMessage message;
  EXPECT_TRUE(message.ParseFromString(bytes));
  EXPECT_TRUE(message.has_header());
  const double timestamp = message.header().timestamp();
  EXPECT_EQ(timestamp, std::floor(timestamp));
  EXPECT_GT(timestamp, GetEpochMs() - 60000);
  EXPECT_LE(timestamp, GetEpochMs());
  EXPECT_EQ(message.header().status(), 0u);
  EXPECT_EQ(bytes.size(), message.ByteSizeLong());
  message.mutable_header()->clear_timestamp();
  return message;
}

// Whether `bytes` (built by the converter) equal the envelope of `text`,
// timestamp aside; map entries compare as sets.
inline ::testing::AssertionResult BuiltEquals(const std::string& bytes, const std::string& text) {
  VexaTovrenMessage built = ParseBuilt(bytes);
  VexaTovrenMessage expected = FromText(text);
  std::string difference;
  google::protobuf::util::MessageDifferencer differencer;
  differencer.ReportDifferencesToString(&difference);
  if (differencer.Compare(expected, built)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << difference << "built:\n" << built.DebugString();
}

}  // namespace vexa::service::testing
