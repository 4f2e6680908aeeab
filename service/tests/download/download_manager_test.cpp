#include "managers/download_manager.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "common/image_provider.h"
#include "common/vexa_core_error.h"
#include "download/download_removal.h"
#include "logging/service_logger.h"
#include "platform/linux/platform_utils.h"
#include "failing_system_call.h"
#include "private_namespaces.h"
#include "support/local_http_server.h"
#include "test_env.h"
#include "support/test_signing_key.h"
#include "support/zip_builder.h"

namespace vexa::service {
namespace {

namespace fs = std::filesystem;
using device::ConferenceDeviceType;
using test::Bytes;
using test::TestSigningKey;
using test::ToHex;
using ::testing::HasSubstr;
using ::testing::Not;
using service::testing::Below;

// The device controller's "Unsupported conference device".
constexpr int kUnsupportedConferenceDevice = 20000;

// The names in the service's download folder.
std::vector<std::string> Downloads() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(platform::GetDownloadFolder(), ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class DownloadManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    production_ = std::make_unique<TestSigningKey>();
    testing_ = std::make_unique<TestSigningKey>();
  }
  static void TearDownTestSuite() {
    production_.reset();
    testing_.reset();
    curl_global_cleanup();
  }

  void SetUp() override {
    home_.WriteTestConfig(TestConfiguration());
    Logger::Get()->Initialize(LogPath(), "download-manager-test");
  }

  // The loopback server and the test's keys.
  std::string TestConfiguration() const {
    return nlohmann::json{{"server", server_.BaseUrl()},
                          {"signing_modulus", production_->ModulusHex()},
                          {"signing_test_modulus", testing_->ModulusHex()},
                          {"signing_exponent", production_->ExponentHex()}}
        .dump();
  }
  void TearDown() override { Logger::Destroy(); }

  std::string LogPath() const { return (home_.root() / "service.log").string(); }
  std::string Log() const { return service::testing::ReadFile(LogPath()); }

  // Puts a file and its signature on the server.
  void Publish(const std::string& path, const std::string& content, const TestSigningKey& key) {
    server_.Serve(path, content);
    server_.Serve(path + ".sig", ToHex(key.Sign(Bytes(content))));
  }

