/*
 * Drives the table hub over its bulk USB pipes. It reads the hub's version and runs its firmware
 * update. VerifyImage and PrepareImage check that the package gives a version that fits the
 * download request. WriteImage then puts the hub into download mode, streams the image in 512-byte
 * chunks, polls the hub's own apply percentage and waits a fixed time for the restart. The
 * progress steps add up to 5 + 5 + 5 + 40 + 45 = 100, and each step is added to the stored
 * progress_.
 */
#include "usb_devices/tablehub_device.h"

#include <algorithm>

#include "common/clock.h"
#include "common/utils.h"
#include "common/image_provider.h"
#include "common/component_codes.h"
#include "usb_devices/prepared_image.h"
#include "usb_devices/tablehub_messages.h"

namespace device {

namespace messages = tablehub_messages;

namespace {

constexpr uint32_t kVerifiedProgress = 5;
constexpr uint32_t kStepProgress = 5;
constexpr uint32_t kApplySpan = 40;
constexpr uint32_t kRebootSpan = 45;
constexpr unsigned kBuildDigits = 3;

}  // namespace

TableHubDevice::TableHubDevice(DeviceInfo const& info) : BulkDevice(info) {
  SetDeviceType(DeviceType::kTableHub);
}

int TableHubDevice::GetDeviceVersion(std::string* version) {
  if (!IsOpen()) return code::kNotOpen;
  if (!version) return code::kInvalidPointer;
  if (int rc = WriteUsbPipe(messages::VersionRequest())) return rc;
  std::vector<uint8_t> reply(messages::kVersionReplyLength, 0);
  size_t received = 0;
  // If the first read fails, the request is sent again and read into a 20-byte buffer. Only the
  // second read's error is returned.
  if (ReadUsbPipe(reply, &received) != code::kOk) {
    // Asked once more, with a smaller buffer.
    if (int rc = WriteUsbPipe(messages::VersionRequest())) return rc;
    reply.assign(messages::kVersionRetryReplyLength, 0);
    if (int rc = ReadUsbPipe(reply, &received)) return rc;
  }
  return messages::DecodeVersion(reply, received, version);
}

int TableHubDevice::IsBrisemo(bool* brisemo) {
  return brisemo ? code::kNotImplemented : code::kInvalidPointer;
}

int TableHubDevice::AnnouncedVersion(ImageProvider const& provider, std::string* version) {
  image_version versions;
  if (!provider.GetImageVersions(&versions) || versions.tablehub_version.empty()) {
    return code::kImageVersionFailed;
  }
  // The build part is padded to 3 digits before the length check, so the check applies to the text
  // that is actually sent.
  std::string padded = utils::PadBuildVersion(versions.tablehub_version, kBuildDigits);
  if (!messages::FitsVersionField(padded)) return code::kImageVersionFailed;
  *version = std::move(padded);
  return code::kOk;
}

int TableHubDevice::VerifyImage(std::shared_ptr<ImageProvider> const& provider) {
  std::string version;
  if (!provider) return code::kImageVersionFailed;
  if (int rc = AnnouncedVersion(*provider, &version)) return rc;
  SetProgress(kVerifiedProgress);
  return code::kOk;
}

int TableHubDevice::PrepareImage(ImageProvider const& provider, PreparedImage* image) {
  PreparedImage read;
  // The image bytes are read before the version, so a missing image gives kImageReadFailed even
  // when the version is also missing.
  if (int rc = ReadImage(provider, &read)) return rc;
  if (int rc = AnnouncedVersion(provider, &read.version)) return rc;
  *image = std::move(read);
  return code::kOk;
}

int TableHubDevice::PerformUpdate(std::shared_ptr<ImageProvider> const& provider) {
  return UpdateFromPackage(provider);
}

int TableHubDevice::WriteImage(PreparedImage const& image) {
  if (!IsOpen()) return code::kNotOpen;
  // The image and its version were checked when it was prepared.
  ReportProgress(kVerifiedProgress);
  if (int rc = SetDownloadMode(image.version, static_cast<uint32_t>(image.bytes.size()))) return rc;
  ReportProgress(progress_ + kStepProgress);
  if (int rc = SendImage(image.bytes)) return rc;
  ReportProgress(progress_ + kStepProgress);
  if (int rc = GetUpdateProgess()) return rc;
  ReportProgress(progress_ + kApplySpan);
  WaitForReboot();
  ReportProgress(progress_ + kRebootSpan);
  return code::kOk;
}

int TableHubDevice::SetDownloadMode(std::string const& version, uint32_t size) {
  std::vector<uint8_t> request;
  if (int rc = messages::DownloadModeRequest(version, size, &request)) return rc;
  if (int rc = WriteUsbPipe(request)) return rc;
  std::vector<uint8_t> reply = messages::DownloadModeReply(request);
  size_t received = 0;
  if (int rc = ReadUsbPipe(reply, &received)) return rc;
  return messages::IsDownloadModeAccepted(reply, received) ? code::kOk : code::kInvalidResultData;
}

int TableHubDevice::SendImage(std::vector<uint8_t> const& image) {
  // The last chunk holds the remainder: 1300 bytes are sent as 512, 512 and 276. An empty image
  // sends nothing and still succeeds.
  for (size_t position = 0; position < image.size(); position += messages::kImageChunkLength) {
    const size_t end = std::min(position + messages::kImageChunkLength, image.size());
    std::vector<uint8_t> chunk(image.begin() + static_cast<long>(position),
                               image.begin() + static_cast<long>(end));
    if (int rc = WriteUsbPipe(chunk)) return rc;
  }
  return code::kOk;
}

int TableHubDevice::GetUpdateProgess() {
  const auto started = clock::Now();
  int failed_reads = 0;
  // Polling ends on a 100% reply, after 15 minutes, or after 35 failed or undecodable reads. Good
  // reads loop at once without sleeping and do not count toward the 35.
  while (clock::Now() - started <= kProgressPhaseLimit) {
    std::vector<uint8_t> reply(messages::kProgressReplyLength, 0);
    size_t received = 0;
    uint32_t percent = 0;
    if (ReadUsbPipe(reply, &received, kProgressTimeout) == code::kOk &&
        messages::DecodeProgress(reply, received, &percent)) {
      // The hub's percentage is scaled into the 40-point span above the stored 15: 50% gives 15 +
      // 20 = 35. progress_ itself does not change here.
      NotifyProgress(static_cast<int>(progress_ + static_cast<uint32_t>(percent / 100.0 * kApplySpan)));
      if (percent == messages::kProgressDone) return code::kOk;
      continue;
    }
    clock::SleepFor(kProgressRetryDelay);
    // Together with the 6-second sleeps, 35 failures add about 210 s of waiting.
    if (++failed_reads == kMaxFailedProgressReads) return code::kIoControlFailed;
  }
  return code::kIoControlFailed;
}

void TableHubDevice::WaitForReboot() {
  // 42 steps of 10 s wait 420 s in all. After step k, 15 + 40 + k/42 * 45 is sent, so the last
  // step sends 100.
  const double total_seconds = static_cast<double>(kRebootSteps * kRebootStep.count());
  for (int step = 1; step <= kRebootSteps; ++step) {
    clock::SleepFor(kRebootStep);
    const double waited = static_cast<double>(step * kRebootStep.count());
    NotifyProgress(static_cast<int>(progress_ + static_cast<uint32_t>(waited / total_seconds * kRebootSpan)));
  }
}

}  // namespace device
