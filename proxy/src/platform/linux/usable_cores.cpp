/*
 * Counts the cores the calling thread's affinity allows, or gives zero and errno when reading
 * fails.
 */
#include "usable_cores.h"

#include <sched.h>

#include <cerrno>

namespace vexa::proxy::platform {

UsableCores ReadUsableCores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (::sched_getaffinity(0, sizeof(cores), &cores) != 0) {
    return {0, errno};
  }
  return {CPU_COUNT(&cores), 0};
}

}  // namespace vexa::proxy::platform