  std::string Package(const test::ZipBuilder& zip) const {
    const std::string path = home_.root().string() + "/made.zip";
    zip.Write(path);
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  static std::unique_ptr<TestSigningKey> production_;
  static std::unique_ptr<TestSigningKey> testing_;
  service::testing::TempHome home_;
  test::LocalHttpServer server_;
  DownloadManager manager_;
};

std::unique_ptr<TestSigningKey> DownloadManagerTest::production_;
std::unique_ptr<TestSigningKey> DownloadManagerTest::testing_;

TEST_F(DownloadManagerTest, VersionFileIsDownloadedVerifiedAndReadable) {
  Publish(kMervaneVersionFile, "Mervane_TableHub:1.2.15\nMervane_System_Version:1_1_0\n", *production_);

  std::string path;
  ASSERT_EQ(manager_.DownloadLatestFirmwareVersionFile(ConferenceDeviceType::kCaldor, &path), 0);
  device::ImageProvider provider;
  provider.SetVersionFilePath(path);
  device::image_version versions;
  ASSERT_TRUE(provider.GetImageVersions(&versions));
  EXPECT_EQ(versions.tablehub_version, "1.2.15");
  EXPECT_EQ(versions.package_version, "1.1.0");

  // The signature was only needed for the check.
  EXPECT_EQ(Downloads(), std::vector<std::string>{fs::path(path).filename().string()});
  manager_.CleanDownloadedFiles();
  EXPECT_TRUE(Downloads().empty());
}

TEST_F(DownloadManagerTest, PackageIsDownloadedVerifiedAndUnpacked) {
  Publish(kTundrilPayloadFile,
          Package(test::ZipBuilder().AddFolder("camera/").AddFile("camera/video.BIN", "video image")), *testing_);

  std::string folder;
  ASSERT_EQ(manager_.DownloadLatestFirmwarePayload(ConferenceDeviceType::kCaldorCamera, &folder), 0);
  EXPECT_TRUE(folder.ends_with("-unzipped"));
  device::ImageProvider provider;
  provider.SetImagePath(folder);
  std::vector<std::uint8_t> image;
  ASSERT_TRUE(provider.GetImageData(device::DeviceType::kVideo, &image));
  EXPECT_EQ(std::string(image.begin(), image.end()), "video image");

  manager_.CleanDownloadedFiles();
  EXPECT_TRUE(Downloads().empty());
}

TEST_F(DownloadManagerTest, FailuresGiveTheirCodesAndKeepNothingUnverified) {
  const std::string content = "Mervane_TableHub:9.9.9\n";
  const auto signature = ToHex(production_->Sign(Bytes(content)));
  struct Case {
    const char* name;
    std::function<void()> publish;
    int code;
  };
  const Case cases[] = {
      {"file missing", [&] { server_.Serve(std::string(kMervaneVersionSigFile), signature); }, kDownloadFileNotFound},
      {"signature missing", [&] { server_.Serve(kMervaneVersionFile, content); }, kDownloadFileNotFound},
      {"server error",
       [&] {
         server_.Serve(kMervaneVersionFile, content, 500);
         server_.Serve(kMervaneVersionSigFile, signature);
       },
       kDownloadFailed},
      {"signature of other content",
       [&] {
         server_.Serve(kMervaneVersionFile, "Mervane_TableHub:6.6.6\n");
         server_.Serve(kMervaneVersionSigFile, signature);
       },
       kDownloadSignatureInvalid},
      {"signature with a line break",
       [&] {
         server_.Serve(kMervaneVersionFile, content);
         server_.Serve(kMervaneVersionSigFile, signature + "\n");
       },
       kDownloadSignatureInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Serve(kMervaneVersionFile, "", 404);
    server_.Serve(kMervaneVersionSigFile, "", 404);
    c.publish();
    std::string path = "untouched";
    EXPECT_EQ(manager_.DownloadLatestFirmwareVersionFile(ConferenceDeviceType::kCaldor, &path), c.code);
    EXPECT_EQ(path, "untouched");
    EXPECT_TRUE(Downloads().empty());
  }
}

TEST_F(DownloadManagerTest, UnsupportedProductKindDownloadsNothing) {
  std::string path;
  EXPECT_EQ(manager_.DownloadLatestFirmwareVersionFile(ConferenceDeviceType::kBrevin, &path),
            kUnsupportedConferenceDevice);
  EXPECT_EQ(manager_.DownloadLatestFirmwarePayload(ConferenceDeviceType::kBrevin, &path),
            kUnsupportedConferenceDevice);
  EXPECT_EQ(manager_.DownloadAndValidate("", kMervaneVersionSigFile, &path), kDownloadInvalidFilePath);
  EXPECT_EQ(manager_.DownloadAndValidate(kMervaneVersionFile, "", &path), kDownloadInvalidFilePath);
  EXPECT_EQ(server_.Hits(kMervaneVersionFile) + server_.Hits(kMervanePayloadFile), 0);
}

TEST_F(DownloadManagerTest, PackageThatIsNotAZipIsRefusedAndCleanedAtStop) {
  Publish(kMervanePayloadFile, "signed, but not a zip", *production_);
  std::string folder;
  EXPECT_EQ(manager_.DownloadLatestFirmwarePayload(ConferenceDeviceType::kCaldor, &folder), kDownloadUnzipFailed);
  manager_.CleanDownloadedFiles();
  EXPECT_TRUE(Downloads().empty());
}

TEST_F(DownloadManagerTest, ConcurrentDownloadsAreAllRecordedAndCleaned) {
  Publish(kMervaneVersionFile, "Mervane_TableHub:1.0.0\n", *production_);
  Publish(kMervanePayloadFile, Package(test::ZipBuilder().AddFile("TABLEHUB.bin", "hub")), *production_);

  constexpr int kThreads = 6;
  std::vector<std::string> paths(kThreads);
  std::vector<int> codes(kThreads, -1);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        codes[i] = i % 2 == 0 ? manager_.DownloadLatestFirmwareVersionFile(ConferenceDeviceType::kCaldor, &paths[i])
                              : manager_.DownloadLatestFirmwarePayload(ConferenceDeviceType::kCaldor, &paths[i]);
      });
    }
  }
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), kThreads);
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), static_cast<std::size_t>(kThreads));

  manager_.CleanDownloadedFiles();
  EXPECT_TRUE(Downloads().empty());
}

