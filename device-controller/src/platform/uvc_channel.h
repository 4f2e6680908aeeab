#pragma once

#include <cstdint>
#include <vector>

#include "platform/transfer_status.h"

namespace device::platform {

// The UVC class requests the controller sends to extension units.
enum class UvcRequest : uint8_t {
  kSetCur = 0x01,
  kGetCur = 0x81,
  kGetLen = 0x85,
  kGetInfo = 0x86,
};

// The raw descriptors of a device: the 18-byte device descriptor and each
// configuration descriptor in full (wTotalLength bytes), by index.
struct UsbDescriptors {
  std::vector<uint8_t> device;
  std::vector<std::vector<uint8_t>> configurations;
};

// The VideoControl interface of an attached camera. Requests go to the
// interface the channel found when it was opened; callers name the extension
// unit and the control.
class UvcChannel {
 public:
  virtual ~UvcChannel() = default;

  // False when the descriptors cannot be read; `out` is then untouched.
  virtual bool ReadDescriptors(UsbDescriptors* out) = 0;

  // One class request to unit `unit_id`, control `selector`. For the GET
  // requests `data`'s size is the length asked for (2 for GET_LEN, 1 for
  // GET_INFO) and the answer replaces its bytes; for SET_CUR `data` is sent
  // unchanged. On failure `data` is untouched.
  virtual TransferStatus Query(UvcRequest request, uint8_t unit_id, uint8_t selector,
                               std::vector<uint8_t>* data) = 0;

  // Refuses later requests with kClosed and releases the interface.
  virtual void Close() = 0;
};

}  // namespace device::platform
