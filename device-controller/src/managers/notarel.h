#pragma once

#include <map>
#include <mutex>
#include <string>

#include "common/device_types.h"

namespace device {

// Key text of each product kind in the record book; the empty text for kind 0.
extern const std::map<ConferenceDeviceType, std::string> kProductKeys;

// What the book last knew about one kind of product.
struct ProductRecord {
  SystemInfo system_info;  // its update and connection states are the book's own
  AvailSystemFirmwareInfo available_firmware;
  Configuration expected_configuration;
  Configuration actual_configuration;  // all zero while the product is disconnected
  CompFirmwareUpdateState update_progress;
  int last_update_result = 0;
  double last_change_time = 0.0;  // seconds since 1970
};

// The device manager's book of products, one record per product kind: two
// attached products of one kind share a record. Every operation holds one
// mutex for its whole run and calls nothing outside the book while it does, so
// the book's lock is always the innermost. Operations on kind 0, on a kind
// without a key, or (except where a record is created) on a kind without a
// record change nothing.
class Notarel {
 public:
  virtual ~Notarel() = default;

  static std::string CreateProductKey(ConferenceDeviceType type);

  // A product's description: creates the record, or refreshes it keeping the
  // book's update states and every component it has ever seen.
  void RecordProductInfo(const SystemInfo& info);
  // The firmware offered for the kind; re-evaluates the update states.
  void RecordProductInfo(const AvailSystemFirmwareInfo& info);
  void RecordProductInfo(ConferenceDeviceType type, const Configuration& expected, const Configuration& actual);
  void RecordProductInfo(ConferenceDeviceType type, bool connected);
  void RecordFwuStarted(ConferenceDeviceType type);
  void RecordFwuProgress(ConferenceDeviceType type, const CompFirmwareUpdateState& state);
  void RecordFwuFinished(ConferenceDeviceType type, int result);

  std::map<std::string, ProductRecord> GetProductRecords() const;

 private:
  // Both expect mutex_ held.
  ProductRecord* FindRecord(ConferenceDeviceType type);
  void RecordAvailFwuWithoutLock(ProductRecord& record, const AvailSystemFirmwareInfo& info);

  mutable std::mutex mutex_;
  std::map<std::string, ProductRecord> records_;
};

}  // namespace device