// What the bounds promise, worked out from the production values: a server
// that trickles is cut within two minutes, and a package of tens of megabytes
// on a slow but working link is never cut.
TEST(TransferLimits, CutATrickleWithinTwoMinutesAndLetASlowLinkFinish) {
  constexpr long kTrickle = 2;                // bytes a second
  constexpr long kSlowLink = 32 * 1024;       // bytes a second: 256 kbit/s
  constexpr long kPackage = 50 * 1000 * 1000;  // bytes
  constexpr long kTwoMinutes = 120;
  const TransferLimits limits;
  for (const HttpDownloader::Limits& bounds : {limits.small_file, limits.package}) {
    EXPECT_GT(bounds.low_speed_bytes_per_second, kTrickle);
    // libcurl looks at the speed once a second.
    EXPECT_LE(bounds.connect_timeout_seconds + bounds.low_speed_seconds + 1, kTwoMinutes);
    EXPECT_LT(bounds.low_speed_bytes_per_second, kSlowLink / 4);
  }
  EXPECT_GT(limits.small_file.total_seconds, 0);
  EXPECT_LE(limits.small_file.total_seconds, kTwoMinutes);
  EXPECT_TRUE(limits.package.total_seconds == 0 || limits.package.total_seconds > 2 * kPackage / kSlowLink);
  EXPECT_GE(limits.package.max_file_bytes, static_cast<std::uint64_t>(kPackage));
}

// The version file's total bound, shortened to 2 s so that the test need not
// wait the production one out, cuts a version file that keeps coming; a
// package that takes longer than that, at a steady pace, still arrives.
TEST_F(DownloadManagerTest, TheVersionFileHasATotalBoundAndAPackageOnASteadyLinkArrives) {
  TransferLimits limits;
  limits.small_file.total_seconds = 2;
  DownloadManager manager(limits);

  // Above the minimum speed, but 30 s long uncut.
  const std::size_t trickle = 8 * static_cast<std::size_t>(limits.small_file.low_speed_bytes_per_second);
  const std::string versions = "Mervane_TableHub:1.2.15\n" + std::string(30 * trickle, '#');
  server_.Pace(kMervaneVersionFile, versions, trickle);
  server_.Serve(std::string(kMervaneVersionSigFile), ToHex(production_->Sign(Bytes(versions))));
  std::string path = "untouched";
  EXPECT_EQ(manager.DownloadLatestFirmwareVersionFile(ConferenceDeviceType::kCaldor, &path), kDownloadFailed);
  EXPECT_EQ(path, "untouched");
  EXPECT_THAT(Log(), HasSubstr("failed: not done within 2 s"));

  // Thirty megabytes that do not compress, so that the package is as large,
  // at a pace that takes about twice the small files' bound.
  std::string image(30 * 1000 * 1000, '\0');
  std::mt19937_64 random(34);
  for (std::size_t i = 0; i + 8 <= image.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(image.data() + i, &word, 8);
  }
  const std::string package = Package(test::ZipBuilder().AddFile("TABLEHUB.bin", image));
  ASSERT_GE(package.size(), image.size());
  server_.Pace(kMervanePayloadFile, package, package.size() / 4);
  server_.Serve(std::string(kMervanePayloadSigFile), ToHex(production_->Sign(Bytes(package))));
  std::string folder;
  ASSERT_EQ(manager.DownloadLatestFirmwarePayload(ConferenceDeviceType::kCaldor, &folder), 0);
  EXPECT_EQ(fs::file_size(fs::path(folder) / "TABLEHUB.bin"), image.size());
  manager.CleanDownloadedFiles();
}

