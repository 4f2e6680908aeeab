#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <set>
#include <string>
#include <string_view>

#include "file_io_exception.h"
#include "temp_folder.h"
#include "support/test_support.h"
#include "util.h"

namespace vexa::proxy {
namespace {

TEST(GenerateUuid, GivesDistinctRandomUuidsInTheCanonicalForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string uuid = util::GenerateUuid();
    ASSERT_TRUE(testing::HasShape(uuid, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx")) << uuid;
    // Version 4, variant of RFC 4122.
    ASSERT_EQ(uuid[14], '4') << uuid;
    ASSERT_NE(std::string_view("89ab").find(uuid[19]), std::string_view::npos) << uuid;
    ASSERT_TRUE(seen.insert(uuid).second) << "repeated " << uuid;
  }
}

TEST(GetCurrentEpochTimeMillis, IsWholeMillisecondsOfTheSystemClock) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto before = duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double now = util::GetCurrentEpochTimeMillis();
  const auto after = duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(now, std::floor(now));
  EXPECT_GE(now, static_cast<double>(before));
  EXPECT_LE(now, static_cast<double>(after));
}

// A client's text in a log line: as it is when it is a GUID or a usual close
// reason; none of its characters can end the line or begin another by any
// reader's convention, and the line stays UTF-8; a long one is cut short with
// its size, between characters.
TEST(ClientTextForLog, KeepsTheLineOneLineOfBoundedLength) {
  struct Case {
    std::string text;
    std::string logged;
  };
  const std::string longest(util::kLoggedClientTextBytes, 'g');
  const Case cases[] = {
      {"7c9e6679-7425-40de-944b-e07fc1f90ae7", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
      {"Going away: caf\xc3\xa9", "Going away: caf\xc3\xa9"},
      {"", ""},
      {"bye\n12/16/26 10:00:00.000 critical - forged\r", "bye\\x0a12/16/26 10:00:00.000 critical - forged\\x0d"},
      {std::string("\0\x1f\x7f", 3), "\\x00\\x1f\\x7f"},
      {longest, longest},
      {longest + std::string(16 * 1024 * 1024, 'g'), longest + " ... (16777344 bytes)"},
      // Escaped, they take four bytes each.
      {std::string(100, '\n'), [] {
         std::string escaped;
         for (std::size_t i = 0; i < util::kLoggedClientTextBytes / 4; ++i) escaped += "\\x0a";
         return escaped + " ... (100 bytes)";
       }()},
      // An escape that would cross the bound is left out whole.
      {longest.substr(2) + "\n", longest.substr(2) + " ... (127 bytes)"},
      {longest.substr(3) + "\xe2\x80\xa8", longest.substr(3) + " ... (128 bytes)"},
      // Readers that split lines the Unicode way break at NEL and the line and
      // paragraph separators; the other C1 controls are escaped with them.
      {"ack\xc2\x85[ProxyServer::Stop] Stopping\xe2\x80\xa8x\xe2\x80\xa9\xc2\x80\xc2\x9f",
       "ack\\u0085[ProxyServer::Stop] Stopping\\u2028x\\u2029\\u0080\\u009f"},
      // Characters next to them are not: a no-break space, one of three and
      // of four bytes.
      {"\xc2\xa0\xe2\x80\xa7\xf0\x9f\x98\x80", "\xc2\xa0\xe2\x80\xa7\xf0\x9f\x98\x80"},
      // Bytes that are not UTF-8: stray, overlong, a surrogate, past U+10FFFF,
      // and a character cut short by the text's end.
      {"\xff\x80\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xe2\x80",
       "\\xff\\x80\\xc0\\xaf\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80\\xe2\\x80"},
      // The cut falls between characters.
      {longest.substr(1) + "\xc3\xa9", longest.substr(1) + " ... (129 bytes)"},
      {longest.substr(2) + "\xf0\x9f\x98\x80", longest.substr(2) + " ... (130 bytes)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::ClientTextForLog(c.text), c.logged) << c.text.substr(0, 64);
  }
  // Whatever the bytes, the text taken stays within its bound.
  for (const std::string unit : {"\n", "\xc2\x85", "\xff", "\xe2\x80\xa9", "\xf0\x9f\x98\x80"}) {
    for (std::size_t lead = 0; lead < 8; ++lead) {
      std::string text(lead, 'g');
      while (text.size() < 2 * util::kLoggedClientTextBytes) text += unit;
      const std::string logged = util::ClientTextForLog(text);
      const std::string suffix = " ... (" + std::to_string(text.size()) + " bytes)";
      ASSERT_TRUE(logged.ends_with(suffix)) << logged;
      EXPECT_LE(logged.size() - suffix.size(), util::kLoggedClientTextBytes) << logged;
    }
  }
}

TEST(IsStringEmptyOrWhitespace, AcceptsOnlyTheSixBlankCharacters) {
  struct Case {
    std::string text;
    bool blank;
  };
  const Case cases[] = {
      {"", true},         {" \t\n\v\f\r", true}, {"{}", false},
      {" x ", false},     {std::string("\0", 1), false},
      {"\xc2\xa0", false},  // a no-break space is not one of them
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::IsStringEmptyOrWhitespace(c.text), c.blank) << '"' << c.text << '"';
  }
}

TEST(ReadFile, ReadsTheWholeFileAndRaisesOnlyFileIoExceptionWhenItCannot) {
  vexa::test::TempFolder dir;
  testing::WriteFile(dir.path() / "blank", " \n\t\n");
  testing::WriteFile(dir.path() / "object", "{\n}");
  EXPECT_EQ(util::ReadFile((dir.path() / "object").string()), "{\n}");
  EXPECT_TRUE(util::IsFileEmptyOrWhitespace((dir.path() / "blank").string()));
  EXPECT_FALSE(util::IsFileEmptyOrWhitespace((dir.path() / "object").string()));

  // A missing file cannot be opened; a folder opens but cannot be read, as a
  // /proc file of a process that ends between the open and the read.
  for (const std::string& path : {(dir.path() / "missing").string(), dir.path().string()}) {
    SCOPED_TRACE(path);
    try {
      util::ReadFile(path);
      FAIL() << "no exception";
    } catch (const FileIoException& e) {
      EXPECT_STREQ(e.what(), "Unable to open and read the provided file.");
      EXPECT_EQ(e.GetFilePath(), path);
    } catch (...) {
      FAIL() << "an exception other than FileIoException";
    }
  }
}

TEST(FileIoException, EscapesHandlersForStandardExceptions) {
  // Only a handler for FileIoException itself may catch it.
  bool caught_as_file_io = false;
  try {
    try {
      throw FileIoException("message", "path");
    } catch (const std::exception&) {
      FAIL() << "caught as std::exception";
    }
  } catch (const FileIoException&) {
    caught_as_file_io = true;
  }
  EXPECT_TRUE(caught_as_file_io);
}

}  // namespace
}  // namespace vexa::proxy
