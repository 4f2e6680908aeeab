#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/sim_device_model.h"

namespace device::sim {

// A generic HID device: answers feature and input reads from scripted
// reports, records every output report, and can be told to answer a given
// output report with an unsolicited input report.
class SimHidModel : public SimDeviceModel {
 public:
  explicit SimHidModel(std::size_t max_input_report_size = 64);

  // The answer to a read of the report with this id (byte 0 of `report` is
  // the id unless the id is 0), as long as the device's report is: a read
  // asking for more gets this many bytes. Without a script, reads stall.
  void SetFeatureReport(uint8_t report_id, std::vector<uint8_t> report);
  void SetInputReport(uint8_t report_id, std::vector<uint8_t> report);
  void ClearFeatureReport(uint8_t report_id);

  // Sends an unsolicited input report now.
  void QueueInputReport(std::vector<uint8_t> report);

  // The output reports received so far.
  std::vector<std::vector<uint8_t>> OutputReports() const;

  // Called for every output report; may script answers or emit reports
  // through EmitInputReport. Runs inside the model call.
  void OnOutput(std::function<void(SimHidModel&, std::vector<uint8_t> const&)> hook);
  void EmitInputReport(std::vector<uint8_t> report);

  void Attach(SimModelHost* host) override;
  void Detach() override;
  bool HasHid() const override { return true; }
  std::optional<std::size_t> MaxInputReportSize() const override;
  platform::TransferStatus OnOutputReport(std::span<uint8_t const> report) override;
  platform::TransferStatus OnGetFeatureReport(std::vector<uint8_t>* report) override;
  platform::TransferStatus OnGetInputReport(std::vector<uint8_t>* report) override;

 private:
  static platform::TransferStatus Answer(std::map<uint8_t, std::vector<uint8_t>> const& script,
                                         std::vector<uint8_t>* report);

  mutable std::mutex mutex_;
  std::size_t max_input_report_size_;
  SimModelHost* host_ = nullptr;
  std::map<uint8_t, std::vector<uint8_t>> feature_reports_;
  std::map<uint8_t, std::vector<uint8_t>> input_reports_;
  std::vector<std::vector<uint8_t>> output_reports_;
  std::function<void(SimHidModel&, std::vector<uint8_t> const&)> output_hook_;
};

}  // namespace device::sim
