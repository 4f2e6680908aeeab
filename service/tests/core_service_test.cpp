// The service in-process, on the simulated USB bus in virtual time, with real
// ZeroMQ sockets on free loopback ports standing in for the proxy.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>

#include "core_service_fixture.h"
#include "ordinary_user.h"
#include "support/held_port.h"

namespace vexa::service {
namespace {

// Virtual time is held from the start and moved here a second at a time, each
// step only once every thread it drives waits on the clock: first the start-up
// in its half-second wait and the heartbeat, then the heartbeat and the device
// manager's polling thread. A step taken while the heartbeat is still on its
// way into its wait would start the next interval late.
//
// The pong at once may go out before our subscriber has joined (the
// heartbeat's own tests see it), so it may or may not arrive; the cadence is
// read from the pongs after it: one each time 10 s more have passed since the
// start, none in between.
TEST_F(CoreServiceTest, StartPublishesTheConnectionEventAndPongsEveryTenSeconds) {
  constexpr std::size_t kDriven = 2;
  StartHeld();
  for (int second = 1; second <= 30; ++second) {
    SCOPED_TRACE(::testing::Message() << second << " s after the start");
    ASSERT_TRUE(clock_->WaitForBlocked(kDriven)) << "only " << clock_->Blocked() << " threads wait on the clock";
    // A thread more would let the wait above pass with one of ours still running.
    ASSERT_EQ(clock_->Blocked(), kDriven);
    clock_->Advance(1s);
    if (second == 1) {
      // The heartbeat had sent its first pong before it began to wait, so
      // that pong, when it arrives at all, comes before the event.
      int early_pongs = 0;
      const auto event = NextMatching([&](const VexaTovrenMessage& m) {
        early_pongs += m.has_pong() ? 1 : 0;
        return m.has_event() && InnermostName(m) == "ClientConnectionEvent";
      });
      ASSERT_TRUE(event);
      EXPECT_LE(early_pongs, 1);
      EXPECT_TRUE(event->header().guid().empty());
      EXPECT_EQ(Innermost(*event)->ByteSizeLong(), 0u) << "no products at start-up";
    }
    if (second % 10 == 0) {
      ASSERT_TRUE(NextMatching([](const VexaTovrenMessage& m) { return m.has_pong(); })) << "no pong";
    }
    // No other pong. One that this second brought is published as the
    // heartbeat wakes, as a rule before the answer to a request sent now, and
    // at the latest before the heartbeat waits again for the next step.
    const std::string guid = "at " + std::to_string(second);
    Send(GetConfigRequest(guid));
    int pongs = 0;
    ASSERT_TRUE(NextMatching([&](const VexaTovrenMessage& m) {
      pongs += m.has_pong() ? 1 : 0;
      return m.has_response() && m.header().guid() == guid;
    }));
    ASSERT_EQ(pongs, 0) << "a pong out of its time";
  }
}

struct RequestCase {
  const char* response;
  std::function<void(vexa::proto::Request*)> fill;
  std::vector<int> errors;
};

TEST_F(CoreServiceTest, EveryRequestKindIsAnsweredWithItsResponseAndTheRequestHeader) {
  Start();
  const std::string unknown = "0x9999";
  const std::vector<RequestCase> cases = {
      {"GetAllProductsResponse",
       [](auto* r) { r->mutable_product_request()->mutable_get_all_products_request(); }, {}},
      {"GetProductByIdResponse",
       [&](auto* r) { r->mutable_product_request()->mutable_get_product_by_id_request()->set_product_uuid(unknown); },
       {10006}},
      {"GetVexaTovrenConfigurationResponse",
       [](auto* r) { r->mutable_configuration_request()->mutable_get_vexa_tovren_configuration_request(); }, {}},
      {"GetHostInformationResponse",
       [](auto* r) { r->mutable_configuration_request()->mutable_get_host_information_request(); }, {}},
      {"GetFirmwareUpdateProgressResponse",
       [](auto* r) { r->mutable_firmware_request()->mutable_get_firmware_update_progress_request(); }, {}},
      {"GetLatestFirmwareByProductIdResponse",
       [&](auto* r) {
         r->mutable_firmware_request()->mutable_get_latest_firmware_by_product_id_request()->set_product_uuid(unknown);
       },
       {10006}},
      {"UpdateAllFirmwareResponse",
       [](auto* r) { r->mutable_firmware_request()->mutable_update_all_firmware_request(); }, {}},
      {"UpdateFirmwareByProductIdResponse",
       [&](auto* r) { r->mutable_firmware_request()->mutable_update_firmware_by_id_request()->set_product_uuid(unknown); },
       {10006}},
      {"GetProductConfigurationResponse",
       [&](auto* r) {
         r->mutable_product_request()->mutable_get_product_configuration_request()->set_product_uuid(unknown);
       },
       {10006}},
      {"SetProductConfigurationResponse",
       [&](auto* r) {
         r->mutable_product_request()->mutable_set_product_configuration_request()->set_product_uuid(unknown);
       },
       {10006}},
      {"ClearProductConfigurationResponse",
       [&](auto* r) {
         r->mutable_product_request()->mutable_clear_product_configuration_request()->set_product_uuid(unknown);
       },
       {10006}},
  };
  // What start-up published is out of the way once this is answered.
  Send(GetConfigRequest("settled"));
  ASSERT_TRUE(PublishedBefore("settled"));
  for (const RequestCase& one : cases) {
    SCOPED_TRACE(one.response);
    VexaTovrenMessage request = Envelope(std::string("guid-") + one.response);
    one.fill(request.mutable_request());
    Send(request);
    // Requests are handled one at a time in order: all that the first one
    // published comes before the answer to the second.
    const std::string next = std::string("after ") + one.response;
    Send(GetConfigRequest(next));
    const auto published = PublishedBefore(next);
    ASSERT_TRUE(published);
    std::vector<std::string> names;
    for (const auto& message : *published) names.push_back(InnermostName(message));
    ASSERT_EQ(names, std::vector<std::string>{one.response}) << "one response and nothing else";
    const VexaTovrenMessage& response = published->front();
    EXPECT_EQ(response.header().guid(), request.header().guid());
    EXPECT_EQ(response.header().user_context(), request.header().user_context());
    EXPECT_GT(response.header().timestamp(), 0);
    EXPECT_EQ(ErrorCodes(response), one.errors);
  }

  // The room name set by one request is read back by the next.
  VexaTovrenMessage set = Envelope("set-settings");
  auto* options = set.mutable_request()
                      ->mutable_configuration_request()
                      ->mutable_set_vexa_tovren_configuration_request()
                      ->mutable_configuration()
                      ->mutable_configuration();
  (*options)[vexa::proto::VexaTovrenConfiguration::ROOM_NAME] = "Board room";
  Send(set);
  const auto saved = Answer("set-settings");
  ASSERT_TRUE(saved);
  EXPECT_EQ(InnermostName(*saved), "SetVexaTovrenConfigurationResponse");
  EXPECT_EQ(ErrorCodes(*saved), std::vector<int>{});
  Send(GetConfigRequest("get-settings"));
  const auto read = Answer("get-settings");
  ASSERT_TRUE(read);
  const auto& stored = read->response()
                           .configuration_response()
                           .get_vexa_tovren_configuration_response()
                           .configuration()
                           .configuration();
  ASSERT_EQ(stored.count(vexa::proto::VexaTovrenConfiguration::ROOM_NAME), 1u);
  EXPECT_EQ(stored.at(vexa::proto::VexaTovrenConfiguration::ROOM_NAME), "Board room");
}

TEST_F(CoreServiceTest, ProductConfigurationAnswersNameTheProductAskedAbout) {
  Start();
  const std::string unknown = "0x9999";
  const struct {
    const char* name;
    std::function<void(vexa::proto::Request*)> fill;
    int error;
  } cases[] = {
      {"get",
       [&](auto* r) {
         r->mutable_product_request()->mutable_get_product_configuration_request()->set_product_uuid(unknown);
       },
       10006},
      {"set",
       [&](auto* r) {
         r->mutable_product_request()->mutable_set_product_configuration_request()->set_product_uuid(unknown);
       },
       10006},
      {"set a count no product holds",
       [&](auto* r) {
         auto* set = r->mutable_product_request()->mutable_set_product_configuration_request();
         set->set_product_uuid(unknown);
         (*set->mutable_expected_device_count())[vexa::proto::Device::CALDOR_MIC_POD] = 300;
       },
       30002},
      {"clear",
       [&](auto* r) {
         r->mutable_product_request()->mutable_clear_product_configuration_request()->set_product_uuid(unknown);
       },
       10006},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    VexaTovrenMessage request = Envelope(one.name);
    one.fill(request.mutable_request());
    Send(request);
    const auto response = Answer(one.name);
    ASSERT_TRUE(response);
    EXPECT_EQ(ErrorCodes(*response), std::vector<int>{one.error});
    const google::protobuf::Message& body = *Innermost(*response);
    EXPECT_EQ(body.GetReflection()->GetString(body, body.GetDescriptor()->FindFieldByName("product_uuid")), unknown);
  }
}

TEST_F(CoreServiceTest, WithItsPublisherPortHeldElsewhereTheServiceStillHandlesRequests) {
  const std::string port = addresses_.bind.substr(addresses_.bind.rfind(':') + 1);
  const test::HeldPort held(static_cast<std::uint16_t>(std::stoi(port)));
  starter_ = std::thread([this] { service_->Start(); });
  zmq::message_t subscription;
  ASSERT_TRUE(requests_.recv(subscription))
      << "the service did not subscribe within " << kSubscriptionWaitMs << " ms";
  starter_.join();
  EXPECT_TRUE(Logged("Failed to bind the publisher to proxy's subscriber: " + std::to_string(EADDRINUSE) + " - "));
  EXPECT_TRUE(Logged("Failed to start mq client."));

  // The answer cannot be seen, but what the request did can.
  VexaTovrenMessage set = Envelope("set-settings");
  (*set.mutable_request()
        ->mutable_configuration_request()
        ->mutable_set_vexa_tovren_configuration_request()
        ->mutable_configuration()
        ->mutable_configuration())[vexa::proto::VexaTovrenConfiguration::ROOM_NAME] = "Held port";
  Send(set);
  const auto settings = home_.ConfigFolder() / "VexaTovrenService.settings.json";
  for (int i = 0; i < 3000 && testing::ReadFile(settings).find("Held port") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(testing::ReadFile(settings).find("Held port"), std::string::npos);
}

// What settings saves that a killed service interrupted left: the temporary
// files beside the settings file and its copy go at the next start, and
// nothing else there.
TEST_F(CoreServiceTest, StartClearsTheTemporaryFilesOfInterruptedSettingsSaves) {
  const std::string settings = "VexaTovrenService.settings.json";
  const std::vector<std::string> leftovers = {settings + ".a1B2c3", settings + ".malformed.Zz9Yy0"};
  const std::vector<std::string> kept = {settings, settings + ".malformed", settings + ".a1B2c", settings + ".a1B2c3d",
                                         settings + ".a1-2c3", "VexaTovrenService.test.json", "other.a1B2c3"};
  for (const auto& name : leftovers) home_.Write("config/VexaTovren/" + name, "{\"Name\": \"half");
  for (const auto& name : kept) {
    if (name != "VexaTovrenService.test.json") home_.Write("config/VexaTovren/" + name, "{}");
  }
  Start();
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(home_.ConfigFolder())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // The lock that guards them sits among them, and stays.
  std::vector<std::string> expected = kept;
  expected.push_back("VexaTovrenService.settings.lock");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  for (const auto& name : leftovers) {
    EXPECT_TRUE(Logged("Removed " + (home_.ConfigFolder() / name).string() +
                       ", left by a settings save that was interrupted."))
        << name;
  }
}

// What stands in the way of a folder's lock.
enum class Spoiled {
  kFolderInThePlaceOfTheLockFile,
  kLinkInThePlaceOfTheLockFile,
  kFifoInThePlaceOfTheLockFile,
  kLinkInThePlaceOfTheLocksFolder,
  kLocksFolderSharedByAnotherUser,  // root only
};
struct SpoiledLock {
  const char* name;
  const char* home;  // the XDG folder ("config" or "cache") whose lock is spoiled
  Spoiled spoiled;
};
void PrintTo(const SpoiledLock& lock, std::ostream* out) { *out << lock.name; }

class CoreServiceLockTest : public CoreServiceTest, public ::testing::WithParamInterface<SpoiledLock> {};

// A service that cannot take a folder's lock cannot know that what earlier
// runs left there is no running service's: it leaves that folder's leftovers
// and says why in one line, while the other folder, whose lock it holds, is
// cleared; and it starts all the same. What stands in a lock file's place
// but a file of the user's own (a link, a FIFO) is no other service's lock:
// it is replaced, the log says so, and the folder is cleared; a link's
// target is left as it is.
TEST_P(CoreServiceLockTest, ALockThatCannotBeTakenKeepsItsFoldersLeftoversAndAForeignLockFileIsReplaced) {
  namespace fs = std::filesystem;
  const SpoiledLock& c = GetParam();
  if (c.spoiled == Spoiled::kLocksFolderSharedByAnotherUser && ::geteuid() != 0) {
    GTEST_SKIP() << "only root can give a folder to another user";
  }
  const bool settings = std::string(c.home) == "config";
  const fs::path folder = home_.root() / c.home / "VexaTovren";
  const fs::path lock = folder / (settings ? "VexaTovrenService.settings.lock" : "VexaTovrenService.downloads.lock");
  const std::vector<std::string> settings_leftovers = {"config/VexaTovren/VexaTovrenService.settings.json.a1B2c3"};
  const std::vector<std::string> download_leftovers = {"cache/VexaTovren/downloads/AB-1.000000",
                                                       "cache/VexaTovren/downloads/AB-1-unzipped/camera/video.BIN"};
  const std::string not_cleared = std::string(". What earlier runs left ") +
                                  (settings ? "beside the settings file" : "in the download folder") +
                                  " is not cleared.";
  const auto replaced = [&lock](const char* what) {
    return "The lock file " + lock.string() + " was " + what + "; it is replaced by a new file of this user's.";
  };
  std::string line;
  bool kept = true;
  switch (c.spoiled) {
    case Spoiled::kFolderInThePlaceOfTheLockFile:
      fs::create_directories(lock);
      line = "Cannot take the lock file " + lock.string() + ": Is a directory" + not_cleared;
      break;
    case Spoiled::kLinkInThePlaceOfTheLockFile:
      // To a file of the user's that is no lock file.
      home_.Write("elsewhere/notes.txt", "the user's");
      fs::create_directories(folder);
      fs::create_symlink(home_.root() / "elsewhere/notes.txt", lock);
      line = replaced("a symbolic link");
      kept = false;
      break;
    case Spoiled::kFifoInThePlaceOfTheLockFile:
      fs::create_directories(folder);
      ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0) << std::strerror(errno);
      line = replaced("a FIFO");
      kept = false;
      break;
    case Spoiled::kLinkInThePlaceOfTheLocksFolder: {
      // Made before the service makes the folder itself.
      const fs::path elsewhere = home_.root() / "elsewhere" / "VexaTovren";
      fs::create_directories(elsewhere);
      fs::create_directories(folder.parent_path());
      fs::create_directory_symlink(elsewhere, folder);
      line = "Download folder " + (folder / "downloads").string() + " is not private to this user (" +
             folder.string() + ": it is a link): nothing is downloaded, and what earlier runs left there is not "
             "cleared.";
      break;
    }
    case Spoiled::kLocksFolderSharedByAnotherUser:
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
      ASSERT_EQ(::chown(folder.c_str(), test::kOrdinaryUser, test::kOrdinaryUser), 0) << std::strerror(errno);
      line = "The configuration folder " + folder.string() + " is not used: it belongs to another user. The test "
             "configuration's built-in defaults are used, and the settings are neither read nor saved.";
      break;
  }
  for (const auto& name : settings_leftovers) home_.Write(name, "in use");
  for (const auto& name : download_leftovers) home_.Write(name, "in use");
  Start();
  const auto& spoiled = settings ? settings_leftovers : download_leftovers;
  const auto& other = settings ? download_leftovers : settings_leftovers;
  for (const auto& name : spoiled) EXPECT_EQ(fs::exists(home_.root() / name), kept) << name;
  for (const auto& name : other) EXPECT_FALSE(fs::exists(home_.root() / name)) << name << " is left";
  const std::string log = testing::ReadFile(LogPath());
  EXPECT_TRUE(Logged(line)) << log;
  if (!kept) {
    EXPECT_EQ(fs::status(lock).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(log.find("Cannot take the lock file"), std::string::npos) << log;
  }
  if (c.spoiled == Spoiled::kLinkInThePlaceOfTheLockFile) {
    EXPECT_EQ(testing::ReadFile(home_.root() / "elsewhere/notes.txt"), "the user's");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Folders, CoreServiceLockTest,
    ::testing::Values(SpoiledLock{"SettingsLockAFolder", "config", Spoiled::kFolderInThePlaceOfTheLockFile},
                      SpoiledLock{"DownloadsLockAFolder", "cache", Spoiled::kFolderInThePlaceOfTheLockFile},
                      SpoiledLock{"SettingsLockALink", "config", Spoiled::kLinkInThePlaceOfTheLockFile},
                      SpoiledLock{"DownloadsLockAFifo", "cache", Spoiled::kFifoInThePlaceOfTheLockFile},
                      SpoiledLock{"DownloadsLockInALinkedFolder", "cache", Spoiled::kLinkInThePlaceOfTheLocksFolder},
                      SpoiledLock{"SettingsLockInAFolderOfAnotherUser", "config",
                                  Spoiled::kLocksFolderSharedByAnotherUser}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreServiceTest, WhatIsNotARequestGetsNoAnswer) {
  Start();
  SendBytes("\xff\xff\xff not an envelope");
  VexaTovrenMessage ack = Envelope("an-ack");
  ack.mutable_ack()->set_response_guid("x");
  Send(ack);
  VexaTovrenMessage pong = Envelope("a-pong");
  pong.mutable_pong();
  Send(pong);
  // Frames are handled in order: once this one is answered, the ones before
  // it have been dropped.
  Send(GetConfigRequest("after"));
  const auto next = NextMatching([](const VexaTovrenMessage& m) { return m.has_response(); });
  ASSERT_TRUE(next);
  EXPECT_EQ(next->header().guid(), "after");
}

TEST_F(CoreServiceTest, AKillWhileIdleRunsTheTerminateSignalWithoutAnswer) {
  Start();
  VexaTovrenMessage kill = Envelope("kill");
  kill.mutable_kill();
  Send(kill);
  Send(GetConfigRequest("after-kill"));
  const auto next = NextMatching([](const VexaTovrenMessage& m) { return m.has_response(); });
  ASSERT_TRUE(next);
  EXPECT_EQ(next->header().guid(), "after-kill");
  EXPECT_EQ(terminations_, 1);
}

TEST_F(CoreServiceTest, ACameraProductPluggedAndUnpluggedIsAnnounced) {
  Start();
  auto camera = std::make_shared<device::sim::CameraModel>();
  const std::string hub = bus_->Plug(root_, 2, {device::kVexaVendorId, device::kCameraHubPids[0], "Camera Hub", 0});
  const device::sim::SimDeviceSpec spec{device::kVexaVendorId, device::kCameraPid, "Caldor Camera", 0};
  const std::string node = bus_->Plug(hub, 1, spec, camera);
  camera->PlacedOnBus(bus_, node, spec, 2s);

  const auto available = NextEvent("ProductAvailableEvent");
  ASSERT_TRUE(available);
  const auto& product = available->event().product_event().product_available_event();
  const std::string uuid = product.product().uuid();
  EXPECT_FALSE(uuid.empty());

  VexaTovrenMessage all = Envelope("all");
  all.mutable_request()->mutable_product_request()->mutable_get_all_products_request();
  Send(all);
  const auto listed = Answer("all");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->response().product_response().get_all_products_response().products_size(), 1);

  bus_->Unplug(hub);
  const auto unavailable = NextEvent("ProductUnavailableEvent");
  ASSERT_TRUE(unavailable);
  EXPECT_EQ(unavailable->event().product_event().product_unavailable_event().product_uuid(), uuid);
}

}  // namespace
}  // namespace vexa::service
