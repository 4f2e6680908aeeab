/*
 * Simulates the audio hub's HID side on the simulated bus. Each output report is recorded in
 * outputs_ and dispatched on its first byte. A well-formed request queues its reply in pending_,
 * keyed by the report id the host must read back, and OnGetFeatureReport hands that reply over
 * once and then erases it. A malformed request or read is recorded in violations_ and stalls. The
 * setters, each taken under mutex_, fix what later replies carry; the topology report is the one
 * reply served without a request.
 */
#include "sim/models/audio_hub_model.h"

#include <algorithm>

namespace device::sim {
namespace {

using platform::TransferStatus;

// Every request must have exactly its length here; a report one byte longer or shorter is a
// violation, not a partial match.
constexpr size_t kCommandLength = 5;
constexpr size_t kMemoryLength = 128;
constexpr size_t kTableHubSerialRequestLength = 49;
constexpr size_t kConfigurationLength = 513;
constexpr size_t kAudioBleRequestLength = 141;
constexpr uint16_t kCodecVersionAddress = 6;

bool StartsWith(std::vector<uint8_t> const& report, std::vector<uint8_t> const& head) {
  return report.size() >= head.size() && std::equal(head.begin(), head.end(), report.begin());
}

// The start index is clamped to the size, so a start past the end checks nothing and yields true;
// for a 5-byte command, ZeroFrom(report, 2) checks bytes 2 to 4.
bool ZeroFrom(std::vector<uint8_t> const& report, size_t first) {
  return std::all_of(report.begin() + static_cast<long>(std::min(first, report.size())), report.end(),
                     [](uint8_t byte) { return byte == 0; });
}

}  // namespace

// The replies start as zero bytes of their final lengths (128, 16 and 12), so a read made before
// any setter still gets a reply of the right size.
AudioHubModel::AudioHubModel()
    : ble_address_report_(kMemoryLength, 0),
      tv_hub_serial_(16, 0),
      table_hub_serial_(12, 0) {}

void AudioHubModel::SetVersion(uint8_t major, uint8_t minor, uint16_t build) {
  std::lock_guard lock(mutex_);
  major_ = major, minor_ = minor, build_ = build;
}

void AudioHubModel::AnswerZeroVersion(int count) {
  std::lock_guard lock(mutex_);
  zero_versions_ = count;
}

void AudioHubModel::SetBrisemoFlag(uint8_t flag) {
  std::lock_guard lock(mutex_);
  brisemo_flag_ = flag;
}

// Builds the whole 0x29 reply: the length goes in byte 3 and the stored bytes from byte 4, cut to
// the 124 bytes that fit, with zeros after.
void AudioHubModel::SetBleAddress(uint8_t length, std::vector<uint8_t> stored_bytes) {
  std::lock_guard lock(mutex_);
  ble_address_report_.assign(kMemoryLength, 0);
  ble_address_report_[0] = 0x29;
  ble_address_report_[3] = length;
  std::copy_n(stored_bytes.begin(), std::min(stored_bytes.size(), kMemoryLength - 4),
              ble_address_report_.begin() + 4);
}

void AudioHubModel::SetTvHubSerial(std::vector<uint8_t> sixteen_bytes) {
  std::lock_guard lock(mutex_);
  tv_hub_serial_ = std::move(sixteen_bytes);
  // The serial is padded or cut to 16 bytes, so copying it to offset 4 of the 128-byte answer
  // always fits; the table hub serial below is held at 12 bytes for offset 12.
  tv_hub_serial_.resize(16, 0);
}

void AudioHubModel::SetTableHubSerial(std::vector<uint8_t> twelve_bytes) {
  std::lock_guard lock(mutex_);
  table_hub_serial_ = std::move(twelve_bytes);
  table_hub_serial_.resize(12, 0);
}

void AudioHubModel::SetConfiguration(std::array<uint8_t, Configuration::kSize> bytes) {
  std::lock_guard lock(mutex_);
  configuration_ = bytes;
}

std::array<uint8_t, Configuration::kSize> AudioHubModel::StoredConfiguration() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}

