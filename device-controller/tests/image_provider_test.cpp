/*
 * Checks the file lookup helpers and `ImageProvider`. `FindFileInDir` matches a name regardless of
 * case, walks subfolders in sorted depth-first order, passes over links and folders, and leaves
 * its out-parameter alone when it fails. `ImageProvider` maps a device kind to an image file under
 * the folder given by `SetImagePath` and refuses files over `kMaxImageSize`. It also parses a
 * version file into `image_version`, resetting fields the file does not name. The last test
 * switches both paths on one thread while another reads.
 */
#include "common/image_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/platform_utils.h"
#include "temp_folder.h"

namespace device {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

TEST(FindFileInDirTest, FindsNameIgnoringCaseInSubfolders) {
  vexa::test::TempFolder package;
  package.Write("sub/VIDEO.bin", "v");
  const std::string folder = package.path().string();
  std::string found = "untouched";

  // The match is found inside sub/ even though its letters differ in case.
  EXPECT_TRUE(platform::utils::FindFileInDir(folder, "video.BIN", &found));
  EXPECT_EQ(found, folder + "/sub/VIDEO.bin");

  found = "untouched";
  EXPECT_FALSE(platform::utils::FindFileInDir(folder, "audio.bin", &found));
  EXPECT_FALSE(platform::utils::FindFileInDir("", "video.bin", &found));
  EXPECT_FALSE(platform::utils::FindFileInDir(folder, "", &found));
  EXPECT_FALSE(platform::utils::FindFileInDir(folder + "/none", "video.bin", &found));
  // None of the four failures, with no match, an empty folder, an empty name or a missing folder,
  // wrote to `found`.
  EXPECT_EQ(found, "untouched");
}

TEST(FindFileInDirTest, WalksInSortedOrderDepthFirst) {
  vexa::test::TempFolder package;
  package.Write("b/Video.bin", "b");
  package.Write("a/deep/VIDEO.BIN", "a");
  package.Write("c.bin", "c");
  package.Write("video.bin.old", "x");
  std::string found;
  ASSERT_TRUE(platform::utils::FindFileInDir(package.path().string(), "video.bin", &found));
  // "a/deep" is searched before "b" because entries are taken in sorted order and a folder is
  // finished before its next sibling. "video.bin.old" does not match, because the whole name is
  // compared.
  EXPECT_EQ(found, package.path().string() + "/a/deep/VIDEO.BIN");
}

TEST(FindFileInDirTest, PassesOverLinksAndFolders) {
  vexa::test::TempFolder package;
  vexa::test::TempFolder outside_holder;
  const std::string outside = outside_holder.Write("real/VIDEO.bin", "outside");
  fs::create_directories(package.path() / "VIDEO.bin");  // a folder of that name
  fs::create_symlink(outside, package.path() / "a_link_VIDEO.bin");
  fs::create_symlink(outside, package.path() / "video.bin");
  fs::create_directory_symlink(fs::path(outside).parent_path(), package.path() / "linked_folder");
  std::string found;
  // The folder named VIDEO.bin, both links to a file and the linked folder are all skipped, so
  // nothing is found.
  EXPECT_FALSE(platform::utils::FindFileInDir(package.path().string(), "video.bin", &found));

  package.Write("z/video.bin", "inside");
  ASSERT_TRUE(platform::utils::FindFileInDir(package.path().string(), "video.bin", &found));
  EXPECT_EQ(found, package.path().string() + "/z/video.bin");
}

TEST(FindFileInDirTest, AddPathComponentKeepsSlashes) {
  EXPECT_EQ(platform::utils::AddPathComponent("a", ""), "a");
  // A separator is added even after a trailing slash, and an empty component leaves the base as it
  // is.
  EXPECT_EQ(platform::utils::AddPathComponent("a/", "b"), "a//b");
  EXPECT_EQ(platform::utils::AddPathComponent("a", "sub/b"), "a/sub/b");
}

TEST(ImageProviderTest, ReadsTheImageOfEachKind) {
  vexa::test::TempFolder package;
  package.Write("fw/video.BIN", "VID");
  package.Write("TableHub.bin", std::string("\x00\xff", 2));
  ImageProvider provider;
  Bytes image = {1};
  EXPECT_FALSE(provider.GetImageData(DeviceType::kVideo, &image));  // no folder set yet

  provider.SetImagePath(package.path().string());
  EXPECT_TRUE(provider.GetImageData(DeviceType::kVideo, &image));
  // The video image is found in fw/ under a different case.
  EXPECT_EQ(image, (Bytes{'V', 'I', 'D'}));
  EXPECT_TRUE(provider.GetImageData(DeviceType::kTableHub, &image));
  EXPECT_EQ(image, (Bytes{0x00, 0xff}));
  EXPECT_FALSE(provider.GetImageData(DeviceType::kAudio, &image));
  // A kind with no file fails and leaves `image` holding the previous read.
  EXPECT_EQ(image, (Bytes{0x00, 0xff}));
}

TEST(ImageProviderTest, KindsWithoutImagesNeverTouchTheDisk) {
  ImageProvider provider;
  provider.SetImagePath("/nonexistent/package");
  Bytes image;
  for (DeviceType type : {DeviceType::kMcu, DeviceType::kMicPod, DeviceType::kMicPodHub, DeviceType::kLeftSpeaker,
                          DeviceType::kRightSpeaker}) {
    EXPECT_FALSE(provider.GetImageData(type, &image));
  }
}

TEST(ImageProviderTest, RefusesAnOversizedImage) {
  vexa::test::TempFolder package;
  const std::string path = package.Write("AUDIO.bin", "");
  // One byte over the limit is refused and leaves `image` at {7}, while exactly `kMaxImageSize` is
  // read in full.
  fs::resize_file(path, ImageProvider::kMaxImageSize + 1);  // sparse: costs no disk
  package.Write("CODEC.bin", "");
  fs::resize_file(package.path() / "CODEC.bin", ImageProvider::kMaxImageSize);
  ImageProvider provider;
  provider.SetImagePath(package.path().string());
  Bytes image = {7};
  EXPECT_FALSE(provider.GetImageData(DeviceType::kAudio, &image));
  EXPECT_EQ(image, Bytes{7});
  EXPECT_TRUE(provider.GetImageData(DeviceType::kCodec, &image));
  EXPECT_EQ(image.size(), ImageProvider::kMaxImageSize);
}

class VersionFileTest : public ::testing::Test {
 protected:
  image_version Parse(const std::string& content) {
    ImageProvider provider;
    provider.SetVersionFilePath(folder_.Write("version.txt", content));
    image_version versions;
    // Seeded so that tests can check that fields the file does not name come back empty.
    versions.codec_version = "stale";
    EXPECT_TRUE(provider.GetImageVersions(&versions));
    return versions;
  }

