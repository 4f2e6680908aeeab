/*
 * Pins the behaviour of the shared service helpers for hex decoding, stripping a path's last
 * extension, reading a whole file and reading the epoch clock, one test per helper.
 */
#include "common/service_utils.h"

#include <cmath>

#include <gtest/gtest.h>

#include "test_env.h"

namespace vexa::service {
namespace {

TEST(ServiceUtils, ConvertHexStringToData) {
  const struct {
    const char* hex;
    bool ok;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"abc", true, {0x0a, 0xbc}},
      {"00FFa5", true, {0x00, 0xff, 0xa5}},
      {"", true, {}},
      {"zz10", false, {}},
      {"10zz", false, {0x10}},
      {"0x10", false, {}},
      {"+1", false, {}},
  };
  for (const auto& c : cases) {
    // Each case starts from a buffer that already holds 0x99, so the expectation proves the
    // decoder appends. On "10zz" the byte decoded before the bad digit stays, while "zz10" adds
    // nothing.
    std::vector<unsigned char> bytes{0x99};
    EXPECT_EQ(ConvertHexStringToData(c.hex, &bytes), c.ok) << c.hex;
    std::vector<unsigned char> expected{0x99};
    expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(bytes, expected) << c.hex << ": appends without clearing";
  }
}

TEST(ServiceUtils, RemoveLastPathExtension) {
  // The cut falls at the last point anywhere in the string, even inside a folder name, so
  // "/tmp/a.b/file" loses ".b/file".
  EXPECT_EQ(RemoveLastPathExtension("/tmp/a.b/file"), "/tmp/a");
  EXPECT_EQ(RemoveLastPathExtension("firmware.bin"), "firmware");
  EXPECT_EQ(RemoveLastPathExtension("package.tar.gz"), "package.tar");
  EXPECT_EQ(RemoveLastPathExtension("no-point"), "no-point");
  EXPECT_EQ(RemoveLastPathExtension(""), "");
}

TEST(ServiceUtils, ReadFileToString) {
  testing::TempHome home;
  home.Write("sig", std::string("bin\0ary", 7));
  std::string content = "old";
  // An empty path fails and leaves the output as it was. A missing file, further down, succeeds
  // with empty content.
  EXPECT_FALSE(ReadFileToString("", &content));
  EXPECT_EQ(content, "old");
  EXPECT_TRUE(ReadFileToString((home.root() / "sig").string(), &content));
  EXPECT_EQ(content, std::string("bin\0ary", 7));
  EXPECT_TRUE(ReadFileToString((home.root() / "missing").string(), &content));
  EXPECT_EQ(content, "");
}

TEST(ServiceUtils, EpochMillisecondsAreWhole) {
  for (int i = 0; i < 100; ++i) {
    const double ms = GetEpochMs();
    // The value must be whole milliseconds, and the lower bound rules out seconds or zero.
    EXPECT_EQ(ms, std::floor(ms));
    EXPECT_GT(ms, 1.6e12);
  }
}

}  // namespace
}  // namespace vexa::service
