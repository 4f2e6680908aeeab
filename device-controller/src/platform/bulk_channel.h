#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/transfer_status.h"

namespace device::platform {

// The pair of bulk pipes (one OUT, one IN endpoint on one interface) of an
// attached device, with that interface claimed while the channel is open.
class BulkChannel {
 public:
  // A time-out of zero waits as long as the transfer takes.
  static constexpr std::chrono::milliseconds kNoTimeout{0};

  virtual ~BulkChannel() = default;

  // Writes all of `data` (an empty span is a zero-length transfer).
  virtual TransferStatus Write(std::span<uint8_t const> data, std::chrono::milliseconds timeout,
                               std::size_t* written) = 0;

  // One read of at most `buffer.size()` bytes; bytes past those received keep
  // their values.
  virtual TransferStatus Read(std::span<uint8_t> buffer, std::chrono::milliseconds timeout,
                              std::size_t* received) = 0;

  // Refuses later transfers with kClosed and releases the interface.
  virtual void Close() = 0;
};

}  // namespace device::platform