  vexa::test::TempFolder folder_;
};

TEST_F(VersionFileTest, ParsesTheExampleFile) {
  const image_version versions = Parse(
      "Mervane_TableHub:1.2.15\n"
      "Mervane_VideoBuild : 1.4.8\n"
      "Mervane_BLE:2_0_104\n"
      "Mervane_System_Version:1_1_0\n"
      "release_note_url:notes");
  image_version expected;
  expected.tablehub_version = "1.2.15";
  expected.video_version = "1.4.8";
  // The test expects BLE values like "2_0_104" to become "2.104"; blanks around the colon are
  // dropped.
  expected.video_ble_version = "2.104";
  expected.package_version = "1.1.0";
  expected.release_note_url = "notes";
  EXPECT_EQ(versions, expected);  // the stale field is gone too
}

TEST_F(VersionFileTest, LineGrammar) {
  struct Case {
    const char* line;
    std::string image_version::*field;
    const char* value;
  };
  // Keys may be followed by '-' as well as ':' and match regardless of case. A value stops at the
  // next ':' or '-', as "a:b" gives "a" and "2019-05-30" gives "2019". "Mervane_Audio" fills
  // `tvhub_ble_version`.
  const Case cases[] = {
      {"Mervane_TVHub-1_0_7", &image_version::tvhub_version, "1.0.7"},
      {"release_note_url:a:b", &image_version::release_note_url, "a"},
      {"release_date:2019-05-30", &image_version::release_date, "2019"},
      {"VIDEO:3.0.1", &image_version::video_version, "3.0.1"},
      {"videoble:7", &image_version::video_ble_version, "7.0"},
      {"Mervane_Audio:1_2_3", &image_version::tvhub_ble_version, "1.2.3"},
      {"Mervane_MicPod:1.0.1", &image_version::micpod_version, "1.0.1"},
      {"Mervane_Splitter:2.0.0", &image_version::splitter_version, "2.0.0"},
      {"eeprom:5", &image_version::eeprom_version, "5"},
      {"AudioBle:1.1", &image_version::audio_ble_version, "1.1"},
      {"audio:9", &image_version::audio_version, "9"},
      {"system_version:1.3.0", &image_version::package_version, "1.3.0"},
      {"Mervane_Release_Date:May", &image_version::release_date, "May"},
      {"codec:1.0\r", &image_version::codec_version, "1.0\r"},  // only blanks are removed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.line).*c.field, c.value) << c.line;
  }
}

TEST_F(VersionFileTest, IgnoredLinesAndLaterLinesWinning) {
  // Lines without a separator, unknown keys, an empty key or value, and blank lines are all
  // ignored.
  EXPECT_EQ(Parse("codec 1.2.3\nunknown:1\n:\n\n"), image_version{});
  // A later line for the same field replaces an earlier one.
  EXPECT_EQ(Parse("video:1.0.0\nMervane_VideoBuild:1.0.5").video_version, "1.0.5");
}

TEST(ImageProviderTest, VersionFileWithoutPathOrFile) {
  ImageProvider provider;
  image_version versions;
  versions.video_version = "kept";
  // With no path set the call fails and leaves `versions` untouched.
  EXPECT_FALSE(provider.GetImageVersions(&versions));
  EXPECT_EQ(versions.video_version, "kept");

  provider.SetVersionFilePath("/nonexistent/version.txt");
  // A path whose file is missing still succeeds, with every field cleared.
  EXPECT_TRUE(provider.GetImageVersions(&versions));
  EXPECT_EQ(versions, image_version{});
}

TEST_F(VersionFileTest, PathsMaySwitchWhileAnotherThreadReads) {
  // Two packages whose paths have the same length and differ all along: a
  // read that overlaps a write without the guard sees a path mixed of both,
  // which names no file.
  const std::string first = folder_.Write(std::string(200, 'a') + "/version.txt", "system_version:1.0.0\n");
  const std::string second = folder_.Write(std::string(200, 'b') + "/version.txt", "system_version:2.0.0\n");
  // Both folders hold VIDEO.bin, so an image read succeeds whichever path is current.
  folder_.Write(std::string(200, 'a') + "/VIDEO.bin", "1");
  folder_.Write(std::string(200, 'b') + "/VIDEO.bin", "2");
  ImageProvider provider;
  provider.SetVersionFilePath(first);
  provider.SetImagePath(fs::path(first).parent_path().string());

  std::atomic<bool> reading{true};
  std::thread writer([&] {
    for (int i = 0; reading; ++i) {
      const std::string& file = i % 2 == 0 ? second : first;
      provider.SetVersionFilePath(file);
      provider.SetImagePath(fs::path(file).parent_path().string());
    }
  });
  int mixed = 0;
  for (int i = 0; i < 2000; ++i) {
    image_version versions;
    Bytes image;
    // A read counts as mixed if either call fails or the version file yielded no package version.
    if (!provider.GetImageVersions(&versions) || versions.package_version.empty() ||
        !provider.GetImageData(DeviceType::kVideo, &image)) {
      ++mixed;
    }
  }
  reading = false;
  writer.join();
  EXPECT_EQ(mixed, 0);
}

}  // namespace
}  // namespace device