void AudioHubModel::SetCodecReply(std::array<uint8_t, 4> bytes) {
  std::lock_guard lock(mutex_);
  codec_reply_ = bytes;
}

void AudioHubModel::SetAudioBleReply(std::array<uint8_t, 5> bytes) {
  std::lock_guard lock(mutex_);
  audio_ble_reply_ = bytes;
}

void AudioHubModel::SetTopologyReport(std::vector<uint8_t> report) {
  std::lock_guard lock(mutex_);
  topology_ = std::move(report);
}

// The host is copied under the lock and the report is emitted after the lock is released; with no
// host attached, the call does nothing.
void AudioHubModel::NotifyEnumeration(uint8_t state) {
  SimModelHost* host = nullptr;
  {
    std::lock_guard lock(mutex_);
    host = host_;
  }
  std::vector<uint8_t> report(kMaxInputReport, 0);
  report[0] = 0x71;
  report[2] = state;
  if (host) host->EmitInputReport(std::move(report));
}

std::vector<std::vector<uint8_t>> AudioHubModel::OutputReports() const {
  std::lock_guard lock(mutex_);
  return outputs_;
}

std::vector<std::string> AudioHubModel::Violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

void AudioHubModel::Attach(SimModelHost* host) {
  std::lock_guard lock(mutex_);
  host_ = host;
}

void AudioHubModel::Detach() {
  std::lock_guard lock(mutex_);
  host_ = nullptr;
}

// Callers already hold mutex_.
TransferStatus AudioHubModel::Violation(std::string what) {
  violations_.push_back(std::move(what));
  return TransferStatus::kStall;
}

TransferStatus AudioHubModel::OnOutputReport(std::span<uint8_t const> bytes) {
  std::lock_guard lock(mutex_);
  std::vector<uint8_t> report(bytes.begin(), bytes.end());
  // The report is recorded before it is checked, so malformed reports also appear in
  // OutputReports.
  outputs_.push_back(report);
  if (report.empty()) return Violation("empty output report");
  switch (report[0]) {
    case 0x1B:
      return OnCommand(report);
    case 0x28:
      return OnMemoryRead(report);
    case 0x80:
      return OnConfiguration(report);
    case 0x60:
      if (report.size() != kAudioBleRequestLength || report[1] != 0x01 || !ZeroFrom(report, 2)) {
        return Violation("malformed audio BLE version request");
      }
      // The reply is six bytes: 0x61, then the five configured bytes. A read of any other length
      // discards it.
      pending_[0x61] = {0x61, audio_ble_reply_[0], audio_ble_reply_[1], audio_ble_reply_[2],
                        audio_ble_reply_[3], audio_ble_reply_[4]};
      return TransferStatus::kOk;
    default:
      return Violation("unknown output report " + std::to_string(report[0]));
  }
}

// Each of the next count requests answers with a zero version. After that the build comes
// little-endian: build 0x0102 gives {0x19, 0x02, 0x01, minor, major}.
std::vector<uint8_t> AudioHubModel::VersionReply() {
  if (zero_versions_ > 0) {
    --zero_versions_;
    return {0x19, 0, 0, 0, 0};
  }
  return {0x19, static_cast<uint8_t>(build_), static_cast<uint8_t>(build_ >> 8), minor_, major_};
}

// All three commands answer under id 0x19, so a second command sent before the read replaces the
// unread reply.
TransferStatus AudioHubModel::OnCommand(std::vector<uint8_t> const& report) {
  if (report.size() != kCommandLength) return Violation("command report of the wrong length");
  const uint8_t command = report[1];
  if (command == 0x04 && ZeroFrom(report, 2)) {
    pending_[0x19] = VersionReply();
  } else if (command == 0x16 && ZeroFrom(report, 2)) {
    pending_[0x19] = {0x19, brisemo_flag_, 0, 0, 0};
  } else if (command == 0x01 && report[4] == 0 &&
             (report[2] | report[3] << 8) == kCodecVersionAddress) {
    pending_[0x19] = {0x19, codec_reply_[0], codec_reply_[1], codec_reply_[2], codec_reply_[3]};
  } else {
    return Violation("unknown command");
  }
  return TransferStatus::kOk;
}

