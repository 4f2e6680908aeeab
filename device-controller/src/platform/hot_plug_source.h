#pragma once

#include <functional>

#include "platform/usb_entry.h"

namespace device::platform {

// Arrival and removal of whole USB devices. A removal entry carries the same
// key, ids and location as the arrival and the enumeration of that device.
class HotPlugSource {
 public:
  enum class Change {
    kArrived,
    kRemoved,
    // The host dropped events (its queue overflowed); which ones is unknown,
    // and the entry is empty. Events the host had queued before the loss may
    // still follow.
    kLost,
  };

  // Called on a thread of the source, in the order of the changes; must not
  // call back into the source.
  using Handler = std::function<void(Change change, UsbEntry const& entry)>;

  virtual ~HotPlugSource() = default;

  // Reports changes that happen after this call only. False when the host's
  // notifications cannot be set up; the source then stays silent.
  virtual bool Start(Handler handler) = 0;

  // After Stop returns no handler call is running or will start.
  virtual void Stop() = 0;
};

}  // namespace device::platform
