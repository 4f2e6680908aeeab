/*
 * Scripts a generic HID device: feature and input reads are answered from maps keyed by report id,
 * output reports are recorded and passed to an optional hook, and unsolicited reports go out
 * through the host set by Attach. One mutex guards all state. The hook and the host are each
 * copied under the lock and called after it is released, so a hook may call back into the model
 * (SetFeatureReport, EmitInputReport) without deadlocking on the non-recursive mutex.
 */
#include "sim/sim_hid_model.h"

#include <algorithm>

namespace device::sim {

using platform::TransferStatus;

SimHidModel::SimHidModel(std::size_t max_input_report_size) : max_input_report_size_(max_input_report_size) {}

void SimHidModel::SetFeatureReport(uint8_t report_id, std::vector<uint8_t> report) {
  std::lock_guard lock(mutex_);
  feature_reports_[report_id] = std::move(report);
}

void SimHidModel::SetInputReport(uint8_t report_id, std::vector<uint8_t> report) {
  std::lock_guard lock(mutex_);
  input_reports_[report_id] = std::move(report);
}

void SimHidModel::ClearFeatureReport(uint8_t report_id) {
  std::lock_guard lock(mutex_);
  feature_reports_.erase(report_id);
}

void SimHidModel::QueueInputReport(std::vector<uint8_t> report) { EmitInputReport(std::move(report)); }

// The host is read under the lock and called outside it. Before Attach or after Detach the pointer
// is null and the report is dropped.
void SimHidModel::EmitInputReport(std::vector<uint8_t> report) {
  SimModelHost* host;
  {
    std::lock_guard lock(mutex_);
    host = host_;
  }
  if (host != nullptr) host->EmitInputReport(std::move(report));
}

std::vector<std::vector<uint8_t>> SimHidModel::OutputReports() const {
  std::lock_guard lock(mutex_);
  return output_reports_;
}

void SimHidModel::OnOutput(std::function<void(SimHidModel&, std::vector<uint8_t> const&)> hook) {
  std::lock_guard lock(mutex_);
  output_hook_ = std::move(hook);
}

void SimHidModel::Attach(SimModelHost* host) {
  std::lock_guard lock(mutex_);
  host_ = host;
}

void SimHidModel::Detach() {
  std::lock_guard lock(mutex_);
  host_ = nullptr;
}

std::optional<std::size_t> SimHidModel::MaxInputReportSize() const {
  std::lock_guard lock(mutex_);
  // A size of 0 given to the constructor reports no maximum at all (nullopt) rather than a
  // zero-byte limit.
  if (max_input_report_size_ == 0) return std::nullopt;
  return max_input_report_size_;
}

// The report is recorded before the hook runs, so a hook that reads OutputReports already sees it.
// The answer is always kOk, with or without a hook.
TransferStatus SimHidModel::OnOutputReport(std::span<uint8_t const> report) {
  std::vector<uint8_t> sent(report.begin(), report.end());
  std::function<void(SimHidModel&, std::vector<uint8_t> const&)> hook;
  {
    std::lock_guard lock(mutex_);
    output_reports_.push_back(sent);
    hook = output_hook_;
  }
  if (hook) hook(*this, sent);
  return TransferStatus::kOk;
}

TransferStatus SimHidModel::OnGetFeatureReport(std::vector<uint8_t>* report) {
  std::lock_guard lock(mutex_);
  return Answer(feature_reports_, report);
}

TransferStatus SimHidModel::OnGetInputReport(std::vector<uint8_t>* report) {
  std::lock_guard lock(mutex_);
  return Answer(input_reports_, report);
}

TransferStatus SimHidModel::Answer(std::map<uint8_t, std::vector<uint8_t>> const& script,
                                   std::vector<uint8_t>* report) {
  // Byte 0 of the prepared buffer selects the script. The buffer must not be empty; the bus's HID
  // channel rejects empty reads with kInvalid before they get here.
  auto it = script.find(report->front());
  if (it == script.end()) return TransferStatus::kStall;
  // The answer is as long as the shorter of the two. A 64-byte read of a 10-byte script copies 10
  // bytes and shrinks the buffer to 10. A 4-byte read copies the first 4 bytes and keeps length 4.
  std::size_t count = std::min(report->size(), it->second.size());
  std::copy_n(it->second.begin(), count, report->begin());
  report->resize(count);
  return TransferStatus::kOk;
}

}  // namespace device::sim