// The signatures are small files whatever they sign: one that keeps coming
// above the minimum speed is cut at the small files' total bound (2 s here)
// after a version file, which is fetched while the product list is locked,
// as after a package. Nothing fetched stays.
TEST_F(DownloadManagerTest, EverySignatureHasTheSmallFilesTotalBound) {
  TransferLimits limits;
  limits.small_file.total_seconds = 2;
  DownloadManager manager(limits);
  const std::size_t trickle = 8 * static_cast<std::size_t>(limits.small_file.low_speed_bytes_per_second);
  // 30 s long uncut.
  const std::string slow_signature(30 * trickle, '0');
  struct Case {
    const char* file;
    const char* signature;
    int (DownloadManager::*fetch)(ConferenceDeviceType, std::string*);
  };
  const Case cases[] = {
      {kMervaneVersionFile, kMervaneVersionSigFile, &DownloadManager::DownloadLatestFirmwareVersionFile},
      {kMervanePayloadFile, kMervanePayloadSigFile, &DownloadManager::DownloadLatestFirmwarePayload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    server_.Serve(c.file, "Mervane_TableHub:1.2.15\n");
    server_.Pace(c.signature, slow_signature, trickle);
    std::string path = "untouched";
    EXPECT_EQ((manager.*c.fetch)(ConferenceDeviceType::kCaldor, &path), kDownloadFailed);
    EXPECT_EQ(path, "untouched");
    EXPECT_THAT(Log(), HasSubstr("Download of " + server_.BaseUrl() + c.signature + " failed: not done within 2 s"));
    EXPECT_TRUE(Downloads().empty());
  }
}

// A download folder that is not used, as another user could read or swap
// files in it: nothing is fetched into it, nor is anything there removed,
// and the log says why.
class RefusedDownloadFolderTest : public DownloadManagerTest {
 protected:
  // `said`: what the log says of the download folder.
  void ExpectRefused(const std::string& said = "is not private to this user") {
    const fs::path folder = platform::GetDownloadFolder();
    Publish(kMervaneVersionFile, "Mervane_TableHub:1.2.15\n", *production_);
    home_.Write(fs::relative(folder / "left-by-its-owner", home_.root()), "kept");
    const std::vector<std::string> before = Below(folder);
    std::string path = "untouched";
    EXPECT_EQ(manager_.DownloadLatestFirmwareVersionFile(ConferenceDeviceType::kCaldor, &path),
              kDownloadInvalidFilePath);
    EXPECT_EQ(path, "untouched");
    EXPECT_EQ(server_.Hits(kMervaneVersionFile), 0) << "nothing is fetched";
    // The download's own line, which the clean-up's begins as.
    const std::string line = "Download folder " + folder.string() + " " + said;
    const std::string log = Log();
    const std::size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_THAT(log.substr(at, log.find('\n', at) - at), ::testing::EndsWith("; nothing is downloaded")) << log;
    manager_.CleanDownloadFolder();
    EXPECT_EQ(Below(folder), before) << "something there was removed";
    EXPECT_THAT(Log(), HasSubstr("Download folder " + folder.string() + " " + said));
  }

  const fs::path folder_ = platform::GetDownloadFolder();
};

TEST_F(RefusedDownloadFolderTest, OwnedByAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  fs::create_directories(folder_);
  chmod(folder_.c_str(), 0777);
  ASSERT_EQ(chown(folder_.c_str(), 65534, 65534), 0) << std::strerror(errno);
  ExpectRefused();
}

// The download folder is the user's own, but its owner could swap it for a
// link between a download's check and its unpacking.
TEST_F(RefusedDownloadFolderTest, InTheServicesCacheFolderOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  fs::create_directories(folder_);
  chmod(folder_.parent_path().c_str(), 0777);
  ASSERT_EQ(chown(folder_.parent_path().c_str(), 65534, 65534), 0) << std::strerror(errno);
  ExpectRefused();
  EXPECT_THAT(Log(), HasSubstr("(" + folder_.parent_path().string() + ": it belongs to another user)"));
}

TEST_F(RefusedDownloadFolderTest, ALinkToAFolderElsewhere) {
  const fs::path elsewhere = home_.root() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(folder_.parent_path());
  fs::create_directory_symlink(elsewhere, folder_);
  ExpectRefused();
}

// A start at a low `ulimit -n`: no descriptor is left to open the download
// folder, or a folder on the way, to judge it. That says nothing of who may
// change it: the lines name the limit as the cause, and nothing is fetched
// or removed.
TEST_F(RefusedDownloadFolderTest, WhenNoDescriptorIsLeftToOpenIt) {
  Publish(kMervaneVersionFile, "Mervane_TableHub:1.2.15\n", *production_);
  home_.Write(fs::relative(folder_ / "left-by-an-earlier-run", home_.root()), "stays");
  const std::vector<std::string> before = Below(folder_);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0) << std::strerror(errno);
  // The lowest free number at the limit: no open gets one.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0) << std::strerror(errno);
  ::close(lowest_free);
  const rlimit none_left{static_cast<rlim_t>(lowest_free), limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none_left), 0) << std::strerror(errno);
  std::string failure;
  const platform::DownloadFolderUse use = platform::PrepareDownloadFolder(&failure);
  std::string path = "untouched";
  const int downloaded = manager_.DownloadLatestFirmwareVersionFile(ConferenceDeviceType::kCaldor, &path);
  manager_.CleanDownloadFolder();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0) << std::strerror(errno);

  EXPECT_EQ(use, platform::DownloadFolderUse::kNoDescriptorLeft) << failure;
  EXPECT_THAT(failure, ::testing::EndsWith(std::strerror(EMFILE)));
  EXPECT_EQ(downloaded, kDownloadInvalidFilePath);
  EXPECT_EQ(server_.Hits(kMervaneVersionFile), 0) << "something was fetched";
  EXPECT_EQ(Below(folder_), before) << "something there was removed";
  const std::string line = "Download folder " + folder_.string() + " cannot be opened, as no descriptor is left (" +
                           failure + ")";
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr(line + "; nothing is downloaded\n")) << log;
  EXPECT_THAT(log, HasSubstr(line + "; it is neither cleaned nor used\n")) << log;
  EXPECT_THAT(log, Not(HasSubstr("not private"))) << log;
}

