/*
 * Simulates the table hub's firmware update over one pair of bulk pipes. OnBulkWrite records every
 * write and passes commands to OnCommand, which answers a version query or a download-mode command
 * by queueing a reply with the exact read length the host must use. After download mode, writes
 * are image chunks until the announced size is reached, then the hub applies the image. OnBulkRead
 * stalls an awaited read of the wrong length, serves queued replies first and, while applying,
 * returns scripted progress whose last value restarts the hub into the announced version.
 */
#include "sim/models/table_hub_model.h"

#include <algorithm>

#include "common/clock.h"
#include "common/device_types.h"

namespace device::sim {
namespace {

using platform::TransferStatus;

// Every image chunk must be this size except the last, which carries the remainder.
constexpr size_t kChunkSize = 512;
// Exact lengths of each command write and each reply read; an awaited read of any other length
// stalls.
constexpr size_t kVersionRequestLength = 8;
constexpr size_t kDownloadModeLength = 24;
constexpr size_t kVersionFieldLength = 16;
constexpr size_t kVersionReadLength = 40;
constexpr size_t kVersionRetryReadLength = 20;
constexpr size_t kDownloadModeReadLength = 8;
constexpr size_t kProgressReadLength = 4;

// Little-endian: the bytes {0x03, 0xCC, 0xFF, 0xFF} give 0xFFFFCC03.
uint32_t Uint32At(std::vector<uint8_t> const& data, size_t offset) {
  return static_cast<uint32_t>(data[offset]) | data[offset + 1] << 8 | data[offset + 2] << 16 |
         static_cast<uint32_t>(data[offset + 3]) << 24;
}

// Only a full 24-byte command counts here, so a marked write of another length during a transfer
// is handled as a chunk.
bool IsDownloadModeCommand(std::vector<uint8_t> const& data) {
  return data.size() == kDownloadModeLength && Uint32At(data, 0) == 0xFFFFCC03;
}

// The version text padded with zeros, or cut, to the 40-byte read: "1.0.0" gives five text bytes
// then 35 zeros.
std::vector<uint8_t> VersionReplyOf(std::string const& version) {
  std::vector<uint8_t> reply(version.begin(), version.end());
  reply.resize(40, 0);
  return reply;
}

}  // namespace

// One vendor interface with the bulk OUT and IN endpoints, behind an
// interface without endpoints, as the host must look past the first one.
std::optional<platform::UsbDescriptors> TableHubModel::Descriptors() const {
  // 41 bytes in all, so the low length byte alone holds the total; each endpoint's maximum packet
  // of 0x0200 is 512 bytes, the chunk size.
  std::vector<uint8_t> configuration = {
      9, 2, 0, 0, 2, 1, 0, 0x80, 250,
      9, 4, 0, 0, 0, 0xFF, 0, 0, 0,     // interface 0: no endpoints
      9, 4, 1, 0, 2, 0xFF, 0, 0, 0,     // interface 1: the pipes
      7, 5, 0x02, 0x02, 0x00, 0x02, 0,  // bulk OUT 2, 512 bytes
      7, 5, 0x82, 0x02, 0x00, 0x02, 0,  // bulk IN 2, 512 bytes
  };
  configuration[2] = static_cast<uint8_t>(configuration.size());
  return platform::UsbDescriptors{
      {18, 1, 0x00, 0x02, 0, 0, 0, 64, static_cast<uint8_t>(kVexaVendorId), static_cast<uint8_t>(kVexaVendorId >> 8),
       static_cast<uint8_t>(kTableHubPid), static_cast<uint8_t>(kTableHubPid >> 8), 0x00, 0x01, 1, 2, 0, 1},
      {configuration}};
}

TableHubModel::TableHubModel() {
  SetVersion("1.0.0");
  download_reply_ = {0x03, 0xCC, 0xFF, 0xFF, 0, 0, 0, 0};
  // A single scripted 100 percent means one progress read finishes an update.
  progress_script_ = {100};
}

void TableHubModel::SetVersion(std::string version) {
  std::lock_guard lock(mutex_);
  version_ = std::move(version);
  version_reply_ = VersionReplyOf(version_);
}

// Stays in force until SetVersion or a finished update rebuilds the reply from the version string.
void TableHubModel::SetVersionReply(std::vector<uint8_t> reply) {
  std::lock_guard lock(mutex_);
  version_reply_ = std::move(reply);
}

void TableHubModel::SetDownloadModeReply(std::vector<uint8_t> reply) {
  std::lock_guard lock(mutex_);
  download_reply_ = std::move(reply);
}

void TableHubModel::ScriptProgress(std::vector<uint32_t> percentages) {
  std::lock_guard lock(mutex_);
  progress_script_.assign(percentages.begin(), percentages.end());
}

void TableHubModel::SetProgressInterval(std::chrono::milliseconds interval) {
  std::lock_guard lock(mutex_);
  progress_interval_ = interval;
}

void TableHubModel::SetMute(bool mute) {
  std::lock_guard lock(mutex_);
  mute_ = mute;
}

void TableHubModel::SkipReads(int count) {
  std::lock_guard lock(mutex_);
  skipped_reads_ = count;
}

void TableHubModel::FailProgressReads(int count) {
  std::lock_guard lock(mutex_);
  failing_progress_reads_ = count;
}

TableHubModel::State TableHubModel::CurrentState() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::string TableHubModel::Version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

std::string TableHubModel::AnnouncedVersion() const {
  std::lock_guard lock(mutex_);
  return announced_version_;
}

std::vector<uint8_t> TableHubModel::ReceivedImage() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<size_t> TableHubModel::ChunkSizes() const {
  std::lock_guard lock(mutex_);
  return chunk_sizes_;
}

std::vector<std::vector<uint8_t>> TableHubModel::Writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::vector<std::string> TableHubModel::Violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

TransferStatus TableHubModel::Violation(std::string what) {
  violations_.push_back(std::move(what));
  return TransferStatus::kStall;
}

TransferStatus TableHubModel::OnBulkWrite(std::span<uint8_t const> bytes) {
  std::lock_guard lock(mutex_);
  std::vector<uint8_t> data(bytes.begin(), bytes.end());
  // Every write is recorded before it is checked, including ones that stall.
  writes_.push_back(data);
  // A download-mode command before any chunk starts the transfer over.
  if (state_ != State::kReceiving || (received_.empty() && IsDownloadModeCommand(data))) {
    return OnCommand(data);
  }

  const size_t remaining = announced_size_ - received_.size();
  // Chunk sizes follow from the announced size: 1300 bytes must come as 512, 512 and 276, and any
  // other size stalls without storing the data.
  const size_t expected = std::min(remaining, kChunkSize);
  if (data.size() != expected) {
    return Violation("image chunk of " + std::to_string(data.size()) + " bytes, expected " +
                     std::to_string(expected));
  }
  received_.insert(received_.end(), data.begin(), data.end());
  chunk_sizes_.push_back(data.size());
  // Only the exact total switches to applying; from then on writes go to OnCommand and reads serve
  // progress.
  if (received_.size() == announced_size_) state_ = State::kApplying;
  return TransferStatus::kOk;
}

TransferStatus TableHubModel::OnCommand(std::vector<uint8_t> const& data) {
  if (data.size() == kVersionRequestLength && Uint32At(data, 0) == 0xFFFFCC07 && Uint32At(data, 4) == 0) {
    // A new query supersedes an answer the host never read; right after a
    // failed read it is the host's second try, read into a smaller buffer.
    version_retried_ = version_unread_ && !version_retried_;
    version_unread_ = true;
    // assign drops any queued reply, the download reply included. Trace: query, no read, query
    // gives a 20-byte read; a third unread query turns the flag off again and expects 40.
    replies_.assign(1, {version_reply_, version_retried_ ? kVersionRetryReadLength : kVersionReadLength});
    return TransferStatus::kOk;
  }
  if (data.size() >= 4 && Uint32At(data, 0) == 0xFFFFCC03) {
    if (data.size() != kDownloadModeLength) return Violation("download-mode command of the wrong length");
    // The version field is bytes 8 to 23 and needs a zero inside it, with every later byte zero
    // too: "2.1" fills 8 to 10 and 11 to 23 are zero.
    const auto field = data.begin() + 8;
    const auto end = std::find(field, field + kVersionFieldLength, uint8_t{0});
    if (end == field + kVersionFieldLength || !std::all_of(end, data.end(), [](uint8_t b) { return b == 0; })) {
      return Violation("version field without its zero byte");
    }
    announced_size_ = Uint32At(data, 4);
    if (announced_size_ == 0) return Violation("download mode for an empty image");
    // A valid command restarts the transfer, dropping earlier chunks, and its reply queues behind
    // any unread version reply.
    announced_version_.assign(field, end);
    received_.clear();
    chunk_sizes_.clear();
    state_ = State::kReceiving;
    replies_.push_back({download_reply_, kDownloadModeReadLength});
    return TransferStatus::kOk;
  }
  if (state_ == State::kApplying) return Violation("write while applying the image");
  return Violation("image data before the download-mode command");
}

size_t TableHubModel::ExpectedReadLength() const {
  // With no reply queued, the awaited read is a 4-byte progress report.
  return replies_.empty() ? kProgressReadLength : replies_.front().read_length;
}

TransferStatus TableHubModel::OnBulkRead(std::size_t max_length, std::vector<uint8_t>* out) {
  std::lock_guard lock(mutex_);
  // Reads nobody awaits are not length-checked and time out below. The check comes before mute and
  // skipped reads, so even a read that will time out must use the right length.
  const bool awaited = !replies_.empty() || state_ == State::kApplying;
  if (awaited && max_length != ExpectedReadLength()) {
    return Violation("read of " + std::to_string(max_length) + " bytes, expected " +
                     std::to_string(ExpectedReadLength()));
  }
  if (mute_) return TransferStatus::kTimeout;
  if (skipped_reads_ > 0) {
    --skipped_reads_;
    return TransferStatus::kTimeout;
  }
  if (!replies_.empty()) {
    *out = std::move(replies_.front().bytes);
    replies_.pop_front();
    // Reading any reply, the download reply too, counts as reading the version answer.
    version_unread_ = false;
    // A longer reply is cut to the read: a 40-byte SetVersionReply read on the 20-byte retry
    // yields its first 20 bytes.
    if (out->size() > max_length) out->resize(max_length);
    return TransferStatus::kOk;
  }
  if (state_ != State::kApplying) return TransferStatus::kTimeout;
  if (failing_progress_reads_ > 0) {
    // A failed progress read consumes no percentage.
    --failing_progress_reads_;
    return TransferStatus::kError;
  }
  // An exhausted script leaves the hub applying and timing out.
  if (progress_script_.empty()) return TransferStatus::kTimeout;
  if (progress_interval_.count() > 0) clock::SleepFor(progress_interval_);
  const uint32_t percent = progress_script_.front();
  progress_script_.pop_front();
  *out = {static_cast<uint8_t>(percent), static_cast<uint8_t>(percent >> 8),
          static_cast<uint8_t>(percent >> 16), static_cast<uint8_t>(percent >> 24)};
  // Only the last scripted value of at least 100 finishes: with {50, 100, 100} the second read
  // reports 100 but the hub applies until the third.
  if (percent >= 100 && progress_script_.empty()) {
    // Restarts into the image it was given.
    state_ = State::kIdle;
    version_ = announced_version_;
    // Rebuilding the reply drops any SetVersionReply override.
    version_reply_ = VersionReplyOf(version_);
  }
  out->resize(std::min(out->size(), max_length));
  return TransferStatus::kOk;
}

}  // namespace device::sim
