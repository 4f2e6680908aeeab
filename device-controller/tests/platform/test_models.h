#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/sim_device_model.h"

namespace device::testing {

// An 18-byte device descriptor with one configuration.
std::vector<uint8_t> DeviceDescriptor(uint16_t vendor_id, uint16_t product_id);

// A device with one vendor interface holding bulk OUT 0x01 and bulk IN 0x81
// that answers each write with the same bytes on the IN pipe.
class EchoBulkModel : public sim::SimDeviceModel {
 public:
  EchoBulkModel(uint16_t vendor_id, uint16_t product_id) : vendor_id_(vendor_id), product_id_(product_id) {}

  std::optional<platform::UsbDescriptors> Descriptors() const override;
  bool HasBulk() const override { return true; }
  platform::TransferStatus OnBulkWrite(std::span<uint8_t const> data) override;
  platform::TransferStatus OnBulkRead(std::size_t max_length, std::vector<uint8_t>* out) override;

 private:
  uint16_t vendor_id_, product_id_;
  std::mutex mutex_;
  std::deque<std::vector<uint8_t>> replies_;
};

// A camera with one extension unit (id 4) whose 4-byte control 1 can be read
// and written; any other unit or control stalls.
class TestCameraModel : public sim::SimDeviceModel {
 public:
  static constexpr uint8_t kUnitId = 4;
  static constexpr uint8_t kSelector = 1;
  static constexpr uint8_t kControlInterface = 0;

  TestCameraModel(uint16_t vendor_id, uint16_t product_id, bool has_video_node)
      : vendor_id_(vendor_id), product_id_(product_id), has_video_node_(has_video_node) {}

  std::optional<platform::UsbDescriptors> Descriptors() const override;
  bool HasVideoNode() const override { return has_video_node_; }
  platform::TransferStatus OnUvcRequest(platform::UvcRequest request, uint8_t unit_id, uint8_t selector,
                                        std::vector<uint8_t>* data) override;

  std::vector<uint8_t> Control() const;

 private:
  uint16_t vendor_id_, product_id_;
  bool has_video_node_;
  mutable std::mutex mutex_;
  std::vector<uint8_t> control_ = {0x01, 0x02, 0x03, 0x04};
};

}  // namespace device::testing
