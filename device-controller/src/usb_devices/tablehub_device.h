#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/bulk_device.h"

namespace device {

// The table hub of a full room system: its version over the bulk pipes and the
// system's firmware update, which the hub applies itself before restarting.
class TableHubDevice : public BulkDevice {
 public:
  static constexpr int kMaxFailedProgressReads = 35;
  static constexpr std::chrono::milliseconds kProgressRetryDelay{6000};
  // A hub that keeps reporting without ever reaching 100 is given up on.
  static constexpr std::chrono::minutes kProgressPhaseLimit{15};
  static constexpr int kRebootSteps = 42;
  static constexpr std::chrono::seconds kRebootStep{10};

  explicit TableHubDevice(DeviceInfo const& info);

  int GetDeviceVersion(std::string* version) override;
  int IsBrisemo(bool* brisemo) override;
  int PerformUpdate(std::shared_ptr<ImageProvider> const& provider) override;
  int VerifyImage(std::shared_ptr<ImageProvider> const& provider) override;
  int PrepareImage(ImageProvider const& provider, PreparedImage* image) override;
  int WriteImage(PreparedImage const& image) override;

  int SetDownloadMode(std::string const& version, uint32_t size);
  int SendImage(std::vector<uint8_t> const& image);
  int GetUpdateProgess();
  void WaitForReboot();

 private:
  // The version the download-mode request announces: the package's table hub
  // version with its build padded to three digits. 10018 when the version
  // file gives none, or one too long for the request.
  static int AnnouncedVersion(ImageProvider const& provider, std::string* version);
};

}  // namespace device