// The download folder is emptied of what earlier runs left: when it is also
// the configuration folder or the log folder, or holds one of them, as links
// or XDG folders of the user's may make it, that would take the user's
// settings, the test configuration or the log. Such a folder is not used as
// one that is not private is not, and the log says which folder it holds.
// The configuration folder is not narrowed either.
TEST_F(RefusedDownloadFolderTest, ThatIsOrHoldsTheConfigurationOrTheLogFolder) {
  const struct Case {
    const char* what;
    const char* link;         // of the user's in the configuration folder's place, to this below the downloads
    const char* variable;     // or this XDG folder set to the download folder
    const char* role_folder;  // below the downloads ("": the download folder)
    const char* held;         // what the log says of the download folder, before the role folder's path
  } cases[] = {
      {"the user's link makes it the configuration folder", "", nullptr, "", "is also the configuration folder "},
      {"the user's link puts the configuration folder in it", "settings", nullptr, "settings",
       "holds the configuration folder "},
      {"the user's link puts the configuration folder two folders down", "a/settings", nullptr, "a/settings",
       "holds the configuration folder "},
      {"the configuration home is the download folder", nullptr, "XDG_CONFIG_HOME", "VexaTovren",
       "holds the configuration folder "},
      {"the state home is the download folder", nullptr, "XDG_STATE_HOME", "VexaTovren", "holds the log folder "},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = home_.root() / std::to_string(++row);
    for (const auto& [variable, folder] : {std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_STATE_HOME", "state"},
                                           std::pair{"XDG_CACHE_HOME", "cache"}}) {
      setenv(variable, (root / folder).c_str(), 1);
    }
    const fs::path downloads = root / "cache/VexaTovren/downloads";
    const fs::path role_folder = *c.role_folder != '\0' ? downloads / c.role_folder : downloads;
    fs::create_directories(role_folder);
    ASSERT_EQ(chmod(downloads.c_str(), 0750), 0);
    if (c.link != nullptr) {
      fs::create_directories(root / "config");
      fs::create_directory_symlink(downloads / c.link, root / "config/VexaTovren");
    } else {
      setenv(c.variable, downloads.c_str(), 1);
    }
    // The files of that role, the test configuration naming the loopback
    // server wherever it is read from.
    const bool log = std::string(c.held).find("log") != std::string::npos;
    const fs::path config = log ? root / "config/VexaTovren" : role_folder;
    home_.Write(fs::relative(config / "VexaTovrenService.test.json", home_.root()), TestConfiguration());
    home_.Write(fs::relative(config / "VexaTovrenService.settings.json", home_.root()), R"({"Name": "Own room"})");
    if (log) home_.Write(fs::relative(role_folder / "VexaTovrenService.log", home_.root()), "an earlier run\n");
    ExpectRefused(c.held + (c.link != nullptr ? root / "config/VexaTovren" : role_folder).string());
    if (role_folder == downloads) {
      EXPECT_EQ(fs::status(downloads).permissions(),
                fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec)
          << "the configuration folder was narrowed";
    }
  }
}

