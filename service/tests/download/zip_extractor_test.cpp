#include "download/zip_extractor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/vexa_core_error.h"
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

class ZipExtractorTest : public ::testing::Test {
 protected:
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

TEST_F(ZipExtractorTest, RefusedPackagesLeaveNothingBehind) {
  ZipExtractor::Limits limits;
  limits.max_entry_bytes = 1000;
  limits.max_total_bytes = 1500;
  struct Case {
    const char* name;
    ZipBuilder zip;
  };
  Case cases[] = {
      {"climbs out", ZipBuilder().AddFile("ok.bin", "ok").AddFile("../x", "escaped")},
      {"climbs out later", ZipBuilder().AddFile("a/../../x", "escaped")},
      {"absolute", ZipBuilder().AddFile("/tmp/abs", "absolute")},
      {"entry too large", ZipBuilder().AddFile("big.bin", std::string(1001, 'z'))},
      {"all entries too large", ZipBuilder().AddFile("a.bin", std::string(800, 'a')).AddFile("b.bin", std::string(800, 'b'))},
      {"file in place of a folder", ZipBuilder().AddFile("a", "file").AddFile("a/b", "below a file")},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder = "untouched";
    const std::string package = Package(c.zip);
    EXPECT_EQ(ZipExtractor(limits).UnzipFile(package, &folder), kDownloadUnzipFailed);
    EXPECT_EQ(folder, "untouched");
    EXPECT_FALSE(fs::exists(ExpectedFolder()));
    EXPECT_FALSE(fs::exists(home_.root().string() + "/x"));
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
