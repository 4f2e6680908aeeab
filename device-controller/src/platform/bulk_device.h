#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/bulk_channel.h"
#include "platform/uvc_device.h"

namespace device {

// A component reached over one bulk OUT and one bulk IN pipe (the table hub).
// Every transfer has a time-out, so a silent device ends an exchange with an
// error instead of holding its caller forever.
class BulkDevice : public UvcDevice {
 public:
  // Commands and their short replies.
  static constexpr std::chrono::milliseconds kWriteTimeout{5000};
  static constexpr std::chrono::milliseconds kReplyTimeout{5000};
  // A device applying an image reports its progress at its own pace.
  static constexpr std::chrono::milliseconds kProgressTimeout{20000};

  explicit BulkDevice(DeviceInfo const& info);
  ~BulkDevice() override;

  int OpenDevice() override;
  void CloseDevice() override;
  int RebootDevice() override;

  // One read of at most data.size() bytes; `received` tells how many arrived
  // (the bytes past them keep their values).
  virtual int ReadUsbPipe(std::vector<uint8_t>& data, size_t* received,
                          std::chrono::milliseconds timeout = kReplyTimeout);
  // One write of the whole list.
  virtual int WriteUsbPipe(std::vector<uint8_t> const& data,
                           std::chrono::milliseconds timeout = kWriteTimeout);

 protected:
  void InitBulkDevice();
  void DeinitBulkDevice();
  int TryOpenDevice();

 private:
  bool has_location_ = false;
  uint32_t location_id_ = 0;
  std::shared_ptr<platform::BulkChannel> channel_;
};

}  // namespace device
