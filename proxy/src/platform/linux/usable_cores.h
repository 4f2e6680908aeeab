#pragma once

namespace vexa::proxy::platform {

// The cores the calling thread may run on (its affinity, as `taskset` or a
// container's CPU set limits it), which may be far fewer than the machine
// has.
struct UsableCores {
  // 0 when they could not be read.
  int count = 0;
  // 0, or the errno of the reading that failed.
  int error = 0;
};

UsableCores ReadUsableCores();

}  // namespace vexa::proxy::platform
