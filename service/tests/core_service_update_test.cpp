// A firmware update through the service: the package comes signed from the
// loopback update server and is written to a simulated camera.
#include <filesystem>
#include <string>
#include <vector>

#include "core_service_fixture.h"
#include "managers/download_manager.h"
#include "platform/linux/platform_utils.h"
#include "support/test_signing_key.h"
#include "support/zip_builder.h"

namespace vexa::service {
namespace {

class CoreServiceUpdateTest : public CoreServiceTest {
 protected:
  CoreServiceUpdateTest() {
    nlohmann::json configuration = TestConfiguration();
    configuration["signing_modulus"] = key_.ModulusHex();
    configuration["signing_exponent"] = key_.ExponentHex();
    home_.WriteTestConfig(configuration.dump());
    // A newer package for the camera-only product: video 2.0.0, which the
    // camera reports once the image is burnt.
    Publish(kTundrilVersionFile, "system_version:7.0\nvideo:2.0.0\n");
    std::string image = "AIT842";
    image.resize(80, '\x33');
    const std::string zip = (home_.root() / "firmware.zip").string();
    test::ZipBuilder().AddFile("VIDEO.bin", image).Write(zip);
    Publish(kTundrilPayloadFile, testing::ReadFile(zip));
    camera_->SetVersionAfterBurn(device::sim::CameraModel::AitTarget::kVideo, {0, 2, 0, 0});
  }

  void Publish(const std::string& path, const std::string& content) {
    updates_.Serve(path, content);
    updates_.Serve(path + ".sig", test::ToHex(key_.Sign(test::Bytes(content))));
  }

  // Plugs the camera-only product and returns its uuid once it is announced.
  std::string PlugCamera() {
    const std::string hub =
        bus_->Plug(root_, 2, {device::kVexaVendorId, device::kCameraHubPids[0], "Camera Hub", 0});
    const device::sim::SimDeviceSpec spec{device::kVexaVendorId, device::kCameraPid, "Caldor Camera", 0};
    camera_->PlacedOnBus(bus_, bus_->Plug(hub, 1, spec, camera_), spec, 2s);
    const auto available = NextEvent("ProductAvailableEvent");
    EXPECT_TRUE(available);
    return available ? available->event().product_event().product_available_event().product().uuid() : "";
  }

  // Sends a kill order, then a request; the answer to the request shows that
  // the kill was handled before it and drew no answer of its own.
  void Kill(const std::string& guid) {
    VexaTovrenMessage kill = Envelope(guid);
    kill.mutable_kill();
    Send(kill);
    Send(GetConfigRequest("after " + guid));
    const auto next = NextMatching([](const VexaTovrenMessage& m) { return m.has_response(); });
    ASSERT_TRUE(next);
    EXPECT_EQ(next->header().guid(), "after " + guid);
  }

  // The answer to a request to update the product.
  std::optional<VexaTovrenMessage> RequestUpdate(const std::string& product) {
    VexaTovrenMessage update = Envelope("update");
    update.mutable_request()->mutable_firmware_request()->mutable_update_firmware_by_id_request()->set_product_uuid(
        product);
    Send(update);
    return Answer("update");
  }

  int UpdatesInProgress(const std::string& guid) {
    VexaTovrenMessage request = Envelope(guid);
    request.mutable_request()->mutable_firmware_request()->mutable_get_firmware_update_progress_request();
    Send(request);
    const auto answer = Answer(guid);
    EXPECT_TRUE(answer);
    return answer ? answer->response().firmware_response().get_firmware_update_progress_response().updates_size()
                  : -1;
  }

  test::TestSigningKey key_;
  std::shared_ptr<device::sim::CameraModel> camera_ = std::make_shared<device::sim::CameraModel>();
};

TEST_F(CoreServiceUpdateTest, AKillIsRefusedWhileAnUpdateRunsAndEndsTheServiceAfterIt) {
  Start();
  const std::string product = PlugCamera();
  ASSERT_FALSE(product.empty());

  // With virtual time held, the update stops at its first wait on the camera;
  // time is let on in small steps until the update reports progress.
  HoldTime();
  const auto started = RequestUpdate(product);
  ASSERT_TRUE(started);
  ASSERT_EQ(ErrorCodes(*started), std::vector<int>{});
  int step = 0;
  while (UpdatesInProgress("progress " + std::to_string(step)) == 0 && step < 3000) {
    clock_->Advance(20ms);
    ++step;
  }
  ASSERT_EQ(UpdatesInProgress("progress while held"), 1);

  Kill("refused kill");
  EXPECT_EQ(terminations_, 0);
  EXPECT_TRUE(Logged("Failed to terminate process. Error 90001 : Try to terminate while updating firmware"));

  ReleaseTime();
  const auto completed = NextEvent("FirmwareUpdateCompletedEvent");
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->event().firmware_event().firmware_update_completed_event().product_uuid(), product);
  EXPECT_EQ(UpdatesInProgress("progress after"), 0);
  Kill("accepted kill");
  EXPECT_EQ(terminations_, 1);
}

TEST_F(CoreServiceUpdateTest, AskingForTheLatestFirmwareStartsNoUpdate) {
  Start();
  const std::string product = PlugCamera();
  ASSERT_FALSE(product.empty());

  // With virtual time held, an update that started would still be running.
  HoldTime();
  VexaTovrenMessage query = Envelope("latest");
  query.mutable_request()
      ->mutable_firmware_request()
      ->mutable_get_latest_firmware_by_product_id_request()
      ->set_product_uuid(product);
  Send(query);
  const auto latest = Answer("latest");
  ASSERT_TRUE(latest);
  EXPECT_EQ(ErrorCodes(*latest), std::vector<int>{});
  EXPECT_EQ(latest->response().firmware_response().get_latest_firmware_by_product_id_response()
                .latest_firmware_package_version(),
            "2.0.0");

  // Only an update of its own may start now.
  const auto started = RequestUpdate(product);
  ASSERT_TRUE(started);
  EXPECT_EQ(ErrorCodes(*started), std::vector<int>{});
  ReleaseTime();
  EXPECT_TRUE(NextEvent("FirmwareUpdateCompletedEvent"));
}

// A run that was killed never cleaned up; the next start does.
TEST_F(CoreServiceTest, WhatAnEarlierRunLeftInTheDownloadFolderIsRemovedAtStart) {
  namespace fs = std::filesystem;
  const fs::path folder = platform::GetDownloadFolder();
  home_.Write(fs::relative(folder / "AB-1.000000", home_.root()), "package");
  home_.Write(fs::relative(folder / "AB-1-unzipped" / "VIDEO.bin", home_.root()), "image");
  Start();
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace vexa::service
