#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "sim/sim_device_model.h"

namespace device::sim {

// The table hub on the simulated bus: a bulk OUT and a bulk IN pipe that carry
// the version query, the download-mode command, the image in 512-byte chunks
// and the progress reports while the hub applies the image; after 100 % it
// reports the version it was given. Commands of the wrong length, chunks
// before the download-mode command, chunks that run past the announced size
// and reads whose length is not the one the awaited reply is read with (40
// bytes for the version, 20 when the host asks again after a failed read, 8
// for the download-mode reply, 4 for a progress report) stall and are
// recorded.
class TableHubModel : public SimDeviceModel {
 public:
  enum class State { kIdle, kReceiving, kApplying };

  TableHubModel();

  // The version text the hub answers ("1.2.345").
  void SetVersion(std::string version);
  // Raw bytes of the version reply, for malformed answers.
  void SetVersionReply(std::vector<uint8_t> reply);
  // The download-mode reply (8 bytes by default: the accepted command).
  void SetDownloadModeReply(std::vector<uint8_t> reply);
  // Percentages reported while applying; after the last the hub reboots into
  // the new version when it was 100.
  void ScriptProgress(std::vector<uint32_t> percentages);
  // The time the hub takes for each progress report (virtual time).
  void SetProgressInterval(std::chrono::milliseconds interval);
  // A mute hub answers no read at all.
  void SetMute(bool mute);
  // The next `count` reads time out.
  void SkipReads(int count);
  // The next `count` progress reads fail at once, as a pipe reporting errors.
  void FailProgressReads(int count);

  State CurrentState() const;
  std::string Version() const;
  std::string AnnouncedVersion() const;
  std::vector<uint8_t> ReceivedImage() const;
  std::vector<size_t> ChunkSizes() const;
  std::vector<std::vector<uint8_t>> Writes() const;
  std::vector<std::string> Violations() const;

  // SimDeviceModel
  std::optional<platform::UsbDescriptors> Descriptors() const override;
  bool HasBulk() const override { return true; }
  platform::TransferStatus OnBulkWrite(std::span<uint8_t const> data) override;
  platform::TransferStatus OnBulkRead(std::size_t max_length, std::vector<uint8_t>* out) override;

 private:
  platform::TransferStatus Violation(std::string what);
  platform::TransferStatus OnCommand(std::vector<uint8_t> const& data);
  // The length the host must read the next answer with.
  size_t ExpectedReadLength() const;

  mutable std::mutex mutex_;
  State state_ = State::kIdle;
  std::string version_;
  std::vector<uint8_t> version_reply_;
  std::vector<uint8_t> download_reply_;
  std::deque<uint32_t> progress_script_;
  std::chrono::milliseconds progress_interval_{0};
  bool mute_ = false;
  int skipped_reads_ = 0;
  int failing_progress_reads_ = 0;
  struct Reply {
    std::vector<uint8_t> bytes;
    size_t read_length;
  };
  std::deque<Reply> replies_;
  // Whether the last version query's answer was never read, and whether that
  // query was already the host's second try.
  bool version_unread_ = false;
  bool version_retried_ = false;
  uint32_t announced_size_ = 0;
  std::string announced_version_;
  std::vector<uint8_t> received_;
  std::vector<size_t> chunk_sizes_;
  std::vector<std::vector<uint8_t>> writes_;
  std::vector<std::string> violations_;
};

}  // namespace device::sim
