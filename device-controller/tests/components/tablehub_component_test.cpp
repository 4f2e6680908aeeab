/*
 * Drives the table hub device class against a simulated hub on a simulated bus and a virtual
 * clock. It covers reading the version, pipe and open errors, and a full firmware update from a
 * package directory. The fixture plugs and opens the hub and writes the package's version file.
 * Each test then writes the image and scripts the model's progress replies, and checks the written
 * requests, the chunks the model received, the reported progress and the virtual sleeps. TearDown
 * checks that the model recorded no violations.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "component_fixture.h"
#include "sim/models/table_hub_model.h"
#include "usb_devices/tablehub_device.h"

namespace device::testing {
namespace {

using std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

class TableHubComponentTest : public ComponentTest {
 protected:
  void SetUp() override {
    node_ = Plug(kTableHubPid, "Caldor Table Hub", model_);
    hub_ = std::make_unique<TableHubDevice>(bus_->InfoOf(node_));
    ASSERT_EQ(hub_->OpenDevice(), 0);
    WriteFile("version.txt", std::string("Mervane_TableHub:1.2.15\n"));
    // Clears the sleeps made while opening, so each test's Sleeps() counts only its own waits.
    clock_->ClearSleeps();
  }
  // The streamed Violations()[0] is evaluated only when the expectation fails, that is, only when
  // the list is not empty.
  void TearDown() override { EXPECT_TRUE(model_->Violations().empty()) << model_->Violations()[0]; }

  std::shared_ptr<sim::TableHubModel> model_ = std::make_shared<sim::TableHubModel>();
  std::string node_;
  std::unique_ptr<TableHubDevice> hub_;
};

TEST_F(TableHubComponentTest, ReadsItsVersion) {
  std::string version;
  model_->SetVersion("1.2.345");
  ASSERT_EQ(hub_->GetDeviceVersion(&version), 0);
  EXPECT_EQ(version, "1.2.345");
  ASSERT_FALSE(model_->Writes().empty()) << "no request was written";
  EXPECT_EQ(model_->Writes().front(), (Bytes{0x07, 0xCC, 0xFF, 0xFF, 0, 0, 0, 0}));

  model_->SkipReads(1);
  model_->SetVersion("3.4.5");
  ASSERT_EQ(hub_->GetDeviceVersion(&version), 0);
  EXPECT_EQ(version, "3.4.5");

  model_->SetVersionReply({'1', '.', '2', '.', 0xFF, '7'});
  EXPECT_EQ(hub_->GetDeviceVersion(&version), 10011);
  model_->SetMute(true);
  EXPECT_EQ(hub_->GetDeviceVersion(&version), 10009);
  hub_->CloseDevice();
  EXPECT_EQ(hub_->GetDeviceVersion(&version), 10003);
}

TEST_F(TableHubComponentTest, PipesAndOpening) {
  Bytes empty;
  size_t received = 0;
  EXPECT_EQ(hub_->ReadUsbPipe(empty, &received), 10012);
  EXPECT_EQ(hub_->RebootDevice(), 30001);
  hub_->CloseDevice();
  Bytes buffer(4);
  EXPECT_EQ(hub_->ReadUsbPipe(buffer, &received), 10003);
  EXPECT_EQ(hub_->WriteUsbPipe(buffer), 10003);

  // A first open that fails is tried once more with a fresh channel.
  bus_->FailNext(node_, sim::SimOperation::kOpen, 1);
  ASSERT_EQ(hub_->OpenDevice(), 0);
  std::string name;
  ASSERT_EQ(hub_->GetDeviceName(&name), 0);
  EXPECT_EQ(name, "Caldor Table Hub");
  // Two failures cover both the first open and its single retry, so this open fails with 10002.
  bus_->FailNext(node_, sim::SimOperation::kOpen, 2);
  hub_->CloseDevice();
  EXPECT_EQ(hub_->OpenDevice(), 10002);
}

TEST_F(TableHubComponentTest, WholeUpdateInVirtualTime) {
  Bytes image(1025);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13);
  WriteFile("TABLEHUB.bin", image);
  model_->ScriptProgress({10, 50, 100});
  auto progress = RecordProgress(*hub_);

  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(hub_->PerformUpdate(provider_), 0);
  // More than 420 seconds of waits pass in under 5 real seconds, which shows the waits go through
  // the virtual clock.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // The image length 1025 is 0x401, sent little-endian as 01 04 00 00, and the packaged version
  // 1.2.15 is written with a three-digit last field as 1.2.015.
  Bytes request = {0x03, 0xCC, 0xFF, 0xFF, 0x01, 0x04, 0x00, 0x00, '1', '.', '2', '.', '0', '1', '5'};
  request.resize(24, 0);
  ASSERT_FALSE(model_->Writes().empty()) << "no request was written";
  EXPECT_EQ(model_->Writes().front(), request);
  // The 1025 bytes go out as two full 512-byte chunks and a last chunk of one byte.
  EXPECT_EQ(model_->ChunkSizes(), (std::vector<size_t>{512, 512, 1}));
  EXPECT_EQ(model_->ReceivedImage(), image);

  std::vector<int> expected = {5, 10, 15, 19, 35, 55, 55};
  // Each of the 42 waits of 10 s moves progress from 55 toward 100 in proportion to elapsed time:
  // k = 1 gives 55 + int(1.07) = 56, and k = 42 gives exactly 100.
  for (int k = 1; k <= 42; ++k) expected.push_back(55 + static_cast<int>(10.0 * k / 420.0 * 45));
  expected.push_back(100);
  EXPECT_EQ(*progress, expected);
  EXPECT_EQ(Sleeps(), Repeat(milliseconds(10000), 42));

  std::string version;
  ASSERT_EQ(hub_->GetDeviceVersion(&version), 0);
  EXPECT_EQ(version, "1.2.15");
}

TEST_F(TableHubComponentTest, ProgressAboveOneHundredIsAFailedRead) {
  WriteFile("TABLEHUB.bin", Bytes(10, 1));
  model_->ScriptProgress({0xFFFFFFFF, 10, 20});
  auto progress = RecordProgress(*hub_);
  EXPECT_EQ(hub_->PerformUpdate(provider_), 10009);
  EXPECT_EQ(*progress, (std::vector<int>{5, 10, 15, 19, 23}));
}

TEST_F(TableHubComponentTest, TheThirtyFifthFailedProgressReadEndsThePhase) {
  WriteFile("TABLEHUB.bin", Bytes(10, 1));
  for (int failed : {34, 35}) {
    SCOPED_TRACE(failed);
    clock_->ClearSleeps();
    model_->FailProgressReads(failed);
    model_->ScriptProgress({100});
    auto progress = RecordProgress(*hub_);
    EXPECT_EQ(hub_->PerformUpdate(provider_), failed < 35 ? 0 : 10009);
    const auto sleeps = Sleeps();
    // Each failed progress read is followed by a 6 s wait. With 34 failures the update still
    // succeeds, while the 35th failure fails the update with progress left at 15.
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), milliseconds(6000)), failed);
    EXPECT_EQ(progress->back(), failed < 35 ? 100 : 15);
  }
}

TEST_F(TableHubComponentTest, MuteHubEndsTheUpdateWithAnError) {
  WriteFile("TABLEHUB.bin", Bytes(600, 1));
  model_->ScriptProgress({});
  EXPECT_EQ(hub_->PerformUpdate(provider_), 10009);
  const auto sleeps = Sleeps();
  // With no progress replies scripted, the phase ends after 35 failed reads, each followed by a 6
  // s wait.
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), milliseconds(6000)), 35);

  model_->SetMute(true);
  EXPECT_EQ(hub_->PerformUpdate(provider_), 10009);  // no download-mode reply
}

TEST_F(TableHubComponentTest, HubThatNeverFinishesIsGivenUp) {
  WriteFile("TABLEHUB.bin", Bytes(8, 1));
  model_->SetProgressInterval(milliseconds(2000));
  model_->ScriptProgress(std::vector<uint32_t>(1000, 40));
  EXPECT_EQ(hub_->PerformUpdate(provider_), 10009);
  // Reports every 2 s end after the 15-minute limit, long before the script does.
  EXPECT_LT(clock_->Elapsed(), std::chrono::minutes(16));
}

TEST_F(TableHubComponentTest, DownloadModeAndPackageErrors) {
  WriteFile("TABLEHUB.bin", Bytes(8, 1));
  model_->SetDownloadModeReply({0x01, 0x00, 0x01, 0x00, 0, 0, 0, 0});
  EXPECT_EQ(hub_->PerformUpdate(provider_), 10011);
  model_->SetDownloadModeReply({});
  EXPECT_EQ(hub_->PerformUpdate(provider_), 10011);

  WriteFile("version.txt", std::string("Mervane_TableHub:100000.200000.300\n"));
  // This version text is 17 characters long, more than the 15 a download-mode request holds.
  EXPECT_EQ(hub_->PerformUpdate(provider_), 10018);
  WriteFile("version.txt", std::string("Mervane_TVHub:1.0.0\n"));
  EXPECT_EQ(hub_->VerifyImage(provider_), 10018);
  std::filesystem::remove(package_ / "TABLEHUB.bin");
  EXPECT_EQ(hub_->PerformUpdate(provider_), 10017);
}

}  // namespace
}  // namespace device::testing
