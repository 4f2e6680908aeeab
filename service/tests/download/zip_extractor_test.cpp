#include "download/zip_extractor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/vexa_core_error.h"
#include "logging/service_logger.h"
#include "test_env.h"
#include "support/zip_builder.h"

namespace vexa::service {
namespace {

namespace fs = std::filesystem;
using test::ZipBuilder;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Bytes this process has handed to write(2) so far, all threads together.
std::uint64_t BytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  ADD_FAILURE() << "/proc/self/io tells no wchar";
  return 0;
}

std::uint32_t Little32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return value;
}

// Makes the zip file at `path` state `size` as the unpacked size of each of
// its entries, in the central directory and in the local headers, as a
// crafted package would; the compressed data and its checksum stay true.
void StateUnpackedSize(const fs::path& path, std::uint32_t size) {
  std::string bytes = ReadAll(path);
  const auto patch = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<char>(size >> (8 * i));
  };
  const std::size_t end_record = bytes.rfind(std::string("PK\x05\x06", 4));
  ASSERT_NE(end_record, std::string::npos) << "no end of central directory";
  const std::size_t entries = static_cast<unsigned char>(bytes.at(end_record + 10)) |
                              static_cast<unsigned char>(bytes.at(end_record + 11)) << 8;
  std::size_t at = Little32(bytes, end_record + 16);
  for (std::size_t entry = 0; entry < entries; ++entry) {
    ASSERT_EQ(Little32(bytes, at), 0x02014b50u) << "no central directory entry " << entry;
    patch(at + 24);
    const std::size_t local = Little32(bytes, at + 42);
    ASSERT_EQ(Little32(bytes, local), 0x04034b50u) << "no local header of entry " << entry;
    patch(local + 22);
    const auto length = [&](std::size_t field) {
      return static_cast<std::size_t>(static_cast<unsigned char>(bytes.at(at + field)) |
                                      static_cast<unsigned char>(bytes.at(at + field + 1)) << 8);
    };
    at += 46 + length(28) + length(30) + length(32);
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class ZipExtractorTest : public ::testing::Test {
 protected:
  void SetUp() override { Logger::Get()->Initialize(LogPath(), "zip-extractor-test"); }
  void TearDown() override { Logger::Destroy(); }
  std::string LogPath() const { return home_.root().string() + "/service.log"; }

  // A package path of the form the downloads have: a name and a fraction.
  std::string Package(const ZipBuilder& zip) const {
    const std::string path = home_.root().string() + "/package-1700000000.123456";
    zip.Write(path);
    return path;
  }
  std::string ExpectedFolder() const { return home_.root().string() + "/package-1700000000-unzipped"; }

  service::testing::TempHome home_;
};

TEST_F(ZipExtractorTest, UnpacksFilesAndFoldersIntoTheUnzippedFolder) {
  ZipBuilder zip;
  zip.AddFile("VIDEO.bin", "video")
      .AddFolder("audio/")
      .AddFile("audio/AUDIO.bin", "audio")
      .AddFile("deep/er/TABLEHUB.bin", "no folder entries for this one")
      .AddFile("empty.bin", "");
  std::string folder;
  ASSERT_EQ(ZipExtractor().UnzipFile(Package(zip), &folder), 0);
  EXPECT_EQ(folder, ExpectedFolder());
  EXPECT_EQ(ReadAll(folder + "/VIDEO.bin"), "video");
  EXPECT_EQ(ReadAll(folder + "/audio/AUDIO.bin"), "audio");
  EXPECT_EQ(ReadAll(folder + "/deep/er/TABLEHUB.bin"), "no folder entries for this one");
  EXPECT_TRUE(fs::is_regular_file(folder + "/empty.bin"));
}

// A refused package leaves nothing behind. The sizes an archive states may
// lie: what is actually inflated is held to the limits, and the unpacking
// stops at them, so that barely more than a limit is ever written, even for
// an entry that states 10 bytes and inflates to 16 MiB.
TEST_F(ZipExtractorTest, RefusedPackagesLeaveNothingBehind) {
  ZipExtractor::Limits limits;
  limits.max_entry_bytes = 1000;
  limits.max_total_bytes = 1500;
  struct Case {
    const char* name;
    ZipBuilder zip;
    const char* over_limit = nullptr;  // the entry refused as larger than the limits
    std::uint32_t stated_size = 0;     // when not 0, the unpacked size the archive states of each entry
  };
  Case cases[] = {
      {"climbs out", ZipBuilder().AddFile("ok.bin", "ok").AddFile("../x", "escaped")},
      {"climbs out later", ZipBuilder().AddFile("a/../../x", "escaped")},
      {"absolute", ZipBuilder().AddFile("/tmp/abs", "absolute")},
      {"entry too large", ZipBuilder().AddFile("big.bin", std::string(1001, 'z')), "big.bin"},
      {"all entries too large",
       ZipBuilder().AddFile("a.bin", std::string(800, 'a')).AddFile("b.bin", std::string(800, 'b')), "b.bin"},
      {"entry inflating past the limit while it states 10 bytes",
       ZipBuilder().AddFile("bomb.bin", std::string(16 << 20, '\0')), "bomb.bin", 10},
      {"entries inflating past the total while each states 10 bytes",
       ZipBuilder().AddFile("a.bin", std::string(800, 'a')).AddFile("b.bin", std::string(800, 'b')), "b.bin", 10},
      {"file in place of a folder", ZipBuilder().AddFile("a", "file").AddFile("a/b", "below a file")},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder = "untouched";
    const std::string package = Package(c.zip);
    if (c.stated_size != 0) StateUnpackedSize(package, c.stated_size);
    const std::size_t logged_before = service::testing::ReadFile(LogPath()).size();
    const std::uint64_t written_before = BytesWritten();
    EXPECT_EQ(ZipExtractor(limits).UnzipFile(package, &folder), kDownloadUnzipFailed);
    // The limits and the log lines.
    EXPECT_LT(BytesWritten() - written_before, 64u * 1024) << "more than the limits allow was written";
    EXPECT_EQ(folder, "untouched");
    EXPECT_FALSE(fs::exists(ExpectedFolder()));
    EXPECT_FALSE(fs::exists(home_.root().string() + "/x"));
    if (c.over_limit != nullptr) {
      const std::string refusal = std::string("Zipped file ") + c.over_limit + " is larger than the unzip limit";
      EXPECT_NE(service::testing::ReadFile(LogPath()).find(refusal, logged_before), std::string::npos) << refusal;
    }
    fs::remove(package);
  }
}

TEST_F(ZipExtractorTest, RefusesWhatIsNotAPackage) {
  std::string folder;
  EXPECT_EQ(ZipExtractor().UnzipFile("", &folder), kDownloadInvalidZipPath);

  const std::string not_zip = home_.root().string() + "/text.bin";
  std::ofstream(not_zip) << "this is not a zip file";
  EXPECT_EQ(ZipExtractor().UnzipFile(not_zip, &folder), kDownloadUnzipFailed);
  EXPECT_EQ(ZipExtractor().UnzipFile(home_.root().string() + "/missing.bin", &folder), kDownloadUnzipFailed);
  EXPECT_FALSE(fs::exists(home_.root().string() + "/text-unzipped"));
}

TEST_F(ZipExtractorTest, AFolderAlreadyInTheWayIsNotUnpackedInto) {
  fs::create_directory(ExpectedFolder());
  std::ofstream(ExpectedFolder() + "/planted") << "not ours";
  std::string folder;
  EXPECT_EQ(ZipExtractor().UnzipFile(Package(ZipBuilder().AddFile("a", "a")), &folder), kDownloadUnzipFailed);
  EXPECT_EQ(ReadAll(ExpectedFolder() + "/planted"), "not ours");
}

}  // namespace
}  // namespace vexa::service