// Clean-up at start: what a run that was killed left behind goes, and the
// log says how much.
TEST_F(DownloadManagerTest, CleaningTheDownloadFolderRemovesWhatEarlierRunsLeft) {
  const fs::path folder = platform::GetDownloadFolder();
  home_.Write(fs::relative(folder / "AB-1.000000", home_.root()), "package");
  home_.Write(fs::relative(folder / "AB-1-unzipped" / "camera" / "video.BIN", home_.root()), "image");
  manager_.CleanDownloadFolder();
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(Downloads().empty());
  EXPECT_THAT(Log(), HasSubstr("Removed 2 entries that earlier runs left in the download folder " + folder.string() +
                               "."));
}

// Far fewer descriptors than the folders of a leftover are deep.
constexpr rlim_t kFewDescriptors = 64;
constexpr int kDeepLeftover = 300;

// Lets this process open only kFewDescriptors more than it holds now.
void HoldFewDescriptors() {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0) << std::strerror(errno);
  rlim_t held = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++held;
  limit.rlim_cur = held + kFewDescriptors;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0) << std::strerror(errno);
}

// Mounts in the download folder, in namespaces of the test's own: no removal
// there (the start's clean-up, a finished download's) leaves the download
// folder's mount, nor takes the configuration folder or the log folder,
// however they are reached. Each stays whole, with a line that names it, and
// so does every folder on its way, with no line of its own; what else earlier
// runs left goes, a link that leads out removed as a link, and a leftover far
// deeper than the descriptors the process may open. A configuration folder on a mount in the
// download folder is held by it, as one on its own file system is.
void ExpectNoRemovalThereLeavesTheMountOrTakesTheConfigurationOrTheLogFolder() {
  HoldFewDescriptors();
  const struct Case {
    const char* what;
    const char* source;       // what is bind-mounted, below the home: none for a new mount of `file_system`
    const char* file_system;  // of a new mount
    const char* target;       // where, below the home
    const char* config_home;  // XDG_CONFIG_HOME below the home
    const char* kept;         // below the download folder
    const char* why;          // what the line says of it, before the path of `role` when there is one
    const char* role;         // below the home
  } cases[] = {
      {"the configuration folder bind-mounted in it", "config/VexaTovren", nullptr, "cache/VexaTovren/downloads/cfg",
       "config", "cfg", "the configuration folder ", "config/VexaTovren"},
      {"the log folder bind-mounted in it", "state/VexaTovren", nullptr, "cache/VexaTovren/downloads/log", "config",
       "log", "the log folder ", "state/VexaTovren"},
      {"the configuration home a bind mount of a folder in it", "cache/VexaTovren/downloads/c", nullptr, "xdg", "xdg",
       "c/VexaTovren", "the configuration folder ", "xdg/VexaTovren"},
      {"a tmpfs mounted in it", nullptr, "tmpfs", "cache/VexaTovren/downloads/t", "config", "t", "on another mount",
       nullptr},
      // A file system that has no file handles.
      {"a ramfs mounted in it", nullptr, "ramfs", "cache/VexaTovren/downloads/r", "config", "r", "on another mount",
       nullptr},
      {"a bind mount of another folder of the same file system in it", "elsewhere", nullptr,
       "cache/VexaTovren/downloads/b", "config", "b", "on another mount", nullptr},
      {"a tmpfs mounted two folders down in a leftover", nullptr, "tmpfs",
       "cache/VexaTovren/downloads/AB-3-unzipped/camera/t", "config", "AB-3-unzipped/camera/t", "on another mount",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const service::testing::TempHome home;
    const fs::path root = home.root();
    const fs::path downloads = root / "cache/VexaTovren/downloads";
    setenv("XDG_CONFIG_HOME", (root / c.config_home).c_str(), 1);
    for (const char* folder : {"config/VexaTovren", "state/VexaTovren", "elsewhere", "xdg"}) {
      fs::create_directories(root / folder);
    }
    fs::create_directories(downloads / c.kept);
    home.Write("outside/kept", "not the download folder's");
    home.Write("cache/VexaTovren/downloads/AB-1.000000", "package");
    home.Write("cache/VexaTovren/downloads/AB-1-unzipped/camera/video.BIN", "image");
    fs::create_directory_symlink(root / "outside", downloads / "out");
    fs::path deep = "cache/VexaTovren/downloads/AB-2-unzipped";
    for (int i = 0; i < kDeepLeftover; ++i) deep /= "d";
    home.Write(deep / "video.BIN", "image");
    // Beside the folder kept, in the folder on its way.
    const fs::path beside = downloads / fs::path(c.kept).parent_path() / "junk";
    if (fs::path(c.kept).has_parent_path()) home.Write(fs::relative(beside, root), "left");
    if (c.source != nullptr) {
      ASSERT_EQ(::mount((root / c.source).c_str(), (root / c.target).c_str(), nullptr, MS_BIND, nullptr), 0)
          << std::strerror(errno);
    } else {
      ASSERT_EQ(::mount(c.file_system, (root / c.target).c_str(), c.file_system, 0, "mode=0700"), 0)
          << std::strerror(errno);
    }
    const fs::path config = root / c.config_home / "VexaTovren";
    home.Write(fs::relative(config / "VexaTovrenService.test.json", root), "{}");
    home.Write(fs::relative(config / "VexaTovrenService.settings.json", root), R"({"Name": "Own room"})");
    home.Write("state/VexaTovren/VexaTovrenService.log", "an earlier run\n");
    home.Write(fs::relative(downloads / c.kept / "held", root), "kept");
    const std::vector<std::string> kept = Below(downloads / c.kept);

    Logger::Get()->Initialize((root / "service.log").string(), "download-folder-clean-up-test");
    DownloadManager().CleanDownloadFolder();
    Logger::Destroy();
    const std::string log = service::testing::ReadFile(root / "service.log");

    EXPECT_EQ(Below(downloads / c.kept), kept);
    EXPECT_THAT(log, HasSubstr("Kept " + (downloads / c.kept).string() + " in the download folder: it is " + c.why +
                               (c.role != nullptr ? (root / c.role).string() : "") + "."));
    // The folders on the way to what is kept stay as well, and no failure is
    // said of them.
    EXPECT_THAT(log, Not(HasSubstr("Cannot remove"))) << log;
    EXPECT_THAT(log, HasSubstr("Removed 4 entries that earlier runs left in the download folder " +
                               downloads.string() + "."));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(downloads)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{fs::path(c.kept).begin()->string()});
    EXPECT_FALSE(fs::exists(beside));
    EXPECT_EQ(service::testing::ReadFile(root / "outside/kept"), "not the download folder's");
    ASSERT_EQ(::umount2((root / c.target).c_str(), MNT_DETACH), 0) << std::strerror(errno);
  }
  {
    // The folders above the configuration folder lead up through the mount
    // it is on, to the download folder that the mount is in.
    SCOPED_TRACE("the configuration home on a tmpfs mounted in it");
    const service::testing::TempHome home;
    const fs::path mounted = fs::path(platform::GetDownloadFolder()) / "t";
    fs::create_directories(mounted);
    ASSERT_EQ(::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "mode=0700"), 0) << std::strerror(errno);
    setenv("XDG_CONFIG_HOME", (mounted / "config").c_str(), 1);
    home.Write(fs::relative(mounted / "config/VexaTovren/VexaTovrenService.test.json", home.root()), "{}");
    std::string failure;
    EXPECT_EQ(platform::PrepareDownloadFolder(&failure), platform::DownloadFolderUse::kHoldsAnotherRole);
    EXPECT_EQ(failure, "holds the configuration folder " + (mounted / "config/VexaTovren").string());
    ASSERT_EQ(::umount2(mounted.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  }
  SCOPED_TRACE("a folder of this run's downloads, removed as the clean-up removes");
  const service::testing::TempHome home;
  const fs::path unpacked = fs::path(platform::GetDownloadFolder()) / "AB-1-unzipped";
  home.Write(fs::relative(unpacked / "camera/video.BIN", home.root()), "image");
  fs::create_directories(unpacked / "mounted");
  ASSERT_EQ(::mount("tmpfs", (unpacked / "mounted").c_str(), "tmpfs", 0, "mode=0700"), 0) << std::strerror(errno);
  home.Write(fs::relative(unpacked / "mounted/held", home.root()), "kept");
  Logger::Get()->Initialize((home.root() / "service.log").string(), "download-folder-clean-up-test");
  RemoveDownload(unpacked.string());
  Logger::Destroy();
  const std::string log = service::testing::ReadFile(home.root() / "service.log");
  EXPECT_THAT(log, HasSubstr("Kept " + (unpacked / "mounted").string() +
                             " in the download folder: it is on another mount."));
  EXPECT_THAT(log, Not(HasSubstr("Cannot remove"))) << log;
  EXPECT_EQ(service::testing::ReadFile(unpacked / "mounted/held"), "kept");
  EXPECT_FALSE(fs::exists(unpacked / "camera"));
  ASSERT_EQ(::umount2((unpacked / "mounted").c_str(), MNT_DETACH), 0) << std::strerror(errno);
}

TEST(DownloadFolderMounts, NoRemovalThereLeavesTheMountOrTakesTheConfigurationOrTheLogFolder) {
  const test::PrivateNamespaces namespaces(0, {});
  if (!namespaces.RunTestInside()) return;
  ExpectNoRemovalThereLeavesTheMountOrTakesTheConfigurationOrTheLogFolder();
}

// The same where the kernel says no mount id: before Linux 5.8, statx has
// none, and before 4.11 there is no statx at all, which is the kernel that
// this test's program answers as.
TEST(DownloadFolderMounts, NoRemovalThereLeavesTheMountOnAKernelWithoutStatx) {
  const test::PrivateNamespaces namespaces(0, {});
  if (!namespaces.RunTestInside()) return;
  if (const std::string refusal = test::BecomeAKernelWithoutStatx(); !refusal.empty()) GTEST_SKIP() << refusal;
  ExpectNoRemovalThereLeavesTheMountOrTakesTheConfigurationOrTheLogFolder();
}

}  // namespace
}  // namespace vexa::service