TransferStatus AudioHubModel::OnMemoryRead(std::vector<uint8_t> const& report) {
  if (report.size() == kMemoryLength && StartsWith(report, {0x28, 0x85, 0x08, 0x78}) &&
      ZeroFrom(report, 4)) {
    pending_[0x29] = ble_address_report_;
    return TransferStatus::kOk;
  }
  if (report.size() == kMemoryLength && StartsWith(report, {0x28, 0x85, 0x08, 0xAA, 0x10}) &&
      ZeroFrom(report, 5)) {
    // Byte 0 stays 0 to match the id, and the serial fills bytes 4 to 19.
    std::vector<uint8_t> answer(kMemoryLength, 0);  // read with report id 0
    std::copy(tv_hub_serial_.begin(), tv_hub_serial_.end(), answer.begin() + 4);
    pending_[0x00] = std::move(answer);
    return TransferStatus::kOk;
  }
  // This request is 49 bytes, but its answer is 128 bytes under id 0x29, the same id the BLE
  // address uses, so whichever request came last decides the reply.
  if (report.size() == kTableHubSerialRequestLength &&
      StartsWith(report, {0x28, 0x85, 0x08, 0xBB, 0x1B, 0x00, 0x01, 0x30, 0x00, 0x00, 0x00, 0x0C}) &&
      ZeroFrom(report, 12)) {
    std::vector<uint8_t> answer(kMemoryLength, 0);
    answer[0] = 0x29;
    std::copy(table_hub_serial_.begin(), table_hub_serial_.end(), answer.begin() + 12);
    pending_[0x29] = std::move(answer);
    return TransferStatus::kOk;
  }
  return Violation("malformed memory read request");
}

TransferStatus AudioHubModel::OnConfiguration(std::vector<uint8_t> const& report) {
  if (report.size() != kConfigurationLength) return Violation("configuration report of the wrong length");
  // A read request gets 513 bytes: 0x81, then the stored configuration.
  if (report[1] == 0x01 && ZeroFrom(report, 2)) {
    std::vector<uint8_t> answer(kConfigurationLength, 0);
    answer[0] = 0x81;
    std::copy(configuration_.begin(), configuration_.end(), answer.begin() + 1);
    pending_[0x81] = std::move(answer);
    return TransferStatus::kOk;
  }
  // A write copies Configuration::kSize bytes from byte 2; everything after them must be zero.
  if (report[1] == 0x00 && ZeroFrom(report, 2 + Configuration::kSize)) {
    std::copy_n(report.begin() + 2, Configuration::kSize, configuration_.begin());
    return TransferStatus::kOk;
  }
  return Violation("malformed configuration report");
}

TransferStatus AudioHubModel::OnGetFeatureReport(std::vector<uint8_t>* report) {
  std::lock_guard lock(mutex_);
  if (report->empty()) return Violation("empty report read");
  const uint8_t id = (*report)[0];
  // The topology is served ahead of pending and is never used up. It is cut to the caller's
  // buffer, and a shorter topology leaves the rest of that buffer as it was. An empty topology
  // falls through to the pending lookup.
  if (id == 0x3E && !topology_.empty()) {
    std::copy_n(topology_.begin(), std::min(topology_.size(), report->size()), report->begin());
    return TransferStatus::kOk;
  }
  auto pending = pending_.find(id);
  if (pending == pending_.end()) return Violation("read of report " + std::to_string(id) + " nobody asked for");
  // A read of the wrong length still discards the queued reply, so a retry stalls as a report
  // nobody asked for.
  if (pending->second.size() != report->size()) {
    pending_.erase(pending);
    return Violation("read of report " + std::to_string(id) + " with the wrong length");
  }
  *report = std::move(pending->second);
  pending_.erase(pending);
  return TransferStatus::kOk;
}

// The hub answers its reports as feature reports only.
TransferStatus AudioHubModel::OnGetInputReport(std::vector<uint8_t>*) { return TransferStatus::kStall; }

}  // namespace device::sim
